# Libraries of the voice processing classes (gain control, voice activity,
# denoiser) and the configure-time check of the gain control and detector
# declarations in WebRtcLegacyApi.h. Sets TESSAL_VOICE_PROCESSING_LIBS.

pkg_check_modules(TESSAL_WEBRTC_AP REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(TESSAL_SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)

# The package's headers do not declare the legacy gain control and detector,
# so ours are written by hand; a mismatch must fail here, not in the daemon.
try_run(_tessal_webrtc_run _tessal_webrtc_compile
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/WebRtcLegacyCheck.c"
  NO_CACHE
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}"
  LINK_LIBRARIES PkgConfig::TESSAL_WEBRTC_AP
  COMPILE_OUTPUT_VARIABLE _tessal_webrtc_compile_output
  RUN_OUTPUT_VARIABLE _tessal_webrtc_run_output)
if(NOT _tessal_webrtc_compile)
  message(FATAL_ERROR "WebRtcLegacyCheck.c does not build against webrtc-audio-processing:\n${_tessal_webrtc_compile_output}")
endif()
if(NOT _tessal_webrtc_run EQUAL 0)
  message(FATAL_ERROR "The legacy gain control or voice detector of webrtc-audio-processing does not behave as "
    "WebRtcLegacyApi.h declares (exit ${_tessal_webrtc_run}):\n${_tessal_webrtc_run_output}")
endif()
message(STATUS "${_tessal_webrtc_run_output}")

set(TESSAL_VOICE_PROCESSING_LIBS PkgConfig::TESSAL_WEBRTC_AP PkgConfig::TESSAL_SPEEXDSP)
