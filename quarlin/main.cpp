// quarlin: file bytes to decimal.
#include "converter/driver.hpp"

// On Windows the entry point takes the C runtime's wide arguments (the program
// is linked with -municode); elsewhere the arguments as they come.
#ifdef _WIN32
int wmain(int argc, wchar_t* argv[])
#else
int main(int argc, char* argv[])
#endif
{
    return converter::run_program(argc, argv, converter::kDecimal);
}
