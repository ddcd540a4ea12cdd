# The installed flat API used from outside the tree, run as a test by
# `make test` (CTest: ApiPackage):
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<project root> -DGENERATOR=<generator>
#         -DOPENSSL_TOOL=<openssl program> -DOPENSSL_LIBDIR=<its libraries> -P cmake/CheckApiPackage.cmake
#
# First checks that docs/DEVELOPMENT.md quotes examples/embedding/ as it is:
# each block after a line "<!-- quote: examples/embedding/<file> -->" must be
# that file, line for line. Then installs the build's "api" component into a
# scratch prefix, configures examples/embedding/ (a project of its own that
# only finds the package) against that prefix, builds it, makes a throwaway
# identity certificate and key with the openssl tool, and runs the program
# with them: it must start the engine, see its group created and connected,
# stop the engine and exit 0, with only its own lines on standard output (the
# library's go to its logging hook). The program's temporary directory is in
# the scratch directory, which goes at the end, also on failure.
foreach(_v BUILD_DIR SOURCE_DIR GENERATOR OPENSSL_TOOL OPENSSL_LIBDIR)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "CheckApiPackage: ${_v} not set")
  endif()
endforeach()

# The quotes: the indented block (four blanks) after the marker, blank lines
# inside it kept, without its indentation.
file(READ "${SOURCE_DIR}/docs/DEVELOPMENT.md" _document)
foreach(_quoted CMakeLists.txt main.c)
  set(_marker "<!-- quote: examples/embedding/${_quoted} -->\n")
  string(FIND "${_document}" "${_marker}" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "CheckApiPackage: docs/DEVELOPMENT.md has no line ${_marker}")
  endif()
  string(LENGTH "${_marker}" _length)
  math(EXPR _at "${_at} + ${_length}")
  string(SUBSTRING "${_document}" ${_at} -1 _rest)
  string(REGEX MATCH "^\n*((    [^\n]*\n|\n)*)" _block "${_rest}")
  # ("^" would match again after each replacement: every line is taken with
  # the newline before it instead.)
  set(_block "\n${CMAKE_MATCH_1}")
  string(REPLACE "\n    " "\n" _block "${_block}")
  string(SUBSTRING "${_block}" 1 -1 _block)
  string(REGEX REPLACE "\n+$" "\n" _block "${_block}")
  file(READ "${SOURCE_DIR}/examples/embedding/${_quoted}" _file)
  if(NOT _block STREQUAL _file)
    message(FATAL_ERROR "CheckApiPackage: docs/DEVELOPMENT.md does not quote examples/embedding/${_quoted} "
      "as it is; the quote reads:\n${_block}")
  endif()
endforeach()

string(RANDOM LENGTH 8 _tag)
set(_scratch "/tmp/tessal-api-package-${_tag}")
file(REMOVE_RECURSE "${_scratch}")
file(MAKE_DIRECTORY "${_scratch}/tmp")

function(_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    file(REMOVE_RECURSE "${_scratch}")
    message(FATAL_ERROR "CheckApiPackage: ${what} failed (${_rc}):\n${_out}${_err}")
  endif()
  set(_output "${_out}" PARENT_SCOPE)
  set(_errors "${_err}" PARENT_SCOPE)
endfunction()

_step("the install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component api --prefix "${_scratch}/prefix")
# Nothing of the source tree: the program's include path and libraries come
# from the package alone.
_step("configuring the program" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples/embedding" -B "${_scratch}/build"
  -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${_scratch}/prefix")
_step("building the program" "${CMAKE_COMMAND}" --build "${_scratch}/build")
# The tool gets an empty configuration: the project's own build has no
# configuration file, and the command names all it needs.
_step("making the identity" "${CMAKE_COMMAND}" -E env OPENSSL_CONF=/dev/null "LD_LIBRARY_PATH=${OPENSSL_LIBDIR}"
  "${OPENSSL_TOOL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1
  -subj /CN=tessal-embedding-example -keyout "${_scratch}/identity.key" -out "${_scratch}/identity.crt")
_step("running the program" "${CMAKE_COMMAND}" -E env "TMPDIR=${_scratch}/tmp" TESSAL_LOG_USE_COLORS=n
  "${_scratch}/build/tessal-embedding-example" "${_scratch}/identity.crt" "${_scratch}/identity.key")
file(REMOVE_RECURSE "${_scratch}")

if(NOT _output MATCHES "^tessal engine [0-9]+\\.[0-9]+\\.[0-9]+\nengine started\ngroup embedded created\ngroup embedded connected\nengine stopped\n$")
  message(FATAL_ERROR "CheckApiPackage: the program's standard output is not its five lines:\n${_output}"
    "\nstandard error:\n${_errors}")
endif()
message(STATUS "${_output}${_errors}")
