/*
 * Tests the 2400 bit/s quantisers on hand-built cases and on held-out speech. Small tests pin the
 * voicing index layout, the gain coder's index 0 and repeat rule, the LSF search's distance
 * arithmetic with a tiny codebook, the Fourier search and weight round trip, and the first table
 * values. encodeHeldOut runs the real analysis and quantisation frame by frame and hands each
 * frame's records to a callback. One test uses it to bound LSF spectral distortion and Fourier
 * codebook error. The other packs each frame, unpacks it with a decoder and checks that the reader
 * rebuilds the encoder's indices and values.
 */
#include "codecs/melpe/MelpeQuantizer2400.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeFrame2400.h"
#include "codecs/melpe/MelpeLpc.h"
#include "codecs/melpe/MelpeLsfQuantizer2400.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeTables.h"
#include "codecs/melpe/SpeechCorpusForTests.h"
#include "config/testing/ProjectPathsForTests.h"

using namespace melpe;

namespace {

TEST(MelpeQuantizer2400Test, BandpassVoicing) {
    struct Case {
        int16_t in[5];
        int16_t index;
        int16_t unvoiced;
        int16_t out[5];
    };
    // Each case quantises and then decodes its index, and the decoded strengths must equal the
    // quantised ones. In the third case 9831 counts as voiced and 9830 does not, so bands 2..5
    // give 1010, index 10.
    const Case cases[] = {
        {{16384, 0, 0, 0, 9831}, 0, 0, {16384, 0, 0, 0, 0}},  // only band 5: sent as 0
        {{9830, 16384, 16384, 16384, 16384}, 0, 1, {0, 0, 0, 0, 0}},
        {{9831, 9831, 9830, 9831, 0}, 10, 0, {16384, 16384, 0, 16384, 0}},
        {{16000, 12000, 12000, 12000, 12000}, 15, 0, {16384, 16384, 16384, 16384, 16384}},
    };
    for (const Case& c : cases) {
        int16_t s[5];
        std::memcpy(s, c.in, sizeof(s));
        // -1 makes a path that never writes the index fail the check.
        int16_t index = -1;
        EXPECT_EQ(quantizeBandpassVoicing(s, index, 5), c.unvoiced);
        EXPECT_EQ(index, c.index);
        for (int b = 0; b < 5; ++b) {
            EXPECT_EQ(s[b], c.out[b]) << b;
        }
        int16_t d[5];
        decodeBandpassVoicing(d, index, c.unvoiced, 5);
        for (int b = 0; b < 5; ++b) {
            EXPECT_EQ(d[b], c.out[b]) << b;
        }
    }
    int16_t d[5];
    decodeBandpassVoicing(d, 1, 0, 5);  // the index 1 reads as 0
    EXPECT_EQ(d[4], 0);
}

TEST(MelpeQuantizer2400Test, GainsQuantiseAndDecode) {
    // 77 dB takes the top index; its decoded level follows the grid formula.
    int16_t previous = 0;
    // With previous 0 the first frame jumps by far more than 1279, so index 0 is ruled out.
    // firstGainBounds then gives the full grid 2560..19712.
    int16_t gains[2] = {19712, 19712};
    int16_t idx[2];
    quantizeGains2400(previous, gains, idx);
    EXPECT_EQ(idx[1], 31);
    EXPECT_EQ(gains[1], 19703);  // the encoder's level
    // The first frame after init (previous 0) codes the first gain with 1..7.
    EXPECT_GE(idx[0], 1);
    EXPECT_LE(idx[0], 7);
    int16_t decPrevious = 0, repeat = 0, out[2];
    decodeGains2400(decPrevious, repeat, out, idx);
    // The encoder's 19703 and the decoder's 19711 for the same index differ, which is why the
    // round-trip test compares gains with a tolerance.
    EXPECT_EQ(out[1], 19711);  // the decoder's level of index 31

    // A small step with a first gain near the mean is coded with index 0.
    previous = 10000;
    // The quantised 10020 stays close to 10000, and 10050 lies near their mean, so both index-0
    // conditions hold.
    int16_t g2[2] = {10050, 10020};
    quantizeGains2400(previous, g2, idx);
    EXPECT_EQ(idx[0], 0);

    // Index 0 with a jump above 1280 repeats the previous second gain once; the
    // same jump on the next frame is taken.
    int16_t p = 5000;
    repeat = 0;
    const int16_t jump[2] = {0, 20};  // level of index 20 is far above 5000
    int16_t level20 = 0;
    // First call: the jump exceeds 1280 and repeat is 0, so the second gain falls back to 5000, p
    // stays 5000 and repeat becomes 1.
    decodeGains2400(p, repeat, out, jump);
    EXPECT_EQ(out[1], 5000);
    EXPECT_EQ(out[0], 5000);
    EXPECT_EQ(repeat, 1);
    // Second call: same jump, but repeat is already 1, so level 20 is taken and p becomes it.
    decodeGains2400(p, repeat, out, jump);
    level20 = out[1];
    EXPECT_GT(level20, 5000 + 1280);
    EXPECT_EQ(out[0], (5000 >> 1) + (level20 >> 1));
    EXPECT_EQ(repeat, 1);
    // A frame without a jump clears the flag.
    decodeGains2400(p, repeat, out, jump);
    EXPECT_EQ(repeat, 0);
}

// A small LSF codebook: stage vectors all zero except stage 1's vector 1.
struct TestCodebook {
    int16_t s1[128][10] = {};
    int16_t s2[64][10] = {};
    int16_t s3[64][10] = {};
    int16_t s4[64][10] = {};
    // book() is built at each call, so edits to the arrays between searches show in the next
    // search.
    LsfCodebook2400 book() const { return LsfCodebook2400{{s1, s2, s3, s4}}; }
};

TEST(MelpeQuantizer2400Test, LsfTargetsWeightsAndDistances) {
    TestCodebook cb;
    int16_t lsf[10];
    std::memcpy(lsf, kLsfMean2400, sizeof(lsf));
    int16_t w[10] = {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096};
    int16_t out[10];
    int16_t idx[4];
    // LSFs at the mean: zero target, E0 = 0, the zero vectors win.
    EXPECT_EQ(quantizeLsfMsvq2400(lsf, w, out, idx, cb.book()), 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(out[i], kLsfMean2400[i]);
    }
    // A target beyond 16 bits saturates to 32767 with half 8191: the distance to
    // a full-scale codevector is then ((4094 + 4094) << 15 - 32767 * 8191) >> 15
    // = -3 (it would be -812 with the unsaturated half 9000).
    const int16_t onlyFirst[10] = {4096, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    cb.s1[1][0] = 32767;
    lsf[0] = static_cast<int16_t>(kLsfMean2400[0] + 9000);
    EXPECT_EQ(quantizeLsfMsvq2400(lsf, onlyFirst, out, idx, cb.book()), -3);
    EXPECT_EQ(idx[0], 1);
    cb.s1[1][0] = -32768;
    lsf[0] = static_cast<int16_t>(kLsfMean2400[0] - 9000);
    EXPECT_EQ(quantizeLsfMsvq2400(lsf, onlyFirst, out, idx, cb.book()), 0);
    EXPECT_EQ(idx[0], 1);
    // A weight of 20000 shifts all weights right by 3: the error of a target of
    // 4000 against zero vectors is then 4000 * ((2500 * 4000) >> 15) >> 15.
    cb.s1[1][0] = 0;
    lsf[0] = static_cast<int16_t>(kLsfMean2400[0] + 1000);
    const int16_t heavy[10] = {20000, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(quantizeLsfMsvq2400(lsf, heavy, out, idx, cb.book()), (4000 * ((2500 * 4000) >> 15)) >> 15);
    const int16_t light[10] = {4096, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(quantizeLsfMsvq2400(lsf, light, out, idx, cb.book()), (4000 * ((4096 * 4000) >> 15)) >> 15);

    // The weights of a flat spectrum.
    const int16_t zero[10] = {0};
    int16_t weights[10];
    // Zero LPC coefficients give a flat spectrum, so the first eight weights come out equal near
    // 2048. weights[8] is weights[0] scaled by 20971/32768 (0.64).
    computeLsfWeights(weights, kLsfMean2400, zero);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(weights[i], 2048, 2) << i;
    }
    EXPECT_EQ(weights[8], (weights[0] * 20971) >> 15);
    EXPECT_NEAR(weights[8], 1310, 2);
    EXPECT_NEAR(weights[9], 327, 2);

    // All indices 0 of the codec's own codebook decode to the mean plus the
    // stage-0 vectors.
    const int16_t zeros[4] = {0, 0, 0, 0};
    decodeLsfMsvq2400(out, zeros);
    // The four stage-0 first elements are 124, 20, 1097 and 465, as pinned below. Their sum 1706
    // shifted right by 2 is 426, so out[0] is 2858 + 426 = 3284.
    EXPECT_EQ(out[0], 2858 + ((124 + 20 + 1097 + 465) >> 2));
}

TEST(MelpeQuantizer2400Test, FourierCodebookSearchAndWeights) {
    int16_t x[10];
    std::memcpy(x, kFourierCodebook[0], sizeof(x));
    int16_t out[10];
    int16_t index = -1;
    // A codevector searched against itself has distance 0, and being entry 0 it also wins any tie.
    EXPECT_EQ(quantizeFourierMagnitudes2400(x, out, index), 0);
    EXPECT_EQ(index, 0);
    int16_t flat[10];
    for (auto& v : flat) {
        v = 8192;
    }
    // Encoder then decoder weights on a flat 8192 come back as 8191 for nine entries and 8190 for
    // the last, so the pair inverts up to truncation.
    weightMagnitudes(flat, kFourierWeightsEncoder, flat);
    weightMagnitudes(flat, kFourierWeightsDecoder, flat);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(flat[i], 8191) << i;
    }
    EXPECT_EQ(flat[9], 8190);
}

TEST(MelpeQuantizer2400Test, CodebooksHoldTheirGivenValues) {
    const int16_t stage1[10] = {124, -1043, -5261, -6947, 8481, 7520, 2370, 2272, -729, -1243};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(kLsfCodebook2400Stage1[0][i], stage1[i]);
    }
    const int16_t firstFour[3][4] = {{20, -347, -6, -477}, {1097, 416, -2594, 70}, {465, -649, 607, -82}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(kLsfCodebook2400Stage2[0][i], firstFour[0][i]);
        EXPECT_EQ(kLsfCodebook2400Stage3[0][i], firstFour[1][i]);
        EXPECT_EQ(kLsfCodebook2400Stage4[0][i], firstFour[2][i]);
    }
    const int16_t fourier[3][10] = {{7800, 13665, 5049, 10552, 6260, 4162, 3807, 4987, 6345, 4273},
                                    {11830, 9319, 4465, 11962, 4813, 4860, 4024, 7128, 4503, 4301},
                                    {11064, 13408, 6417, 5722, 11575, 4888, 3270, 3718, 3946, 4011}};
    for (int v = 0; v < 3; ++v) {
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(kFourierCodebook[v][i], fourier[v][i]);
        }
    }
    // The counts 128, 64 and 256 are the sizes the searches loop over.
    EXPECT_EQ(sizeof(kLsfCodebook2400Stage1) / sizeof(kLsfCodebook2400Stage1[0]), 128u);
    EXPECT_EQ(sizeof(kLsfCodebook2400Stage4) / sizeof(kLsfCodebook2400Stage4[0]), 64u);
    EXPECT_EQ(sizeof(kFourierCodebook) / sizeof(kFourierCodebook[0]), 256u);
}

