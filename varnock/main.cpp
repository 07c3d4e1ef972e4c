// varnock: file bytes to hexadecimal.
#include "converter/driver.hpp"
#include "converter/file_layer.hpp"

int main(int argc, char* argv[])
{
    converter::FileLayer files;
    return converter::run(argc, argv, converter::kHexadecimal, files);
}
