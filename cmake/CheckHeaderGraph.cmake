# The header check, run as a test by `make test` (CTest: HeaderGraph):
#   cmake -DTESSAL_SOURCE_DIR=<project root> -P cmake/CheckHeaderGraph.cmake
#
# Reads the quoted includes of every header of the project and fails when
#   - a header reaches itself through the headers it includes (an include
#     cycle: the order of the declarations then depends on which header a file
#     happens to include first), or
#   - the logging header, which every file that writes a line includes, pulls
#     in anything beyond the base folder and the standard library (the
#     executors, the configuration model, the JSON or crypto library would then
#     be compiled by every file that logs).

cmake_minimum_required(VERSION 3.20)

if(NOT TESSAL_SOURCE_DIR)
  message(FATAL_ERROR "set TESSAL_SOURCE_DIR to the project root")
endif()

set(_logging_header common/base/Logging.h)
# What the logging header may reach: headers of this folder...
set(_logging_allowed_prefix "common/base/")
# ...and system headers whose names have no folder (the standard library).
set(_logging_allowed_system "^[a-z_0-9]+(\\.h)?$")

file(GLOB_RECURSE _headers RELATIVE "${TESSAL_SOURCE_DIR}"
     "${TESSAL_SOURCE_DIR}/config/*.h" "${TESSAL_SOURCE_DIR}/common/*.h" "${TESSAL_SOURCE_DIR}/codecs/*.h"
     "${TESSAL_SOURCE_DIR}/tessal/*.h" "${TESSAL_SOURCE_DIR}/bridge/*.h" "${TESSAL_SOURCE_DIR}/tools/*.h"
     "${TESSAL_SOURCE_DIR}/bench/*.h" "${TESSAL_SOURCE_DIR}/examples/*.h" "${TESSAL_SOURCE_DIR}/fuzz/*.h")
list(FILTER _headers EXCLUDE REGEX "^build")

# _q_<id>: the project headers a header includes; _s_<id>: its <...> includes.
foreach(_h IN LISTS _headers)
  string(MAKE_C_IDENTIFIER "${_h}" _id)
  file(STRINGS "${TESSAL_SOURCE_DIR}/${_h}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  set(_q_${_id})
  set(_s_${_id})
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      if(EXISTS "${TESSAL_SOURCE_DIR}/${CMAKE_MATCH_1}")
        list(APPEND _q_${_id} "${CMAKE_MATCH_1}")
      endif()
    elseif(_line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>")
      list(APPEND _s_${_id} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()

set(_faults 0)

# Include cycles: take away, round after round, every header whose includes
# are all taken away already; what cannot be taken away includes a cycle or
# stands above one.
set(_left ${_headers})
set(_done)
while(TRUE)
  set(_next)
  set(_progress FALSE)
  foreach(_h IN LISTS _left)
    string(MAKE_C_IDENTIFIER "${_h}" _id)
    set(_ready TRUE)
    foreach(_t IN LISTS _q_${_id})
      list(FIND _done "${_t}" _at)
      if(_at EQUAL -1)
        set(_ready FALSE)
        break()
      endif()
    endforeach()
    if(_ready)
      list(APPEND _done "${_h}")
      set(_progress TRUE)
    else()
      list(APPEND _next "${_h}")
    endif()
  endforeach()
  set(_left ${_next})
  if(NOT _progress OR NOT _left)
    break()
  endif()
endwhile()
# Name the headers that reach themselves (those above a cycle are left out).
foreach(_h IN LISTS _left)
  string(MAKE_C_IDENTIFIER "${_h}" _id)
  set(_seen)
  set(_queue ${_q_${_id}})
  while(_queue)
    list(POP_FRONT _queue _t)
    list(FIND _seen "${_t}" _at)
    if(_at EQUAL -1)
      list(APPEND _seen "${_t}")
      string(MAKE_C_IDENTIFIER "${_t}" _tid)
      list(APPEND _queue ${_q_${_tid}})
    endif()
  endwhile()
  list(FIND _seen "${_h}" _at)
  if(NOT _at EQUAL -1)
    message(SEND_ERROR "${_h}: includes itself through the headers it includes")
    math(EXPR _faults "${_faults} + 1")
  endif()
endforeach()

# What the logging header pulls in.
set(_seen ${_logging_header})
set(_queue ${_logging_header})
while(_queue)
  list(POP_FRONT _queue _h)
  string(MAKE_C_IDENTIFIER "${_h}" _id)
  foreach(_s IN LISTS _s_${_id})
    if(NOT _s MATCHES "${_logging_allowed_system}")
      message(SEND_ERROR "${_logging_header} pulls in <${_s}> (through ${_h})")
      math(EXPR _faults "${_faults} + 1")
    endif()
  endforeach()
  foreach(_t IN LISTS _q_${_id})
    list(FIND _seen "${_t}" _at)
    if(_at EQUAL -1)
      list(APPEND _seen "${_t}")
      list(APPEND _queue "${_t}")
      string(FIND "${_t}" "${_logging_allowed_prefix}" _prefix_at)
      if(NOT _prefix_at EQUAL 0)
        message(SEND_ERROR "${_logging_header} pulls in ${_t} (through ${_h})")
        math(EXPR _faults "${_faults} + 1")
      endif()
    endif()
  endforeach()
endwhile()

list(LENGTH _headers _count)
if(_faults GREATER 0)
  message(FATAL_ERROR "header check: ${_faults} fault(s) in ${_count} headers")
endif()
message(STATUS "header check: no include cycle in ${_count} headers; ${_logging_header} pulls in only the base folder "
               "and the standard library")
