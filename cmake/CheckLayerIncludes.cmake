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
  "tools|bench|examples|fuzz")   # one step: none of these includes another
# A unit may be laid out in rooms, its subfolders, listed lowest first the same
# way; within the unit a room includes only its own headers and those of rooms
# before it, and every source of the unit lies in one of its rooms. A room's
# own subfolders are part of it. "." names the files directly in the unit's
# folder, as a room of their own (the engine's own units above the classes it
# assembles); a room's tests may include them, since a room's class is often
# tried inside the whole unit. The unit's testing/ folder stands above all its
# rooms, and any room's tests may include it.
set(_rooms_tessal_media
  processing
  codecs
  audio
  "rtp|recording"    # one step: neither includes the other
  devices)
set(_rooms_tessal_transport
  core               # what the others share: receiver and queue interfaces, the network flag
  "udp|http|link")   # one step: none includes another
set(_rooms_tessal_engine
  "timeline|transports|bridges"   # one step: none includes another
  .)                 # the Engine class itself
# Besides, a testing/ folder's helpers are for tests: only a file whose name
# says it is test code (contains "Test"), a file of a testing/ folder itself,
# a benchmark (bench/), a test tool (tools/testrouter/) or a fuzz harness
# (fuzz/) may include them.

if(NOT TESSAL_SOURCE_DIR)
  message(FATAL_ERROR "set TESSAL_SOURCE_DIR to the project root")
endif()

# The entry of an ordered list (lowest first; "a|b" is one step) that path
# lies in, and its step; empty name and step -1 when in none.
function(_step_in path entries out_name out_step)
  set(_found "")
  set(_step -1)
  set(_i 0)
  foreach(_entry IN LISTS entries)
    string(REPLACE "|" ";" _names "${_entry}")
    foreach(_name IN LISTS _names)
      if(NOT _name STREQUAL "." AND path MATCHES "^${_name}/")
        set(_found "${_name}")
        set(_step ${_i})
      endif()
    endforeach()
    math(EXPR _i "${_i} + 1")
  endforeach()
  set(${out_name} "${_found}" PARENT_SCOPE)
  set(${out_step} ${_step} PARENT_SCOPE)
endfunction()

# Unit and step of a project-relative path; empty unit when outside all units.
function(_unit_of path out_unit out_step)
  string(REGEX REPLACE "^common/testing/" "common/base/" path "${path}")
  _step_in("${path}" "${_order}" _unit _step)
  set(${out_unit} "${_unit}" PARENT_SCOPE)
  set(${out_step} ${_step} PARENT_SCOPE)
endfunction()

# Room and room step of a project-relative path within its unit; empty room
# (step -1) when the unit has no rooms, "testing" for the unit's testing/
# folder, "?" for a path in none of the rooms.
function(_room_of path unit out_room out_step)
  string(MAKE_C_IDENTIFIER "${unit}" _id)
  set(_room "")
  set(_step -1)
  if(DEFINED _rooms_${_id})
    string(LENGTH "${unit}/" _prefix_length)
    string(SUBSTRING "${path}" ${_prefix_length} -1 _rest)
    _step_in("${_rest}" "${_rooms_${_id}}" _room _step)
    if(_room STREQUAL "" AND NOT _rest MATCHES "/")
      # A file directly in the unit's folder: the "." room, when the unit has one.
      list(FIND _rooms_${_id} "." _top)
      if(_top GREATER -1)
        set(_room ".")
        set(_step ${_top})
      endif()
    endif()
    if(_rest MATCHES "^testing/")
      set(_room "testing")
      list(LENGTH _rooms_${_id} _step)
    elseif(_room STREQUAL "")
      set(_room "?")
    endif()
  endif()
  set(${out_room} "${_room}" PARENT_SCOPE)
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
  _room_of("${_file}" "${_from}" _from_room _from_room_step)
  if(_from_room STREQUAL "?")
    message(SEND_ERROR "${_file}: lies outside the rooms of ${_from}")
    math(EXPR _faults "${_faults} + 1")
  endif()
  file(STRINGS "${TESSAL_SOURCE_DIR}/${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" _target "${_line}")
    math(EXPR _checked "${_checked} + 1")
    _unit_of("${_target}" _to _to_step)
    if(_to STREQUAL "")
      set(_why "")
    elseif(_to STREQUAL _from)
      set(_why "")
      _room_of("${_target}" "${_to}" _to_room _to_room_step)
      if(_from_room STREQUAL "" OR _from_room STREQUAL "?" OR _to_room STREQUAL _from_room OR _to_room STREQUAL "testing"
         OR _to_room STREQUAL "?")
        # ("?": a header outside the rooms is reported where it lies.)
      elseif(_to_room STREQUAL "." AND _name MATCHES "Test")
        # A room's test tries its class inside the whole unit.
      elseif(_to_room_step GREATER _from_room_step)
        set(_why "points up from ${_from}/${_from_room} to ${_to}/${_to_room}")
      elseif(_to_room_step EQUAL _from_room_step)
        set(_why "points sideways from ${_from}/${_from_room} to ${_to}/${_to_room}")
      endif()
    elseif(_to_step GREATER _from_step)
      set(_why "points up from ${_from} to ${_to}")
    elseif(_to_step EQUAL _from_step)
      set(_why "points sideways from ${_from} to ${_to}")
    else()
      set(_why "")
    endif()
    if(_why STREQUAL "" AND _target MATCHES "/testing/" AND NOT _name MATCHES "Test"
       AND NOT _file MATCHES "(^|/)testing/" AND NOT _file MATCHES "^(bench|tools/testrouter|fuzz)/")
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
