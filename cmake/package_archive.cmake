# Run by cpack (CPACK_POST_BUILD_SCRIPTS) after it made a package: a .tar.gz
# or a .zip is made once more from the same staging folder with its members
# sorted by name and owned by root (CPack's own archive lists them in the
# order the file system gives them, owned by whoever built it, and a zip's
# times in the builder's time zone). The modes and times are the staging
# folder's, which package_stage.cmake has set. Debian and RPM packages are
# already written that way.
#   .tar.gz: GNU tar and gzip; .zip: zip (Debian package zip).
cmake_path(GET CPACK_TEMPORARY_DIRECTORY PARENT_PATH staging_parent)
cmake_path(GET CPACK_TEMPORARY_DIRECTORY FILENAME top)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    find_program(QV_TAR tar REQUIRED)
    find_program(QV_GZIP gzip REQUIRED)
    set(times)
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
      set(times --mtime=@$ENV{SOURCE_DATE_EPOCH})
    endif()
    execute_process(
      COMMAND ${QV_TAR} --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
              ${times} --directory=${staging_parent} ${top}
      COMMAND ${QV_GZIP} -9n
      OUTPUT_FILE ${package}.new
      COMMAND_ERROR_IS_FATAL ANY)
  elseif(package MATCHES "\\.zip$")
    find_program(QV_ZIP zip)
    if(NOT QV_ZIP)
      message(WARNING "No zip (Debian package zip): ${package} is CPack's own, "
                      "with its members in the file system's order, and not reproducible")
      continue()
    endif()
    # zip takes the names in the order given; -X leaves out the owner and the
    # extra times, and the time it stores is local time, so UTC.
    find_program(QV_FIND find REQUIRED)
    execute_process(COMMAND ${QV_FIND} ${top} WORKING_DIRECTORY ${staging_parent}
      OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "\n$" "" members "${members}")
    string(REPLACE "\n" ";" members "${members}")
    list(SORT members)
    list(JOIN members "\n" members)
    file(WRITE ${package}.members "${members}\n")
    file(REMOVE ${package}.new)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 ${QV_ZIP} -X -9 -q ${package}.new -@
      WORKING_DIRECTORY ${staging_parent}
      INPUT_FILE ${package}.members
      COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE ${package}.members)
  elseif(package MATCHES "\\.deb$")
    # An ar archive: "!<arch>\n", then each member's 60-byte header (name 16,
    # time 12, owner 6, group 6, mode 8, size 10, "`\n") and its data, padded
    # to an even length.
    find_program(QV_DD dd REQUIRED)
    file(WRITE ${package}.mode "100644  ")
    file(SIZE ${package} total)
    set(offset 8)
    while(offset LESS total)
      file(READ ${package} header OFFSET ${offset} LIMIT 60)
      string(SUBSTRING "${header}" 48 10 size)
      string(STRIP "${size}" size)
      if(NOT header MATCHES "`\n$" OR NOT size MATCHES "^[0-9]+$")
        message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
      endif()
      math(EXPR mode_at "${offset} + 40")
      execute_process(COMMAND ${QV_DD} of=${package} bs=1 seek=${mode_at} conv=notrunc status=none
        INPUT_FILE ${package}.mode COMMAND_ERROR_IS_FATAL ANY)
      math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
    endwhile()
    file(REMOVE ${package}.mode)
    continue()
  else()
    continue()
  endif()
  file(RENAME ${package}.new ${package})
endforeach()