// LPC power spectrum at f Hz.
double lpcPower(const int16_t* a, double f) {
    // z has angle -2 pi f / 8000 for an 8 kHz sample rate. The sum forms 1 + sum a_k z^k with a in
    // Q12 (divided by 4096), and the power is 1 / |A|^2.
    const std::complex<double> z = std::polar(1.0, -2 * M_PI * f / 8000);
    std::complex<double> s = 1, zk = 1;
    for (int k = 0; k < 10; ++k) {
        zk *= z;
        s += a[k] / 4096.0 * zk;
    }
    return 1.0 / std::norm(s);
}

// Spectral distortion (dB) of two LSF vectors' LPC spectra over 0..4 kHz.
double spectralDistortion(const int16_t* l1, const int16_t* l2) {
    int16_t x[10], y[10], a[10], b[10];
    // lsfToLpc works on local copies of the const inputs.
    std::memcpy(x, l1, sizeof(x));
    std::memcpy(y, l2, sizeof(y));
    lsfToLpc(x, a);
    lsfToLpc(y, b);
    double s = 0;
    // Uses 256 points from 0 Hz up to 3984.375 Hz; the result is the RMS of the dB differences.
    for (int k = 0; k < 256; ++k) {
        const double d = 10 * std::log10(lpcPower(a, 4000.0 * k / 256) / lpcPower(b, 4000.0 * k / 256));
        s += d * d;
    }
    return std::sqrt(s / 256);
}

