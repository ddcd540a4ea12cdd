/* Configure-time check of the declarations in WebRtcLegacyApi.h: links
 * against libwebrtc_audio_processing and runs one frame through the gain
 * control and the voice-activity detector. Exits 0 when every answer is the one
 * the declarations promise; otherwise prints what differed and exits 1, which
 * stops the configuration. The answers chosen (a refused setting, a refused
 * frame length, a configuration read back field by field) would come out
 * differently if an argument or the configuration record were laid out wrongly. */

#include "tessal/media/processing/WebRtcLegacyApi.h"

#include <stdio.h>

/* Counts every failed expectation across both checks; main turns any nonzero count into exit
   status 1. */
static int failures = 0;

/* Prints the failed description to stderr and counts it, but carries on, so one run lists every
   mismatch rather than only the first. */
static void expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "webrtc legacy check failed: %s\n", what);
        failures++;
    }
}

static void checkGainControl(void) {
    void* agc = WebRtcAgc_Create();
    expect(agc != NULL, "WebRtcAgc_Create returns an instance");
    /* Without an instance every later call would get a null handle, so the gain control checks
       stop here and only the failure is counted. */
    if (agc == NULL) {
        return;
    }
    expect(WebRtcAgc_Init(agc, 0, 255, kTessalAgcModeAdaptiveDigital, 8000) == 0, "WebRtcAgc_Init accepts mode 2 at 8000 Hz");
    /* Mode 7 is none of the four modes, so a -1 here shows the mode argument reaches the library's
       own check; the next call re-initialises with valid values before the configuration is
       tested. */
    expect(WebRtcAgc_Init(agc, 0, 255, 7, 8000) == -1, "WebRtcAgc_Init refuses mode 7");
    expect(WebRtcAgc_Init(agc, 0, 255, kTessalAgcModeAdaptiveDigital, 8000) == 0, "WebRtcAgc_Init again");

    /* Target 6, gain 12 and limiter 1 are distinct nonzero values, so the field-by-field read-back
       below would show a record whose fields were misplaced or mis-sized. */
    WebRtcAgcConfig config = {6, 12, 1};
    expect(WebRtcAgc_set_config(agc, config) == 0, "WebRtcAgc_set_config accepts target 6, gain 12, limiter on");
    WebRtcAgcConfig readBack = {0, 0, 0};
    expect(WebRtcAgc_get_config(agc, &readBack) == 0, "WebRtcAgc_get_config succeeds");
    expect(readBack.targetLevelDbfs == 6 && readBack.compressionGaindB == 12 && readBack.limiterEnable == 1,
           "WebRtcAgc_get_config reads back target 6, gain 12, limiter on");
    /* Target 40 is past the 0..31 range and limiter 2 past 0 or 1; each is refused on its own
       field while the other fields stay valid. */
    WebRtcAgcConfig badTarget = {40, 12, 1};
    expect(WebRtcAgc_set_config(agc, badTarget) == -1, "WebRtcAgc_set_config refuses target 40");
    WebRtcAgcConfig badLimiter = {6, 12, 2};
    expect(WebRtcAgc_set_config(agc, badLimiter) == -1, "WebRtcAgc_set_config refuses limiter 2");

    /* A square wave of 8 samples at +800 then 8 at -800; the first call uses only 80 samples, and
       the full 160 lets the second call ask for a frame that is too long. */
    int16_t in[160];
    int16_t out[160];
    for (int i = 0; i < 160; i++) {
        in[i] = (int16_t)((i % 16 < 8) ? 800 : -800);
        out[i] = 0;
    }
    const int16_t* inBands[1] = {in};
    int16_t* outBands[1] = {out};
    /* -1 and 7 are sentinels: the flag must come back as 0 or 1, which shows the call wrote
       through that pointer. */
    int32_t micLevelOut = -1;
    uint8_t saturation = 7;
    expect(WebRtcAgc_Process(agc, inBands, 1, 80, outBands, 0, &micLevelOut, 0, &saturation) == 0,
           "WebRtcAgc_Process levels an 80-sample frame at 8000 Hz");
    expect(saturation <= 1, "WebRtcAgc_Process writes a saturation flag");
    /* out was zeroed, so any nonzero sample among the first 80 shows the output band pointer was
       used. */
    int written = 0;
    for (int i = 0; i < 80; i++) {
        written |= (out[i] != 0);
    }
    expect(written, "WebRtcAgc_Process writes the output band");
    /* At 8000 Hz a 10 ms frame is 80 samples, so 160 must be refused. */
    expect(WebRtcAgc_Process(agc, inBands, 1, 160, outBands, 0, &micLevelOut, 0, &saturation) == -1,
           "WebRtcAgc_Process refuses a 160-sample frame at 8000 Hz");
    WebRtcAgc_Free(agc);
}

static void checkVoiceDetector(void) {
    VadInst* vad = WebRtcVad_Create();
    expect(vad != NULL, "WebRtcVad_Create returns an instance");
    if (vad == NULL) {
        return;
    }
    expect(WebRtcVad_Init(vad) == 0, "WebRtcVad_Init succeeds");
    expect(WebRtcVad_set_mode(vad, 3) == 0, "WebRtcVad_set_mode accepts 3");
    expect(WebRtcVad_set_mode(vad, 4) == -1, "WebRtcVad_set_mode refuses 4");
    /* 480 zeros cover the longest frame tried, 480 samples at 48000 Hz. */
    int16_t silence[480] = {0};
    /* 160 samples at 8000 Hz is 20 ms, an accepted length; silence must answer 0, not 1. */
    expect(WebRtcVad_Process(vad, 8000, silence, 160) == 0, "WebRtcVad_Process finds no voice in 160 zeros at 8000 Hz");
    /* 159 samples matches no 10, 20 or 30 ms length at 8000 Hz (80, 160 or 240). */
    expect(WebRtcVad_Process(vad, 8000, silence, 159) == -1, "WebRtcVad_Process refuses 159 samples");
    expect(WebRtcVad_Process(vad, 48000, silence, 480) == 0, "WebRtcVad_Process takes 480 samples at 48000 Hz");
    /* 441 samples is 10 ms at 44100 Hz, but that rate is not one of the four, so it is refused. */
    expect(WebRtcVad_Process(vad, 44100, silence, 441) == -1, "WebRtcVad_Process refuses 44100 Hz");
    expect(WebRtcVad_ValidRateAndFrameLength(32000, 320) == 0, "32000 Hz takes 320-sample frames");
    /* At 32000 Hz the accepted lengths are 320, 640 and 960; 160 is 5 ms. */
    expect(WebRtcVad_ValidRateAndFrameLength(32000, 160) == -1, "32000 Hz refuses 160-sample frames");
    WebRtcVad_Free(vad);
}

int main(void) {
    checkGainControl();
    checkVoiceDetector();
    /* Silent on failure: stderr already holds one line per mismatch, and the exit status stops the
       configuration. */
    if (failures == 0) {
        printf("webrtc legacy gain control and voice detector: ok\n");
    }
    return failures == 0 ? 0 : 1;
}
