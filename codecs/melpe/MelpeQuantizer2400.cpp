/*
 * Turns one analysed frame into the 2400 bit/s indices and rewrites the frame record with the
 * quantised values, so later steps and the caller see what the decoder will rebuild.
 * quantizeFrame2400 runs a fixed order: LSFs, pitch, gains, jitter, band-pass voicing, then
 * Fourier magnitudes, which are measured from the already quantised LSFs, pitch and voicing flag.
 * The gain coder remembers the last quantised second gain in the encoder state. decodeGains2400
 * keeps a matching value plus a repeat flag on the decoder side, and both sides derive the first
 * gain's grid from that value. The voicing and gain decoders mirror their quantisers.
 */
#include "codecs/melpe/MelpeQuantizer2400.h"

#include "codecs/melpe/MelpeBitPacking.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeFft.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLpc.h"
#include "codecs/melpe/MelpeLsfQuantizer2400.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// The first gain's grid between the two second gains, widened by 6 dB.
void firstGainBounds(int16_t previous, int16_t g2, int16_t& lower, int16_t& upper) {
    // Gains are dB in Q8, so 1536 is 6 dB, 4096 is 16 dB, 2560 is 10 dB and 19712 is 77 dB.
    // Example: previous 8000 and g2 10000 give lower 6464 and upper 11536. A previous of 3000
    // gives lower 2560, since 3000 is below 4096.
    const int32_t lo = previous < g2 ? previous : g2;
    const int32_t hi = (previous > g2 ? previous : g2) + 1536;
    lower = static_cast<int16_t>(lo >= 4096 ? lo - 1536 : 2560);
    upper = static_cast<int16_t>(hi < 19712 ? hi : 19712);
}

}  // namespace

int16_t quantizeBandpassVoicing(int16_t* strengths, int16_t& index, int n) {
    // 9831 is the 0.6 threshold in Q14 and 16384 is 1.0; band 1 alone decides the unvoiced flag.
    if (strengths[0] < 9831) {
        for (int b = 0; b < n; ++b) {
            strengths[b] = 0;
        }
        index = 0;
        return 1;
    }
    strengths[0] = 16384;
    int16_t idx = 0;
    // Each band is shifted in at the bottom, so band 2 ends in the highest bit. Example with n 5:
    // bands 2..5 voiced, voiced, unvoiced, unvoiced give 1100, which is 12.
    for (int b = 1; b < n; ++b) {
        strengths[b] = static_cast<int16_t>(strengths[b] >= 9831 ? 16384 : 0);
        idx = static_cast<int16_t>((idx << 1) | (strengths[b] != 0 ? 1 : 0));
    }
    // Index 1 means only the top band is voiced. It is sent as 0 and the band is cleared, so the
    // encoder's record matches what decodeBandpassVoicing rebuilds.
    if (idx == 1) {
        idx = 0;
        strengths[n - 1] = 0;
    }
    index = idx;
    return 0;
}

void decodeBandpassVoicing(int16_t* strengths, int16_t index, int16_t unvoiced, int n) {
    if (unvoiced != 0) {
        for (int b = 0; b < n; ++b) {
            strengths[b] = 0;
        }
        return;
    }
    strengths[0] = 16384;
    // Bits are read from band n downwards, the reverse of the encoder's shift, and index 1 maps to
    // 0 as on the encoder side.
    int idx = index == 1 ? 0 : index;
    for (int b = n - 1; b >= 1; --b) {
        strengths[b] = static_cast<int16_t>((idx & 1) ? 16384 : 0);
        idx >>= 1;
    }
}

void quantizeGains2400(int16_t& previous, int16_t* gains, int16_t* indices) {
    int16_t g2 = gains[1];
    // The second gain is coded first, on a 5-bit grid from 10 to 77 dB, because the first gain's
    // coding depends on its quantised value.
    quantizeUniform(g2, indices[1], 2560, 19712, 31, 0x7c00, 0, 5);
    int16_t g1 = gains[0];
    g1 = static_cast<int16_t>(g1 < 2560 ? 2560 : (g1 > 19712 ? 19712 : g1));
    // Index 0 stands for the mean of the previous and current second gains. It is chosen when the
    // second gain moved by less than 1280 (5 dB) and the first gain lies within 767 of that mean.
    // Example: previous 10000 and a quantised g2 of 10020 give A = 5000 + 5010 = 10010.
    const int32_t P = previous;
    const int32_t A = (P >> 1) + (g2 >> 1);
    const int32_t d1 = g1 - A;
    if (g2 - P >= -1279 && g2 - P <= 1279 && d1 >= -767 && d1 <= 767) {
        g1 = static_cast<int16_t>(A);
        indices[0] = 0;
    } else {
        int16_t lower, upper;
        firstGainBounds(previous, g2, lower, upper);
        int16_t q = 0;
        // The grid comes from firstGainBounds, and 1 is added so index 0 stays reserved for the
        // mean.
        quantizeUniform(g1, q, lower, upper, 6, 0x6000, 0, 3);
        indices[0] = static_cast<int16_t>(q + 1);
    }
    gains[0] = g1;
    gains[1] = g2;
    // The quantised second gain, not the analysed one, is remembered, so the encoder tracks the
    // value the decoder holds.
    previous = g2;
}

