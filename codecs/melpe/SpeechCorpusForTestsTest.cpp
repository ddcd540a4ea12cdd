/*
 * Checks the synthetic speech corpus and its resampler. The held-out speech must have a plausible
 * length and level and come out identical when synthesised again. No training voice may share its
 * variant. The resampler must pass the voice band and reject tones that would alias. A missing
 * espeak-ng must give an error naming the package.
 */
#include "codecs/melpe/SpeechCorpusForTests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "config/testing/ProjectPathsForTests.h"

using namespace melpe;

namespace {

// Root mean square of x over [from, to); the range must not be empty.
double rms(const std::vector<int16_t>& x, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i) {
        s += static_cast<double>(x[i]) * x[i];
    }
    return std::sqrt(s / static_cast<double>(to - from));
}

TEST(SpeechCorpusTest, HeldOutSpeechIsAboutAMinuteAndTheSameEveryTime) {
    const SpeechCorpus::Speech& first = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    ASSERT_TRUE(first.error.empty()) << first.error;
    const double seconds = static_cast<double>(first.samples.size()) / 8000.0;
    EXPECT_GT(seconds, 45.0);
    EXPECT_LT(seconds, 80.0);
    EXPECT_GT(rms(first.samples, 0, first.samples.size()), 500.0);

    // heldOutSpeech is cached for the process, so this fresh speakFile call runs espeak-ng and the
    // resampler again; equal samples and digests show the output repeats.
    const SpeechCorpus::Speech again =
        SpeechCorpus::speakFile(SpeechCorpus::heldOutTextPath(TestSupport::sourceRoot()), SpeechCorpus::heldOutVoice());
    ASSERT_TRUE(again.error.empty()) << again.error;
    EXPECT_EQ(again.digest, first.digest);
    EXPECT_EQ(again.samples, first.samples);
    EXPECT_EQ(first.digest, SpeechCorpus::fnv1a64(first.samples.data(), first.samples.size()));
}

TEST(SpeechCorpusTest, HeldOutVoiceIsNeverTrainedOn) {
    for (const auto& v : SpeechCorpus::trainingVoices()) {
        EXPECT_STRNE(v.variant, SpeechCorpus::heldOutVoice().variant);
    }
    EXPECT_GE(SpeechCorpus::trainingVoices().size(), 6u);
}

TEST(SpeechCorpusTest, ResamplerKeepsTheVoiceBandAndRejectsWhatWouldAlias) {
    const SpeechCorpus::Resampler22050To8000 resampler;
    struct Case {
        double hz;
        double minGain, maxGain;
    };
    // 5000 and 9000 Hz lie above the 4000 Hz output Nyquist and must fall below 1%. 3000 Hz,
    // nearer the 3650 Hz cut-off, may lose up to 5%.
    for (const Case& c : {Case{300, 0.98, 1.02}, Case{1000, 0.98, 1.02}, Case{3000, 0.95, 1.02}, Case{5000, 0.0, 0.01},
                          Case{9000, 0.0, 0.01}}) {
        std::vector<int16_t> in(22050);
        for (size_t n = 0; n < in.size(); ++n) {
            in[n] = static_cast<int16_t>(std::lround(10000.0 * std::sin(2 * M_PI * c.hz * n / 22050.0)));
        }
        const std::vector<int16_t> out = resampler.run(in);
        // One second at 22050 Hz gives 22050 * 160 / 441 = 8000 output samples exactly.
        ASSERT_EQ(out.size(), 8000u);
        // A sine of peak 10000 has RMS 10000 / sqrt(2). Samples 500..7499 skip the ends, where the
        // 96-tap filter reaches past the input and sums only part of it.
        const double gain = rms(out, 500, 7500) / (10000.0 / std::sqrt(2.0));
        EXPECT_GE(gain, c.minGain) << c.hz << " Hz";
        EXPECT_LE(gain, c.maxGain) << c.hz << " Hz";
    }
}

TEST(SpeechCorpusTest, MissingSpeakerNamesThePackage) {
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    // posix_spawnp searches PATH, so a directory that does not exist makes the spawn fail. The old
    // PATH is restored right after the call so later tests find espeak-ng again.
    setenv("PATH", "/nonexistent-for-this-test", 1);
    const SpeechCorpus::Speech s =
        SpeechCorpus::speakFile(SpeechCorpus::heldOutTextPath(TestSupport::sourceRoot()), SpeechCorpus::heldOutVoice());
    setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(s.samples.empty());
    EXPECT_NE(s.error.find("espeak-ng"), std::string::npos) << s.error;
}

}  // namespace
