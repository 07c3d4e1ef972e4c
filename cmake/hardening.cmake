# The hardening a distribution builds its programs with, for every build of
# the project (QV_HARDEN, on by default), and what makes two builds of one
# source give the same bytes.
#
# Linux (GCC or Clang), as Debian's dpkg-buildflags gives with every hardening
# feature on:
#   -D_FORTIFY_SOURCE=3    checked copies and reads where a buffer's size is
#                          known; the C library takes it as 2 where the
#                          compiler cannot do 3, and it needs optimisation,
#                          so a Debug build leaves it out, as does a build
#                          with sanitizers (they check the same calls, and the
#                          checked versions would hide them from them)
#   -fstack-protector-strong, -fstack-clash-protection
#   -fcf-protection        x86-64 and i686: branch targets and return
#                          addresses marked for the processor's control-flow
#                          enforcement (ENDBR64, ENDBR32)
#   -mbranch-protection=standard
#                          ARM64: its counterpart (pointer authentication of
#                          return addresses, branch target identification)
#   PIE, -z relro, -z now  every program is position independent, and its
#                          relocations are all done, then made read-only, at
#                          start; the static programs of the portable archive
#                          are static PIE, so they too load at a random address
#   -z noexecstack         a stack no code runs from (the default but on MIPS)
#
# What some Linux architectures lack, for want of it in Debian 12's GCC 12 or
# C library (packaging/hardening_check.sh accepts these gaps, and only these):
#   branch protection      armhf, armel, ppc64el, s390x, riscv64, mips64el:
#                          GCC 12 marks branch targets on x86 and ARM64 only
#                          (-mbranch-protection is ARMv8-M's alone on 32-bit ARM)
#   static PIE             the portable programs of armhf, armel, ppc64el,
#                          s390x, riscv64 and mips64el are static but not PIE:
#                          their C library has no rcrt1.o, so they load at a
#                          fixed address (their stack, heap and mappings are
#                          still placed at random)
#   stack clash probes     riscv64: GCC 12 probes variable-size allocations
#                          only, not a function's own large frame
# Windows (MinGW-w64): ASLR (--dynamicbase, with the high-entropy 64-bit
# address space on x86-64) and DEP (--nxcompat).
#
# Reproducible: -ffile-prefix-map keeps the source and build folders out of
# what the compiler writes (file names in debug information and in assertion
# messages), and a Windows program carries no link time in its header.
option(QV_HARDEN "Build with the hardening flags distributions use" ON)

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# Adds each flag the compiler takes; `variable` names the cache entry of the check.
function(qv_add_compile_flag_if_supported flag variable)
  check_cxx_compiler_flag(${flag} ${variable})
  if(${variable})
    add_compile_options(${flag})
  endif()
endfunction()

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT MSVC)
  # Both folders map to fixed names. A build folder inside the sources maps to
  # build/: GCC tries the last mapping given first, Clang the longest prefix.
  check_cxx_compiler_flag(-ffile-prefix-map=a=b QV_HAVE_FILE_PREFIX_MAP)
  if(QV_HAVE_FILE_PREFIX_MAP)
    add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                        -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
  endif()
endif()
if(MINGW)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

if(NOT QV_HARDEN)
  return()
endif()

if(MINGW)
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_link_options(-Wl,--high-entropy-va)
  endif()
elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  if(NOT QV_SANITIZE)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=3>)
  endif()
  add_compile_options(-fstack-protector-strong)
  qv_add_compile_flag_if_supported(-fstack-clash-protection QV_HAVE_STACK_CLASH_PROTECTION)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    qv_add_compile_flag_if_supported(-fcf-protection QV_HAVE_CF_PROTECTION)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    qv_add_compile_flag_if_supported(-mbranch-protection=standard QV_HAVE_BRANCH_PROTECTION)
  endif()

  # Position independent as a program, not as a shared library: the code of
  # the converter library is compiled as the programs' own (-fPIE), which
  # keeps the direct calls and inlining that -fPIC would give up.
  check_pie_supported(OUTPUT_VARIABLE QV_PIE_MESSAGE LANGUAGES CXX)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    set(QV_PIE ON)
    set(type $<TARGET_PROPERTY:TYPE>)
    add_compile_options(
      $<$<NOT:$<OR:$<STREQUAL:${type},SHARED_LIBRARY>,$<STREQUAL:${type},MODULE_LIBRARY>>>:-fPIE>)
    if(NOT QV_STATIC)
      add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>)
    endif()
  else()
    message(WARNING "The linker cannot make position-independent programs: ${QV_PIE_MESSAGE}")
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  # A stack that cannot be executed: the default elsewhere, but on MIPS GCC
  # marks no object as needing none (the kernel once ran floating-point
  # emulation on the stack; since Linux 4.8 it uses a page of its own).
  add_link_options(-Wl,-z,noexecstack)
endif()
