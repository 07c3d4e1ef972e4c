# Installation and packaging: `cmake --install` puts both programs in bin/
# and, off Windows, their man pages in share/man/man1; `cpack -G DEB` makes
# a Debian package of the same files.
include(GNUInstallDirs)

install(TARGETS quarlin varnock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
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
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies (the C and C++ runtimes) are read off the programs by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
