// varnock: file bytes to hexadecimal.
#include "converter/driver.hpp"

int main(int argc, char* argv[]) { return converter::run_program(argc, argv, converter::kHexadecimal); }
