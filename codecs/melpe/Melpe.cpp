/*
 * Implements the MELPe entry points: state sizing, initialisation by placement new into caller
 * memory, and one encode or decode call per block at 2400, 1200 or 600 bit/s. An encode call
 * optionally runs the noise pre-processor over each frame in place, high-passes each frame into
 * the encoder's sample history, analyses it, and passes the frames through the rate's smoothing,
 * quantising and packing steps; it then slides the history for the next call. A decode call first
 * emits the pitch-period surplus left by the previous call, then unpacks the bits into frame
 * parameters and synthesises one, three or four frames. The init function must run on a state
 * before any encode or decode that uses it.
 */
#include "codecs/melpe/Melpe.h"

#include <new>

#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeFrame2400.h"
#include "codecs/melpe/MelpeGain600.h"
#include "codecs/melpe/MelpeLsf600.h"
#include "codecs/melpe/MelpeLsfQuantizer1200.h"
#include "codecs/melpe/MelpeNoisePreprocessor.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeQuantizer1200.h"
#include "codecs/melpe/MelpeQuantizer2400.h"
#include "codecs/melpe/MelpeQuantizer600.h"
#include "codecs/melpe/MelpeSmoothing1200.h"
#include "codecs/melpe/MelpeSmoothing600.h"
#include "codecs/melpe/MelpeSuperframe1200.h"
#include "codecs/melpe/MelpeSuperframe600.h"
#include "codecs/melpe/MelpeSynthesis.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// std::launder is used because the object was created by placement new in melpeInitEncoder and is
// reached here only through a void pointer; using a state that was never initialised is undefined.
MelpeEncoderState& encoder(void* state) {
    return *std::launder(static_cast<MelpeEncoderState*>(state));
}

MelpeDecoderState& decoder(void* state) {
    return *std::launder(static_cast<MelpeDecoderState*>(state));
}

void encode2400(MelpeEncoderState& st, const int16_t* speech, uint8_t* bits) {
    // The single frame is filtered into the history at offset 231 and analysed from the start of
    // the history as frame index 0.
    filterInputFrame(speech, st.history + 231, st.highPass);
    analyzeFrame(st, st.history, st.frames[0], 0, kRate2400, st.lpc[0]);
    quantizeFrame2400(st, st.frames[0], st.lpc[0], st.history, st.indices);
    // Copied after quantizeFrame2400, which sets the frame's unvoiced flag again, so the packed
    // flag is the quantiser's decision.
    st.indices.unvoiced = st.frames[0].unvoiced;
    packFrame2400(st.syncBit, st.indices, st.parameterBits, bits);
}

void encode1200(MelpeEncoderState& st, const int16_t* speech, uint8_t* bits) {
    MelpeFrameParams* f = st.frames;
    for (int i = 0; i < 3; ++i) {
        // Frame i is filtered into history + 360 + 180-sample steps, and its analysis window
        // starts 360 samples earlier, so it also sees samples retained from the history.
        filterInputFrame(speech + kFrameSamples * i, st.history + 360 + kFrameSamples * i, st.highPass);
        analyzeFrame(st, st.history + kFrameSamples * i, f[i], static_cast<int16_t>(i), kRate1200, st.lpc[i]);
    }
    MelpeQuantIndices& q = st.indices;
    // Smoothing runs on all three analysed frames before any quantising; the LSF, pitch and gain
    // steps then read the smoothed parameters.
    smoothSuperframe1200(st, f);
    quantizeLsf1200(st, f, q);
    quantizePitch1200(st, f, q);
    quantizeGain1200(f, q);
    for (int k = 0; k < 3; ++k) {
        int16_t index = 0;
        // Voicing is quantised per frame and may change the frame's unvoiced flag; only the low
        // four bits of the returned index pick the 1200 bit/s code.
        f[k].unvoiced = quantizeBandpassVoicing(f[k].bandVoicing, index, 5);
        q.bandCodes[k] = kVoicingCode1200[index & 15];
    }
    // The aperiodic decision runs after the voicing loop, because that loop fills in the band
    // codes.
    decideAperiodic1200(f, q);
    for (int k = 0; k < 3; ++k) {
        measureHarmonicMagnitudes(f[k], st.history + kFrameSamples * k, f[k].fourierMagnitudes);
    }
    quantizeFourierMagnitudes1200(st, f, q);
    for (int k = 0; k < 3; ++k) {
        // Flags are copied last, after the voicing loop may have changed them.
        q.unvoicedFlags[k] = f[k].unvoiced;
    }
    packSuperframe1200(st.syncBit, q, st.parameterBits, bits);
}

