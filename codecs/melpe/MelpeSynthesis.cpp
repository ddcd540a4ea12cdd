/*
 * Turns one frame's decoded parameters into speech, one pitch period at a time. synthesizeFrame
 * first updates the noise estimate, lowers the gains and applies the rate fix-ups. Then, for each
 * period, it calls synthesisInterpolation for the blend factors, mixes the previous and current
 * parameters, and builds mixed excitation. That excitation runs through the enhancement, tilt and
 * LPC synthesis filters, scaleToGain and pulse dispersion. Every filter memory, the previous
 * frame, the previous gain scale and the period start live in the decoder state, so frames must go
 * through one state in order.
 */
#include "codecs/melpe/MelpeSynthesis.h"

#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeExcitation.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLpc.h"
#include "codecs/melpe/MelpePostfilter.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// Weights of the nine-sample gain ramp in scaleToGain. Column 0 weights the new scale and column 1
// the previous one; each pair sums to about 32767, sliding from one tenth new to nine tenths new.
constexpr int16_t kRamp[9][2] = {{3276, 29490},  {6553, 26214}, {9830, 22937}, {13107, 19660}, {16383, 16383},
                                 {19660, 13107}, {22937, 9830}, {26214, 6553}, {29490, 3276}};

// Q15 blend: f = 0 gives about previous and f = 32767 about current. For example, f = 16384 with
// 100 and 200 gives 49 + 100 = 149.
int16_t mixQ15(int16_t previous, int16_t current, int32_t f) {
    return lo16(((static_cast<int32_t>(32767 - f) * previous) >> 15) + ((f * current) >> 15));
}

// Works on a copy so that computeVoicedCutoff, which takes a writable array, cannot alter the
// frame's own band voicing.
int16_t cutoffOf(const int16_t* bands) {
    int16_t copy[5];
    for (int b = 0; b < 5; ++b) {
        copy[b] = bands[b];
    }
    int16_t cutoff = 0;
    computeVoicedCutoff(copy, cutoff);
    return cutoff;
}

}  // namespace

void synthesisInterpolation(int16_t s, const int16_t* gains, int16_t previousGain2, int16_t& J, int16_t& G,
                            int16_t& F) {
    // J is s/180 in Q15; for example, s = 45 gives 8192.
    J = fxDiv16(s, 180);
    // Over the first 90 samples the gain moves from the previous frame's second gain to the first
    // gain, then from the first gain to the second. For example, s = 45 lands near the midpoint of
    // previousGain2 and gains[0].
    if (s < 90) {
        const int32_t L = fxDiv16(s, 90);
        G = lo16((L * gains[0] + (32767 - L) * previousGain2) >> 15);
    } else {
        const int32_t L = fxDiv16(static_cast<int16_t>(s - 90), 90);
        G = lo16((L * gains[1] + (32767 - L) * gains[0]) >> 15);
    }
    // By position, or by gain across a second-gain step of more than 6 dB.
    const int32_t D = static_cast<int32_t>(gains[1]) - previousGain2;
    // A step within 1536 either way, 1536 itself included, keeps interpolation by position.
    if (D >= -1536 && D <= 1536) {
        F = J;
        return;
    }
    const int32_t e = static_cast<int32_t>(G) - previousGain2;
    const int32_t ae = e < 0 ? -e : e;
    const int32_t aD = D < 0 ? -D : D;
    // If the gain has so far moved against the step, the parameters stay at the previous frame.
    // Otherwise F is the share of the step already covered, capped at 32767; e = 768 of D = 1537
    // gives about 16373.
    if (e != 0 && (e < 0) != (D < 0)) {
        F = 0;
    } else if (ae < aD) {
        F = fxDiv16(static_cast<int16_t>(ae), static_cast<int16_t>(aD));
    } else {
        F = 32767;
    }
}

// The estimate follows the gain up by at most 9 and down by at most 35 per call, so it rises
// slowly and falls fast. For example, gain 5000 on 4000 gives 4009.
int16_t updateNoiseEstimate(int16_t gain, int16_t estimate) {
    int32_t e = gain;
    const int32_t lo = static_cast<int32_t>(estimate) - 35;
    const int32_t hi = static_cast<int32_t>(estimate) + 9;
    e = e < lo ? lo : (e > hi ? hi : e);
    e = e < 2560 ? 2560 : (e > 20480 ? 20480 : e);
    return static_cast<int16_t>(e);
}

