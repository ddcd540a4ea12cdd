// The 2400 bit/s codec end to end: held-out speech through melpeEncode and
// melpeDecode against Codec2 2400 on the same speech, the vowel, the surplus
// of a long first period, and arbitrary bits.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeCodecForTests.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeQualityForTests.h"
#include "codecs/melpe/MelpeSignalsForTests.h"
#include "codecs/melpe/SpeechCorpusForTests.h"
#include "config/testing/ProjectPathsForTests.h"

using namespace melpe;

namespace {

// Here the pitch of kept voiced frames must lie within 5 % for 90 % of them, stricter than the 85
// % at 1200 bit/s.
TEST(MelpeCodec2400Test, HeldOutSpeechAgainstCodec2) {
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    TestCodec codec(kRate2400);
    const Report melpe = measure(speech.samples, codec.decode(codec.encode(speech.samples)), 0.05);
    const Report codec2 = measure(speech.samples, Quality::runCodec2(speech.samples, CODEC2_MODE_2400), 0.05);
    RecordProperty("melpeLsd", std::to_string(melpe.lsd));
    RecordProperty("codec2Lsd", std::to_string(codec2.lsd));
    EXPECT_LE(melpe.lsd, codec2.lsd + 1.0) << "MELPe " << melpe.lsd << " dB, Codec2 " << codec2.lsd << " dB";
    const auto& v = melpe.voicing;
    ASSERT_GT(v.clearlyVoiced, 500);
    EXPECT_GE(v.keptVoiced * 100, 85 * v.clearlyVoiced) << v.keptVoiced << " of " << v.clearlyVoiced;
    EXPECT_GE(v.pitchWithin * 100, 90 * v.keptVoiced) << v.pitchWithin << " of " << v.keptVoiced;
    EXPECT_GE(melpe.energy.correlation, 0.9);
    EXPECT_LE(melpe.energy.meanAbsDifferenceDb, 3.0);
}

// The vowel spans 40 frames of 180 samples. The check starts at sample 3600 (frame 20) and takes
// the best normalised correlation of the decoded output at lags 99 .. 101, which must reach 0.9.
TEST(MelpeCodec2400Test, VowelDecodesPeriodicAtItsQuantisedPitch) {
    TestCodec codec(kRate2400);
    const std::vector<int16_t> vowel = TestSignals::vowel(180 * 40);
    const std::vector<int16_t> decoded = codec.decode(codec.encode(vowel));
    // The pitch index of 100 samples on the 2400 bit/s grid, back to samples.
    const int period = 100;
    double best = 0;
    for (int lag = period - 1; lag <= period + 1; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t n = 180 * 20; n + lag < decoded.size(); ++n) {
            xy += static_cast<double>(decoded[n]) * decoded[n + lag];
            xx += static_cast<double>(decoded[n]) * decoded[n];
            yy += static_cast<double>(decoded[n + lag]) * decoded[n + lag];
        }
        best = std::max(best, xy / std::sqrt(xx * yy));
    }
    EXPECT_GE(best, 0.9);
}

// A 2400 bit/s frame is 7 bytes, so offset 7 * 10 is the start of frame 10, the eleventh encoded
// frame.
TEST(MelpeCodec2400Test, SurplusOfTheFirstLongPeriodStartsTheNextCall) {
    TestCodec codec(kRate2400);
    // A vowel of period 160 encodes with the longest pitch.
    const std::vector<int16_t> vowel = TestSignals::vowel(180 * 12, 160);
    const std::vector<uint8_t> stream = codec.encode(vowel);
    int16_t first[180];
    // Decode one frame of the steady part into a fresh decoder.
    const uint8_t* frame = stream.data() + 7 * 10;
    // After this decode, periodStart counts the samples synthesised past the frame's end, which
    // are held in leftover.
    melpeDecode(codec.decoder.data(), first, 1, 180, kRate2400, frame);
    MelpeDecoderState& st = codec.decoderState();
    ASSERT_GT(st.periodStart, 0);
    const int surplus = st.periodStart;
    // The surplus is copied out because the next decode rewrites leftover.
    std::vector<int16_t> kept(st.leftover, st.leftover + surplus);
    int16_t second[180];
    // Decoding the same frame again must begin with exactly those held samples, one by one.
    melpeDecode(codec.decoder.data(), second, 1, 180, kRate2400, frame);
    for (int n = 0; n < surplus; ++n) {
        EXPECT_EQ(second[n], kept[n]) << n;
    }
}

// 34000 random 7-byte frames of 180 samples, then all-zero and all-ones frames. After them the
// same decoder must still decode held-out speech within the clean test's limits.
TEST(MelpeCodec2400Test, ArbitraryBitsDecodeAndTheDecoderRecovers) {
    TestCodec codec(kRate2400);
    std::mt19937 rng(34000);
    int16_t out[180];
    uint8_t bits[7];
    for (int i = 0; i < 34000; ++i) {
        for (auto& b : bits) {
            b = static_cast<uint8_t>(rng());
        }
        melpeDecode(codec.decoder.data(), out, 0, 180, kRate2400, bits);
    }
    std::memset(bits, 0, sizeof(bits));
    melpeDecode(codec.decoder.data(), out, 0, 180, kRate2400, bits);
    std::memset(bits, 0xFF, sizeof(bits));
    melpeDecode(codec.decoder.data(), out, 0, 180, kRate2400, bits);

    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    std::vector<int16_t> decoded = codec.decode(codec.encode(speech.samples));
    // Judge from 2 s on.
    const size_t skip = 16000;
    const std::vector<int16_t> original(speech.samples.begin() + skip, speech.samples.end());
    decoded.erase(decoded.begin(), decoded.begin() + skip);
    const Report r = measure(original, decoded, 0.05);
    EXPECT_GE(r.voicing.keptVoiced * 100, 85 * r.voicing.clearlyVoiced);
    EXPECT_GE(r.voicing.pitchWithin * 100, 90 * r.voicing.keptVoiced);
    EXPECT_GE(r.energy.correlation, 0.9);
    EXPECT_LE(r.energy.meanAbsDifferenceDb, 3.0);
}

// The inputs are the same kinds of hostile signal as at 1200 bit/s, sized in 180-sample frames
// (300 of noise, 100 of each other kind). Only the output length is checked.
TEST(MelpeCodec2400Test, HostileInputEncodesThroughTheNoisePreprocessor) {
    std::vector<std::vector<int16_t>> signals;
    signals.push_back(TestSignals::whiteNoise(180 * 300, 30000, 5));
    signals.push_back(std::vector<int16_t>(180 * 100, 32767));
    signals.push_back(std::vector<int16_t>(180 * 100, -32768));
    for (int period : {2, 40, 333}) {
        std::vector<int16_t> square(180 * 100);
        for (size_t n = 0; n < square.size(); ++n) {
            square[n] = static_cast<int16_t>((n / period) % 2 ? 32767 : -32768);
        }
        signals.push_back(square);
    }
    signals.push_back(std::vector<int16_t>(180 * 100, 0));
    TestCodec codec(kRate2400);
    for (const auto& x : signals) {
        const std::vector<int16_t> decoded = codec.decode(codec.encode(x));
        EXPECT_EQ(decoded.size(), x.size());
    }
}

}  // namespace
