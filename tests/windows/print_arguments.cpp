// print_arguments ARGUMENT...: prints what the C runtime gives a program's
// `main`: the count on the first line, then each argument on a line of its
// own, the program's name first. The suite compares the converters' view of a
// command line with it.
#include <cstdio>

int main(int argc, char* argv[])
{
    std::printf("%d\n", argc);
    for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
}
