# Cross-builds the 32-bit ARM Linux programs (Debian armhf: ARMv7-A, hard
# float, VFPv3-D16 and no NEON as the baseline) with Debian's
# arm-linux-gnueabihf cross compilers, and runs what the build runs (the unit
# tests under ctest) through qemu-arm with the armhf system root as its
# library folder:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#   cmake --build build-armhf && ctest --test-dir build-armhf
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(ARMHF_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ARMHF_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/${ARMHF_TRIPLET})
