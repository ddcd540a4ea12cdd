# The flat API as an installed CMake package, so that a program outside the
# tree links one target:
#
#   find_package(Tessal REQUIRED)          # CMAKE_PREFIX_PATH=<install prefix>
#   target_link_libraries(app PRIVATE Tessal::tessal_api)
#
# `cmake --install <build> --component api --prefix <prefix>` installs the
# header (include/tessal/api/TessalApi.h), the static libraries of the flat API
# and every layer below it (lib/tessal/), and the package files
# (lib/cmake/Tessal/). The package finds the libraries the layers link against
# again in the program's build: OpenSSL 3.5 (statically, from the prefix this
# build used), SQLite 3, nlohmann-json, the threads library and the Debian
# packages of the codecs and voice processing through pkg-config. A library
# built with sanitizers passes their link options on. Included by the top
# CMakeLists.txt after the layers.

include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

# The flat API and the layers it links, lowest last.
set(TESSAL_API_PACKAGE_LIBRARIES tessal_api tessal_engine tessal_discovery tessal_group tessal_transport
  tessal_media tessal_melpe tessal_common tessal_crypto tessal_base tessal_config)

target_include_directories(tessal_api INTERFACE "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
if(TESSAL_SANITIZE)
  target_link_options(tessal_api INTERFACE "$<INSTALL_INTERFACE:${_san}>")
elseif(TESSAL_SANITIZE_THREAD)
  target_link_options(tessal_api INTERFACE "$<INSTALL_INTERFACE:-fsanitize=thread>")
endif()

install(TARGETS ${TESSAL_API_PACKAGE_LIBRARIES} EXPORT TessalTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}/tessal" COMPONENT api)
install(FILES "${PROJECT_SOURCE_DIR}/tessal/api/TessalApi.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tessal/api" COMPONENT api)
install(EXPORT TessalTargets NAMESPACE Tessal::
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/Tessal" COMPONENT api)

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/TessalConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/package/TessalConfig.cmake"
  INSTALL_DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/Tessal")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/package/TessalConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/package/TessalConfig.cmake" "${CMAKE_BINARY_DIR}/package/TessalConfigVersion.cmake"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/Tessal" COMPONENT api)

if(TESSAL_BUILD_TESTS)
  # A program outside the tree (examples/embedding/) configured, built and run
  # against an install of this build in a scratch prefix, with a throwaway
  # identity the openssl tool makes.
  get_filename_component(_package_openssl_libdir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
  add_test(NAME ApiPackage COMMAND "${CMAKE_COMMAND}" "-DBUILD_DIR=${CMAKE_BINARY_DIR}"
    "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DGENERATOR=${CMAKE_GENERATOR}"
    "-DOPENSSL_TOOL=${TESSAL_OPENSSL_TOOL}" "-DOPENSSL_LIBDIR=${_package_openssl_libdir}"
    -P "${PROJECT_SOURCE_DIR}/cmake/CheckApiPackage.cmake")
endif()
