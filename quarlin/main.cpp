// quarlin: file bytes to decimal.
#include "converter/arguments.hpp"
#include "converter/driver.hpp"

int main(int argc, char* argv[])
{
    converter::SystemFiles files;
#ifdef _WIN32
    // The names exactly as given, from the wide command line, or none.
    converter::ExactArguments exact(argc);
    argc = exact.argc();
    argv = exact.argv();
#endif
    return converter::run(argc, argv, converter::kDecimal, files);
}
