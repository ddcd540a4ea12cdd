/*
 * Fixed-point band envelope filter and residual peakiness, each working on one block in a single
 * pass.
 */
#include "codecs/melpe/MelpeBandEnvelope.h"

#include "codecs/melpe/MelpeFixedPoint.h"

namespace melpe {

void computeBandEnvelope(int16_t* x, int16_t previousInput) {
    int32_t rPrev = abs16Sat(previousInput);
    int32_t y1 = x[-1];
    int32_t y2 = x[-2];
    for (int n = 0; n < 321; ++n) {
        const int32_t r = abs16Sat(x[n]);
        // Q14 filter: the rectified difference is scaled by 1/16 (1024/16384), the pole
        // coefficients are about 1.927 and 0.941, and 8192 rounds before the shift.
        const int32_t acc = (r - rPrev) * 1024 + 31565 * y1 - 15415 * y2 + 8192;
        const int16_t y = sat16(acc >> 14);
        x[n] = y;
        rPrev = r;
        y2 = y1;
        y1 = y;
    }
}

int16_t computePeakiness(const int16_t* residual) {
    constexpr int N = 160;
    int16_t copy[N];
    vecShiftSatCopy16(copy, residual, 4, N);
    const int32_t e4 = vecEnergyShl(copy, N, 1);
    int32_t c = 0;
    if (e4 != 0) {
        // c, limited to 0..4, sets how far the residual is shifted before its energy is taken; the
        // final shift by 10 - c compensates for it.
        c = lo16(4 - (fxNorm32(e4) >> 1));
        if (c < 0) {
            c = 0;
        }
    }
    const int32_t S = vecSumAbsSat16(residual, N);
    // A silent residual has peakiness 0, which also avoids dividing by zero.
    if (S <= 0) {
        return 0;
    }
    const int16_t* x = residual;
    if (c > 0) {
        vecShiftSatCopy16(copy, residual, static_cast<int16_t>(c), N);
        x = copy;
    }
    const int32_t E = vecEnergyShl(x, N, 0);
    const int16_t R = fxSqrtLongByLog(E, 0);
    const int32_t q = fxDiv32(R, S, 0);
    // Ratios above 20723 return full scale at once.
    if (q > 20723) {
        return 32767;
    }
    const int32_t K = fxSqrtByLog(20480, 7);  // sqrt(160) in Q7
    return sat16((q * K) >> (10 - c));
}

}  // namespace melpe
