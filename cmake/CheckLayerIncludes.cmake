# The layer check, run as a test by `make test` (CTest: LayerIncludes):
#   cmake -DTESSAL_SOURCE_DIR=<project root> -P cmake/CheckLayerIncludes.cmake
#
# Every layer's include root is the project root, so an include of a header of
# a higher layer would still compile. This check reads every quoted include of
# the sources and fails on one that points up the order below or sideways to
# another unit of the same step. Units, lowest first; a unit may include its
# own headers and those of any unit before it:
set(_order
  config
  common/base        # with common/testing: helpers for tests of any layer
  common/exec
  common/pools
  common/crypto
  common/sys
  common/net
  common/packets
  codecs/melpe
  "tessal/media|tessal/transport"   # one step: neither includes the other
  tessal/group
  tessal/discovery
  tessal/engine
  tessal/api
  bridge/config
  bridge/election
  bridge/daemon
  "tools|bench|examples")   # one step: none of the three includes another
# Besides, a testing/ folder's helpers are for tests: only a file whose name
# says it is test code (contains "Test") may include them.

if(NOT TESSAL_SOURCE_DIR)
  message(FATAL_ERROR "set TESSAL_SOURCE_DIR to the project root")
endif()

# Unit and step of a project-relative path; empty unit when outside all units.
function(_unit_of path out_unit out_step)
  set(_unit "")
  set(_step -1)
  string(REGEX REPLACE "^common/testing/" "common/base/" path "${path}")
  set(_i 0)
  foreach(_entry IN LISTS _order)
    string(REPLACE "|" ";" _names "${_entry}")
    foreach(_name IN LISTS _names)
      if(path MATCHES "^${_name}/")
        set(_unit "${_name}")
        set(_step ${_i})
      endif()
    endforeach()
    math(EXPR _i "${_i} + 1")
  endforeach()
  set(${out_unit} "${_unit}" PARENT_SCOPE)
  set(${out_step} ${_step} PARENT_SCOPE)
endfunction()

set(_roots)
foreach(_entry IN LISTS _order)
  string(REPLACE "|" ";" _names "${_entry}")
  foreach(_name IN LISTS _names)
    string(REGEX REPLACE "/.*" "" _root "${_name}")
    list(APPEND _roots ${_root})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _roots)

set(_globs)
foreach(_root IN LISTS _roots)
  list(APPEND _globs "${TESSAL_SOURCE_DIR}/${_root}/*.h" "${TESSAL_SOURCE_DIR}/${_root}/*.hpp"
                     "${TESSAL_SOURCE_DIR}/${_root}/*.c" "${TESSAL_SOURCE_DIR}/${_root}/*.cpp")
endforeach()
file(GLOB_RECURSE _files RELATIVE "${TESSAL_SOURCE_DIR}" ${_globs})

set(_faults 0)
set(_checked 0)
foreach(_file IN LISTS _files)
  _unit_of("${_file}" _from _from_step)
  if(_from STREQUAL "")
    continue()
  endif()
  get_filename_component(_name "${_file}" NAME)
  file(STRINGS "${TESSAL_SOURCE_DIR}/${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" _target "${_line}")
    math(EXPR _checked "${_checked} + 1")
    _unit_of("${_target}" _to _to_step)
    if(_to STREQUAL "" OR _to STREQUAL _from)
      set(_why "")
    elseif(_to_step GREATER _from_step)
      set(_why "points up from ${_from} to ${_to}")
    elseif(_to_step EQUAL _from_step)
      set(_why "points sideways from ${_from} to ${_to}")
    else()
      set(_why "")
    endif()
    if(_why STREQUAL "" AND _target MATCHES "/testing/" AND NOT _name MATCHES "Test")
      set(_why "takes a test helper into code that is not a test")
    endif()
    if(NOT _why STREQUAL "")
      message(SEND_ERROR "${_file}: #include \"${_target}\" ${_why}")
      math(EXPR _faults "${_faults} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH _files _count)
if(_faults GREATER 0)
  message(FATAL_ERROR "layer check: ${_faults} include(s) against the layer order in ${_count} files")
endif()
message(STATUS "layer check: ${_checked} includes of ${_count} files follow the layer order")
