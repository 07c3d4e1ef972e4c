# The toolchain file of every Linux cross build. QV_LINUX_ARCH names the
# architecture by its Debian name (its configure preset in CMakePresets.json
# sets it); its line of linux_architectures.txt, beside this file, gives
#   QV_TRIPLET              the GNU triplet of Debian's cross compilers
#                           (g++-<triplet>) and of their system root,
#                           /usr/<triplet> (libc6-dev-<arch>-cross)
#   CMAKE_SYSTEM_PROCESSOR  the processor, as `uname -m` names it there (but
#                           mips64el, which it calls mips64 in either byte
#                           order); the portable archive and the RPM
#                           package are named after it
#   the emulator            what runs the build's programs here (the unit
#                           tests under ctest): its qemu-user program with
#                           the system root as its library folder; for i386
#                           tests/run_i386.sh, which runs them natively where
#                           the kernel runs 32-bit programs
# A build folder is made with it as with any toolchain file:
#   cmake -S . -B build-<arch> -DCMAKE_TOOLCHAIN_FILE=cmake/linux-cross.cmake -DQV_LINUX_ARCH=<arch>
#   cmake --build build-<arch> && ctest --test-dir build-<arch>
set(CMAKE_SYSTEM_NAME Linux)

if(NOT QV_LINUX_ARCH)
  message(FATAL_ERROR "A Linux cross build names its architecture: -DQV_LINUX_ARCH=<a Debian architecture of cmake/linux_architectures.txt>")
endif()
# The checks of the build (try_compile) read this file again, in projects of
# their own: they are given the architecture too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_LINUX_ARCH)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/linux_architectures.txt qv_architectures REGEX "^[^#]")
set(QV_TRIPLET)
foreach(qv_line IN LISTS qv_architectures)
  string(REGEX REPLACE "[ \t]+" ";" qv_fields "${qv_line}")
  list(GET qv_fields 0 qv_arch)
  if(qv_arch STREQUAL QV_LINUX_ARCH)
    list(GET qv_fields 1 QV_TRIPLET)
    list(GET qv_fields 2 CMAKE_SYSTEM_PROCESSOR)
    list(GET qv_fields 3 qv_qemu)
  endif()
endforeach()
if(NOT QV_TRIPLET)
  message(FATAL_ERROR "No Linux architecture ${QV_LINUX_ARCH} in cmake/linux_architectures.txt")
endif()

set(CMAKE_C_COMPILER ${QV_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QV_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(QV_LINUX_ARCH STREQUAL "i386")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/run_i386.sh)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${qv_qemu};-L;/usr/${QV_TRIPLET})
endif()
