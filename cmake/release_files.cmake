# `cmake --workflow --preset release-files`: every release file in one folder,
# build-release-files/quarlin-varnock-<version>/, with SHA256SUMS beside them.
# Building makes them (packaging/release_files.cmake, each from a fresh build
# of its own preset in build-release-files/<preset>/); testing checks them
# against SHA256SUMS with sha256sum -c.
set(QV_RELEASE_DIR ${PROJECT_BINARY_DIR}/quarlin-varnock-${PROJECT_VERSION})

add_custom_target(release_files ALL
  COMMAND ${CMAKE_COMMAND}
    -DQV_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DQV_WORK_DIR=${PROJECT_BINARY_DIR}
    -DQV_RELEASE_DIR=${QV_RELEASE_DIR}
    -P ${PROJECT_SOURCE_DIR}/packaging/release_files.cmake
  USES_TERMINAL VERBATIM)

enable_testing()
find_program(QV_SHA256SUM sha256sum)
if(QV_SHA256SUM)
  add_test(NAME release_files_checksums COMMAND ${QV_SHA256SUM} --check --strict SHA256SUMS
    WORKING_DIRECTORY ${QV_RELEASE_DIR})
endif()
