#pragma once

// Declarations of the legacy gain control and voice-activity detector inside
// libwebrtc_audio_processing.so.1 (Debian's webrtc-audio-processing 0.3). The
// package's headers ship only the C++ processing module, not these C entry
// points, so they are declared here for that version: the create calls return
// the instance and the gain control processes arrays of band pointers.
//
// A wrong declaration would not fail to link, it would corrupt the stack at run
// time; WebRtcLegacyCheck.c runs one frame through each of them when the build
// is configured, so a library whose functions do not match stops the build.
//
// Plain C so that the configure-time check compiles it as the library's own
// callers would.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gain control modes of WebRtcAgc_Init.
enum {
    kTessalAgcModeUnchanged = 0,
    kTessalAgcModeAdaptiveAnalog = 1,
    kTessalAgcModeAdaptiveDigital = 2,
    kTessalAgcModeFixedDigital = 3
};

// Passed by value to WebRtcAgc_set_config.
typedef struct {
    int16_t targetLevelDbfs;    // 0..31 dB below full scale
    int16_t compressionGaindB;  // 0..90 dB
    uint8_t limiterEnable;      // 0 or 1
} WebRtcAgcConfig;

void* WebRtcAgc_Create(void);
void WebRtcAgc_Free(void* agcInst);
// 0 on success, -1 for a mode or rate it refuses.
int WebRtcAgc_Init(void* agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t fs);
// 0 on success, -1 for a setting out of range.
int WebRtcAgc_set_config(void* agcInst, WebRtcAgcConfig config);
int WebRtcAgc_get_config(void* agcInst, WebRtcAgcConfig* config);
// One 10 ms frame (80 samples at 8000 Hz, 160 per band otherwise); 0 on
// success, -1 when refused.
int WebRtcAgc_Process(void* agcInst, const int16_t* const* inNear, size_t numBands, size_t samples,
                      int16_t* const* out, int32_t inMicLevel, int32_t* outMicLevel, int16_t echo,
                      uint8_t* saturationWarning);

typedef struct WebRtcVadInst VadInst;

VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
// 0 on success, -1 for a null handle.
int WebRtcVad_Init(VadInst* handle);
// Aggressiveness 0..3; -1 for any other mode or an uninitialised handle.
int WebRtcVad_set_mode(VadInst* handle, int mode);
// 1 voice, 0 no voice, -1 for a rate or frame length it does not take (10, 20
// or 30 ms at 8000, 16000, 32000 or 48000 Hz).
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audioFrame, size_t frameLength);
// 0 when the rate and frame length are accepted, else -1.
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frameLength);

#ifdef __cplusplus
}
#endif
