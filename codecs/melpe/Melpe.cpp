#include "codecs/melpe/Melpe.h"

#include <new>

#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeFrame2400.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeQuantizer2400.h"

namespace melpe {

namespace {

MelpeEncoderState& encoder(void* state) {
    return *std::launder(static_cast<MelpeEncoderState*>(state));
}

void encode2400(MelpeEncoderState& st, const int16_t* speech, uint8_t* bits) {
    filterInputFrame(speech, st.history + 231, st.highPass);
    analyzeFrame(st, st.history, st.frames[0], 0, kRate2400, st.lpc[0]);
    quantizeFrame2400(st, st.frames[0], st.lpc[0], st.history, st.indices);
    st.indices.unvoiced = st.frames[0].unvoiced;
    packFrame2400(st.syncBit, st.indices, st.parameterBits, bits);
}

}  // namespace

void initPreviousFrame(MelpeFrameParams& p) {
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
    MelpeEncoderState& st = *new (state) MelpeEncoderState{};
    initAnalysisState(st);
    st.previousGain2400 = 0;
    st.syncBit = 0;
}

void melpeEncode(void* state, int16_t* speech, int32_t bypassNoisePreprocessor, int16_t rate, uint8_t* bits) {
    (void)bypassNoisePreprocessor;  // the noise pre-processor is not part of the coder yet
    if (rate != kRate2400) {
        // 1200 and 600 bit/s are not built yet; any other rate is refused.
        return;
    }
    MelpeEncoderState& st = encoder(state);
    encode2400(st, speech, bits);
    const int block = samplesPerCall(rate);
    vecCopy16(st.history, st.history + block, 360);
}

void melpeGetDecoderStateSize(int32_t* size) {
    *size = static_cast<int32_t>(sizeof(MelpeDecoderState));
}

void melpeInitDecoder(void* state) {
    MelpeDecoderState& st = *new (state) MelpeDecoderState{};
    initPreviousFrame(st.previous);
    st.erasure = 0;
    st.previousGain2400 = 0;
    st.gainRepeat = 0;
}

}  // namespace melpe
