# IBM Z Linux (Debian s390x), the big-endian one of the architectures built;
# what the build runs goes through qemu-s390x. See linux-cross.cmake.
set(QV_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QV_EMULATOR qemu-s390x;-L;/usr/${QV_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