void encode600(MelpeEncoderState& st, const int16_t* speech, uint8_t* bits) {
    MelpeFrameParams* f = st.frames;
    for (int i = 0; i < 4; ++i) {
        filterInputFrame(speech + kFrameSamples * i, st.history + 360 + kFrameSamples * i, st.highPass);
        analyzeFrame(st, st.history + kFrameSamples * i, f[i], static_cast<int16_t>(i), kRate600, st.lpc[i]);
    }
    MelpeQuantIndices& q = st.indices;
    smoothSuperframe600(st, f);
    quantizeVoicing600(st, f, q);
    selectVoicingModes600(f, q);
    quantizeLsf600(f, q, st.lpc, lsfCodebooks600());
    quantizePitch600(st, f, q);
    quantizeGain600(f, q, gainCodebooks600());
    for (int k = 0; k < 4; ++k) {
        // Jitter is forced to 0 for every frame at 600 bit/s before the flags are copied and the
        // superframe is packed.
        f[k].jitter = 0;
        q.unvoicedFlags[k] = f[k].unvoiced;
    }
    packSuperframe600(q, bits);
}

// Synthesises the call's frames; the surplus of each frame's last period starts
// the next frame's output.
void synthesizeCall(MelpeDecoderState& st, int16_t* speech, int32_t bypassPostfilter, int16_t rate, int frames) {
    for (int i = 0; i < frames; ++i) {
        int16_t* out = speech + kFrameSamples * i;
        synthesizeFrame(st, st.frames[i], out, bypassPostfilter, rate);
        // The surplus is carried into the next frame only within this call; after the last frame
        // it stays in leftover and periodStart for the next melpeDecode call.
        if (i + 1 < frames && st.periodStart > 0) {
            vecCopy16(out + kFrameSamples, st.leftover, st.periodStart);
        }
    }
}

}  // namespace

void initPreviousFrame(MelpeFrameParams& p) {
    // 6400 is 50 samples at the x128 pitch scale used in analyzeFrame. The LSFs are evenly spaced,
    // from 2979 for k = 0 to 29790 for k = 9.
    p.pitch = 6400;
    for (int k = 0; k < kLpcOrder; ++k) {
        p.lsf[k] = static_cast<int16_t>(2979 * (k + 1));
    }
    p.gain[0] = 0;
    p.gain[1] = 0;
    p.jitter = 0;
    for (auto& b : p.bandVoicing) {
        b = 0;
    }
    p.unvoiced = 0;
    for (auto& m : p.fourierMagnitudes) {
        m = 8192;
    }
}

void melpeGetEncoderStateSize(int32_t* size) {
    *size = static_cast<int32_t>(sizeof(MelpeEncoderState));
}

void melpeInitEncoder(void* state) {
    // Value-initialisation zeros every member, so only the non-zero starting values need setting
    // below.
    MelpeEncoderState& st = *new (state) MelpeEncoderState{};
    initAnalysisState(st);
    st.np.firstCall = 1;
    st.smoothing1200 = SmoothingState{6400, 1, 0, -1};
    st.smoothing600 = SmoothingState{6400, 1, 0, -1};
    static const int16_t kInitialLsf[10] = {2620, 5241, 7862, 10483, 13104, 15724, 18345, 20966, 23587, 26208};
    vecCopy16(st.quantizer1200.previousLsf, kInitialLsf, 10);
    st.quantizer1200.pitchPreviousUnvoiced = 1;
    st.quantizer1200.previousLogPitch = 6963;
    st.quantizer1200.previousQuantizedLogPitch = 6963;
    st.quantizer1200.fourierPreviousUnvoiced = 1;
    fillVector(st.quantizer1200.previousMagnitudes, 8192, 10);
    st.previousGain2400 = 0;
    st.syncBit = 0;
    st.pitchFrequency600 = 8903;
}

