# 32-bit ARM Linux with hardware floating point (Debian armhf: ARMv7-A with
# VFPv3-D16, Thumb-2 code, as Debian's arm-linux-gnueabihf cross compilers
# make by default); what the build runs goes through qemu-arm. See
# linux-cross.cmake.
set(QV_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QV_EMULATOR qemu-arm;-L;/usr/${QV_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
