/*
 * Exercises AudioRecordingBuffer through its public calls, with a quota manager that records each
 * request and a log capture that counts warnings. ramp gives increasing values, so a test can tell
 * which samples survived a push-out, and held copies the stored samples under the buffer's lock.
 * The cases cover growth steps, the event limit, partial and odd quota grants, fixed-size
 * overflow, a zero-size buffer, and finalize, release and keep-samples; the quota balance
 * returning to 0 checks that granted bytes were all given back.
 */
#include "tessal/media/recording/AudioRecordingBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "tessal/media/recording/IQuotaManager.h"

using TestSupport::LogCapture;

namespace {

const char* const kAudioRecordingBufferTestTag = "AudioRecordingBuffer";

// Grants up to `grantLimit` bytes per request and keeps the balance.
class CountingQuota : public IQuotaManager {
public:
    // UINT64_MAX grants every request in full.
    uint64_t grantLimit = UINT64_MAX;
    std::vector<uint64_t> asked;
    // Signed, so releasing more than was granted would show as a negative balance.
    int64_t outstanding = 0;

    uint64_t allocateQuotaBytes(uint64_t bytes) override {
        asked.push_back(bytes);
        const uint64_t granted = std::min(bytes, grantLimit);
        outstanding += static_cast<int64_t>(granted);
        return granted;
    }
    void releaseQuotaBytes(uint64_t bytes) override { outstanding -= static_cast<int64_t>(bytes); }
};

std::vector<int16_t> ramp(size_t count, int16_t first) {
    std::vector<int16_t> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<int16_t> held(AudioRecordingBuffer& b) {
    std::lock_guard<std::recursive_mutex> guard(b.lock());
    return std::vector<int16_t>(b.samples(), b.samples() + b.getUsedCount());
}

size_t warnings(LogCapture& log, const std::string& text) {
    return log.countContaining(ILogger::Warning, text);
}

TEST(AudioRecordingBufferTest, GrowingBufferGrowsInFiveSecondSteps) {
    AudioRecordingBuffer b;
    b.setSamplingRate(8000);
    b.setChannels(1);
    const auto block = ramp(160, 0);
    b.write(block.data(), block.size());
    // The first write allocates a whole 5 s step at 8000 Hz, 40000 samples, though it needs only
    // 160.
    EXPECT_EQ(b.getAllocatedCount(), 40000u);
    // 160 divides 40000, so the loop fills the step exactly and the next write must grow it.
    while (b.getUsedCount() < 40000) {
        b.write(block.data(), block.size());
    }
    EXPECT_EQ(b.getAllocatedCount(), 40000u);
    b.write(block.data(), block.size());
    EXPECT_EQ(b.getAllocatedCount(), 80000u);
    EXPECT_EQ(b.getUsedCount(), 40160u);
    EXPECT_FALSE(b.hasOverflowed());
    EXPECT_DOUBLE_EQ(b.getDurationMs(), 40160.0 / 8000 * 1000);

    // A write of nothing changes nothing.
    b.write(block.data(), 0);
    EXPECT_EQ(b.getUsedCount(), 40160u);
}

TEST(AudioRecordingBufferTest, EventLimitCutsTheGrowthThenPushesOutTheOldest) {
    LogCapture log;
    AudioRecordingBuffer b;
    b.setSamplingRate(8000);
    b.setChannels(1);
    b.setEventLimitBytes(100000);  // 50 000 samples
    std::vector<int16_t> block(1000);
    int16_t next = 0;
    auto fill = [&] {
        for (auto& s : block) {
            s = next++;
        }
        b.write(block.data(), block.size());
    };
    while (b.getUsedCount() < 40000) {
        fill();
    }
    // At 40000 used, a further 40000 step would pass the 50000-sample limit, so the buffer grows
    // by 10000 and warns once.
    fill();
    EXPECT_EQ(b.getAllocatedCount(), 50000u);
    EXPECT_EQ(warnings(log, "alloc=40000 - toGrow resized"), 1u);
    while (b.getUsedCount() < 50000) {
        fill();
    }
    EXPECT_FALSE(b.hasOverflowed());
    // At the limit nothing grows: the 1000-sample write pushes out the oldest 1000, values 0..999.
    fill();
    EXPECT_EQ(warnings(log, "alloc=50000 - cannot grow because of event-level limit"), 1u);
    EXPECT_TRUE(b.hasOverflowed());
    EXPECT_EQ(b.getUsedCount(), 50000u);
    const auto kept = held(b);
    EXPECT_EQ(kept.front(), 1000);  // the oldest 1000 went
    EXPECT_EQ(kept.back(), static_cast<int16_t>(next - 1));
    // The messages name the buffer and the writing operation.
    bool named = false;
    // Some line must begin with the buffer's address as %p prints it in braces and name the write
    // signature followed by the line number.
    for (const auto& l : log.lines()) {
        named |= l.text.find("void AudioRecordingBuffer::write(const int16_t*, size_t)/") != std::string::npos &&
                 l.text.rfind("{0x", 0) == 0;
    }
    EXPECT_TRUE(named);
}

TEST(AudioRecordingBufferTest, QuotaManagerGrants) {
    {
        // Nothing granted: no room at all, every write abandoned.
        LogCapture log;
        CountingQuota quota;
        // A zero grant leaves 0 allocated, so each 160-sample write exceeds the whole buffer and
        // is abandoned.
        quota.grantLimit = 0;
        AudioRecordingBuffer b;
        b.setSamplingRate(8000);
        b.setChannels(1);
        b.setQuotaManager(&quota);
        const auto block = ramp(160, 1);
        b.write(block.data(), block.size());
        b.write(block.data(), block.size());
        EXPECT_EQ(b.getUsedCount(), 0u);
        // Each line once a second: the second write's are held back.
        EXPECT_EQ(warnings(log, "cannot grow because quota manager disallowed it"), 1u);
        EXPECT_EQ(log.count(ILogger::Warning, kAudioRecordingBufferTestTag,
                            "buffer too small for write - abandoning, _allocatedCount=0, _usedCount=0, "
                            "samplesToThrowAway=160 (1 since the last report)"),
                  1u);
    }
    {
        // A partial grant is used; the release gives back exactly what is held.
        CountingQuota quota;
        quota.grantLimit = 30000;
        AudioRecordingBuffer b;
        b.setSamplingRate(8000);
        b.setChannels(1);
        b.setQuotaManager(&quota);
        const auto block = ramp(160, 1);
        b.write(block.data(), block.size());
        ASSERT_EQ(quota.asked.size(), 1u);
        // Five seconds at 8000 Hz is 40000 samples, asked as 80000 bytes; the 30000-byte grant
        // makes 15000 samples.
        EXPECT_EQ(quota.asked[0], 80000u);
        EXPECT_EQ(b.getAllocatedCount(), 15000u);
        EXPECT_EQ(quota.outstanding, 30000);
        b.releaseSamples();
        EXPECT_EQ(quota.outstanding, 0);
    }
    {
        // An odd grant: the odd byte is not kept.
        CountingQuota quota;
        quota.grantLimit = 30001;
        AudioRecordingBuffer b;
        b.setSamplingRate(8000);
        b.setChannels(1);
        b.setQuotaManager(&quota);
        const auto block = ramp(160, 1);
        b.write(block.data(), block.size());
        EXPECT_EQ(b.getAllocatedCount(), 15000u);
        // Of 30001 bytes granted, the odd byte is returned at once, leaving 30000 outstanding.
        EXPECT_EQ(quota.outstanding, 30000);
    }
}

TEST(AudioRecordingBufferTest, FixedSizeAsksTheQuotaAndMakesRoom) {
    {
        CountingQuota quota;
        AudioRecordingBuffer b;
        b.setSamplingRate(16000);
        b.setChannels(2);
        b.setQuotaManager(&quota);
        b.setFixedSize(1000);
        ASSERT_EQ(quota.asked.size(), 1u);
        // 1000 ms x 16 x 2 channels is 32000 samples, asked as 64000 bytes.
        EXPECT_EQ(quota.asked[0], 64000u);
        EXPECT_EQ(b.getAllocatedCount(), 32000u);
        EXPECT_TRUE(b.isFixedSize());
    }

    // Each case writes 100 samples, then c.write more, into an 800-sample fixed buffer, covering
    // full replacement, abandonment, partial push-out and an exact fit.
    struct Case {
        size_t write;
        bool abandoned;
        std::vector<int16_t> expectedHead;  // first samples held afterwards
        size_t expectedUsed;
    };
    // 800 samples of room, 100 held (values 0..99); the write counts from 1000.
    for (const auto& c : std::vector<Case>{
             {1000, false, {1200, 1201}, 800},  // all held go, and the write's first 200
             {1600, true, {0, 1}, 100},         // 1600 - 700 = 900 > 800: abandoned
             {750, false, {50, 51}, 800},       // the oldest 50 go
             {700, false, {0, 1}, 800},         // fits exactly
         }) {
        LogCapture log;
        AudioRecordingBuffer b;
        b.setSamplingRate(8000);
        b.setChannels(1);
        // Without a quota manager the full 100 x 8 x 1 = 800 samples are allocated.
        b.setFixedSize(100);
        ASSERT_EQ(b.getAllocatedCount(), 800u);
        const auto first = ramp(100, 0);
        b.write(first.data(), first.size());
        const auto incoming = ramp(c.write, 1000);
        b.write(incoming.data(), incoming.size());
        SCOPED_TRACE(c.write);
        EXPECT_EQ(b.getUsedCount(), c.expectedUsed);
        const auto kept = held(b);
        EXPECT_EQ(kept[0], c.expectedHead[0]);
        EXPECT_EQ(kept[1], c.expectedHead[1]);
        // An abandoned write leaves the first 100, ending at 99; otherwise the buffer ends with
        // the write's last sample.
        EXPECT_EQ(kept.back(), c.abandoned ? 99 : static_cast<int16_t>(1000 + c.write - 1));
        EXPECT_EQ(warnings(log,
                           "buffer too small for write - abandoning, _allocatedCount=800, _usedCount=100, "
                           "samplesToThrowAway=900"),
                  c.abandoned ? 1u : 0u);
        // Only a write past the 700 free samples that is not abandoned sets the flag; the exact
        // fit of 700 does not.
        EXPECT_EQ(b.hasOverflowed(), !c.abandoned && c.write > 700);
    }
}

TEST(AudioRecordingBufferTest, FixedSizeOfZeroWarnsOnce) {
    LogCapture log;
    CountingQuota quota;
    quota.grantLimit = 0;
    AudioRecordingBuffer b;
    b.setSamplingRate(8000);
    b.setChannels(1);
    b.setQuotaManager(&quota);
    // The zero grant leaves this fixed-size buffer with no room, so both writes are refused.
    b.setFixedSize(5000);
    const auto block = ramp(160, 1);
    b.write(block.data(), block.size());
    b.write(block.data(), block.size());
    EXPECT_EQ(b.getUsedCount(), 0u);
    EXPECT_EQ(log.count(ILogger::Warning, kAudioRecordingBufferTestTag,
                        "fixed-size buffer has no size - not saving recording"),
              1u);
}

TEST(AudioRecordingBufferTest, FinalizeReleaseAndKeep) {
    LogCapture log;
    CountingQuota quota;
    // The test holds one reference, so each release() at the end drops the last one.
    auto* b = new AudioRecordingBuffer();
    b->addRef();
    b->setSamplingRate(8000);
    b->setChannels(1);
    b->setQuotaManager(&quota);
    const auto block = ramp(160, 1);
    b->write(block.data(), block.size());
    b->finalize();
    // After finalize the write is refused with a warning and the count stays at 160.
    b->write(block.data(), block.size());
    EXPECT_EQ(b->getUsedCount(), 160u);
    EXPECT_EQ(log.count(ILogger::Warning, kAudioRecordingBufferTestTag,
                        "attempt to write to an already-finalized audio recording"),
              1u);

    // While a deferred save holds the samples, a release does nothing.
    b->setKeepSamples(true);
    b->releaseSamples();
    EXPECT_TRUE(b->isValid());
    // 80000 bytes is the single 40000-sample step the first write took.
    EXPECT_EQ(quota.outstanding, 80000);

    b->setKeepSamples(false);
    b->releaseSamples();
    EXPECT_FALSE(b->isValid());
    EXPECT_EQ(quota.outstanding, 0);
    // The count outlives the memory: 160 samples are still reported after release.
    EXPECT_EQ(b->getSampleCount(), 160u);
    EXPECT_EQ(b->getAllocatedCount(), 0u);
    b->releaseSamples();  // once only
    EXPECT_EQ(quota.outstanding, 0);
    b->release();

    // The last reference releases even while keep-samples is set.
    auto* kept = new AudioRecordingBuffer();
    kept->addRef();
    kept->setSamplingRate(8000);
    kept->setChannels(1);
    kept->setQuotaManager(&quota);
    kept->write(block.data(), block.size());
    kept->setKeepSamples(true);
    // Dropping the last reference with keep-samples set still gives back all 80000 bytes.
    kept->release();
    EXPECT_EQ(quota.outstanding, 0);
}

}  // namespace
