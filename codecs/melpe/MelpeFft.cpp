/*
 * Runs the fixed-point transforms and the harmonic analysis. complexFft256 reorders by bit
 * reversal, then runs eight radix-2 stages in place, halving or quartering the whole buffer before
 * any stage whose peak could overflow and counting those shifts. complexFft256Ex and realFft512
 * post-process its output; computeHarmonicMagnitudes normalises a residual, runs realFft512 and
 * takes the strongest bin around each pitch harmonic.
 */
#include "codecs/melpe/MelpeFft.h"

#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

int32_t peak(const int16_t* buffer) {
    return vecMaxAbs16(buffer, 512);
}

}  // namespace

int16_t complexFft256(int16_t* x) {
    for (const auto& pair : kFftBitReversal) {
        const int i = 2 * pair[0];
        const int r = 2 * pair[1];
        const int16_t re = x[i];
        const int16_t im = x[i + 1];
        x[i] = x[r];
        x[i + 1] = x[r + 1];
        x[r] = re;
        x[r + 1] = im;
    }
    int16_t count = 0;
    // Sums of two values up to 16383 fit in 16 bits, so stages 1 and 2 halve only above that.
    if (peak(x) > 16383) {
        vecHalve16(x, 512);
        ++count;
    }
    // Stage 1: (a, b) -> (a + b, a - b) over element pairs.
    for (int m = 0; m < 256; m += 2) {
        int16_t* a = x + 2 * m;
        int16_t* b = a + 2;
        const int32_t are = a[0], aim = a[1], bre = b[0], bim = b[1];
        a[0] = lo16(are + bre);
        a[1] = lo16(aim + bim);
        b[0] = lo16(are - bre);
        b[1] = lo16(aim - bim);
    }
    if (peak(x) > 16383) {
        vecHalve16(x, 512);
        ++count;
    }
    // Stage 2: spans of two elements with the twiddles 1 and -j.
    for (int g = 0; g < 256; g += 4) {
        int16_t* a0 = x + 2 * g;
        int16_t* b0 = a0 + 4;
        int16_t* a1 = a0 + 2;
        int16_t* b1 = a0 + 6;
        const int32_t are = a0[0], aim = a0[1], bre = b0[0], bim = b0[1];
        a0[0] = lo16(are + bre);
        a0[1] = lo16(aim + bim);
        b0[0] = lo16(are - bre);
        b0[1] = lo16(aim - bim);
        const int32_t cre = a1[0], cim = a1[1], dre = b1[0], dim = b1[1];
        // Multiplying by -j turns (re, im) into (im, -re), so no products are needed.
        a1[0] = lo16(cre + dim);
        a1[1] = lo16(cim - dre);
        b1[0] = lo16(cre - dim);
        b1[1] = lo16(cim + dre);
    }
    for (int span = 4; span <= 128; span <<= 1) {
        const int32_t p = peak(x);
        // A twiddle butterfly can grow a part by up to about 1 + sqrt 2, so the peak is first
        // brought to 8191 or less; a quartering counts as 2.
        if (p > 16383) {
            vecQuarter16(x, 512);
            count = static_cast<int16_t>(count + 2);
        } else if (p > 8191) {
            vecHalve16(x, 512);
            ++count;
        }
        const int step = 256 / span;
        for (int g = 0; g < 256; g += 2 * span) {
            for (int k = 0; k < span; ++k) {
                int16_t* a = x + 2 * (g + k);
                int16_t* b = a + 2 * span;
                const int32_t c = kFftTwiddles[k * step][0];
                const int32_t s = kFftTwiddles[k * step][1];
                const int32_t bre = b[0], bim = b[1];
                // This is the rounded Q15 product of b and c - js, with real part tre and
                // imaginary part -m.
                const int32_t tre = (bre * c + bim * s + 16384) >> 15;
                const int32_t m = (bre * s - bim * c + 16384) >> 15;
                const int32_t are = a[0], aim = a[1];
                a[0] = lo16(are + tre);
                a[1] = lo16(aim - m);
                b[0] = lo16(are - tre);
                b[1] = lo16(aim + m);
            }
        }
    }
    return count;
}

int16_t complexFft256Ex(int16_t* x, int16_t direction) {
    const int16_t count = complexFft256(x);
    if (direction < 0) {
        // Two forward DFTs give 256 x[-n]; reversing elements 1-255 restores the order, so the
        // result is the inverse DFT times 256.
        for (int k = 1; k < 128; ++k) {
            const int i = 2 * k;
            const int j = 2 * (256 - k);
            const int16_t re = x[i];
            const int16_t im = x[i + 1];
            x[i] = x[j];
            x[i + 1] = x[j + 1];
            x[j] = re;
            x[j + 1] = im;
        }
    }
    return count;
}

