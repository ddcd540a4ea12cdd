# The FIPS provider shipped with the daemon: the provider module built with
# OpenSSL, installed as "zvk-fips.so" in <build>/fips together with the
# integrity value that the provider's own install step computes for it. The
# value goes into a generated header that the crypto layer compiles in, so the
# module that is shipped and the value that checks it cannot drift apart.
#
# Call after tessal_layer(tessal_crypto ...). Sets TESSAL_FIPS_MODULE_DIR.

set(TESSAL_FIPS_MODULE_DIR "${CMAKE_BINARY_DIR}/fips")
set(_fips_gen_dir "${CMAKE_BINARY_DIR}/generated/fips")
set(_fips_header "${_fips_gen_dir}/FipsModuleMac.h")

set(_fips_source "")
foreach(_dir IN ITEMS "${TESSAL_OPENSSL_MODULES_DIR}"
                      "${TESSAL_OPENSSL_PREFIX}/lib64/ossl-modules"
                      "/usr/lib/x86_64-linux-gnu/ossl-modules")
  if(NOT _fips_source AND EXISTS "${_dir}/fips.so")
    set(_fips_source "${_dir}/fips.so")
  endif()
endforeach()
find_program(TESSAL_OPENSSL_TOOL openssl
  HINTS "${TESSAL_OPENSSL_PREFIX}/bin" NO_DEFAULT_PATH)
if(NOT TESSAL_OPENSSL_TOOL)
  find_program(TESSAL_OPENSSL_TOOL openssl)
endif()
get_filename_component(_openssl_libdir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)

if(_fips_source AND TESSAL_OPENSSL_TOOL)
  add_custom_command(
    OUTPUT "${TESSAL_FIPS_MODULE_DIR}/zvk-fips.so" "${_fips_header}"
    COMMAND "${CMAKE_COMMAND}"
            "-DOPENSSL_TOOL=${TESSAL_OPENSSL_TOOL}"
            "-DOPENSSL_LIBDIR=${_openssl_libdir}"
            "-DSOURCE=${_fips_source}"
            "-DMODULE_DIR=${TESSAL_FIPS_MODULE_DIR}"
            "-DHEADER=${_fips_header}"
            -P "${PROJECT_SOURCE_DIR}/cmake/FipsModuleInstall.cmake"
    DEPENDS "${_fips_source}" "${PROJECT_SOURCE_DIR}/cmake/FipsModuleInstall.cmake"
    COMMENT "Installing the FIPS provider module and its integrity value"
    VERBATIM)
  install(FILES "${TESSAL_FIPS_MODULE_DIR}/zvk-fips.so"
          DESTINATION lib/tessalbridged/fips
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
else()
  # Without a provider module the switch to FIPS mode fails at run time, as
  # it does with a wrong directory.
  message(WARNING "FIPS provider module or openssl tool not found: FIPS mode will not be available")
  file(WRITE "${_fips_header}.in" "#pragma once\n#define TESSAL_FIPS_MODULE_MAC \"\"\n")
  configure_file("${_fips_header}.in" "${_fips_header}" COPYONLY)
endif()

add_custom_target(tessal_fips_module DEPENDS "${_fips_header}")
add_dependencies(tessal_crypto tessal_fips_module)
target_include_directories(tessal_crypto PRIVATE "${_fips_gen_dir}")
if(TARGET tessal_crypto_tests)
  # Relative to the build tree, found by the tests at run time.
  file(RELATIVE_PATH _fips_module_build_dir "${CMAKE_BINARY_DIR}" "${TESSAL_FIPS_MODULE_DIR}")
  target_compile_definitions(tessal_crypto_tests PRIVATE
    TESSAL_FIPS_MODULE_BUILD_DIR="${_fips_module_build_dir}"
    TESSAL_OPENSSL_TOOL="${TESSAL_OPENSSL_TOOL}"
    TESSAL_OPENSSL_LIBDIR="${_openssl_libdir}")
endif()