void melpeEncode(void* state, int16_t* speech, int32_t bypassNoisePreprocessor, int16_t rate, uint8_t* bits) {
    // Checked before the state or speech is touched, so an unknown rate changes nothing.
    if (rate != kRate2400 && rate != kRate1200 && rate != kRate600) {
        return;
    }
    MelpeEncoderState& st = encoder(state);
    const int frames = framesPerCall(rate);
    // The pre-processor writes back into the caller's speech buffer, so the analysis sees the
    // processed samples.
    if (bypassNoisePreprocessor == 0) {
        for (int i = 0; i < frames; ++i) {
            noisePreprocess(st.np, speech + kFrameSamples * i, speech + kFrameSamples * i, rate);
        }
    }
    if (rate == kRate2400) {
        encode2400(st, speech, bits);
    } else if (rate == kRate1200) {
        encode1200(st, speech, bits);
    } else {
        encode600(st, speech, bits);
    }
    const int block = samplesPerCall(rate);
    // Moves the 360 samples starting one block (180, 540 or 720) into the history down to its
    // front, ready for the next call's frames.
    vecCopy16(st.history, st.history + block, 360);
}

void melpeGetDecoderStateSize(int32_t* size) {
    *size = static_cast<int32_t>(sizeof(MelpeDecoderState));
}

void melpeInitDecoder(void* state) {
    // Constructs the decoder object in place, zeroed, before the non-zero starting values are set.
    MelpeDecoderState& st = *new (state) MelpeDecoderState{};
    initPreviousFrame(st.previous);
    st.erasure = 0;
    st.previousGain2400 = 0;
    st.gainRepeat = 0;
    st.firstFrame = 1;
    st.noiseEstimate = 2560;
    st.previousExcitation = 32767;
    st.previousTilt = 0;
    st.previousGainScale = 0;
    st.periodStart = 0;
    st.tiltMemory = 0;
    st.seed = 1;
    st.postParametersSet = 0;
    st.postTiltMemory = 0;
    st.postGain = 16384;
    initReader1200(st);
    st.period600 = 7361;
    st.frequency600 = 8903;
}

void melpeDecode(void* state, int16_t* speech, int32_t bypassPostfilter, int32_t sampleCount, int16_t rate,
                 const uint8_t* bits) {
    MelpeDecoderState& st = decoder(state);
    // 1. The surplus of the last period of the previous call.
    const int32_t count = st.periodStart;
    // Example: a surplus of 50 and sampleCount 30 copies 30 samples, moves the other 20 to the
    // front of leftover and sets periodStart to 20; when the surplus fits, periodStart is not
    // changed here.
    if (count > 0 && sampleCount > 0) {
        const int32_t copied = count < sampleCount ? count : sampleCount;
        vecCopy16(speech, st.leftover, static_cast<int16_t>(copied));
        if (count > sampleCount) {
            vecCopy16(st.leftover, st.leftover + copied, static_cast<int16_t>(count - copied));
            st.periodStart = static_cast<int16_t>(count - copied);
        }
    }
    // Reset each call so a previous frame's erasure does not carry over; the 600 path never sets
    // it.
    st.erasure = 0;
    if (rate == kRate2400) {
        st.erasure = unpackFrame2400(st, bits, st.indices, st.frames[0], st.previous);
        // At 2400 bit/s there is one frame, so there is no surplus to carry between frames within
        // the call.
        synthesizeFrame(st, st.frames[0], speech, bypassPostfilter, rate);
    } else if (rate == kRate1200) {
        st.erasure = unpackSuperframe1200(st, st.indices, st.frames, st.previous, bits);
        synthesizeCall(st, speech, bypassPostfilter, rate, 3);
    } else if (rate == kRate600) {
        unpackSuperframe600(st, bits, st.indices, st.frames);
        synthesizeCall(st, speech, bypassPostfilter, rate, 4);
    }
}

}  // namespace melpe
