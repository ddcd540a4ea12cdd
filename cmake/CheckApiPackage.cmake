# The installed flat API used from outside the tree, run as a test by
# `make test` (CTest: ApiPackage):
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<project root> -DGENERATOR=<generator> -P cmake/CheckApiPackage.cmake
#
# Installs the build's "api" component into a scratch prefix, configures
# examples/embedding/ (a project of its own that only finds the package)
# against that prefix, builds it and runs the program, which must print the
# engine's version. The scratch directory goes at the end, also on failure.
foreach(_v BUILD_DIR SOURCE_DIR GENERATOR)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "CheckApiPackage: ${_v} not set")
  endif()
endforeach()

string(RANDOM LENGTH 8 _tag)
set(_scratch "/tmp/tessal-api-package-${_tag}")
file(REMOVE_RECURSE "${_scratch}")

function(_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    file(REMOVE_RECURSE "${_scratch}")
    message(FATAL_ERROR "CheckApiPackage: ${what} failed (${_rc}):\n${_out}")
  endif()
  set(_output "${_out}" PARENT_SCOPE)
endfunction()

_step("the install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component api --prefix "${_scratch}/prefix")
# Nothing of the source tree: the program's include path and libraries come
# from the package alone.
_step("configuring the program" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples/embedding" -B "${_scratch}/build"
  -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${_scratch}/prefix")
_step("building the program" "${CMAKE_COMMAND}" --build "${_scratch}/build")
_step("running the program" "${_scratch}/build/tessal-embedding-example")
file(REMOVE_RECURSE "${_scratch}")
if(NOT _output MATCHES "tessal engine [0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "CheckApiPackage: the program printed no engine version:\n${_output}")
endif()
message(STATUS "${_output}")