void decodeGains2400(int16_t& previous, int16_t& repeat, int16_t* gains, const int16_t* indices) {
    int16_t g2 = 0;
    dequantizeUniform(static_cast<int16_t>(indices[1] & 31), g2, 2560, 19712, 0x7c00, 5);
    // Only the low 3 and 5 bits are read, so any upper bits in the indices are ignored.
    const int16_t i = static_cast<int16_t>(indices[0] & 7);
    int16_t g1 = 0;
    if (i >= 1) {
        repeat = 0;
        int16_t lower, upper;
        firstGainBounds(previous, g2, lower, upper);
        dequantizeUniform(static_cast<int16_t>(i - 1), g1, lower, upper, 0x6000, 3);
    } else {
        // With index 0, a second gain jumping more than 1280 from the last one is replaced by the
        // previous gain on the first such frame only. repeat then stays 1 until a frame without a
        // jump or with a coded first gain arrives, so a second jump in a row is accepted.
        const int32_t jump = static_cast<int32_t>(g2) - previous;
        if (jump > 1280 || jump < -1280) {
            if (repeat == 0) {
                g2 = previous;
            }
            repeat = 1;
        } else {
            repeat = 0;
        }
        g1 = static_cast<int16_t>((previous >> 1) + (g2 >> 1));
    }
    previous = g2;
    gains[0] = g1;
    gains[1] = g2;
}

int32_t quantizeFourierMagnitudes2400(const int16_t* x, int16_t* out, int16_t& index) {
    return quantizeFourierMagnitudes2400(x, out, index, kFourierCodebook);
}

// Full search over 256 codevectors of ten values. Each difference is wrapped to 16 bits by lo16
// before squaring, and sums are compared as signed values. The strict less-than keeps the lowest
// index among equal distances.
int32_t quantizeFourierMagnitudes2400(const int16_t* x, int16_t* out, int16_t& index, const int16_t (*codebook)[10]) {
    // Starts at the largest signed 32-bit value, so any smaller sum replaces it.
    uint32_t best = 0xFFFFFFFFu >> 1;
    int bestIndex = 0;
    for (int j = 0; j < 256; ++j) {
        uint32_t d = 0;
        for (int i = 0; i < 10; ++i) {
            const int32_t e = lo16(static_cast<int32_t>(x[i]) - codebook[j][i]);
            d += static_cast<uint32_t>(e * e);
        }
        if (static_cast<int32_t>(d) < static_cast<int32_t>(best)) {
            best = d;
            bestIndex = j;
        }
    }
    index = static_cast<int16_t>(bestIndex);
    // The copy happens only after the search, so out may be x.
    for (int i = 0; i < 10; ++i) {
        out[i] = codebook[bestIndex][i];
    }
    return static_cast<int32_t>(best);
}

void measureFourierMagnitudes2400(const MelpeFrameParams& p, const int16_t* s, int16_t* weighted) {
    measureHarmonicMagnitudes(p, s, weighted);
    weightMagnitudes(weighted, kFourierWeightsEncoder, weighted);
}

void measureHarmonicMagnitudes(const MelpeFrameParams& p, const int16_t* s, int16_t* weighted) {
    for (int i = 0; i < 10; ++i) {
        // Unvoiced frames keep the flat value 8192 for all ten magnitudes.
        weighted[i] = 8192;
    }
    if (p.unvoiced == 0) {
        int16_t lsf[10];
        // p is const, so the LSFs are copied to a local buffer for lsfToLpc.
        vecCopy16(lsf, p.lsf, 10);
        int16_t a[10];
        lsfToLpc(lsf, a);
        int16_t residual[200];
        lpcAnalysisFilter(s + 150, a, residual, 200);
        multiplyVectors(kHammingWindow200, residual, residual, 200);
        computeHarmonicMagnitudes(residual, weighted, p.pitch, 10);
    }
}

void quantizeFrame2400(MelpeEncoderState& st, MelpeFrameParams& p, const int16_t* lpc, const int16_t* s,
                       MelpeQuantIndices& q) {
    // 1. LSFs.
    int16_t w[10];
    // The weights use the analysed LSFs and lpc before the in-place quantisation overwrites p.lsf.
    computeLsfWeights(w, p.lsf, lpc);
    quantizeLsfMsvq2400(p.lsf, w, p.lsf, q.lsfIndex);
    stabilizeLsf(p.lsf, kLsfMinimumSpacing);

    // 2. Pitch on the logarithmic grid of 20..160 samples.
    int16_t logPitch = fxLog10(p.pitch, 7);
    // 5329 and 9028 are log10 of 20 and 160 in Q12. The pitch is replaced by its grid level, so
    // step 6 measures at the quantised pitch.
    quantizeUniform(logPitch, q.pitchIndex, 5329, 9028, 98, 0x6200, 1, 7);
    p.pitch = fxPow10(logPitch, 7);

    // 3. Gains.
    quantizeGains2400(st.previousGain2400, p.gain, q.gainIndex);

    // 4. Jitter.
    if (p.jitter >= 4096) {
        // Jitter is one bit: 4096 or more becomes 8192, anything less becomes 0.
        q.jitterIndex = 1;
        p.jitter = 8192;
    } else {
        q.jitterIndex = 0;
        p.jitter = 0;
    }

    // 5. Band-pass voicing.
    p.unvoiced = quantizeBandpassVoicing(p.bandVoicing, q.bandpassIndex, 5);
    q.unvoiced = p.unvoiced;

    // 6. Fourier magnitudes, weighted and coded.
    measureFourierMagnitudes2400(p, s, p.fourierMagnitudes);
    quantizeFourierMagnitudes2400(p.fourierMagnitudes, p.fourierMagnitudes, q.fourierIndex);
}

}  // namespace melpe