// Runs the 2400 bit/s encoder's analysis and quantisation over the held-out
// speech and hands every frame to check (analysed record, quantised record,
// indices before packing, weighted magnitudes before the codebook).
template <typename Check>
void encodeHeldOut(Check&& check) {
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    auto st = std::make_unique<MelpeEncoderState>();
    melpeInitEncoder(st.get());
    // Frames are 180 samples; a trailing partial frame is skipped.
    for (size_t pos = 0; pos + 180 <= speech.samples.size(); pos += 180) {
        // Each new frame is filtered into the history at offset 231.
        filterInputFrame(speech.samples.data() + pos, st->history + 231, st->highPass);
        MelpeFrameParams analysed;
        analyzeFrame(*st, st->history, analysed, 0, kRate2400, st->lpc[0]);
        // p starts as a copy, so analysed keeps the unquantised LSFs for the distortion check.
        MelpeFrameParams p = analysed;
        MelpeQuantIndices q{};
        quantizeFrame2400(*st, p, st->lpc[0], st->history, q);
        int16_t weighted[10];
        // quantizeFrame2400 overwrites p.fourierMagnitudes with the chosen codevector. The
        // weighted magnitudes are therefore measured again from the quantised record, which holds
        // the same inputs the search saw.
        measureFourierMagnitudes2400(p, st->history, weighted);
        check(analysed, p, q, weighted);
        // Shifts the history down by one frame, keeping 360 samples, before the next frame.
        vecCopy16(st->history, st->history + 180, 360);
    }
}

