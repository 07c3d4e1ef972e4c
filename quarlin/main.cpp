// quarlin: file bytes to decimal.
#include "converter/driver.hpp"

int main(int argc, char* argv[])
{
    converter::SystemFiles files;
    return converter::run(argc, argv, converter::kDecimal, files);
}
