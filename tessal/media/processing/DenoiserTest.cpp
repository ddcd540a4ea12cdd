/*
 * Tests the denoiser in two ways: over a scripted suppressor injected through the backend factory,
 * and over the built-in SpeexDSP suppressor fed synthetic noise and vowels. A Script object is
 * shared through a shared_ptr by the test and every suppressor the factory makes. The test sets
 * what each frame becomes and which speech probability is reported, then reads back how many
 * frames were run. runConstant feeds equal blocks of a constant and collects what process() leaves
 * in them, since the denoiser works in place. The expectations cover start-up delay, continuity
 * through the rate converters, the wet/dry blend, clamping, channel separation, settings clamping,
 * refused input and model fallback.
 */
#include "tessal/media/processing/Denoiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "tessal/media/testing/SyntheticVowelForTests.h"

using AudioUtils::Denoiser;
using AudioUtils::INoiseSuppressorBackend;

namespace {

// Replaces every frame by a fixed value (or leaves it as it is) and answers a
// scripted speech probability; counts the frames it saw.
class ScriptedSuppressor : public INoiseSuppressorBackend {
public:
    // Reached through a shared_ptr, so the test can read frames and change values after the
    // denoiser has made its suppressors; a change reaches every suppressor sharing it.
    struct Script {
        bool passThrough = false;
        float wetValue = 0.0f;
        float probability = 1.0f;
        int frames = 0;
    };
    explicit ScriptedSuppressor(std::shared_ptr<Script> script) : _script(std::move(script)) {}

