# What every Linux cross build shares, included by the toolchain file of each
# architecture (cmake/<GNU triplet>.cmake) once it has set:
#   QV_TRIPLET              the GNU triplet of Debian's cross compilers
#                           (g++-<triplet>) and of their system root,
#                           /usr/<triplet> (libc6-dev-<arch>-cross)
#   CMAKE_SYSTEM_PROCESSOR  the processor, as `uname -m` names it there (but
#                           mips64el, which it calls mips64 in either byte
#                           order); the portable archive and the RPM
#                           package are named after it
#   QV_EMULATOR             what runs the build's programs here (the unit
#                           tests under ctest): qemu-<processor> with the
#                           system root as its library folder, or a launcher
#                           of the project's own
# A build folder is made with it as with any toolchain file:
#   cmake -S . -B build-<arch> -DCMAKE_TOOLCHAIN_FILE=cmake/<triplet>.cmake
#   cmake --build build-<arch> && ctest --test-dir build-<arch>
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QV_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QV_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_EMULATOR})
