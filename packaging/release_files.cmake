# Makes every release file into one folder, each from a fresh build of its own
# preset, and writes SHA256SUMS beside them. Run by the release-files preset:
#   cmake --workflow --preset release-files
# or alone:
#   cmake -DQV_SOURCE_DIR=. -DQV_WORK_DIR=build-release-files \
#         -DQV_RELEASE_DIR=build-release-files/quarlin-varnock-<version> -P packaging/release_files.cmake
#
# A release file whose compiler or packaging tool is missing is left out, with
# one line that says which tool (and its Debian package); the rest are made.
# Under CI (CI set) a missing tool is an error.
# The builds run one after another, each with as many jobs as CMAKE_BUILD_PARALLEL_LEVEL
# says, or one per processor.
cmake_minimum_required(VERSION 3.25)
foreach(variable QV_SOURCE_DIR QV_WORK_DIR QV_RELEASE_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "release files: ${variable} is not set")
  endif()
endforeach()

if(NOT "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" STREQUAL "")
  set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()

file(REMOVE_RECURSE ${QV_RELEASE_DIR})
file(MAKE_DIRECTORY ${QV_RELEASE_DIR})
set(left_out)

# Whether every tool named is on PATH; if not, says which is missing and why
# the files are left out. Each tool is "program:Debian package".
function(qv_tools_present result what)
  foreach(tool IN LISTS ARGN)
    string(REPLACE ":" ";" tool "${tool}")
    list(GET tool 0 program)
    list(GET tool 1 package)
    find_program(found_${program} ${program} NO_CACHE)
    if(NOT found_${program})
      # Under CI every file must be made.
      if(NOT "$ENV{CI}" STREQUAL "")
        message(FATAL_ERROR "release files: no ${what}: ${program} is missing (Debian package ${package})")
      endif()
      message(STATUS "release files: no ${what}: ${program} is missing (Debian package ${package})")
      set(left_out ${left_out} "${what}" PARENT_SCOPE)
      set(${result} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} TRUE PARENT_SCOPE)
endfunction()

# Runs one step of a build, its output in the build's log; on failure shows
# the end of the log and stops.
function(qv_step log)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${QV_SOURCE_DIR}
    OUTPUT_FILE ${log}.step ERROR_FILE ${log}.step RESULT_VARIABLE status)
  file(READ ${log}.step output)
  file(APPEND ${log} "${output}")
  file(REMOVE ${log}.step)
  if(NOT status EQUAL 0)
    string(LENGTH "${output}" length)
    if(length GREATER 6000)
      math(EXPR start "${length} - 6000")
      string(SUBSTRING "${output}" ${start} -1 output)
    endif()
    message(FATAL_ERROR "${output}\nrelease files: `${ARGN}` failed (status ${status}); the whole log is ${log}")
  endif()
endfunction()

# Configures a fresh build of `preset` in the work folder, builds it, makes
# each package of `generators` and copies it into the release folder.
#   qv_release(<preset> GENERATORS <generator>... [DEFINE <-Dvar=value>...])
function(qv_release preset)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "GENERATORS;DEFINE")
  set(build ${QV_WORK_DIR}/${preset})
  set(log ${QV_WORK_DIR}/${preset}.log)
  message(STATUS "release files: ${arg_GENERATORS} from the ${preset} preset (log: ${log})")
  file(REMOVE_RECURSE ${build})
  file(REMOVE ${log})
  qv_step(${log} ${CMAKE_COMMAND} --preset ${preset} -B ${build} ${arg_DEFINE})
  qv_step(${log} ${CMAKE_COMMAND} --build ${build} --parallel ${jobs})
  foreach(generator IN LISTS arg_GENERATORS)
    qv_step(${log} ${CMAKE_CPACK_COMMAND} --config ${build}/CPackConfig.cmake -B ${build}/packages -G ${generator})
  endforeach()
  file(GLOB packages LIST_DIRECTORIES false
    ${build}/packages/*.deb ${build}/packages/*.rpm ${build}/packages/*.tar.gz ${build}/packages/*.zip)
  file(COPY ${packages} DESTINATION ${QV_RELEASE_DIR})
endfunction()

set(deb_tools dpkg-shlibdeps:dpkg-dev file:file)
set(rpm_tools rpmbuild:rpm)

# Linux on every architecture of cmake/linux_architectures.txt: a .deb and a
# portable archive each, and an .rpm where its line says rpm (the
# architectures Fedora and RHEL ship). The build machine's own (preset
# release) is built here; every other one is cross-built with its preset and
# portable-<preset>, where its cross compiler is at hand.
file(STRINGS ${QV_SOURCE_DIR}/cmake/linux_architectures.txt architectures REGEX "^[^#]")
foreach(line IN LISTS architectures)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 arch)
  list(GET fields 1 triplet)
  list(GET fields 5 preset)
  list(GET fields 7 makes_rpm)
  set(generators)
  if(preset STREQUAL "release")
    # dpkg-shlibdeps reads the dependencies off the build machine's own programs.
    set(portable portable)
    set(compiler TRUE)
    qv_tools_present(deb "${arch} .deb" ${deb_tools})
  else()
    set(portable portable-${preset})
    qv_tools_present(compiler "${arch} files" "${triplet}-g++:g++-${triplet} and libc6-dev-${arch}-cross")
    set(deb TRUE)
  endif()
  if(compiler)
    if(deb)
      list(APPEND generators DEB)
    endif()
    if(makes_rpm STREQUAL "rpm")
      qv_tools_present(rpm "${arch} .rpm" ${rpm_tools})
      if(rpm)
        list(APPEND generators RPM)
      endif()
    endif()
    if(generators)
      qv_release(${preset} GENERATORS ${generators} DEFINE -DQV_BUILD_TESTS=OFF)
    endif()
    qv_release(${portable} GENERATORS TGZ)
  endif()
endforeach()

# Windows, cross-built with MinGW-w64: one zip for 64-bit and one for 32-bit.
qv_tools_present(zip "Windows zips" zip:zip)
if(zip)
  qv_tools_present(win64 "64-bit Windows zip" x86_64-w64-mingw32-g++:g++-mingw-w64-x86-64)
  if(win64)
    qv_release(windows GENERATORS ZIP DEFINE -DQV_BUILD_WINDOWS_TEST_TOOLS=OFF)
  endif()
  qv_tools_present(win32 "32-bit Windows zip" i686-w64-mingw32-g++:g++-mingw-w64-i686)
  if(win32)
    qv_release(windows-i686 GENERATORS ZIP DEFINE -DQV_BUILD_WINDOWS_TEST_TOOLS=OFF)
  endif()
endif()

# SHA256SUMS in the format `sha256sum --check` reads: the hash, two spaces, the name.
file(GLOB files LIST_DIRECTORIES false RELATIVE ${QV_RELEASE_DIR} ${QV_RELEASE_DIR}/*)
list(SORT files)
set(sums)
set(listing)
foreach(name IN LISTS files)
  file(SHA256 ${QV_RELEASE_DIR}/${name} hash)
  file(SIZE ${QV_RELEASE_DIR}/${name} size)
  string(APPEND sums "${hash}  ${name}\n")
  string(APPEND listing "  ${name}  ${size} bytes\n")
endforeach()
file(WRITE ${QV_RELEASE_DIR}/SHA256SUMS "${sums}")

message(STATUS "release files in ${QV_RELEASE_DIR}:\n${listing}  SHA256SUMS")
if(left_out)
  list(JOIN left_out ", " left_out)
  message(STATUS "release files left out for want of a tool: ${left_out}")
endif()
