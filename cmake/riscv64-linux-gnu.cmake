# 64-bit RISC-V Linux (Debian riscv64: RV64GC); what the build runs goes
# through qemu-riscv64. See linux-cross.cmake.
set(QV_TRIPLET riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(QV_EMULATOR qemu-riscv64;-L;/usr/${QV_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