TEST(MelpeQuantizer2400Test, HeldOutSpeechQuantisesWithinItsDistortionBounds) {
    double sum = 0;
    int frames = 0;
    int over = 0;
    double codebookError = 0;
    double flatError = 0;
    int16_t flat[10];
    for (auto& v : flat) {
        v = 8192;
    }
    // flat is what every unvoiced frame carries. On voiced frames, the codebook's squared error
    // must be at most three quarters of this vector's error.
    weightMagnitudes(flat, kFourierWeightsEncoder, flat);
    encodeHeldOut([&](const MelpeFrameParams& analysed, const MelpeFrameParams& p, const MelpeQuantIndices&,
                      const int16_t* weighted) {
        int16_t original[10];
        std::memcpy(original, analysed.lsf, sizeof(original));
        // The analysed LSFs are stabilised with spacing 0 before they are compared.
        stabilizeLsf(original, 0);
        const double sd = spectralDistortion(original, p.lsf);
        sum += sd;
        // Counts frames above 4 dB; at most 2% of frames may exceed it, and the mean must stay at
        // or below 1.5 dB.
        over += sd > 4.0;
        ++frames;
        if (p.unvoiced == 0) {
            for (int i = 0; i < 10; ++i) {
                codebookError += std::pow(weighted[i] - p.fourierMagnitudes[i], 2);
                flatError += std::pow(weighted[i] - flat[i], 2);
            }
        }
    });
    ASSERT_GT(frames, 1000);
    EXPECT_LE(sum / frames, 1.5);
    EXPECT_LE(over * 100, 2 * frames);
    EXPECT_LE(codebookError, 0.75 * flatError);
}

