// The 1200 bit/s codec end to end: held-out speech through melpeEncode and
// melpeDecode against Codec2 1200 on the same speech, and arbitrary bits.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeCodecForTests.h"
#include "codecs/melpe/MelpeSignalsForTests.h"
#include "codecs/melpe/SpeechCorpusForTests.h"
#include "config/testing/ProjectPathsForTests.h"

using namespace melpe;

namespace {

// Pitch tolerance 0.05 means decoded pitch must lie within 5 % of the original's. MELPe's
// log-spectral distance may exceed Codec2 1200's by at most 1 dB.
TEST(MelpeCodec1200Test, HeldOutSpeechAgainstCodec2) {
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    TestCodec codec(kRate1200);
    const Report melpe = measure(speech.samples, codec.decode(codec.encode(speech.samples)), 0.05);
    const Report codec2 = measure(speech.samples, Quality::runCodec2(speech.samples, CODEC2_MODE_1200), 0.05);
    RecordProperty("melpeLsd", std::to_string(melpe.lsd));
    RecordProperty("codec2Lsd", std::to_string(codec2.lsd));
    const auto& v = melpe.voicing;
    std::cout << "MELPe 1200: LSD " << melpe.lsd << " dB (Codec2 1200 " << codec2.lsd << " dB), voiced kept "
              << v.keptVoiced << " of " << v.clearlyVoiced << ", pitch within 5 % " << v.pitchWithin << ", energy r "
              << melpe.energy.correlation << " mean |d| " << melpe.energy.meanAbsDifferenceDb << " dB\n";
    EXPECT_LE(melpe.lsd, codec2.lsd + 1.0) << "MELPe " << melpe.lsd << " dB, Codec2 " << codec2.lsd << " dB";
    // More than 500 clearly voiced frames are needed before the percentage checks mean anything.
    // Those checks are cross-multiplied in integers, for example kept * 100 >= 85 * clearly
    // voiced.
    ASSERT_GT(v.clearlyVoiced, 500);
    EXPECT_GE(v.keptVoiced * 100, 85 * v.clearlyVoiced) << v.keptVoiced << " of " << v.clearlyVoiced;
    EXPECT_GE(v.pitchWithin * 100, 85 * v.keptVoiced) << v.pitchWithin << " of " << v.keptVoiced;
    EXPECT_GE(melpe.energy.correlation, 0.9);
    EXPECT_LE(melpe.energy.meanAbsDifferenceDb, 3.0);
}

// Each 1200 bit/s call decodes 11 bytes into 540 samples. 11000 random frames, then an all-zero
// and an all-ones frame, drive the decoder through arbitrary parameter values.
TEST(MelpeCodec1200Test, ArbitraryBitsDecodeAndTheDecoderRecovers) {
    TestCodec codec(kRate1200);
    std::mt19937 rng(11000);
    int16_t out[540];
    uint8_t bits[11];
    for (int i = 0; i < 11000; ++i) {
        for (auto& b : bits) {
            b = static_cast<uint8_t>(rng());
        }
        melpeDecode(codec.decoder.data(), out, 0, 540, kRate1200, bits);
    }
    std::memset(bits, 0, sizeof(bits));
    melpeDecode(codec.decoder.data(), out, 0, 540, kRate1200, bits);
    std::memset(bits, 0xFF, sizeof(bits));
    melpeDecode(codec.decoder.data(), out, 0, 540, kRate1200, bits);

    // The same decoder, carrying whatever state the random frames left, then decodes real speech.
    // That speech must meet the voicing, pitch and energy limits of the clean test.
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    std::vector<int16_t> decoded = codec.decode(codec.encode(speech.samples));
    // Judge from 2 s on.
    const size_t skip = 16000;
    // The first 16000 samples are dropped from both signals, so the early output, still affected
    // by the random frames, is not measured.
    const std::vector<int16_t> original(speech.samples.begin() + skip, speech.samples.end());
    decoded.erase(decoded.begin(), decoded.begin() + skip);
    const Report r = measure(original, decoded, 0.05);
    EXPECT_GE(r.voicing.keptVoiced * 100, 85 * r.voicing.clearlyVoiced);
    EXPECT_GE(r.voicing.pitchWithin * 100, 85 * r.voicing.keptVoiced);
    EXPECT_GE(r.energy.correlation, 0.9);
    EXPECT_LE(r.energy.meanAbsDifferenceDb, 3.0);
}

// The inputs are full-scale noise, constant extremes, full-scale square waves of periods 2, 40 and
// 333, and silence. All are whole multiples of 540 samples, so only an equal output length is
// checked.
TEST(MelpeCodec1200Test, HostileInputEncodes) {
    std::vector<std::vector<int16_t>> signals;
    signals.push_back(TestSignals::whiteNoise(540 * 60, 30000, 7));
    signals.push_back(std::vector<int16_t>(540 * 20, 32767));
    signals.push_back(std::vector<int16_t>(540 * 20, -32768));
    for (int period : {2, 40, 333}) {
        std::vector<int16_t> square(540 * 20);
        for (size_t n = 0; n < square.size(); ++n) {
            square[n] = static_cast<int16_t>((n / period) % 2 ? 32767 : -32768);
        }
        signals.push_back(square);
    }
    signals.push_back(std::vector<int16_t>(540 * 20, 0));
    TestCodec codec(kRate1200);
    for (const auto& x : signals) {
        const std::vector<int16_t> decoded = codec.decode(codec.encode(x));
        EXPECT_EQ(decoded.size(), x.size());
    }
}

}  // namespace
