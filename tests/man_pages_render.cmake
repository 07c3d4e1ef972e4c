# Renders each man page with groff and fails on any warning; a build host
# without groff skips the check.
#   cmake -DMAN_DIR=<folder of the pages> -P man_pages_render.cmake
find_program(GROFF groff)
if(NOT GROFF)
  message("groff not found: man pages not checked")
  return()
endif()

foreach(page quarlin.1 varnock.1)
  execute_process(
    COMMAND ${GROFF} -man -Tutf8 -ww -z ${MAN_DIR}/${page}
    RESULT_VARIABLE status
    ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${page} does not render cleanly (status ${status}):\n${warnings}")
  endif()
endforeach()
