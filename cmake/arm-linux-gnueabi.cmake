# 32-bit ARM Linux with floating point in software (Debian armel: ARMv5TE and
# later, as Debian's arm-linux-gnueabi cross compilers make by default); what
# the build runs goes through qemu-arm. See linux-cross.cmake.
set(QV_TRIPLET arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(QV_EMULATOR qemu-arm;-L;/usr/${QV_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
