# Installation and packaging. Off Windows, `cmake --install` puts both programs
# in bin/ and their man pages in share/man/man1, and `cpack -G DEB` makes a
# Debian package of the same files. On Windows both .exe files and a short text
# of use go side by side into one folder, and `cpack -G ZIP` zips it.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS quarlin varnock RUNTIME DESTINATION .)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/USE.txt ${PROJECT_BINARY_DIR}/USE.txt
    @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/USE.txt DESTINATION .)
else()
  install(TARGETS quarlin varnock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/quarlin.1 ${PROJECT_SOURCE_DIR}/man/varnock.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME quarlin-varnock)
set(CPACK_PACKAGE_VENDOR "quarlin and varnock maintainers")
set(CPACK_PACKAGE_CONTACT "quarlin and varnock maintainers <maintainers@quarlin-varnock.example>"
  CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write the bytes of a file as decimal or hexadecimal text")
set(CPACK_PACKAGE_DESCRIPTION
  "quarlin writes each byte of a file as its decimal value, 0 to 255, and varnock
as two capital hexadecimal digits, 00 to FF, each value followed by one space
and nothing else between them. Both report on standard output and hold the
input and the output exclusively while converting.")
set(CPACK_STRIP_FILES ON)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
elseif(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies (the C and C++ runtimes) are read off the programs by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# An ARM64 package cross-built here: dpkg-shlibdeps cannot read the
# dependencies off programs of another architecture (the arm64 C library is not
# an installed package), so they are given. The programs carry the C++ runtime
# and need only the C library, at the newest symbol version they use
# (aarch64-linux-gnu-objdump -T); tests/run_arm64.sh checks both.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.35)")
endif()

include(CPack)
