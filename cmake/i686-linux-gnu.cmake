# 32-bit x86 Linux (Debian i386: the i686 and later, as Debian's
# i686-linux-gnu cross compilers make by default). What the build runs goes
# through tests/run_i386.sh: natively where the kernel runs 32-bit programs,
# else under qemu-i386. See linux-cross.cmake.
set(QV_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QV_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/run_i386.sh)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
