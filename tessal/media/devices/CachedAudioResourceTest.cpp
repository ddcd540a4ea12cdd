/*
 * Tests CachedAudioResource on real files written into a scratch directory, with a log capture
 * checking the errors and warnings it reports. Raw files are filled with one repeated byte so
 * every expected sample value is known in advance. RIFF files come from RiffUtils::writeRiff,
 * which lets a test pick the channel count and rate a load must report. The resample test starts
 * from a 16000 Hz stereo tone and checks both the converted format and the single warning.
 */
#include "tessal/media/devices/CachedAudioResource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/media/recording/RiffUtils.h"

using TestSupport::LogCapture;
using TestSupport::ScratchDirectory;

namespace {

// Log messages are counted under this tag, so it has to match the one the resource logs with.
const char* const kCachedAudioResourceTestTag = "CachedAudioResource";

// With every byte equal, each 16-bit sample reads the same in either byte order: 0x01 gives
// 0x0101.
void writeBytes(const std::string& path, size_t count, uint8_t value = 1) {
    std::ofstream out(path, std::ios::binary);
    const std::vector<char> bytes(count, static_cast<char>(value));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(CachedAudioResourceTest, RawFiles) {
    LogCapture log;
    ScratchDirectory dir;
    struct Case {
        size_t bytes;
        bool loads;
        size_t samples;
        const char* error;  // with the path for %s
    };
    // Sample counts are bytes / 2, with the remainder dropped: 16001 gives 8000, 2 gives 1, and 1
    // gives 0, which fails as "no samples".
    for (const auto& c : std::vector<Case>{
             {16001, true, 8000, nullptr},  // the odd last byte is ignored
             {2, true, 1, nullptr},
             {1, false, 0, "no samples in file '%s'"},
             {0, false, 0, "ftell() failed or returned 0 for file '%s'"},
         }) {
        SCOPED_TRACE(c.bytes);
        const std::string path = dir.file("raw" + std::to_string(c.bytes) + ".pcm");
        writeBytes(path, c.bytes, 0x01);
        CachedAudioResource r;
        EXPECT_EQ(r.loadRaw(path.c_str(), 8000, 1), c.loads);
        // Rate and channels are checked outside the branch, so they must read 8000 and 1 whether
        // or not the load succeeded.
        EXPECT_EQ(r.getSamplingRate(), 8000);
        EXPECT_EQ(r.getChannels(), 1);
        if (c.loads) {
            EXPECT_EQ(r.getSampleCount(), c.samples);
            EXPECT_EQ(r.getSamples()[0], 0x0101);
            EXPECT_EQ(r.getSamples()[c.samples - 1], 0x0101);
        } else {
            char text[512];
            // The expected error is the case's pattern with this case's path filled in, and it
            // must be logged exactly once.
            std::snprintf(text, sizeof(text), c.error, path.c_str());
            EXPECT_EQ(log.count(ILogger::Error, kCachedAudioResourceTestTag, text), 1u);
        }
    }
    // A path that was never written fails at open, before any size is taken.
    CachedAudioResource r;
    const std::string missing = dir.file("missing.pcm");
    EXPECT_FALSE(r.loadRaw(missing.c_str(), 8000, 1));
    EXPECT_EQ(log.count(ILogger::Error, kCachedAudioResourceTestTag, "cannot open file '" + missing + "'"), 1u);
}

// The samples adopted from the RIFF reader must give way to a later raw load: 20 bytes of 0x02
// become 10 samples of 0x0202.
TEST(CachedAudioResourceTest, RiffThenRawReplacesTheAdoptedSamples) {
    ScratchDirectory dir;
    const std::string wav = dir.file("a.wav");
    const std::vector<int16_t> samples = {5, 6, 7, 8};
    ASSERT_TRUE(RiffUtils::writeRiff(wav.c_str(), 2, 16000, samples.data(), samples.size(), nullptr, nullptr));
    CachedAudioResource r;
    ASSERT_TRUE(r.loadRiff(wav.c_str()));
    EXPECT_EQ(r.getChannels(), 2);
    EXPECT_EQ(r.getSamplingRate(), 16000);
    ASSERT_EQ(r.getSampleCount(), 4u);
    EXPECT_EQ(std::vector<int16_t>(r.getSamples(), r.getSamples() + 4), samples);

    const std::string raw = dir.file("b.pcm");
    writeBytes(raw, 20, 2);
    ASSERT_TRUE(r.loadRaw(raw.c_str(), 8000, 1));
    EXPECT_EQ(r.getSampleCount(), 10u);
    EXPECT_EQ(r.getSamples()[9], 0x0202);

    // A raw file is no RIFF file.
    CachedAudioResource other;
    // A fresh resource is used, so this failure does not touch r.
    EXPECT_FALSE(other.loadRiff(raw.c_str()));
}

TEST(CachedAudioResourceTest, ResampleToTheEngineFormat) {
    LogCapture log;
    ScratchDirectory dir;
    // One second of a 400 Hz tone, 16000 Hz stereo.
    std::vector<int16_t> stereo(32000);
    for (size_t i = 0; i < 16000; i++) {
        // Both channels carry the same tone at amplitude 8000, so mixing them down to one channel
        // keeps the signal.
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 400 * static_cast<double>(i) / 16000));
        stereo[2 * i] = v;
        stereo[2 * i + 1] = v;
    }
    const std::string wav = dir.file("stereo.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(wav.c_str(), 2, 16000, stereo.data(), stereo.size(), nullptr, nullptr));
    CachedAudioResource r;
    ASSERT_TRUE(r.loadRiff(wav.c_str()));
    ASSERT_TRUE(r.resample(8000, 1));
    EXPECT_EQ(r.getSamplingRate(), 8000);
    EXPECT_EQ(r.getChannels(), 1);
    // At most one second at the new format; the converter's filter start
    // may hold back a little.
    EXPECT_LE(r.getSampleCount(), 8000u);
    // The lower bound allows for the samples the converter's filter holds back, without accepting
    // an empty result.
    EXPECT_GT(r.getSampleCount(), 7000u);
    EXPECT_EQ(log.count(ILogger::Warning, kCachedAudioResourceTestTag,
                        "CachedAudioResource has incurred a performance hit by resampling source audio file"),
              1u);
    // Already in the format: no work, no warning.
    EXPECT_TRUE(r.resample(8000, 1));
    // Counting any warning that mentions the slowdown shows the second call added none: the total
    // stays at 1.
    EXPECT_EQ(log.countContaining(ILogger::Warning, "performance hit"), 1u);

    // A format without rate or channels is refused, never divided by.
    for (const auto& [rate, channels] : std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {8000, 0}, {-8000, 1}}) {
        // Each refused call must leave the count and the 8000 Hz rate from the earlier conversion
        // untouched.
        const size_t before = r.getSampleCount();
        EXPECT_FALSE(r.resample(rate, channels));
        EXPECT_EQ(r.getSampleCount(), before);
        EXPECT_EQ(r.getSamplingRate(), 8000);
    }
    CachedAudioResource zeroRate;
    const std::string raw = dir.file("z.pcm");
    writeBytes(raw, 100);
    // A raw load takes a zero rate as given (100 bytes, 50 samples); only the conversion from it
    // is refused.
    ASSERT_TRUE(zeroRate.loadRaw(raw.c_str(), 0, 1));
    EXPECT_FALSE(zeroRate.resample(8000, 1));
}

}  // namespace
