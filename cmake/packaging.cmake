# Installation and packaging.
#
# Off Windows, `cmake --install` puts both programs in bin/ and their man
# pages, compressed, in share/man/man1. `cpack -G DEB` makes a Debian package
# of the same files plus what Debian asks of every package: the licence as
# /usr/share/doc/quarlin-varnock/copyright and changelog.Debian.gz (and the
# one lintian override the package needs, with its reason).
#
# With QV_STATIC (the portable preset) the programs are linked fully statically
# and `cpack -G TGZ` makes quarlin-varnock-<version>-linux-x86_64.tar.gz: bin/,
# share/man/man1, README.md with the docs/ its links lead to, and LICENSE, for
# any Linux distribution.
#
# `cpack -G RPM` makes quarlin-varnock-<version>-1.<arch>.rpm of the same
# programs and pages, with the licence where RPM distributions keep licences
# (/usr/share/licenses/quarlin-varnock). It needs rpmbuild (Debian package rpm).
#
# On Windows both .exe files, a short text of use and the licence go side by
# side into one folder, and `cpack -G ZIP` zips it.
#
# Every package is reproducible: two builds of one commit give the same bytes.
# Its file times are the time of the last commit (or SOURCE_DATE_EPOCH when
# set, see packaging.cpack), its folders and files have the modes 0755 and
# 0644 (0755 for programs) whatever the umask, its members are owned by root
# and sorted by name.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME quarlin-varnock)
set(CPACK_PACKAGE_VENDOR "the quarlin and varnock authors")
set(CPACK_PACKAGE_CONTACT "quarlin and varnock maintainers <maintainers@quarlin-varnock.example>"
  CACHE STRING "Maintainer named in the Debian package: \"Name <address>\"")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write the bytes of a file as decimal or hexadecimal text")
set(CPACK_PACKAGE_DESCRIPTION
  "Two small console programs that turn each byte of a file into a number
written as text. quarlin writes the decimal value, 0 to 255, and varnock
two capital hexadecimal digits, 00 to FF; each value is followed by one
space, with nothing else between them: no line ends, no header, no
address column.
.
Both take an input and an output path, report on standard output, and
hold the input and the output exclusively while converting, so a second
run on the same files, or a file given as its own output, is refused.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS quarlin varnock RUNTIME DESTINATION .)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/USE.txt ${PROJECT_BINARY_DIR}/USE.txt
    @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt
    @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/USE.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
else()
  # Man pages are installed compressed, as Debian asks; -n leaves the name
  # and time out of the gzip header, so the same page gives the same bytes.
  find_program(GZIP gzip REQUIRED)
  set(pages)
  foreach(page quarlin.1 varnock.1)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
      COMMENT "Compressing man/${page}")
    list(APPEND pages ${PROJECT_BINARY_DIR}/man/${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${pages})

  install(TARGETS quarlin varnock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  if(QV_STATIC)
    # The README links into docs/: the archive carries that folder beside it,
    # so that every link leads to a document there.
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION .)
  else()
    # The Debian copyright file, in the machine-readable format, carrying the
    # text of LICENSE after its copyright line: each line indented by one
    # space, an empty line written as " .".
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
    string(REGEX REPLACE "^.*Copyright[^\n]*\n\n" "" licence "${licence}")
    string(REGEX REPLACE "\n+$" "" licence "${licence}")
    string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
    string(REGEX REPLACE "\n" "\n " QV_EXPAT_TEXT " ${licence}")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
      ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)

    set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
      ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
      COMMAND ${GZIP} -9n -c ${PROJECT_BINARY_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
      DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
      COMMENT "Compressing the Debian changelog")
    add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)

    # These belong to the Debian package only, not to `cmake --install`: the
    # component is left out of a plain install, and packaging.cpack adds it
    # when CPack makes a DEB.
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME}
      COMPONENT debian EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${CPACK_PACKAGE_NAME}
      COMPONENT debian EXCLUDE_FROM_ALL)

    # The RPM package's own: the licence, marked as one (packaging.cpack adds
    # the component when CPack makes an RPM).
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/${CPACK_PACKAGE_NAME}
      COMPONENT rpm EXCLUDE_FROM_ALL)
  endif()
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
elseif(QV_STATIC)
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Files owned by root with the modes Debian expects (0755 programs, 0644 the rest).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The dependencies (the C runtime) are read off the programs by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/packaging.cpack)

# A package cross-built here for another Linux architecture: its Debian
# architecture, the one the toolchain file was given (QV_LINUX_ARCH,
# cmake/linux-cross.cmake), and its dependencies, which dpkg-shlibdeps cannot
# read off programs of another architecture (its C library is no installed
# package here). The programs carry the C++ runtime and need only the C
# library and its loader, both libc6's, at the newest symbol version they use:
# packaging.cpack reads it off them with the build's objdump when it makes the
# package. packaging/deb_check.sh checks both.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  if(QV_LINUX_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QV_LINUX_ARCH})
  else()
    message(WARNING "No Debian architecture named (QV_LINUX_ARCH) for the processor ${CMAKE_SYSTEM_PROCESSOR}: no Debian package")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_QV_OBJDUMP ${CMAKE_OBJDUMP})
  set(CPACK_QV_C_LIBRARY_USERS ${PROJECT_BINARY_DIR}/quarlin ${PROJECT_BINARY_DIR}/varnock)
endif()

# The RPM package. Its dependencies are read off the programs by rpmbuild
# (the C library, at the symbol versions they use), for any architecture.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
set(CPACK_RPM_PACKAGE_SUMMARY "Write the bytes of a file as decimal or hexadecimal text")
# The Debian description's paragraph mark, a line holding a dot, is an empty
# line in RPM.
string(REPLACE "\n.\n" "\n\n" CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
endif()
# /usr/share/man, man1 and licenses belong to the system's filesystem package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/licenses)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/${CPACK_PACKAGE_NAME}/LICENSE")
configure_file(${PROJECT_SOURCE_DIR}/packaging/rpm/changelog.in ${PROJECT_BINARY_DIR}/rpm/changelog @ONLY)
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/rpm/changelog)
# The packager is the maintainer of the Debian package; the build host and
# build time are fixed, and so are the file times (see packaging.cpack).
# rpmbuild strips what it packs once more, with the strip and objdump of the
# programs' architecture.
set(CPACK_RPM_SPEC_MORE_DEFINE
"%define packager ${CPACK_PACKAGE_CONTACT}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define __strip ${CMAKE_STRIP}
%define __objdump ${CMAKE_OBJDUMP}")

# Reproducible packages: packaging.cpack sets the time the files get; the
# staging folder's modes and times are set before any package is made of it,
# and an archive is made again with its members sorted and owned by root.
set(CPACK_QV_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_stage.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_archive.cmake)

include(CPack)
