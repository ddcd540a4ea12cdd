# Runs inside ctest, when it reads the test list of a folder of the build
# tree (see TessalTestSuites.cmake): adds one test per GoogleTest suite of
# the given program, each writing its XML report into results. long_suites
# start first; the optional sixth and seventh arguments name the suites that
# run alone and those that run one at a time among themselves (see
# TessalTestSuites.cmake; optional, so that a build tree configured before
# they came still lists its tests).
function(tessal_list_test_suites program workdir folder results long_suites)
  set(serial_suites "")
  set(realtime_suites "")
  if(ARGC GREATER 5)
    set(serial_suites "${ARGV5}")
  endif()
  if(ARGC GREATER 6)
    set(realtime_suites "${ARGV6}")
  endif()
  if(NOT EXISTS "${program}")
    add_test("${folder}/NOT_BUILT" "${CMAKE_COMMAND}" -E false)
    return()
  endif()
  execute_process(COMMAND "${program}" --gtest_list_tests
                  WORKING_DIRECTORY "${workdir}"
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc TIMEOUT 120)
  if(NOT _rc EQUAL 0)
    message(WARNING "${program} --gtest_list_tests failed (${_rc}): ${_err}")
    add_test("${folder}/LIST_FAILED" "${CMAKE_COMMAND}" -E false)
    return()
  endif()
  string(REPLACE ";" "," _out "${_out}")
  string(REPLACE "\n" ";" _lines "${_out}")
  foreach(_line IN LISTS _lines)
    # Suite lines start in the first column ("Suite." or "Prefix/Suite.",
    # perhaps followed by a comment); test lines are indented.
    if(_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
      set(_suite "${CMAKE_MATCH_1}")
      string(REPLACE "/" "_" _report "${folder}/${_suite}")
      add_test("${folder}/${_suite}" "${program}" "--gtest_filter=${_suite}.*"
               "--gtest_output=xml:${results}/${_report}.xml")
      set(_cost 0)
      list(FIND long_suites "${_suite}" _long)  # (ctest reads this file under old policies: no IN_LIST)
      if(_long GREATER -1)
        set(_cost 1000)  # started before the others
      endif()
      set(_pace)
      list(FIND serial_suites "${_suite}" _serial)
      if(_serial GREATER -1)
        list(APPEND _pace RUN_SERIAL TRUE)
      endif()
      list(FIND realtime_suites "${_suite}" _realtime)
      if(_realtime GREATER -1)
        list(APPEND _pace RESOURCE_LOCK realtime)
      endif()
      set_tests_properties("${folder}/${_suite}" PROPERTIES WORKING_DIRECTORY "${workdir}" TIMEOUT 1200
                           COST ${_cost} ${_pace})
    endif()
  endforeach()
endfunction()