    // Overwrites all kFrameSamples values with wetValue unless passThrough is set, and returns the
    // scripted probability either way.
    float processFrame(float* frame) override {
        _script->frames++;
        if (!_script->passThrough) {
            for (size_t i = 0; i < kFrameSamples; i++) {
                frame[i] = _script->wetValue;
            }
        }
        return _script->probability;
    }

private:
    std::shared_ptr<Script> _script;
};

// The lambda holds its own copy of the shared_ptr, so each call of the factory, such as one per
// channel in the stereo test, yields a suppressor over the same script.
Denoiser::BackendFactory scripted(const std::shared_ptr<ScriptedSuppressor::Script>& script) {
    return [script] { return std::make_unique<ScriptedSuppressor>(script); };
}

// Runs blocks of a constant through the denoiser; returns the output.
std::vector<int16_t> runConstant(Denoiser& d, int16_t value, size_t blockSize, int blocks) {
    std::vector<int16_t> out;
    std::vector<int16_t> block(blockSize);
    for (int b = 0; b < blocks; b++) {
        // Refilled on every pass because the previous process() call replaced the block's contents
        // with output.
        std::fill(block.begin(), block.end(), value);
        EXPECT_EQ(d.process(block.data(), block.size()), blockSize);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

}  // namespace

// Six blocks of 160 give 960 samples: the first 320 come out as zeros and everything from sample
// 320 onward as 1000.
TEST(DenoiserTest, SilentUntilTheFirstWholeFrameThenEveryRequestedSample) {
    // At 48000 Hz the resamplers copy, so each sample can be followed.
    auto script = std::make_shared<ScriptedSuppressor::Script>();
    script->passThrough = true;
    Denoiser d(48000, 1, nullptr, 1.0f, 0.0f, scripted(script));
    const auto out = runConstant(d, 1000, 160, 6);
    // Blocks 1 and 2 fill 320 of the 480 samples a frame needs.
    for (size_t i = 0; i < 320; i++) {
        ASSERT_EQ(out[i], 0) << i;
    }
    for (size_t i = 320; i < out.size(); i++) {
        ASSERT_EQ(out[i], 1000) << i;
    }
    EXPECT_EQ(script->frames, 2);  // 960 samples in, two whole frames
}

TEST(DenoiserTest, EngineRatesDeliverWithoutGapsOnceStarted) {
    // Through the resamplers: sound starts within a frame and the converters'
    // start-up (well within 50 ms), and from the block after that on every
    // sample of a steady input comes out.
    struct Case {
        int32_t rate;
        size_t block;
    };
    // The cases are blocks of 10 ms and 100 ms at 8000 Hz, and of 10 ms and 25 ms at 16000 Hz.
    for (const auto& c : std::vector<Case>{{8000, 80}, {8000, 800}, {16000, 160}, {16000, 400}}) {
        auto script = std::make_shared<ScriptedSuppressor::Script>();
        script->passThrough = true;
        Denoiser d(c.rate, 1, nullptr, 1.0f, 0.0f, scripted(script));
        // rate / block blocks make one second, e.g. 8000 / 80 = 100 blocks of 80.
        const auto out = runConstant(d, 1000, c.block, static_cast<int>(c.rate / c.block));  // one second
        // The first block with sound may still be partly silent; every later
        // one is whole.
        size_t firstSound = 0;
        while (firstSound < out.size() && out[firstSound] == 0) {
            firstSound++;
        }
        // rate / 20 is 50 ms in samples, e.g. 400 at 8000 Hz.
        ASSERT_LT(firstSound, static_cast<size_t>(c.rate / 20)) << c.rate << " Hz, blocks of " << c.block;
        // Starts at the boundary of the block after the first sounding one: firstSound 250 with
        // blocks of 80 lies in block 3, so checking starts at 4 * 80 = 320.
        for (size_t i = (firstSound / c.block + 1) * c.block; i < out.size(); i++) {
            ASSERT_NE(out[i], 0) << c.rate << " Hz, blocks of " << c.block << ": gap at " << i;
        }
        // A tolerance of 20 on the last 80 samples, since the way up and back down through the
        // rate converters need not return 1000 exactly.
        for (size_t i = out.size() - 80; i < out.size(); i++) {
            ASSERT_NEAR(out[i], 1000, 20) << i;
        }
    }
}

TEST(DenoiserTest, BlendsWetAndDryByMixAndGate) {
    struct Case {
        float mix, gate, probability;
        int16_t expected;  // dry 1000, wet 3000
    };
    // The cases fit dry + mix * min(1, p / gate) * (wet - dry), with the whole mix when the gate
    // is 0: mix 0.5, gate 0.8, p 0.4 gives 1000 + 0.5 * 0.5 * 2000 = 1500.
    const std::vector<Case> cases = {
        {1.0f, 0.0f, 0.1f, 3000},  // no gate: all wet whatever the probability
        {0.5f, 0.0f, 0.1f, 2000},  // half and half
        {0.0f, 0.0f, 1.0f, 1000},  // all dry
        {1.0f, 0.8f, 0.4f, 2000},  // the gate halves the wet share
        {0.5f, 0.8f, 0.4f, 1500},
        {1.0f, 0.8f, 0.9f, 3000},  // above the gate: the whole mix
        {1.0f, 0.5f, 0.0f, 1000},  // no speech at all: dry
    };
    for (const auto& c : cases) {
        auto script = std::make_shared<ScriptedSuppressor::Script>();
        script->wetValue = 3000.0f;
        script->probability = c.probability;
        Denoiser d(48000, 1, nullptr, c.mix, c.gate, scripted(script));
        // With 480-sample blocks at 48000 Hz each block is one whole frame, so already the first
        // output sample carries the blend; the first and last samples are both checked.
        const auto out = runConstant(d, 1000, 480, 2);
        EXPECT_EQ(out[0], c.expected) << "mix " << c.mix << " gate " << c.gate << " p " << c.probability;
        EXPECT_EQ(out.back(), c.expected);
    }
}

TEST(DenoiserTest, BlendIsClampedToSixteenBits) {
    auto script = std::make_shared<ScriptedSuppressor::Script>();
    script->wetValue = 1.0e9f;
    Denoiser loud(48000, 1, nullptr, 1.0f, 0.0f, scripted(script));
    // A wet value of 1e9 with mix 1 and no gate saturates at the top of the 16-bit range.
    EXPECT_EQ(runConstant(loud, 0, 480, 1)[0], 32767);
    script->wetValue = -1.0e9f;
    Denoiser quiet(48000, 1, nullptr, 1.0f, 0.0f, scripted(script));
    EXPECT_EQ(runConstant(quiet, 0, 480, 1)[0], -32768);
    // A NaN wet value gives 0, not the dry 500 nor a saturated value.
    script->wetValue = NAN;
    Denoiser broken(48000, 1, nullptr, 1.0f, 0.0f, scripted(script));
    EXPECT_EQ(runConstant(broken, 500, 480, 1)[0], 0);
}

// 960 interleaved samples are 480 per channel, so each round is one whole frame on each channel;
// after the second round the left and right constants must come back unmixed.
TEST(DenoiserTest, StereoKeepsTheChannelsApart) {
    auto script = std::make_shared<ScriptedSuppressor::Script>();
    script->passThrough = true;
    Denoiser d(48000, 2, nullptr, 1.0f, 0.0f, scripted(script));
    std::vector<int16_t> block(960);
    for (int round = 0; round < 2; round++) {
        for (size_t i = 0; i < 480; i++) {
            block[2 * i] = 1000;
            block[2 * i + 1] = -2000;
        }
        ASSERT_EQ(d.process(block.data(), block.size()), 960u);
    }
    for (size_t i = 0; i < 480; i++) {
        ASSERT_EQ(block[2 * i], 1000) << i;
        ASSERT_EQ(block[2 * i + 1], -2000) << i;
    }
    EXPECT_EQ(script->frames, 4);  // two frames on each channel
}

TEST(DenoiserTest, ConstructorClampsItsSettings) {
    struct Case {
        int32_t channels;
        float mix, gate;
        int32_t expectedChannels;
        float expectedMix, expectedGate;
    };
    // Channels outside 1..2 are clamped to the nearest end, mix and gate outside 0..1 likewise,
    // and NaN settings come out as 0.
    const std::vector<Case> cases = {
        {0, -0.5f, -1.0f, 1, 0.0f, 0.0f},
        {3, 1.5f, 2.0f, 2, 1.0f, 1.0f},
        {2, 0.25f, 0.75f, 2, 0.25f, 0.75f},
        {1, NAN, NAN, 1, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        auto script = std::make_shared<ScriptedSuppressor::Script>();
        Denoiser d(16000, c.channels, nullptr, c.mix, c.gate, scripted(script));
        EXPECT_EQ(d.getChannels(), c.expectedChannels);
        EXPECT_EQ(d.getMix(), c.expectedMix);
        EXPECT_EQ(d.getVadGate(), c.expectedGate);
    }
}

TEST(DenoiserTest, RefusesBlocksItCannotRun) {
    auto script = std::make_shared<ScriptedSuppressor::Script>();
    Denoiser d(16000, 1, nullptr, 1.0f, 0.0f, scripted(script));
    std::vector<int16_t> block(320, 7);
    // A null block or a zero count is refused with 0, before any backend is involved.
    EXPECT_EQ(d.process(nullptr, 320), 0u);
    EXPECT_EQ(d.process(block.data(), 0), 0u);

    // Created after the first two refusals, so only the logs from the denoisers made below are
    // counted.
    TestSupport::LogCapture log;
    // A factory that returns an empty pointer makes process() refuse and log one error naming
    // channel 0.
    Denoiser noBackend(16000, 1, nullptr, 1.0f, 0.0f, [] { return std::unique_ptr<INoiseSuppressorBackend>(); });
    EXPECT_EQ(noBackend.process(block.data(), block.size()), 0u);
    // A rate of 0 is refused with an error, and the block stays at 7.
    Denoiser noRate(0, 1, nullptr, 1.0f, 0.0f, scripted(script));
    EXPECT_EQ(noRate.process(block.data(), block.size()), 0u);
    EXPECT_EQ(block[0], 7) << "a refused block is left as it was";
    EXPECT_EQ(log.count(ILogger::Error, "AudioUtils", "Denoiser: cannot create the suppressor for channel 0"), 1u);
    EXPECT_EQ(log.count(ILogger::Error, "AudioUtils", "Denoiser: cannot run at 0 Hz"), 1u);
}

// ---- SpeexDSP -------------------------------------------------------------

namespace {

// Mean of the squared samples from index from to the end, summed in double so 16-bit squares
// cannot overflow.
double meanSquare(const std::vector<int16_t>& s, size_t from) {
    double sum = 0.0;
    for (size_t i = from; i < s.size(); i++) {
        sum += static_cast<double>(s[i]) * s[i];
    }
    return sum / static_cast<double>(s.size() - from);
}

}  // namespace

// Four seconds of Gaussian noise (standard deviation 2000) at 8000 Hz, clamped to 16 bits, go
// through the default SpeexDSP backend in 160-sample blocks. Only the last three seconds are
// measured, and a 10 dB reduction means a mean-square ratio of at least 10.
TEST(DenoiserTest, SpeexQuietensSteadyWhiteNoise) {
    Denoiser d(8000, 1, nullptr, 1.0f, 0.0f);
    std::mt19937 random(12345);
    std::normal_distribution<double> gauss(0.0, 2000.0);
    std::vector<int16_t> in(8000 * 4);
    for (auto& s : in) {
        s = static_cast<int16_t>(std::clamp(gauss(random), -32768.0, 32767.0));
    }
    std::vector<int16_t> out(in);
    for (size_t offset = 0; offset < out.size(); offset += 160) {
        ASSERT_EQ(d.process(out.data() + offset, 160), 160u);
    }
    const double reductionDb = 10.0 * std::log10(meanSquare(in, 8000) / meanSquare(out, 8000));
    EXPECT_GE(reductionDb, 10.0);
}

TEST(DenoiserTest, SpeexKeepsSyllablesOverSteadyNoise) {
    // 200 ms syllables with 200 ms pauses over low white noise: the noise
    // estimate comes from the pauses, so the syllables pass.
    Denoiser d(8000, 1, nullptr, 1.0f, 0.0f);
    const auto vowel = TestSupport::syntheticVowel(8000, 4.0);
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, 200.0);
    std::vector<int16_t> in(vowel.size());
    for (size_t i = 0; i < in.size(); i++) {
        // 1600 samples are 200 ms at 8000 Hz: even-numbered stretches carry the vowel and odd ones
        // carry only noise.
        const double speech = ((i / 1600) % 2 == 0) ? vowel[i] : 0.0;
        in[i] = static_cast<int16_t>(std::clamp(speech + gauss(random), -32768.0, 32767.0));
    }
    std::vector<int16_t> out(in);
    for (size_t offset = 0; offset < out.size(); offset += 160) {
        ASSERT_EQ(d.process(out.data() + offset, 160), 160u);
    }
    // Middle 100 ms of each syllable and of each pause, after the first second.
    double inOn = 0, outOn = 0, inOff = 0, outOff = 0;
    // Each output sample is compared with the input 80 samples (10 ms) before it.
    const size_t delay = 80;  // about the denoiser's lag
    for (size_t i = 8000; i + delay < in.size(); i++) {
        // Skips positions up to 400 and from 1200 within each stretch, keeping 401..1199, the
        // middle of every syllable and pause.
        if (i % 1600 <= 400 || i % 1600 >= 1200) {
            continue;
        }
        const double a = in[i];
        const double b = out[i + delay];
        if ((i / 1600) % 2 == 0) {
            inOn += a * a;
            outOn += b * b;
        } else {
            inOff += a * a;
            outOff += b * b;
        }
    }
    // Syllables may lose at most 2 dB, while pauses must drop by at least 4 dB.
    EXPECT_LE(10.0 * std::log10(inOn / outOn), 2.0) << "syllables";
    EXPECT_GE(10.0 * std::log10(inOff / outOff), 4.0) << "pauses";
}

TEST(DenoiserTest, ModelFilesFallBackToTheBuiltInSuppressor) {
    // The file is removed first so the missing case holds even if an earlier run left it behind.
    const std::string missing = ::testing::TempDir() + "denoiser-no-such-model.bin";
    std::remove(missing.c_str());
    const std::string present = ::testing::TempDir() + "denoiser-model.bin";
    {
        FILE* f = std::fopen(present.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Content that exists but is no model, for the failed-load case.
        std::fputs("not a model", f);
        std::fclose(f);
    }
    struct Case {
        std::string path;
        std::string line;
    };
    const std::vector<Case> cases = {
        {missing, "Denoiser: cannot open model '" + missing + "'; using built-in"},
        {present, "Denoiser: failed to load model '" + present + "'; using built-in"},
    };
    for (const auto& c : cases) {
        TestSupport::LogCapture log;
        // Each bad path yields exactly one warning naming the path, and the denoiser still
        // processes a 320-sample block in full.
        Denoiser d(16000, 1, c.path.c_str(), 1.0f, 0.0f);
        EXPECT_EQ(log.count(ILogger::Warning, "AudioUtils", c.line), 1u) << c.path;
        std::vector<int16_t> block(320, 100);
        EXPECT_EQ(d.process(block.data(), block.size()), 320u) << "runs on the built-in suppressor";
    }
    std::remove(present.c_str());

    TestSupport::LogCapture log;
    // An empty model path logs nothing at all.
    Denoiser builtIn(16000, 1, "", 1.0f, 0.0f);
    EXPECT_TRUE(log.lines().empty());
}