void realFft512(int16_t* x) {
    complexFft256(x);
    if (peak(x) > 16383) {
        vecHalve16(x, 512);
    }
    // Half sums and differences of elements k and 256-k split out the even-sample and odd-sample
    // transforms, and the twiddles then rotate the odd part. Masking the low 15 bits rounds the
    // first product before the second is added. Element 128 stays as the complex transform left
    // it.
    for (int k = 1; k < 128; ++k) {
        int16_t* A = x + 2 * k;
        int16_t* B = x + 2 * (256 - k);
        const int64_t are = A[0], aim = A[1], bre = B[0], bim = B[1];
        const int64_t c = kFftTwiddles[k][0], s = kFftTwiddles[k][1];
        const int64_t c2 = kFftTwiddles[256 - k][0], s2 = kFftTwiddles[256 - k][1];
        const int64_t g = (aim + bim) >> 1;
        const int64_t H = ((are + bre) >> 1) * 32768;
        const int64_t l = lo16(are - bre) >> 1;
        const int64_t u = lo16(bre - are) >> 1;
        const int64_t clear = ~int64_t{32767};
        const int64_t nAre = (((H + c * g + 16384) & clear) - s * l + 16384) >> 15;
        const int64_t nAim = ((((lo16(aim - bim) >> 1) * 32768 - s * g + 16384) & clear) - c * l + 16384) >> 15;
        const int64_t nBre = (((H + c2 * g + 16384) & clear) - s2 * u + 16384) >> 15;
        const int64_t nBim = ((((lo16(bim - aim) >> 1) * 32768 - s2 * g + 16384) & clear) - c2 * u + 16384) >> 15;
        A[0] = lo16(nAre);
        A[1] = lo16(nAim);
        B[0] = lo16(nBre);
        B[1] = lo16(nBim);
    }
    // Bin 0 is the even sum plus the odd sum; their difference, bin 256, is dropped.
    x[0] = lo16(static_cast<int32_t>(x[0]) + x[1]);
    x[1] = 0;
}

void computeHarmonicMagnitudes(const int16_t* residual, int16_t* magnitudes, int16_t pitch, int16_t count) {
    const int n = count < 0 ? 0 : count;
    for (int i = 0; i < n; ++i) {
        magnitudes[i] = 8192;
    }
    int32_t m = vecMaxAbs16(residual, 200);
    if (m > 32767) {
        m = 32767;
    }
    const int e = fxNorm16(static_cast<int16_t>(m));
    int16_t fft[512];
    // Shifting by the norm fills 16 bits with the peak before zero padding to 512; the clamp
    // covers a peak of 32768.
    vecShlSatCopy16(fft, residual, e, 200);
    vecZero16(fft + 200, 312);
    realFft512(fft);

    // Pitch 2560 (20 samples) gives f of about 6553, or 25.6 bins, and L = 5. That is one harmonic
    // per 4 samples of pitch, capped at count; a pitch below 512 gives none.
    const int32_t f = fxDiv16(512, pitch);  // harmonic spacing in bins, Q8
    int L = pitch >> 9;
    L = L < n ? L : n;
    if (L <= 0) {
        return;
    }
    int64_t power[10] = {0};
    int64_t total = 0;
    const int width = f >> 8;
    for (int i = 1; i <= L; ++i) {
        // For that pitch, harmonic 1 centres on (1638 + 32) >> 6 = 26 and searches bins 14-38.
        const int centreBin = (i * (f >> 2) + 32) >> 6;
        const int first = centreBin - (f >> 9);
        int64_t best = 0;
        for (int b = first; b < first + width; ++b) {
            if (b < 0 || b > 255) {
                continue;
            }
            const int64_t re = fft[2 * b];
            const int64_t im = fft[2 * b + 1];
            const int64_t p = re * re + im * im;
            best = p > best ? p : best;
        }
        if (best > (int64_t{1} << 30) - 1) {
            best = (int64_t{1} << 30) - 1;
        }
        power[i - 1] = best;
        total += best;
    }
    // The +1 keeps M nonzero, so silence gives magnitudes 0; z and v scale M to a 16-bit mantissa.
    int64_t M = 2 * total + 1;
    int z = 0;
    while (M > INT32_MAX) {
        M >>= 1;
        ++z;
    }
    const int v = fxNorm32(static_cast<int32_t>(M));
    const int16_t mant = lo16((M << v) >> 16);
    const int32_t o = fxDiv16(static_cast<int16_t>(L * 1024), mant);
    // Applying the same shifts to each power makes magnitude i equal sqrt(L * power_i / total) in
    // Q13, so the squares average 1.
    for (int i = 0; i < L; ++i) {
        const int32_t p = lo16((power[i] << v) >> (z + 16));
        magnitudes[i] = fxSqrt16(lo16((o * p) >> 13));
    }
}

}  // namespace melpe