TEST(MelpeQuantizer2400Test, ReaderAgreesWithTheEncoderOnHeldOutSpeech) {
    std::vector<uint8_t> memory;
    int32_t size = 0;
    // The decoder state lives in a byte buffer sized by melpeGetDecoderStateSize and is used
    // through a MelpeDecoderState reference.
    melpeGetDecoderStateSize(&size);
    memory.resize(static_cast<size_t>(size));
    melpeInitDecoder(memory.data());
    MelpeDecoderState& dec = *reinterpret_cast<MelpeDecoderState*>(memory.data());
    int16_t sync = 0;
    uint8_t scratch[81];
    int voiced = 0;
    encodeHeldOut(
        [&](const MelpeFrameParams&, const MelpeFrameParams& p, const MelpeQuantIndices& sent, const int16_t*) {
            MelpeQuantIndices q = sent;
            q.unvoiced = p.unvoiced;
            uint8_t bytes[7];
            // Packs the indices into 7 bytes with the running sync value and a scratch buffer.
            packFrame2400(sync, q, scratch, bytes);
            MelpeQuantIndices r{};
            MelpeFrameParams d{};
            // The decoded frame becomes dec.previous, because gain decoding and other state carry
            // across frames.
            ASSERT_EQ(unpackFrame2400(dec, bytes, r, d, dec.previous), 0);
            dec.previous = d;
            ASSERT_EQ(r.unvoiced, p.unvoiced);
            EXPECT_EQ(r.gainIndex[0], sent.gainIndex[0]);
            EXPECT_EQ(r.gainIndex[1], sent.gainIndex[1]);
            for (int s = 0; s < 4; ++s) {
                EXPECT_EQ(r.lsfIndex[s], sent.lsfIndex[s]);
            }
            int16_t lsf[10];
            std::memcpy(lsf, d.lsf, sizeof(lsf));
            // The decoded LSFs are stabilised with the encoder's minimum spacing and must land
            // within 8 of the encoder's.
            stabilizeLsf(lsf, kLsfMinimumSpacing);
            for (int i = 0; i < 10; ++i) {
                EXPECT_NEAR(lsf[i], p.lsf[i], 8);
            }

            // The tolerance of 16 covers the encoder and decoder placing grid levels differently,
            // as with 19703 against 19711 above.
            EXPECT_NEAR(d.gain[0], p.gain[0], 16);
            EXPECT_NEAR(d.gain[1], p.gain[1], 16);
            // Pitch, jitter, voicing and magnitudes are compared only on voiced frames, and at
            // least 500 voiced frames must occur.
            if (p.unvoiced == 0) {
                ++voiced;
                EXPECT_EQ(r.pitchIndex, sent.pitchIndex);
                EXPECT_EQ(r.jitterIndex, sent.jitterIndex);
                EXPECT_EQ(r.bandpassIndex, sent.bandpassIndex);
                EXPECT_EQ(r.fourierIndex, sent.fourierIndex);
                EXPECT_EQ(d.pitch, p.pitch);
                EXPECT_EQ(d.jitter, p.jitter);
                for (int b = 0; b < 5; ++b) {
                    EXPECT_EQ(d.bandVoicing[b], p.bandVoicing[b]);
                }
                for (int i = 0; i < 10; ++i) {
                    EXPECT_EQ(d.fourierMagnitudes[i], p.fourierMagnitudes[i]);
                }
            }
        });
    EXPECT_GT(voiced, 500);
}

}  // namespace
