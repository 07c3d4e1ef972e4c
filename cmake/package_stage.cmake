# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once the files of a package are
# installed into its staging folder, before the package is made of them: the
# files get the same modes and times in every build, whatever the umask or the
# time of the build.
#   folders and programs 0755, other files 0644; every time SOURCE_DATE_EPOCH
#   (packaging.cpack sets it), links included.
find_program(QV_CHMOD chmod REQUIRED)
execute_process(COMMAND ${QV_CHMOD} -R u=rwX,go=rX ${CPACK_TEMPORARY_DIRECTORY}
  COMMAND_ERROR_IS_FATAL ANY)

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  find_program(QV_FIND find REQUIRED)
  find_program(QV_TOUCH touch REQUIRED)
  execute_process(COMMAND ${QV_FIND} ${CPACK_TEMPORARY_DIRECTORY}
                    -exec ${QV_TOUCH} -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
    COMMAND_ERROR_IS_FATAL ANY)
endif()
