# tessal_layer(<name> [DIRS <subfolders>...] [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds every .cpp of the calling directory tree, or of the named subfolder
# trees when DIRS is given (tests excepted), into the static library <name>,
# whose include root is the project root, linked only with the layers below it
# named in DEPS. Every *Test.cpp of the same trees goes into one test program,
# <name>_tests, whose suites are registered with CTest (TessalTestSuites.cmake).
#
# With TESSAL_UNITY_BUILD on, the sources of the library and of the test
# program are compiled in batches (see _tessal_batch_sources below).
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
    # A testing/ subfolder with a CMakeLists.txt of its own is a library of
    # test helpers, linked only by tests, benchmarks and test tools, never
    # into the layer.
    file(RELATIVE_PATH _rel "${CMAKE_CURRENT_SOURCE_DIR}" "${f}")
    if(_rel MATCHES "^(.*/)?testing/")
      if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${CMAKE_MATCH_0}CMakeLists.txt")
        continue()
      endif()
    endif()
    if(f MATCHES "Test\\.cpp$")
      list(APPEND _tests "${f}")
    else()
      list(APPEND _src "${f}")
    endif()
  endforeach()
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>")
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    # A layer that has no sources yet still gives its dependents the include
    # root and the layers below.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>")
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSAL_LAYER_LIBS ${name})
  if(TESSAL_UNITY_BUILD AND _src)
    # Deferred to the end of the calling directory, so per-file properties set
    # after this call are seen (EVAL: a deferred call reads its arguments late).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tessal_batch_sources [[${name}]])")
  endif()
  if(TESSAL_BUILD_TESTS AND _tests)
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${L_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Paths given to tests are relative to the source or build tree and found
    # at run time (config/testing/ProjectPathsForTests.h): an absolute path on
    # the command line would make every test object differ between clones.
    file(RELATIVE_PATH _layer_dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    target_compile_definitions(${name}_tests PRIVATE TESSAL_TEST_LAYER_DIR="${_layer_dir}")
    tessal_add_test_suites(${name}_tests)
    if(TESSAL_UNITY_BUILD)
      cmake_language(EVAL CODE "cmake_language(DEFER CALL _tessal_batch_sources [[${name}_tests]])")
    endif()
  endif()
endfunction()

# Replaces the .cpp sources of <target> by batch units of about
# TESSAL_UNITY_BATCH_SIZE sources each: generated files in the build tree that
# include their members by path relative to the project root (on the include
# path of every layer), so the units, and what ccache keys on, are the same in
# every clone of the tree. Members are taken in sorted order, so a batch only
# changes when a source is added or removed near it; a batch file is rewritten
# only when its content changes, so configuring again rebuilds nothing.
#
# A source stays out of the batches and compiles alone when it has options,
# definitions, flags or include folders of its own, or SKIP_UNITY_BUILD_INCLUSION
# set (set_source_files_properties in the layer's CMakeLists.txt, before or after
# the tessal_layer call), or when it uses the build date or time.
function(_tessal_batch_sources target)
  get_target_property(_sources ${target} SOURCES)
  set(_members)
  set(_rest)
  foreach(f IN LISTS _sources)
    set(_alone FALSE)
    if(NOT f MATCHES "\\.cpp$" OR NOT IS_ABSOLUTE "${f}")
      set(_alone TRUE)
    else()
      foreach(_prop IN ITEMS COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                              INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(_value "${f}" ${_prop})
        if(_value)
          set(_alone TRUE)
        endif()
      endforeach()
      # The build time or date changes the unit on every compile: ccache can
      # never reuse it, and in a batch it would take its neighbours along.
      if(NOT _alone)
        file(STRINGS "${f}" _stamp REGEX "__(DATE|TIME|TIMESTAMP)__" LIMIT_COUNT 1)
        if(_stamp)
          set(_alone TRUE)
        endif()
      endif()
    endif()
    if(_alone)
      list(APPEND _rest "${f}")
    else()
      list(APPEND _members "${f}")
    endif()
  endforeach()
  list(LENGTH _members _count)
  if(_count LESS 2)
    return()
  endif()
  list(SORT _members)
  set(_size ${TESSAL_UNITY_BATCH_SIZE})
  if(NOT _size GREATER 1)
    set(_size 8)
  endif()
  # Batches of even size, none larger than the batch size.
  math(EXPR _batches "(${_count} + ${_size} - 1) / ${_size}")
  set(_batch_files)
  set(_index 0)
  set(_batch 0)
  while(_batch LESS _batches)
    math(EXPR _end "(${_count} * (${_batch} + 1)) / ${_batches}")
    set(_content "// Generated by cmake/TessalLayer.cmake: one compile unit of ${target}.\n")
    while(_index LESS _end)
      list(GET _members ${_index} f)
      file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${f}")
      string(APPEND _content "#include \"${_rel}\"\n")
      math(EXPR _index "${_index} + 1")
    endwhile()
    set(_file "${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${_batch}.cpp")
    file(CONFIGURE OUTPUT "${_file}" CONTENT "${_content}" @ONLY)
    list(APPEND _batch_files "${_file}")
    math(EXPR _batch "${_batch} + 1")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${_rest} ${_batch_files})
endfunction()
