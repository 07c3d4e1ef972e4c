# 64-bit little-endian MIPS Linux with the n64 ABI (Debian mips64el); what the
# build runs goes through qemu-mips64el. See linux-cross.cmake.
set(QV_TRIPLET mips64el-linux-gnuabi64)
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(QV_EMULATOR qemu-mips64el;-L;/usr/${QV_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
