# tessal_add_test_suites(<target>)
#
# Registers every GoogleTest suite of the test program <target> with CTest as
# one test, "<program>/<Suite>" (program: base for tessal_base_tests), which
# runs the program with
# --gtest_filter=<Suite>.*. The suites are listed when ctest starts (the
# program is asked with --gtest_list_tests), so a new test needs no
# reconfiguring. A suite per process rather than a test per process: each start
# of a sanitizer-built program costs a few tenths of a second (its check
# records are registered, and scanned for leaks at exit), which over a thousand
# tests was half of the suite's run time.
#
# Suites named in the program's TESSAL_LONG_SUITES property (set in the
# layer's CMakeLists.txt) are started first, so that on a machine of few
# cores a long suite does not start last and run alone.
#
# Two more properties beside it keep suites that must keep pace with the
# clock from starving each other on a machine of few cores (ctest -j N runs N
# suites at once whatever the cores): those in TESSAL_SERIAL_SUITES run alone
# (RUN_SERIAL: a flood that takes whatever CPU it is given), those in
# TESSAL_REALTIME_SUITES one at a time among themselves (RESOURCE_LOCK
# "realtime": daemons started as processes, audio bridged in real time,
# elections that wait out their timers), beside any other suite. Both apply
# to every build that runs the tests (sanitizers, thread sanitizer).
#
# Each suite's run writes GoogleTest's XML report, with per-test times and
# outcomes, to gtest-results/ in the build tree (read by
# scripts/slowest-tests.sh at the end of `make test`).
function(tessal_add_test_suites target)
  # The program's short name (tessal_base_tests: base) names its tests: two
  # programs of one folder may have suites of the same name.
  string(REGEX REPLACE "^tessal_" "" _folder "${target}")
  string(REGEX REPLACE "_tests$" "" _folder "${_folder}")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${_include}" CONTENT
"include(\"${PROJECT_SOURCE_DIR}/cmake/ListTestSuites.cmake\")
tessal_list_test_suites(\"$<TARGET_FILE:${target}>\" \"${CMAKE_CURRENT_BINARY_DIR}\" \"${_folder}\"
                        \"${PROJECT_BINARY_DIR}/gtest-results\"
                        \"$<TARGET_PROPERTY:${target},TESSAL_LONG_SUITES>\"
                        \"$<TARGET_PROPERTY:${target},TESSAL_SERIAL_SUITES>\"
                        \"$<TARGET_PROPERTY:${target},TESSAL_REALTIME_SUITES>\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
