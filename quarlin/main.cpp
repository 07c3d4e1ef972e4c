// quarlin: file bytes to decimal.
#include "converter/driver.hpp"

int main(int argc, char* argv[]) { return converter::run_program(argc, argv, converter::kDecimal); }