int16_t attenuateGain(int16_t gain, int16_t estimate) {
    // Noise above 5120 counts as 5120, so a louder background does not raise the threshold
    // further.
    const int32_t n = estimate < 5120 ? estimate : 5120;
    const int32_t d = static_cast<int32_t>(gain) - 768 - n;
    int32_t drop;
    // Gains within 768 of the capped noise lose the full 1536. For example, 3000 on noise 2560
    // gives d = -328 and a result of 1464.
    if (d <= 0) {
        drop = 1536;
    } else {
        // Above that, the drop comes from the log of 16384 minus a power of ten that falls as d
        // grows. The drop therefore shrinks towards zero far above the noise, and it is capped at
        // 1536.
        const int16_t t = fxPow10(lo16((static_cast<int64_t>(d) * -3276) >> 11), 14);
        drop = -((static_cast<int32_t>(fxLog10(lo16(16384 - t), 14)) * 5 * 4096) >> 15);
        drop = drop > 1536 ? 1536 : drop;
    }
    return lo16(static_cast<int32_t>(gain) - drop);
}

int16_t piecewiseLinear(int16_t x, int16_t x0, int16_t x1, int16_t y0, int16_t y1) {
    if (x <= x0) {
        return y0;
    }
    if (x >= x1) {
        return y1;
    }
    // Multiplying by (y1 - y0) in Q15 and then taking fxDiv16's Q15 quotient by the span restores
    // the plain ratio. Because x - x0 is below the span, num stays below it too. Midway through
    // [7072, 11680] mapped to [0, 32767], num is 2303 and the result is about 16376.
    const int32_t num = (static_cast<int32_t>(y1 - y0) * (x - x0)) >> 15;
    return lo16(y0 + fxDiv16(lo16(num), lo16(static_cast<int32_t>(x1) - x0)));
}

void scaleToGain(MelpeDecoderState& st, int16_t* x, int16_t target, int16_t n) {
    int16_t shifted[160];
    // At most 160 samples, the size of the scratch buffer.
    const int16_t count = n > 160 ? 160 : n;
    // A trial copy shifted by 4 measures the energy, which picks a normalising shift e. When that
    // energy is zero, the unshifted samples are measured and e stays 0.
    vecShiftSatCopy16(shifted, x, 4, count);
    const int32_t b = vecEnergyShl(shifted, count, 1);
    int e = 0;
    const int16_t* y = x;
    if (b != 0) {
        e = 4 - ((fxNorm32(b) - 1) >> 1);
        vecShiftSatCopy16(shifted, x, static_cast<int16_t>(e), count);
        y = shifted;
    }
    // Adding 1 keeps the log defined for a silent period.
    const int32_t L = fxLog10Long(addWrap(vecEnergyShl(y, count, 0), 1), 0);
    // v is target plus half of (log10 of n minus log10 of the energy), with the term in e undoing
    // the normalising shift. So g is the target amplitude over the period's RMS, in Q13.
    const int32_t v =
        (2 * static_cast<int32_t>(target) + fxLog10(static_cast<int16_t>(count * 128), 7) - 2 * e * 1233 - 2 * L) >> 1;
    const int16_t g = fxPow10(lo16(v), 13);
    const int32_t p = st.previousGainScale;
    // The first nine samples blend the previous call's scale into g through kRamp so the level has
    // no step; the samples after them get g alone.
    for (int i = 0; i < 9 && i < count; ++i) {
        const int32_t f = (g * kRamp[i][0] + p * kRamp[i][1]) >> 15;
        x[i] = lo16((x[i] * f) >> 13);
    }
    if (count > 9) {
        vecScaleQ13Sat(x + 9, g, static_cast<int16_t>(count - 9));
    }
    // The next call ramps from this scale.
    st.previousGainScale = g;
}

