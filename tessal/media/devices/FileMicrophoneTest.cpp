/*
 * Tests FileMicrophone against a test media engine whose timer is ticked by hand, so every
 * delivery can be counted tick by tick. The fixture sets an 8000 Hz mono engine format and a 60 ms
 * interval, which makes 480-sample blocks every sixth tick. The files are raw ramps, so each
 * delivered sample shows where in the file it came from. Listener events are recorded by number,
 * and start and stop are run on the engine's main queue, as the microphone requires. The loading
 * thread is awaited by polling with waitUntil.
 */
#include "tessal/media/devices/FileMicrophone.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/media/recording/RiffUtils.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/testing/AudioDevicesForTests.h"
#include "tessal/media/testing/MediaEngineForTests.h"

using TestSupport::Held;
using TestSupport::LogCapture;
using TestSupport::MediaEngineForTests;
using TestSupport::RecordingCaptureSubscriber;
using TestSupport::ScratchDirectory;
using TimingForTests::waitUntil;

namespace {

constexpr uint64_t kTick = FileMicrophone::kTickIntervalNs;

// The listener is called on the engine's main queue while the test thread reads the list, so both
// sides take the lock.
class EventLog : public IAudioEntityNotification {
public:
    void onAudioEntityNotification(AudioEntity*, NotificationEvent_t event) override {
        std::lock_guard<std::mutex> guard(_lock);
        _events.push_back(event);
    }
    // Returns a copy as ints, so it compares with plain vectors of event numbers and stays valid
    // while events keep arriving.
    std::vector<int> events() {
        std::lock_guard<std::mutex> guard(_lock);
        return std::vector<int>(_events.begin(), _events.end());
    }
    bool has(int event) {
        for (int e : events()) {
            if (e == event) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex _lock;
    std::vector<NotificationEvent_t> _events;
};

// A raw file of count samples numbered from 0.
std::vector<int16_t> writeRamp(const std::string& path, size_t count) {
    std::vector<int16_t> samples(count);
    std::iota(samples.begin(), samples.end(), 0);
    std::ofstream out(path, std::ios::binary);
    // Writes count * 2 bytes, two per sample, in the order the vector holds them.
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(count * 2));
    return samples;
}

struct FileMicrophoneFixture {
    explicit FileMicrophoneFixture(const std::string& file, int32_t repeats = 0, int32_t intervalMs = 60)
        : subscriber(0, 20, 0) {
        subscriber.codecId = engine.getRtpPayloadManager()->getCodecIdByName("ctG711ulaw");
        subscriber.wants = false;  // offers only, nothing encoded
        mic->setEngine(&engine);
        mic->setEngineSamplingRate(8000);
        mic->setEngineChannels(1);
        // The scheme is given in capitals to check that the prefix is stripped without regard to
        // case.
        mic->setFileName(("FILE://" + file).c_str());
        mic->setRepeatCount(repeats);
        mic->setStreamingIntervalMs(intervalMs);
        mic->setEventListener(&events);
    }
    // Stops on the main queue only when a run or a registration is left, then drains so that no
    // posted event task runs after the listener is gone.
    ~FileMicrophoneFixture() {
        engine.runOnMain([this] {
            if (mic->isRunning() || mic->isRegistered()) {
                mic->stop();
            }
        });
        engine.drain();
    }
    bool start() {
        bool added = false;
        bool failed = false;
        bool started = false;
        engine.runOnMain([&] {
            // The subscriber is added before the start so that the first block already has a
            // target.
            mic->subscribe(&subscriber, added, failed);
            started = mic->start();
        });
        return started;
    }
    bool waitStreaming() {
        // Both are needed: the thread posts event 2 before it registers with the timer, so the
        // event alone does not prove that ticks will reach the microphone.
        return waitUntil([&] { return events.has(2) && engine.isRegistered(mic.get(), kTick); }, 30000);
    }
    void ticks(int n) {
        for (int i = 0; i < n; i++) {
            engine.tick(kTick);
            // Each tick is followed by a drain so the delivered block has reached the subscriber
            // before the next tick.
            engine.drain();  // the delivered block's own task
        }
    }
    // Every offered block, joined.
    std::vector<int16_t> delivered() {
        std::vector<int16_t> all;
        for (const auto& o : subscriber.offers) {
            all.insert(all.end(), o.samples.begin(), o.samples.end());
        }
        return all;
    }

