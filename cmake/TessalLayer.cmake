# tessal_layer(<name> [DIRS <subfolders>...] [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds every .cpp of the calling directory tree, or of the named subfolder
# trees when DIRS is given (tests excepted), into the static library <name>,
# whose include root is the project root, linked only with the layers below it
# named in DEPS. Every *Test.cpp of the same trees goes into one test program,
# <name>_tests, registered with CTest.
function(tessal_layer name)
  cmake_parse_arguments(L "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(_patterns "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(L_DIRS)
    list(TRANSFORM L_DIRS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE _patterns)
    list(TRANSFORM _patterns APPEND "/*.cpp")
  endif()
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS ${_patterns})
  set(_src)
  set(_tests)
  foreach(f IN LISTS _all)
    if(f MATCHES "Test\\.cpp$")
      list(APPEND _tests "${f}")
    else()
      list(APPEND _src "${f}")
    endif()
  endforeach()
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    # A layer that has no sources yet still gives its dependents the include
    # root and the layers below.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSAL_LAYER_LIBS ${name})
  if(TESSAL_BUILD_TESTS AND _tests)
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${L_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Paths given to tests are relative to the source or build tree and found
    # at run time (config/testing/ProjectPathsForTests.h): an absolute path on
    # the command line would make every test object differ between clones.
    file(RELATIVE_PATH _layer_dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    target_compile_definitions(${name}_tests PRIVATE TESSAL_TEST_LAYER_DIR="${_layer_dir}")
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()
