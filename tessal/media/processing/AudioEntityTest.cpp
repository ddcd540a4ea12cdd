/*
 * Tests the AudioEntity base through small derived classes. It covers the constructed defaults,
 * the virtual fallbacks of the buffering setters, the resampler work buffer size and the sliding
 * power meter. It also covers descriptor and denoiser settings, the raw dump file, and that
 * creating the gain control and noise suppressor goes through the virtual destroy slots.
 */
#include "tessal/media/processing/AudioEntity.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"

namespace {

// Trivial start and stop make the abstract base constructible; everything else is the base's
// default.
class PlainEntity : public AudioEntity {
public:
    bool start() override { return true; }
    void stop() override {}
};

// Different virtual defaults show that the setters fall back through the virtual call rather than
// fixed constants.
class LongBufferingEntity : public PlainEntity {
public:
    int32_t getDefaultBufferingMs() override { return 120; }
    int32_t getDefaultBufferCount() override { return 5; }
};

TEST(AudioEntityTest, ConstructedDefaults) {
    PlainEntity entity;
    EXPECT_EQ(entity.getSamplingRate(), 16000);
    EXPECT_EQ(entity.getChannels(), 2);
    EXPECT_EQ(entity.getDirection(), 0);
    EXPECT_EQ(entity.getDeviceId(), 0);
    // Buffering stays 0 until set; nothing applies the default at construction.
    EXPECT_EQ(entity.getBufferingMs(), 0);
    EXPECT_EQ(entity.getUseCount(), 0);
    EXPECT_EQ(entity.getDenoiserMix(), 1.0f);
    EXPECT_EQ(entity.getPowerLevel(), 0.0);
    // The use count is a plain counter and may go below zero.
    entity.decrementUseCount();
    EXPECT_EQ(entity.getUseCount(), -1);
}

TEST(AudioEntityTest, BufferingAndCountFallBackToTheVirtualDefaults) {
    struct Case {
        int32_t value;
        int32_t plainMs;
        int32_t plainCount;
        int32_t longMs;
        int32_t longCount;
    };
    // 0 and -5 fall back to each class's own default; 20 is kept for both.
    for (const auto& c : std::vector<Case>{{0, 50, 3, 120, 5}, {-5, 50, 3, 120, 5}, {20, 20, 20, 20, 20}}) {
        PlainEntity plain;
        LongBufferingEntity longer;
        plain.setBufferingMs(c.value);
        plain.setBufferCount(c.value);
        longer.setBufferingMs(c.value);
        longer.setBufferCount(c.value);
        EXPECT_EQ(plain.getBufferingMs(), c.plainMs) << c.value;
        EXPECT_EQ(plain.getBufferCount(), c.plainCount) << c.value;
        EXPECT_EQ(longer.getBufferingMs(), c.longMs) << c.value;
        EXPECT_EQ(longer.getBufferCount(), c.longCount) << c.value;
    }
}

TEST(AudioEntityTest, ResamplerWorkBufferHoldsTwoBufferingPeriods) {
    PlainEntity entity;
    entity.setBufferingMs(50);
    entity.createResampler(8000, 1, 48000, 2);
    ASSERT_NE(entity.getResampler(), nullptr);
    // 50 ms at 48000 Hz stereo: 48000 x 2 x 0.05 = 4800 samples.
    EXPECT_EQ(entity.getResampleBufferSamples(), 4800u);
    // The whole work buffer is usable (ASan would catch a shorter one).
    int16_t* buffer = entity.getResampleBuffer();
    buffer[0] = 1;
    // Index 9599 is the last of the 2 x 4800 samples.
    buffer[9599] = 2;
    entity.destroyResampler();
    EXPECT_EQ(entity.getResampler(), nullptr);
    EXPECT_EQ(entity.getResampleBuffer(), nullptr);
    EXPECT_EQ(entity.getResampleBufferSamples(), 0u);
}

TEST(AudioEntityTest, PowerMeterSlidesOverItsWindow) {
    PlainEntity entity;
    entity.addPowerSamples(std::vector<int16_t>(10, 100).data(), 10);  // no meter: ignored
    EXPECT_EQ(entity.getPowerLevel(), 0.0);
    entity.createPowerMeter(800);
    EXPECT_EQ(entity.getPowerLevel(), 0.0);
    entity.addPowerSamples(std::vector<int16_t>(400, 100).data(), 400);
    // 400 of the 800 window slots are filled, and the mean of 100 squared over the counted samples
    // is 10000.
    EXPECT_EQ(entity.getPowerLevel(), 10000.0);
    entity.addPowerSamples(std::vector<int16_t>(800, 0).data(), 800);
    // 800 zeros push every earlier sample out of the window.
    EXPECT_EQ(entity.getPowerLevel(), 0.0);
    entity.addPowerSamples(std::vector<int16_t>(400, -32768).data(), 400);
    // Half the window at -32768 and half at 0 gives 400 x 32768^2 / 800.
    EXPECT_EQ(entity.getPowerLevel(), 32768.0 * 32768.0 / 2);
    entity.resetPowerMeter();
    EXPECT_EQ(entity.getPowerLevel(), 0.0);
    entity.destroyPowerMeter();
    EXPECT_EQ(entity.getPowerLevel(), 0.0);

    // A meter of window 0 has nowhere to keep samples and reads 0.0.
    entity.createPowerMeter(0);
    entity.addPowerSamples(std::vector<int16_t>(1000, 500).data(), 1000);
    EXPECT_EQ(entity.getPowerLevel(), 0.0);
}

TEST(AudioEntityTest, DescriptorSettersAndDenoiserSettings) {
    PlainEntity entity;
    entity.setDirection(2);
    entity.setDeviceId(7);
    entity.setInstanceId(3);
    // A value above 32 bits checks that the discriminator keeps all 64.
    entity.setKeyDiscriminator(0x100000000ull);
    entity.setBoostPercentage(25);
    entity.setHardwareId("hw:1");
    EXPECT_EQ(entity.getDirection(), 2);
    EXPECT_EQ(entity.getDeviceId(), 7);
    EXPECT_EQ(entity.getInstanceId(), 3);
    EXPECT_EQ(entity.getKeyDiscriminator(), 0x100000000ull);
    EXPECT_EQ(entity.getBoostPercentage(), 25);
    EXPECT_STREQ(entity.getHardwareId(), "hw:1");
    entity.setHardwareId(nullptr);
    EXPECT_STREQ(entity.getHardwareId(), "");

    entity.setDenoiserSettings("/models/voice.rnn", 0.5f, 0.2f);
    EXPECT_EQ(entity.getDenoiserModelPath(), "/models/voice.rnn");
    // A null path clears the path stored earlier.
    entity.setDenoiserSettings(nullptr, 0.7f, 0.0f);
    EXPECT_TRUE(entity.getDenoiserModelPath().empty());  // the built-in model
    EXPECT_EQ(entity.getDenoiserMix(), 0.7f);
}

TEST(AudioEntityTest, RawFileIsTruncatedAndClosed) {
    // The process id keeps this path apart from other test runs.
    const std::string path = ::testing::TempDir() + "audio_entity_raw_" + std::to_string(getpid()) + ".pcm";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("old contents", f);
        std::fclose(f);
    }
    PlainEntity entity;
    ASSERT_TRUE(entity.openRawFile(path.c_str()));
    EXPECT_TRUE(entity.hasRawFile());
    entity.closeRawFile();
    EXPECT_FALSE(entity.hasRawFile());
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    // Size 0: opening with "wb" dropped the old contents.
    EXPECT_EQ(std::ftell(f), 0);
    std::fclose(f);
    std::remove(path.c_str());

