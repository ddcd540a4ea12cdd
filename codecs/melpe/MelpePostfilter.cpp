/*
 * Postfilters a 180-sample frame in four 45-sample subframes, each with its own interpolated LSFs.
 * These LSFs give LPC and reflection coefficients, and the reflection product decides whether a
 * first-order tilt correction runs. The pole-zero filter A(z/gn)/A(z/gd) follows, and its output
 * is scaled towards the input's level by a gain ramped across the subframe. Tilt, filter and gain
 * memories in the decoder state carry over between subframes and frames. The whole frame is then
 * attenuated and passed through two fixed sections.
 */
#include "codecs/melpe/MelpePostfilter.h"

#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLpc.h"
#include "codecs/melpe/MelpePrimitives.h"

namespace melpe {

namespace {

// Weight of the current LSFs in each subframe: 1/8, 3/8, 5/8 and 7/8 in Q15.
constexpr int16_t kSubframeWeights[4] = {4096, 12288, 20480, 28672};
constexpr int16_t kAttenuation = 28362;
// Layout b0, b1, b2, unused, feedback 1, feedback 2, as filterSectionLong reads it; the feedback
// terms are added.
constexpr int16_t kSection1[6] = {8192, -16384, 8192, -8192, 15838, -7664};
constexpr int16_t kSection2[6] = {8192, 16384, 8192, -8192, -14571, -6560};

}  // namespace

int16_t postFilterPeakiness(const int16_t* k) {
    int32_t P = 0;
    for (int i = 0; i < 10; ++i) {
        // v >> 16 is (1 - k^2) in Q15. For example, k = 16384 gives 24576, and k = -32768 gives 0.
        // When |k| is 127 or less, v exceeds 0x7FFFFFFF and the factor saturates to 32767.
        const uint32_t v = 0x80000000u + 32767u - 2u * static_cast<uint32_t>(static_cast<int32_t>(k[i]) * k[i]);
        int32_t factor = v > 0x7FFFFFFFu ? 32767 : static_cast<int32_t>(v >> 16);
        if (i == 0) {
            P = (factor * 32767) >> 15;
        } else {
            P = lo16((P * factor) >> 15);
        }
    }
    return static_cast<int16_t>(P);
}

void postFilter(MelpeDecoderState& st, int16_t* x, const int16_t* previousLsf, const int16_t* currentLsf,
                int16_t rate) {
    // Once postParametersSet is set, these factors stay fixed whatever rate later calls pass.
    if (st.postParametersSet == 0) {
        if (rate == 600) {
            st.postNumerator = 11468;
            st.postDenominator = 26214;
            st.postTiltFactor = 16384;
        } else {
            st.postNumerator = 18350;
            st.postDenominator = 24576;
            st.postTiltFactor = 6553;
        }
        st.postParametersSet = 1;
    }
    for (int sub = 0; sub < 4; ++sub) {
        int16_t* s = x + 45 * sub;
        const int32_t w = kSubframeWeights[sub];
        int16_t lsf[10];
        for (int j = 0; j < 10; ++j) {
            lsf[j] = sat16((static_cast<int64_t>(previousLsf[j]) * (32767 - w) +
                            static_cast<int64_t>(currentLsf[j]) * w + 16384) >>
                           15);
        }
        int16_t a[10];
        lsfToLpc(lsf, a);
        int16_t k[10];
        lpcToReflection(a, k);
        // Large reflection coefficients shrink the product. Only at or below 9830 is the tilt
        // used; tilt 0 makes the step below copy the input exactly.
        const int16_t tilt = postFilterPeakiness(k) <= 9830 ? st.postTiltFactor : 0;

        // Tilt correction.
        int16_t t[10 + 45];
        for (int i = 0; i < 10; ++i) {
            t[i] = st.postInput[i];
        }
        int32_t sumIn = 0;
        // previous continues from the preceding subframe's last raw input. postTiltMemory takes
        // s[44] before the gain step overwrites s.
        int32_t previous = st.postTiltMemory;
        for (int n = 0; n < 45; ++n) {
            const int32_t in = s[n];
            sumIn += in < 0 ? -in : in;
            t[10 + n] = sat16((32768 * static_cast<int64_t>(in) - static_cast<int64_t>(tilt) * previous + 16384) >> 15);
            previous = in;
        }
        st.postTiltMemory = s[44];

        // Pole-zero filter.
        int16_t num[10], den[10];
        // gn and gd become successive powers of the factors, so num[i] = a[i] gn^(i+1) and den[i]
        // = -a[i] gd^(i+1).
        int32_t gn = st.postNumerator;
        int32_t gd = st.postDenominator;
        for (int i = 0; i < 10; ++i) {
            if (i > 0) {
                gn = lo16((gn * st.postNumerator) >> 15);
                gd = lo16((gd * st.postDenominator) >> 15);
            }
            num[i] = lo16((static_cast<int32_t>(a[i]) * gn) >> 15);
            den[i] = lo16(-((static_cast<int32_t>(a[i]) * gd) >> 15));
        }
        int16_t y[10 + 45];
        for (int i = 0; i < 10; ++i) {
            y[i] = st.postOutput[i];
        }
        for (int n = 0; n < 45; ++n) {
            int64_t acc = 4096 * static_cast<int64_t>(t[10 + n]) + 2048;
            for (int i = 1; i <= 10; ++i) {
                acc +=
                    static_cast<int64_t>(num[i - 1]) * t[10 + n - i] + static_cast<int64_t>(den[i - 1]) * y[10 + n - i];
            }
            y[10 + n] = sat16(acc >> 12);
        }
        // t[45..54] and y[45..54] are this subframe's last ten samples and become the next
        // subframe's history.
        for (int i = 0; i < 10; ++i) {
            st.postInput[i] = t[45 + i];
            st.postOutput[i] = y[45 + i];
        }

        // Gain normalisation towards the input's mean absolute value.
        const int32_t sumOut = vecSumAbsSat16(y + 10, 45);
        int16_t gain = st.postGain;
        // If the summed output is below 64, the previous gain is kept. Halving the input mantissa
        // makes r half the mantissa ratio, so after the exponent shift the gain is Q14, matching
        // the >> 14 below.
        if (sumOut >= 64) {
            const int eIn = fxNorm32(sumIn);
            const int eOut = fxNorm32(sumOut);
            const int64_t mOutWide = ((static_cast<int64_t>(sumOut) << eOut) + 32768) >> 16;
            const int16_t mOut = static_cast<int16_t>(mOutWide > 32767 ? 32767 : mOutWide);
            const int16_t mIn = static_cast<int16_t>((((static_cast<int64_t>(sumIn) << eIn) >> 1) + 32768) >> 16);
            const int32_t r = fxDiv16(mIn, mOut);
            // A gain above 2.0 saturates (a 16-bit shift would wrap it negative).
            gain =
                eIn < eOut ? sat16(static_cast<int64_t>(r) << (eOut - eIn)) : static_cast<int16_t>(r >> (eIn - eOut));
        }
        // G holds the old gain in Q29 and rises by (gain - old) * 730 per sample. By the last
        // sample, 44 steps have covered 32120/32767 of the change.
        int64_t G = static_cast<int64_t>(st.postGain) * 32767 + 16384;
        const int64_t step = (static_cast<int64_t>(gain) - st.postGain) * 730;
        for (int n = 0; n < 45; ++n) {
            s[n] = sat16(((G >> 15) * y[10 + n] + 8192) >> 14);
            G += step;
        }
        st.postGain = gain;
    }
    vecScaleQ15(x, kAttenuation, 180);
    filterSectionLong(x, kSection1, st.postSections[0]);
    filterSectionLong(x, kSection2, st.postSections[1]);
}

}  // namespace melpe
