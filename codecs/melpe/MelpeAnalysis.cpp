/*
 * Runs the per-frame encoder analysis shared by the three rates, and sets up and carries over the
 * state it keeps. analyzeFrame reads a window of the encoder history and, in order, finds an
 * integer pitch on a low-passed copy, band voicing strengths and a fractional pitch, LPC
 * coefficients and LSFs, peakiness overrides, half-frame pitch candidates and classes at 1200 and
 * 600 bit/s, the final pitch, two gains and the pitch average. Filter memories, band histories and
 * pitch values stay in MelpeEncoderState between frames, so frames must be analysed in time order
 * after initAnalysisState. shiftHalfFrameRecords moves the last three half-frame records of a
 * superframe to the front.
 */
#include "codecs/melpe/MelpeAnalysis.h"

#include "codecs/melpe/MelpeBandEnvelope.h"
#include "codecs/melpe/MelpeClassifier.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeHalfFramePitch.h"
#include "codecs/melpe/MelpeLpc.h"
#include "codecs/melpe/MelpePitch.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeTables.h"

#include <initializer_list>

namespace melpe {

namespace {

// Shift of a single value by n as the band-voicing steps shift their buffers.
int16_t shiftOne(int16_t v, int n) {
    // Uses the same saturating shift as the buffer copies, so a single remembered sample lands at
    // the same scale as the buffer it is combined with.
    int16_t out = 0;
    vecShiftSatCopy16(&out, &v, static_cast<int16_t>(n), 1);
    return out;
}

void initHalfFrameRecord(HalfFrameRecord& r) {
    r.cls = 1;
    r.energy = 5734;
    r.zcr = 16384;
    r.peakiness = 2048;
    r.corr = 6554;
    r.lag = 50;
}

template <int K>
void initCandidates(CandidateSet<K>& c, int16_t strength) {
    // Lag 50 matches the 50-sample starting pitch; the strength is 0 for the 1200 bit/s sets and
    // 32767 for the 600 bit/s sets.
    for (int k = 0; k < K; ++k) {
        c.lag[k] = 50;
        c.strength[k] = strength;
        c.cost[k] = 0;
    }
}

}  // namespace

void initAnalysisState(MelpeEncoderState& st) {
    vecZero16(st.history, kHistorySamples);
    for (auto& m : st.highPass) {
        m = SectionLongMemory{0, 0, 0, 0};
    }
    for (int s = 0; s < 3; ++s) {
        st.pitchLowPass[s] = BiquadMemory{0, 0, 0, 0};
        st.finalPitchLowPass[s] = BiquadMemory{0, 0, 0, 0};
    }
    for (int b = 0; b < kBandCount; ++b) {
        vecZero16(st.bandHistory[b], kBandHistory);
        for (auto& m : st.bandSections[b]) {
            m = BiquadMemory{0, 0, 0, 0};
        }
    }
    for (int b = 0; b < kBandCount - 1; ++b) {
        st.envelopeOutput[b][0] = 0;
        st.envelopeOutput[b][1] = 0;
        st.envelopeInput[b] = 0;
    }
    // Not among the listed memories: start both at 50 samples, the pitch every
    // other history starts from.
    st.integerPitch = 6400;
    st.previousIntegerPitch = 6400;
    for (auto& h : st.pitchHistory) {
        h = 6400;
    }

    st.classifier.firstCall = 1;
    for (auto& m : st.classifier.sections) {
        m = BiquadMemory{0, 0, 0, 0};
    }
    vecZero16(st.classifier.history, 130);
    // Both rates' buffers are cleared whatever rate the stream later uses.
    for (HalfFramePitchBuffers* b : {&st.pitchBuffers1200, &st.pitchBuffers600}) {
        vecZero16(b->lowPassed, 220);
        vecZero16(b->whitened, 220);
    }
    // 9 records at 1200 bit/s are 3 carried over plus 2 per frame for 3 frames; 11 at 600 bit/s
    // are 3 plus 2 for each of 4 frames.
    for (int k = 0; k < 9; ++k) {
        initHalfFrameRecord(st.records1200[k]);
        initCandidates(st.candidates1200[k], 0);
    }
    for (int k = 0; k < 11; ++k) {
        initHalfFrameRecord(st.records600[k]);
        initCandidates(st.candidates600[k], 32767);
    }
    st.levels1200 = BackgroundLevels{6144, 10240};
    st.levels600 = BackgroundLevels{6144, 10240};
}

void shiftHalfFrameRecords(MelpeEncoderState& st, int16_t rate) {
    // At 1200 bit/s slots 6 to 8 move to 0 to 2, at 600 bit/s slots 8 to 10 do; any other rate
    // changes nothing.
    if (rate == kRate1200) {
        for (int k = 0; k < 3; ++k) {
            st.records1200[k] = st.records1200[6 + k];
            st.candidates1200[k] = st.candidates1200[6 + k];
        }
    } else if (rate == kRate600) {
        for (int k = 0; k < 3; ++k) {
            st.records600[k] = st.records600[8 + k];
            st.candidates600[k] = st.candidates600[8 + k];
        }
    }
}

void filterInputFrame(const int16_t* in, int16_t* dest, SectionLongMemory* memories) {
    // Filters in place after the copy through three cascaded sections whose memories persist, so
    // the high-pass runs continuously across frames and calls.
    vecCopy16(dest, in, kFrameSamples);
    for (int s = 0; s < 3; ++s) {
        filterSectionLong(dest, kHighPassSections[s], memories[s]);
    }
}

int16_t computeFrameGain(const int16_t* centre, int16_t pitch, int16_t minimum, int16_t maximum) {
    // Example: pitch 6400 with minimum 120 gives q 3200; d rises to 9600, the first multiple of q
    // that reaches 7680, so e is 150 and the window runs from centre - 75 for 150 samples.
    int32_t q = pitch >> 1;
    if (q <= 0) {
        q = 1;
    }
    int32_t d = q;
    // Without this loop the window would be a single period; with minimum 0, as for the unvoiced
    // pitch 15257, it never runs: q 7628 gives e 119.
    while (d < 64 * static_cast<int32_t>(minimum)) {
        d += q;
    }
    int32_t e = (d + 32) >> 6;
    if (e > maximum) {
        e >>= 1;
    }
    // Halving above maximum, then clamping to 1..320, keeps the window within y.
    e = e < 1 ? 1 : (e > 320 ? 320 : e);
    const int16_t* x = centre - e / 2;
    const int16_t n = static_cast<int16_t>(e);
    int16_t y[320];
    // A trial copy shifted by 3 measures the energy; the norm of that energy sets l, and when l is
    // positive the energy is measured again on samples shifted by l, with 1233 per unit of l added
    // to the log.
    vecShiftSatCopy16(y, x, 3, n);
    const int32_t b = vecEnergyShl(y, n, 1);
    const int l = b != 0 ? 3 - (fxNorm32(b) >> 1) : 0;
    const int32_t logLength = fxLog10Long(e, 0);
    int32_t gain;
    if (b != 0 && l > 0) {
        vecShiftSatCopy16(y, x, static_cast<int16_t>(l), n);
        const int32_t E = vecEnergyShl(y, n, 0);
        gain = ((lo16(fxLog10Long(E, 0) + 1233 * l - logLength) * 5) >> 3) * 2;
    } else {
        const int32_t E = vecEnergyShl(x, n, 0);
        // A zero energy takes -4096 as its log instead of the log of zero.
        const int32_t logE = E == 0 ? -4096 : fxLog10Long(E, 0);
        gain = ((lo16(logE - logLength) * 5) >> 3) * 2;
    }
    const int16_t g = lo16(gain);
    // A negative gain is clamped to 0.
    return static_cast<int16_t>(g < 0 ? 0 : g);
}

bool isVoicedBand1(int16_t strength) {
    // One threshold decides both the unvoiced flag and which gain windows are used.
    return strength > 9830;
}

void computeFrameGains(const int16_t* s, int16_t band1, int16_t fractionalPitch, int16_t rate, int16_t* gains) {
    if (isVoicedBand1(band1)) {
        gains[0] = computeFrameGain(s + 160, fractionalPitch, 120, 320);
        gains[1] = computeFrameGain(s + 250, fractionalPitch, 120, 320);
    } else {
        // A fixed 119-sample window.
        const int16_t unvoicedPitch = static_cast<int16_t>(rate == kRate2400 ? 15257 : 15258);
        gains[0] = computeFrameGain(s + 160, unvoicedPitch, 0, 320);
        gains[1] = computeFrameGain(s + 250, unvoicedPitch, 0, 320);
    }
}

void analyzeBandVoicing(MelpeEncoderState& st, const int16_t* centre, int16_t* strengths, int16_t& fractionalPitch) {
    // The two slots in front of the window hold the envelope filter's previous outputs, loaded for
    // each band after the first.
    int16_t buffer[2 + kPitchWindow];
    int16_t* window = buffer + 2;
    for (int b = 0; b < kBandCount; ++b) {
        vecCopy16(window, st.bandHistory[b], kBandHistory);
        // The window is the band's saved history followed by 180 new samples that start 19 before
        // centre.
        vecCopy16(window + kBandHistory, centre - 19, kFrameSamples);
        for (int s = 0; s < 3; ++s) {
            filterBiquad(window + kBandHistory, kFilterSections[3 * b + s], st.bandSections[b][s], kFrameSamples);
        }
        // The tail is saved before normalising, so the stored history stays unscaled.
        vecCopy16(st.bandHistory[b], window + kFrameSamples, kBandHistory);
        const int n = normalizePitchBuffer(window);
        if (b == 0) {
            int16_t c1 = 0;
            int16_t c2 = 0;
            // Band 0 refines around both the previous and the current integer pitch; the stronger
            // correlation gives the fractional pitch and band 0's strength, and later bands reuse
            // that pitch.
            const int16_t p1 = refineFractionalPitch(window + 160, c1, st.previousIntegerPitch, 5);
            const int16_t p2 = refineFractionalPitch(window + 160, c2, st.integerPitch, 5);
            fractionalPitch = c2 > c1 ? p2 : p1;
            strengths[0] = c2 > c1 ? c2 : c1;
            continue;
        }
        int16_t bandCorr = 0;
        refineFractionalPitch(window + 160, bandCorr, fractionalPitch, 0);
        // The envelope filter continues from the previous frame's sample 179,
        // its memories kept in the unscaled domain.
        int16_t* out = st.envelopeOutput[b - 1];
        vecShiftSatCopy16(buffer, out, static_cast<int16_t>(n), 2);
        const int16_t previousInput = shiftOne(st.envelopeInput[b - 1], n);
        st.envelopeInput[b - 1] = shiftOne(window[179], -n);
        computeBandEnvelope(window, previousInput);
        out[0] = shiftOne(window[178], -n);
        out[1] = shiftOne(window[179], -n);
        normalizePitchBuffer(window);
        int16_t envelopeCorr = 0;
        refineFractionalPitch(window + 160, envelopeCorr, fractionalPitch, 0);
        // The envelope correlation must beat the band correlation by more than 1638 to win.
        const int32_t e = static_cast<int32_t>(envelopeCorr) - 1638;
        strengths[b] = static_cast<int16_t>(bandCorr > e ? bandCorr : e);
    }
}

void analyzeFrame(MelpeEncoderState& st, const int16_t* s, MelpeFrameParams& params, int16_t frameIndex, int16_t rate,
                  int16_t* lpc) {
    const bool halfFrames = rate == kRate1200 || rate == kRate600;
    // Clamping to 0..3 bounds the half-frame record slot k in step 7.
    const int fi = frameIndex < 0 ? 0 : (frameIndex > 3 ? 3 : frameIndex);

    // 1-2. Integer pitch on the low-passed window.
    int16_t work[kPitchWindow];
    vecCopy16(work, s + 90, kPitchWindow);
    pitchLowPass321(work, st.pitchLowPass);
    normalizePitchBuffer(work);
    st.integerPitch = static_cast<int16_t>(128 * estimateIntegerPitch(work + 160));

    // 3. Band voicing and the fractional pitch.
    int16_t fractionalPitch = 0;
    int16_t* bands = params.bandVoicing;
    analyzeBandVoicing(st, s + 250, bands, fractionalPitch);

    // 4. Jitter.
    params.jitter = static_cast<int16_t>(bands[0] <= 8191 ? 8192 : 0);
    if (rate == kRate600) {
        params.jitter = 0;
    }

    // 5. LPC and LSFs.
    int16_t r[17];
    // Half-frame rates use 16 lags, bandwidth expansion and LSF stabilisation; 2400 uses 10 lags
    // directly. r is also passed to classifyHalfFrame in step 7.
    if (halfFrames) {
        computeAutocorrelation(s + 150, r, 16);
        int16_t raw[kLpcOrder];
        levinsonDurbin(r, raw);
        expandBandwidth(raw, lpc, 32571);
        lpcToLsf(lpc, params.lsf);
        stabilizeLsf(params.lsf, kLsfMinimumSpacing);
    } else {
        computeAutocorrelation(s + 150, r, 10);
        levinsonDurbin(r, lpc);
        lpcToLsf(lpc, params.lsf);
    }

    // 6. Residual peakiness forces voicing on.
    int16_t residual[kPitchWindow];
    lpcAnalysisFilter(s + 90, lpc, residual, kPitchWindow);
    const int16_t peakiness = computePeakiness(residual + 80);
    // Strong residual peakiness forces band 0 fully voiced above 5488, and bands 1 and 2 as well
    // above 6553.
    if (peakiness > 5488) {
        bands[0] = 16384;
    }
    if (peakiness > 6553) {
        bands[1] = 16384;
        bands[2] = 16384;
    }

    // 7. Half frames: pitch candidates, then the class.
    if (halfFrames) {
        for (int h = 0; h < 2; ++h) {
            // Example: frame 1, second half gives k = 2*1 + 3 + 1 = 6; slots 0 to 2 are left for
            // the records carried over.
            const int k = 2 * fi + 3 + h;
            const int16_t* x = s + 360 + 90 * h;
            const int16_t* c = s + 295 + 90 * h;
            if (rate == kRate1200) {
                int16_t list[16];
                analyzeHalfFramePitch1200(st, x, list, st.records1200[k]);
                vecCopy16(st.candidates1200[k].lag, list, 8);
                vecCopy16(st.candidates1200[k].strength, list + 8, 8);
                classifyHalfFrame(st, c, &st.records1200[k], r, st.levels1200);
            } else {
                int16_t list[20];
                analyzeHalfFramePitch600(st, x, list, st.records600[k]);
                vecCopy16(st.candidates600[k].lag, list, 10);
                vecCopy16(st.candidates600[k].strength, list + 10, 10);
                classifyHalfFrame(st, c, &st.records600[k], r, st.levels600);
            }
        }
    }

    // 8. Final pitch.
    const int16_t average = median3(st.pitchHistory[0], st.pitchHistory[1], st.pitchHistory[2]);
    int16_t corr = 0;
    params.pitch = estimateFinalPitch(st, s + 250, residual + 160, fractionalPitch, average, corr);

    // 9. Gains over pitch-adaptive windows.
    computeFrameGains(s, bands[0], fractionalPitch, rate, params.gain);

    // 10. Average pitch.
    updatePitchAverage(st, params.pitch, static_cast<int16_t>(params.gain[1] > 7680 ? corr : 0));

    // 11. The unvoiced flag (the 2400 bit/s quantiser sets it again).
    params.unvoiced = static_cast<int16_t>(isVoicedBand1(bands[0]) ? 0 : 1);
    for (int i = 0; i < kHarmonicCount; ++i) {
        params.fourierMagnitudes[i] = 8192;
    }

    // 12.
    st.previousIntegerPitch = st.integerPitch;
}

}  // namespace melpe
