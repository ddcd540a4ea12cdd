#include "tessal/media/processing/Agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using AudioUtils::Agc;

namespace {

std::vector<int16_t> tone(size_t count, double amplitude, int32_t rate, int32_t channels) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; i++) {
        const double t = static_cast<double>(i / static_cast<size_t>(channels)) / rate;
        samples[i] = static_cast<int16_t>(amplitude * std::sin(2.0 * M_PI * 300.0 * t));
    }
    return samples;
}

// The engine's settings: mode 2, levels 0..255, 25 dB compression, 3 dB below full scale.
bool initEngineStyle(Agc& agc, int32_t rate, int32_t channels) {
    return agc.initialize(rate, channels, 2, 0, 255, 25, false, 3);
}

}  // namespace

TEST(AgcTest, QueuesUntilWholeFramesAndLevelsThemAt8000Mono) {
    // At 8000 Hz a frame is 80 samples (10 ms; the library refuses any other
    // length there). 160 samples in two blocks give two frames and leave
    // nothing behind, whichever block comes first.
    struct Case {
        size_t first, second;
        size_t afterFirst, afterSecond;
    };
    for (const auto& c : std::vector<Case>{{60, 100, 0, 160}, {100, 60, 80, 80}}) {
        Agc agc;
        ASSERT_TRUE(initEngineStyle(agc, 8000, 1));
        const auto input = tone(160, 1000.0, 8000, 1);
        std::vector<int16_t> out(400, 0);

        agc.process(input.data(), c.first);
        EXPECT_EQ(agc.read(out.data(), out.size()), c.afterFirst) << c.first;
        agc.process(input.data() + c.first, c.second);
        EXPECT_EQ(agc.read(out.data(), out.size()), c.afterSecond) << c.first;

        // Nothing was kept back: a block of 79 more is still short of a frame.
        agc.process(input.data(), 79);
        EXPECT_EQ(agc.read(out.data(), out.size()), 0u) << c.first;
        agc.process(input.data(), 1);
        EXPECT_EQ(agc.read(out.data(), out.size()), 80u) << c.first;
    }
}

TEST(AgcTest, ReadReturnsOnlyWhatIsQueuedAndKeepsTheRest) {
    Agc agc;
    ASSERT_TRUE(initEngineStyle(agc, 16000, 1));
    const auto input = tone(480, 1000.0, 16000, 1);
    agc.process(input.data(), input.size());

    std::vector<int16_t> out(1000, 0);
    EXPECT_EQ(agc.read(out.data(), 100), 100u);
    EXPECT_EQ(agc.read(out.data(), 1000), 380u);
    EXPECT_EQ(agc.read(out.data(), 1000), 0u);
    EXPECT_EQ(agc.read(out.data(), 0), 0u);
}

TEST(AgcTest, StereoLevelsBothChannelsAndInterleavesThem) {
    Agc agc;
    ASSERT_TRUE(initEngineStyle(agc, 16000, 2));
    // Left carries a tone, right is silent: the right channel must stay silent
    // after levelling, so the two were kept apart.
    std::vector<int16_t> block(2 * 320, 0);
    const auto left = tone(320, 2000.0, 16000, 1);
    for (size_t i = 0; i < 320; i++) {
        block[2 * i] = left[i];
    }
    std::vector<int16_t> out(2000, 0);
    size_t total = 0;
    int64_t leftEnergy = 0;
    for (int round = 0; round < 20; round++) {
        agc.process(block.data(), block.size());
        const size_t n = agc.read(out.data(), out.size());
        total += n;
        for (size_t i = 0; i + 1 < n; i += 2) {
            leftEnergy += std::abs(out[i]);
            EXPECT_EQ(out[i + 1], 0) << "round " << round << " sample " << i;
        }
    }
    EXPECT_EQ(total, 20u * 640u);
    EXPECT_GT(leftEnergy, 0);
}

TEST(AgcTest, RaisesAQuietSignal) {
    Agc agc;
    ASSERT_TRUE(initEngineStyle(agc, 8000, 1));
    const auto input = tone(8000, 300.0, 8000, 1);  // one second, about -40 dBFS
    std::vector<int16_t> out(8000, 0);
    for (int second = 0; second < 3; second++) {
        agc.process(input.data(), input.size());
        ASSERT_EQ(agc.read(out.data(), out.size()), 8000u);
    }
    int peak = 0;
    for (size_t i = 4000; i < out.size(); i++) {
        peak = std::max(peak, std::abs(static_cast<int>(out[i])));
    }
    EXPECT_GT(peak, 600);
}

TEST(AgcTest, InitializeRefusesWhatTheLibraryCannotRun) {
    struct Case {
        const char* what;
        int32_t rate, channels, mode, targetLevelDb, compressionGainDb;
    };
    const std::vector<Case> cases = {
        {"target level above 31 dB", 8000, 1, 2, 40, 25},
        {"target level 40 on the second channel too", 16000, 2, 2, 40, 25},
        {"unknown mode", 8000, 1, 9, 3, 25},
        {"three channels", 8000, 3, 2, 3, 25},
        {"no channel", 8000, 0, 2, 3, 25},
        {"a rate whose frames the library refuses", 44100, 1, 2, 3, 25},
        {"a target that would wrap into range as 16 bits", 8000, 1, 2, 65536 + 3, 25},
    };
    for (const auto& c : cases) {
        Agc agc;
        EXPECT_FALSE(agc.initialize(c.rate, c.channels, c.mode, 0, 255, c.compressionGainDb, true, c.targetLevelDb))
            << c.what;
        // A refused object levels nothing and hands nothing out.
        std::vector<int16_t> block(320, 1000);
        agc.process(block.data(), block.size());
        EXPECT_EQ(agc.read(block.data(), block.size()), 0u) << c.what;
    }
    for (int32_t rate : {8000, 16000, 32000, 48000}) {
        Agc agc;
        EXPECT_TRUE(agc.initialize(rate, 1, 2, 0, 255, 25, true, 31)) << rate;
    }
}

TEST(AgcTest, InitializeAgainDropsWhatWasQueued) {
    Agc agc;
    ASSERT_TRUE(initEngineStyle(agc, 8000, 1));
    const auto input = tone(200, 1000.0, 8000, 1);
    agc.process(input.data(), 200);  // 160 levelled, 40 waiting
    ASSERT_TRUE(initEngineStyle(agc, 8000, 1));
    std::vector<int16_t> out(400, 0);
    EXPECT_EQ(agc.read(out.data(), out.size()), 0u);
    agc.process(input.data(), 40);  // the old 40 are gone: still no whole frame
    EXPECT_EQ(agc.read(out.data(), out.size()), 0u);
}