void synthesizeFrame(MelpeDecoderState& st, MelpeFrameParams& p, int16_t* out, int32_t bypassPostfilter, int16_t rate) {
    MelpeFrameParams& prev = st.previous;
    const bool erasure = st.erasure != 0;

    // 1. Noise estimate and gain attenuation.
    if (st.firstFrame != 0) {
        // The first frame seeds the estimate from its second gain and lowers no gain. Erased
        // frames leave both the estimate and the gains as they are.
        st.noiseEstimate = p.gain[1];
        st.firstFrame = 0;
    } else if (!erasure) {
        // Each gain first moves the estimate and is then lowered against the updated value, so the
        // second gain sees the estimate after the first.
        for (int i = 0; i < 2; ++i) {
            st.noiseEstimate = updateNoiseEstimate(p.gain[i], st.noiseEstimate);
            p.gain[i] = attenuateGain(p.gain[i], st.noiseEstimate);
        }
    }

    // 2. Rate fix-ups and the decoder weights of the Fourier magnitudes.
    if (rate == kRate1200 && p.unvoiced != 0) {
        // Unvoiced frames at 1200 and every frame at 600 get flat Fourier magnitudes. Unvoiced
        // frames also take pitch 6400 and jitter 8192, while voiced 600 frames get no jitter.
        fillVector(p.fourierMagnitudes, 8192, 10);
        p.pitch = 6400;
        p.jitter = 8192;
    } else if (rate == kRate600) {
        fillVector(p.fourierMagnitudes, 8192, 10);
        if (p.unvoiced != 0) {
            p.pitch = 6400;
            p.jitter = 8192;
        } else {
            p.jitter = 0;
        }
    }
    // The decoder weights apply in place, and only to voiced frames that are not erased.
    if (p.unvoiced == 0 && !erasure) {
        weightMagnitudes(p.fourierMagnitudes, kFourierWeightsDecoder, p.fourierMagnitudes);
    }

    // 3. The frame's filter, excitation scale and tilt.
    stabilizeLsf(p.lsf, kLsfMinimumSpacing);
    // lsfToLpc works on a copy, so p.lsf keeps the stabilised LSFs that the periods interpolate
    // and that become the previous frame.
    int16_t lsfCopy[10];
    vecCopy16(lsfCopy, p.lsf, 10);
    int16_t a[10];
    lsfToLpc(lsfCopy, a);
    int16_t k[10];
    const int16_t ratio = lpcToReflection(a, k);
    // R, the excitation scale, is the square root of the ratio returned by lpcToReflection. T is
    // half the first reflection coefficient when that is negative, and zero otherwise.
    const int16_t R = fxSqrtByLog(ratio, 15);
    const int16_t T = static_cast<int16_t>(k[0] < 0 ? (k[0] >> 1) : 0);

    // 4. No pitch glide into an onset.
    if (p.pitch < (prev.pitch >> 1) && static_cast<int32_t>(p.gain[0]) - prev.gain[1] > 1536) {
        // When the pitch falls below half the previous one and the gain rises by more than 1536,
        // every period starts at the new pitch. prev is replaced at the frame end anyway.
        prev.pitch = p.pitch;
    }

    // The cutoffs are found once per frame and blended per period.
    const int16_t cutoffNow = cutoffOf(p.bandVoicing);
    const int16_t cutoffBefore = cutoffOf(prev.bandVoicing);
    // s is where the next period starts; it begins past the previous frame's surplus.
    int32_t s = st.periodStart;
    while (s < kFrameSamples) {
        // 1-2. Position, gain and the interpolation factor.
        int16_t J, G, F;
        synthesisInterpolation(static_cast<int16_t>(s), p.gain, prev.gain[1], J, G, F);
        // 3. Interpolated parameters.
        int16_t lsf[10];
        interpolateVectors(prev.lsf, p.lsf, lsf, static_cast<int16_t>(F), 10);
        int16_t lpc[10];
        lsfToLpc(lsf, lpc);
        // Pitch, tilt, excitation scale, LSFs and magnitudes follow F. Jitter follows the position
        // J, and the cutoff follows the square root of J, so the cutoff moves early in the frame.
        const int16_t Pi = mixQ15(prev.pitch, p.pitch, F);
        const int16_t t = mixQ15(st.previousTilt, T, F);
        const int16_t r = mixQ15(st.previousExcitation, R, F);
        int16_t fourier[10];
        interpolateVectors(prev.fourierMagnitudes, p.fourierMagnitudes, fourier, static_cast<int16_t>(F), 10);
        const int16_t j = mixQ15(prev.jitter, p.jitter, J);
        const int32_t Y = fxSqrtByLog(static_cast<int16_t>(J), 15);
        const int16_t cutoff = mixQ15(cutoffBefore, cutoffNow, Y);

        // 4. Spectral enhancement, none up to 12 dB above the noise.
        const int16_t P = piecewiseLinear(static_cast<int16_t>(G), lo16(st.noiseEstimate + 3072),
                                          lo16(st.noiseEstimate + 7680), 0, 32767);
        // P runs from 0 at noise + 3072 to 32767 at noise + 7680. The zeros get half of P, the
        // poles 0.8 of it, and P also scales the tilt, so a period at or below the lower bound
        // gets no enhancement.
        int16_t num[10], den[10];
        expandBandwidth(lpc, num, static_cast<int16_t>(P >> 1));
        expandBandwidth(lpc, den, lo16((static_cast<int32_t>(P) * 26214) >> 15));
        const int16_t tiltCoefficient = lo16((static_cast<int32_t>(P) * t) >> 15);

        // 5. Period length with jitter.
        const int32_t rnd = randomNext(st.seed);
        // u centres the random value on zero. q, half of jitter times u, shortens or lengthens the
        // period around the interpolated pitch.
        const int32_t u = lo16(((rnd - 16384) * 32767) >> 14);
        const int32_t q = ((j * u) >> 15) >> 1;
        // N is about Pi / 128, rounded. For example, 12800 gives 100; 2000 gives 16 and is raised
        // to 20; 21000 gives 164 and is cut to 160, the buffer size.
        int32_t N = (((static_cast<int32_t>(Pi) * (16384 - q)) >> 15) + 32) >> 6;
        N = N < 20 ? 20 : (N > 160 ? 160 : N);

        // 6. Excitation of one period.
        int16_t mags[160];
        // Harmonic 0 is zero, harmonics 1 to 10 take the interpolated magnitudes, and the rest up
        // to N - 1 stay flat at 8192.
        mags[0] = 0;
        for (int i = 1; i <= 10; ++i) {
            mags[i] = fourier[i - 1];
        }
        for (int i = 11; i < N; ++i) {
            mags[i] = 8192;
        }
        // The ten history samples sit right before the excitation, so the enhancement filters read
        // their memory in place.
        int16_t pole[10 + 160];
        vecCopy16(pole, st.enhancementMemory, 10);
        int16_t* excitation = pole + 10;
        generateMixedExcitation(st.seed, mags, excitation, cutoff, static_cast<int16_t>(N));
        // The excitation is scaled by the interpolated scale r times 32000/32768 and by the square
        // root of the pitch.
        vecScaleQ15(excitation, lo16((((r * 32000) >> 15) * fxSqrtByLog(Pi, 7)) >> 11), static_cast<int16_t>(N));

        // 7. Enhancement pole and zero filters, tilt, LPC synthesis.
        lpcSynthesisFilter(den, excitation, static_cast<int16_t>(N));
        // The last ten filtered samples become the next period's memory.
        vecCopy16(st.enhancementMemory, pole + N, 10);
        int16_t zero[1 + 160];
        // zero[0] holds the previous period's last sample for filterTilt. It is saved from zero[N]
        // before filterTilt changes the buffer, so it keeps the value from before the tilt.
        zero[0] = st.tiltMemory;
        lpcAnalysisFilter(excitation, num, zero + 1, static_cast<int16_t>(N));
        st.tiltMemory = zero[N];
        filterTilt(zero + 1, 32767, tiltCoefficient, static_cast<int16_t>(N));
        int16_t synth[10 + 160];
        // The LPC synthesis uses the same in-place memory layout.
        vecCopy16(synth, st.synthesisMemory, 10);
        vecCopy16(synth + 10, zero + 1, static_cast<int16_t>(N));
        lpcSynthesisFilter(lpc, synth + 10, static_cast<int16_t>(N));
        vecCopy16(st.synthesisMemory, synth + N, 10);

        // 8. Gain: dB times 0.8 is the log10 of the amplitude in Q12.
        int16_t disp[64 + 160];
        // disp holds 64 older samples followed by this period; scaleToGain changes only the
        // period.
        vecCopy16(disp, st.dispersionHistory, 64);
        vecCopy16(disp + 64, synth + 10, static_cast<int16_t>(N));
        scaleToGain(st, disp + 64, lo16((G * 26214) >> 15), static_cast<int16_t>(N));

        // 9. Pulse dispersion; its history keeps the samples before dispersion.
        vecCopy16(st.dispersionHistory, disp + N, 64);
        // The history was taken from the scaled period before filterDispersion runs, and the
        // filter reads the 64 samples before the period.
        filterDispersion(disp + 64, kDispersionTaps, static_cast<int16_t>(N));

        // 10. Output, and the surplus beyond the frame end.
        const int16_t* period = disp + 64;
        // A period that ends before 180 is copied whole. The period that reaches 180 ends the
        // loop, so the postfilter runs once per frame over all 180 samples, and that period's
        // remaining N - inFrame samples wait in leftover.
        if (s + N < kFrameSamples) {
            vecCopy16(out + s, period, static_cast<int16_t>(N));
        } else {
            const int inFrame = kFrameSamples - s;
            vecCopy16(out + s, period, static_cast<int16_t>(inFrame));
            if (bypassPostfilter == 0) {
                postFilter(st, out, prev.lsf, p.lsf, rate);
            }
            vecCopy16(st.leftover, period + inFrame, static_cast<int16_t>(N - inFrame));
        }
        s += N;
    }
    // p becomes the previous frame. periodStart becomes the surplus length, 0 to 159, which the
    // caller places at the start of the next frame.
    prev = p;
    st.previousTilt = T;
    st.previousExcitation = R;
    st.periodStart = static_cast<int16_t>(s - kFrameSamples);
}

}  // namespace melpe
