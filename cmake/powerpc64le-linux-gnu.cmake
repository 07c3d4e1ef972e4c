# 64-bit little-endian POWER Linux (Debian ppc64el: POWER8 and later); what the
# build runs goes through qemu-ppc64le. See linux-cross.cmake.
set(QV_TRIPLET powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(QV_EMULATOR qemu-ppc64le;-L;/usr/${QV_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