    MediaEngineForTests engine;
    EventLog events;
    RecordingCaptureSubscriber subscriber;
    Held<FileMicrophone> mic;
};

// 10000 samples in 480-sample blocks: 20 full blocks make 9600, and the 21st would need samples up
// to 10080, so it ends the file instead.
TEST(FileMicrophoneTest, DeliversABlockEverySixthTickAndNeverTheLastPartialBlock) {
    ScratchDirectory dir;
    const auto samples = writeRamp(dir.file("ramp.pcm"), 10000);
    FileMicrophoneFixture f(dir.file("ramp.pcm"));
    EXPECT_EQ(f.mic->getFileName(), dir.file("ramp.pcm"));
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(f.waitStreaming());
    // 60 ms / 10 gives 6 ticks, and 6 * 10 * (1 * 8000 / 1000) gives 480 samples.
    EXPECT_EQ(f.mic->getTicksPerDelivery(), 6);
    EXPECT_EQ(f.mic->getSamplesPerDelivery(), 480);

    // The countdown starts at 6, so five ticks bring it to 1 and only the sixth delivers.
    f.ticks(5);
    EXPECT_TRUE(f.subscriber.offers.empty());
    f.ticks(1);
    ASSERT_EQ(f.subscriber.offers.size(), 1u);
    EXPECT_EQ(f.subscriber.offers[0].samples.size(), 480u);

    f.ticks(6 * 19);
    ASSERT_EQ(f.subscriber.offers.size(), 20u);
    EXPECT_EQ(f.delivered(), std::vector<int16_t>(samples.begin(), samples.begin() + 9600));
    EXPECT_FALSE(f.events.has(4));

    // The 21st block would run past the end: end of file, nothing delivered.
    f.ticks(6);
    EXPECT_EQ(f.subscriber.offers.size(), 20u);
    EXPECT_TRUE(waitUntil([&] { return f.events.has(4); }, 30000));
    EXPECT_FALSE(f.mic->isRunning());
    // Once the end of file has cleared the running flag, every tick returns at once.
    f.ticks(12);
    EXPECT_EQ(f.subscriber.offers.size(), 20u);
    EXPECT_EQ(f.events.events(), (std::vector<int>{2, 4}));

    // The registration stays until the stop, which reports 3 and drops the
    // timer's reference.
    EXPECT_TRUE(f.engine.isRegistered(f.mic.get(), kTick));
    f.engine.runOnMain([&] { f.mic->stop(); });
    EXPECT_FALSE(f.engine.isRegistered(f.mic.get(), kTick));
    EXPECT_EQ(f.events.events(), (std::vector<int>{2, 4, 3}));
    // Only the fixture's own reference is left, so stopping also released the timer's reference.
    EXPECT_EQ(f.mic->getReferenceCount(), 1);
}

TEST(FileMicrophoneTest, RepeatsAndEndlessLoop) {
    ScratchDirectory dir;
    // 1000 samples hold two 480-sample blocks with 40 left over, and the leftover is never
    // delivered.
    const auto samples = writeRamp(dir.file("short.pcm"), 1000);  // two blocks and 40 samples
    {
        LogCapture log;
        FileMicrophoneFixture f(dir.file("short.pcm"), 2);
        ASSERT_TRUE(f.start());
        ASSERT_TRUE(f.waitStreaming());
        // A rewind delivers from 0 in the same tick: passes at the 1st-2nd, 3rd-4th and 5th-6th
        // delivery slots, then the 7th slot reports end of file. The 54 ticks give 9 slots, and
        // the last two find the microphone stopped.
        f.ticks(6 * 9);  // three passes of two blocks, then end of file
        EXPECT_EQ(f.subscriber.offers.size(), 6u);
        ASSERT_TRUE(waitUntil([&] { return f.events.has(4); }, 30000));
        for (size_t i = 0; i < 6; i++) {
            // Each pass delivers one block from 0 and one from 480.
            EXPECT_EQ(f.subscriber.offers[i].samples.front(), (i % 2 == 0) ? 0 : 480);
        }
        const std::string path = dir.file("short.pcm");
        // The first rewind drops the count from 2 to 1, so this message is logged exactly once.
        EXPECT_EQ(log.count(ILogger::Debug, "FileMicrophone",
                            "restarting looped streaming on '" + path + "', 1 repeats left"),
                  1u);
        EXPECT_EQ(log.count(ILogger::Debug, "FileMicrophone", "end of file on '" + path + "'"), 1u);
    }
    {
        FileMicrophoneFixture f(dir.file("short.pcm"), -1);
        ASSERT_TRUE(f.start());
        ASSERT_TRUE(f.waitStreaming());
        // Looping forever, every one of the 30 slots delivers, because a rewind delivers in the
        // same tick.
        f.ticks(6 * 30);
        EXPECT_EQ(f.subscriber.offers.size(), 30u);  // every sixth tick, rewinding after two blocks
        EXPECT_FALSE(f.events.has(4));
        EXPECT_TRUE(f.mic->isRunning());
    }
    {
        // A file shorter than one block has nothing to give, even rewound.
        writeRamp(dir.file("tiny.pcm"), 100);
        // At 100 samples each slot rewinds, but the block is still longer than the file, so the
        // tick returns without delivering.
        FileMicrophoneFixture f(dir.file("tiny.pcm"), -1);
        ASSERT_TRUE(f.start());
        ASSERT_TRUE(f.waitStreaming());
        f.ticks(6 * 3);
        EXPECT_TRUE(f.subscriber.offers.empty());
    }
    {
        // Below one tick per delivery nothing is ever delivered.
        FileMicrophoneFixture f(dir.file("short.pcm"), -1, 5);
        ASSERT_TRUE(f.start());
        ASSERT_TRUE(f.waitStreaming());
        // 5 / 10 gives 0 ticks per delivery: the countdown starts at 0 and its first decrement
        // takes it below zero, so it never reaches 0 again within these ticks.
        EXPECT_EQ(f.mic->getTicksPerDelivery(), 0);
        f.ticks(50);
        EXPECT_TRUE(f.subscriber.offers.empty());
    }
}

// One second of 16000 Hz stereo, converted to the engine's 8000 Hz mono on the loading thread,
// logs the slowdown warning once.
TEST(FileMicrophoneTest, StereoRiffIsConvertedOnceAtLoad) {
    LogCapture log;
    ScratchDirectory dir;
    std::vector<int16_t> stereo(2 * 16000, 1000);
    const std::string path = dir.file("stereo.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 2, 16000, stereo.data(), stereo.size(), nullptr, nullptr));
    FileMicrophoneFixture f(path);
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(f.waitStreaming());
    EXPECT_EQ(f.mic->getResource().getSamplingRate(), 8000);
    EXPECT_EQ(f.mic->getResource().getChannels(), 1);
    f.ticks(6 * 3);
    EXPECT_EQ(f.subscriber.offers.size(), 3u);
    EXPECT_EQ(log.countContaining(ILogger::Warning, "performance hit by resampling"), 1u);
}

TEST(FileMicrophoneTest, UnloadableFileReportsStartFailed) {
    LogCapture log;
    ScratchDirectory dir;
    const std::string path = dir.file("one.pcm");
    // A one-byte file is not RIFF, and as raw PCM it holds no samples, so both loads fail.
    std::ofstream(path, std::ios::binary).put('x');
    FileMicrophoneFixture f(path);
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(waitUntil([&] { return f.events.has(1); }, 30000));
    EXPECT_EQ(log.count(ILogger::Error, "CachedAudioResource", "no samples in file '" + path + "'"), 1u);
    EXPECT_FALSE(f.engine.isRegistered(f.mic.get(), kTick));
    // It stays running until its owner stops it.
    EXPECT_TRUE(f.mic->isRunning());
    f.engine.runOnMain([&] { f.mic->stop(); });
    EXPECT_EQ(f.events.events(), (std::vector<int>{1, 3}));
}

// The first run streams two blocks and hits the end of the file at the third slot, after 18 ticks.
TEST(FileMicrophoneTest, AStartAfterTheEndOfFileLeavesTheOldRunsTimer) {
    // The engine starts an input again when a subscriber comes back before
    // its delayed closure: the run that ended at the end of the file was
    // never stopped. Its ticks must not reach the new run, which here cannot
    // load its (replaced) file and so never registers.
    ScratchDirectory dir;
    const std::string path = dir.file("short.pcm");
    writeRamp(path, 1000);
    FileMicrophoneFixture f(path);
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(f.waitStreaming());
    f.ticks(6 * 3);
    ASSERT_TRUE(waitUntil([&] { return f.events.has(4); }, 30000));
    EXPECT_EQ(f.subscriber.offers.size(), 2u);
    EXPECT_TRUE(f.engine.isRegistered(f.mic.get(), kTick));

    // The file is replaced by a single byte, so the new run cannot load it and never registers.
    std::ofstream(path, std::ios::binary | std::ios::trunc).put('x');
    bool started = false;
    // The start joins the old thread and leaves its timer registration before the new thread
    // begins.
    f.engine.runOnMain([&] { started = f.mic->start(); });
    ASSERT_TRUE(started);
    EXPECT_FALSE(f.engine.isRegistered(f.mic.get(), kTick));
    ASSERT_TRUE(waitUntil([&] { return f.events.has(1); }, 30000));
    f.ticks(6 * 3);
    EXPECT_EQ(f.subscriber.offers.size(), 2u);
    // Ticks after the restart deliver nothing, and the new run adds only event 1 to the log.
    EXPECT_EQ(f.events.events(), (std::vector<int>{2, 4, 1}));
    EXPECT_FALSE(f.engine.isRegistered(f.mic.get(), kTick));
    f.engine.runOnMain([&] { f.mic->stop(); });
    EXPECT_EQ(f.mic->getReferenceCount(), 1);
}

TEST(FileMicrophoneTest, StopRightAfterStartLeavesNoRegistration) {
    ScratchDirectory dir;
    writeRamp(dir.file("ramp.pcm"), 10000);
    // Stops at every stage of the loading thread, as far as timing lets it.
    for (int round = 0; round < 20; round++) {
        FileMicrophoneFixture f(dir.file("ramp.pcm"));
        ASSERT_TRUE(f.start());
        f.engine.runOnMain([&] { f.mic->stop(); });
        EXPECT_FALSE(f.engine.isRegistered(f.mic.get(), kTick));
        EXPECT_FALSE(f.mic->isRegistered());
        f.engine.drain();
        // After the drain, the fixture's own reference must be the only one left.
        EXPECT_EQ(f.mic->getReferenceCount(), 1);
    }
}

TEST(FileMicrophoneTest, ReleasedWithoutStopWhileStreaming) {
    ScratchDirectory dir;
    writeRamp(dir.file("short.pcm"), 500);
    MediaEngineForTests engine;
    EventLog events;
    auto* mic = new FileMicrophone();
    mic->addRef();
    mic->setEngine(&engine);
    mic->setEngineSamplingRate(8000);
    mic->setEngineChannels(1);
    mic->setFileName(dir.file("short.pcm").c_str());
    mic->setStreamingIntervalMs(60);
    mic->setEventListener(&events);
    // With the engine not started, the timer keeps no registration, so the test's reference is the
    // microphone's only owner.
    engine.setStarted(false);  // the timer keeps no registration, so no reference
    bool started = false;
    engine.runOnMain([&] { started = mic->start(); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitUntil([&] { return events.has(2); }, 30000));
    // The owner lets go while the thread still waits: the destructor stops it.
    engine.runOnMain([&] { mic->release(); });
    EXPECT_TRUE(waitUntil([&] { return events.has(3); }, 30000));
}

}  // namespace