    // fopen fails in a directory that does not exist, and no file is kept.
    EXPECT_FALSE(entity.openRawFile((::testing::TempDir() + "no/such/dir/raw.pcm").c_str()));
    EXPECT_FALSE(entity.hasRawFile());
}

// Counts the virtual calls that creation makes to the destroy slots.
class CountingEntity : public PlainEntity {
public:
    // Each override counts its call, then runs the base behaviour.
    void destroyDenoiser() override {
        denoiserDestroys++;
        PlainEntity::destroyDenoiser();
    }
    void destroyAgc() override {
        agcDestroys++;
        PlainEntity::destroyAgc();
    }
    int denoiserDestroys = 0;
    int agcDestroys = 0;
};

TEST(AudioEntityTest, GainControlIsKeptOnlyWhenItInitialises) {
    CountingEntity entity;
    EXPECT_TRUE(entity.createAgc(8000, 1, 2, 0, 255, 25, false, 3));
    ASSERT_NE(entity.getAgc(), nullptr);
    // One call, because createAgc clears the earlier gain control before creating a new one.
    EXPECT_EQ(entity.agcDestroys, 1);  // the earlier one goes first

    // The library takes target levels 0..31: the refused one replaces the
    // working one and is removed at once through the virtual slot.
    EXPECT_FALSE(entity.createAgc(8000, 1, 2, 0, 255, 25, false, 40));
    EXPECT_EQ(entity.getAgc(), nullptr);
    // Two more calls: one before the failed creation and one to drop it.
    EXPECT_EQ(entity.agcDestroys, 3);

    EXPECT_TRUE(entity.createAgc(16000, 2, 2, 0, 255, 25, true, 3));
    entity.destroyAgc();
    EXPECT_EQ(entity.getAgc(), nullptr);
}

TEST(AudioEntityTest, DenoiserTakesTheStoredSettings) {
    CountingEntity entity;
    entity.setDenoiserSettings(nullptr, 0.7f, 0.25f);
    {
        TestSupport::LogCapture log;
        entity.createDenoiser(16000, 2);
        // No log line: the empty path was passed on as the built-in model, not opened as a file.
        EXPECT_TRUE(log.lines().empty()) << "an empty path means the built-in model, not a file";
    }
    ASSERT_NE(entity.getDenoiser(), nullptr);
    EXPECT_EQ(entity.getDenoiser()->getChannels(), 2);
    EXPECT_EQ(entity.getDenoiser()->getMix(), 0.7f);
    EXPECT_EQ(entity.getDenoiser()->getVadGate(), 0.25f);
    // Each createDenoiser calls destroyDenoiser once through the virtual slot.
    EXPECT_EQ(entity.denoiserDestroys, 1);

    const std::string missing = ::testing::TempDir() + "audio_entity_no_model_" + std::to_string(getpid());
    entity.setDenoiserSettings(missing.c_str(), 1.0f, 0.0f);
    {
        TestSupport::LogCapture log;
        entity.createDenoiser(8000, 1);
        // A model file that cannot be opened logs one warning and falls back to the built-in
        // model.
        EXPECT_EQ(log.count(ILogger::Warning, "AudioUtils",
                            "Denoiser: cannot open model '" + missing + "'; using built-in"),
                  1u);
    }
    ASSERT_NE(entity.getDenoiser(), nullptr);
    EXPECT_EQ(entity.getDenoiser()->getChannels(), 1);
    EXPECT_EQ(entity.denoiserDestroys, 2);
    std::vector<int16_t> block(160, 100);
    // The fallback suppressor still processes the whole block.
    EXPECT_EQ(entity.getDenoiser()->process(block.data(), block.size()), 160u);

    entity.destroyDenoiser();
    EXPECT_EQ(entity.getDenoiser(), nullptr);
}

}  // namespace
