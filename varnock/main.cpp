// varnock: file bytes to hexadecimal.
#include "converter/driver.hpp"

int main(int argc, char* argv[])
{
    converter::SystemFiles files;
    return converter::run(argc, argv, converter::kHexadecimal, files);
}
