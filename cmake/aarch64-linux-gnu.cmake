# ARM64 Linux (Debian arm64), with Debian's aarch64-linux-gnu cross compilers;
# what the build runs goes through qemu-aarch64. See linux-cross.cmake.
set(QV_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QV_EMULATOR qemu-aarch64;-L;/usr/${QV_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
