/*
 * Tests for the application speaker and microphone, run against a test media engine. deviceControl
 * stands in for the application's device-control function and records each call in g_calls.
 * SpeakerFixture builds a speaker at 8000 Hz mono in both formats, with device 3 and instance 7;
 * registering a first source starts it. Blocking reads run on their own threads inside a
 * MainExecutorGate scope, so stops, restarts and stale polls can be lined up against queued work
 * before the gate is left.
 */
#include "tessal/media/devices/ApplicationSpeaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "common/testing/TimingForTests.h"
#include "tessal/media/devices/ApplicationMicrophone.h"
#include "tessal/media/testing/AudioDevicesForTests.h"
#include "tessal/media/testing/MediaEngineForTests.h"

using TestSupport::Held;
using TestSupport::MainExecutorGate;
using TestSupport::MediaEngineForTests;
using TestSupport::RecordingCaptureSubscriber;
using TestSupport::ScriptedSource;

namespace {

// The application's device-control function: records every call and answers
// operation 3 with startAnswer.
struct DeviceCalls {
    // Guards calls, which are made from the engine's main thread and from test threads alike.
    std::mutex lock;
    std::vector<std::tuple<int16_t, int16_t, int32_t>> calls;
    // Atomic, so a test can change the answer without taking the lock.
    std::atomic<int32_t> startAnswer{0};

    // Also resets startAnswer to 0, so a refusal set by one test does not carry into the next.
    void clear() {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        startAnswer = 0;
    }
    // Only the operation codes, in the order the calls were made.
    std::vector<int32_t> operations() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<int32_t> ops;
        for (const auto& c : calls) {
            ops.push_back(std::get<2>(c));
        }
        return ops;
    }
};
DeviceCalls g_calls;

int32_t deviceControl(int16_t deviceId, int16_t instanceId, int32_t operation, intptr_t) {
    std::lock_guard<std::mutex> guard(g_calls.lock);
    g_calls.calls.emplace_back(deviceId, instanceId, operation);
    // Every other operation is answered with 0.
    return (operation == AudioDeviceOperation::kStart) ? g_calls.startAnswer.load() : 0;
}

struct SpeakerFixture {
    SpeakerFixture() {
        g_calls.clear();
        speaker->setEngine(&engine);
        speaker->setEngineSamplingRate(8000);
        speaker->setEngineChannels(1);
        // Equal engine and device formats keep reads on the unconverted path.
        speaker->setSamplingRate(8000);
        speaker->setChannels(1);
        speaker->setDeviceId(3);
        speaker->setInstanceId(7);
        speaker->setDeviceCtlFunc(&deviceControl);
    }
    ~SpeakerFixture() {
        if (speaker.get() != nullptr) {
            engine.runOnMain([this] {
                // Sources are unregistered before the stop, both on main.
                speaker->unregisterAllSources();
                speaker->stop();
            });
        }
    }
    // A first source starts the speaker, as a talker does.
    void addSource(ScriptedSource& source) {
        engine.runOnMain([&] { speaker->registerSource(&source); });
    }

    MediaEngineForTests engine;
    Held<ApplicationSpeaker> speaker;
};

TEST(ApplicationSpeakerTest, ReadOfAStartedSpeakerReturnsTheMix) {
    SpeakerFixture f;
    ScriptedSource source;
    source.deliver = 500;
    f.addSource(source);
    // Registering the source alone started the device, so the only call so far is operation 3.
    EXPECT_TRUE(f.speaker->isDeviceStarted());
    EXPECT_EQ(g_calls.operations(), std::vector<int32_t>{AudioDeviceOperation::kStart});

    std::vector<int16_t> buffer(800, 1);
    // The read reports all 800 samples although the source delivered 500. The test expects those
    // 500 to be 1000 and the other 300 to be zeroed.
    EXPECT_EQ(f.speaker->readBuffer(buffer.data(), buffer.size()), 800);
    for (size_t i = 0; i < buffer.size(); i++) {
        ASSERT_EQ(buffer[i], i < 500 ? 1000 : 0) << i;
    }
    // One read makes exactly one poll.
    EXPECT_EQ(source.polls(), 1u);
}

TEST(ApplicationSpeakerTest, NeverStartedSpeakerReturnsZeroAtOnce) {
    SpeakerFixture f;
    std::vector<int16_t> buffer(800, 1);
    // Never started: the read returns at once without polling, and the buffer keeps its 1s.
    EXPECT_EQ(f.speaker->readBuffer(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(buffer[0], 1);
}

TEST(ApplicationSpeakerTest, RefusedStartLeavesTheSpeakerStopped) {
    SpeakerFixture f;
    // Any answer but 0 refuses the start.
    g_calls.startAnswer = 5;
    bool started = true;
    f.engine.runOnMain([&] { started = f.speaker->startDevice(); });
    EXPECT_FALSE(started);
    EXPECT_FALSE(f.speaker->isDeviceStarted());
    // A refused start leaves the starting flag clear too, so the read below is answered with 0 at
    // once.
    EXPECT_FALSE(f.speaker->isStarting());
    std::vector<int16_t> buffer(800, 1);
    EXPECT_EQ(f.speaker->readBuffer(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(buffer[0], 1);

    // Without a device-control function nothing starts.
    Held<ApplicationSpeaker> bare;
    bare->setEngine(&f.engine);
    EXPECT_FALSE(bare->startDevice());
}

TEST(ApplicationSpeakerTest, StopWakesABlockedReaderWithZero) {
    SpeakerFixture f;
    ScriptedSource source;
    f.addSource(source);
    std::atomic<int32_t> result{-1};
    std::thread reader;
    {
        // The stop runs on "engineMainQ" once the reader's poll is queued
        // behind it: the poll is cancelled and the reader must still wake.
        MainExecutorGate gate(f.engine.executor(), [&] { f.speaker->stop(); });
        reader = std::thread([&] {
            std::vector<int16_t> buffer(800);
            result = f.speaker->readBuffer(buffer.data(), buffer.size());
        });
        // The reader's poll is queued before the gate's scope ends.
        EXPECT_TRUE(TimingForTests::waitUntil([&] { return f.engine.executor().getNormalQueueSize() >= 1; }, 30000));
    }
    reader.join();
    EXPECT_EQ(result.load(), 0);
    // The stop woke the reader with 0, and the poll it cancelled never reached the source.
    EXPECT_EQ(source.polls(), 0u);
    // The reader may wake before the stop has told the application: the
    // stop goes on on "engineMainQ".
    EXPECT_TRUE(TimingForTests::waitUntil([&] { return g_calls.operations().size() >= 2; }, 30000));
    EXPECT_FALSE(f.speaker->isDeviceStarted());
    // The stop is the only call after the start.
    EXPECT_EQ(g_calls.operations(), (std::vector<int32_t>{AudioDeviceOperation::kStart, AudioDeviceOperation::kStop}));
}

TEST(ApplicationSpeakerTest, PollThatOutlivesItsReaderTouchesNothingOfLaterReads) {
    SpeakerFixture f;
    ScriptedSource source;
    // Poll k delivers the value k, so a block shows which poll made it.
    source.sampleAt = [](uint64_t poll, size_t) { return static_cast<int16_t>(poll); };
    f.addSource(source);

    std::vector<int16_t> firstBuffer(800, -1);
    std::vector<int16_t> secondBuffer(800, -1);
    std::atomic<int32_t> firstResult{-1};
    std::atomic<int32_t> secondResult{-1};
    std::thread second;
    {
        MainExecutorGate gate(f.engine.executor());
        std::thread first([&] { firstResult = f.speaker->readBuffer(firstBuffer.data(), firstBuffer.size()); });
        // The first reader's poll, read id 1, is queued.
        EXPECT_TRUE(TimingForTests::waitUntil([&] { return f.engine.executor().getNormalQueueSize() >= 1; }, 30000));
        // A stop whose cancel came before that poll was posted: the reader
        // wakes with 0 while its poll stays queued.
        f.speaker->stopDevice();
        first.join();
        EXPECT_EQ(firstResult.load(), 0);
        std::fill(firstBuffer.begin(), firstBuffer.end(), int16_t{-7});  // the application reuses its buffer

        // Started again, the next reader queues its poll behind the stale one.
        EXPECT_TRUE(f.speaker->startDevice());
        second = std::thread([&] { secondResult = f.speaker->readBuffer(secondBuffer.data(), secondBuffer.size()); });
        // The second reader's poll, read id 2, is now queued behind the stale one.
        EXPECT_TRUE(TimingForTests::waitUntil([&] { return f.engine.executor().getNormalQueueSize() >= 2; }, 30000));
    }
    // After the gate, poll 1 mixes into the shared 800-sample poll buffer, but onAudioPolled finds
    // read id 2 and drops it. Poll 2 then mixes the value 2 and wakes the second reader.
    second.join();
    EXPECT_EQ(source.polls(), 2u);
    // The first reader's buffer was never written after that reader returned.
    EXPECT_EQ(firstBuffer, std::vector<int16_t>(800, -7));
    EXPECT_EQ(secondResult.load(), 800);
    // All 800 samples carry 2, not 1: the stale poll's output never reached this read.
    EXPECT_EQ(secondBuffer, std::vector<int16_t>(800, 2));
}

TEST(ApplicationSpeakerTest, RefusedPollAnswersTheReaderAtOnce) {
    SpeakerFixture f;
    ScriptedSource source;
    f.addSource(source);
    f.engine.executor().stop();
    std::vector<int16_t> buffer(800, 1);
    // Even with the executor stopped, the read is answered without waiting: 800 samples, all
    // silence.
    EXPECT_EQ(f.speaker->readBuffer(buffer.data(), buffer.size()), 800);
    EXPECT_EQ(buffer, std::vector<int16_t>(800, 0));
    // Started again before the fixture's teardown posts to it.
    f.engine.executor().start();
}

TEST(ApplicationDevicesTest, DestructionDestroysOnlyARealInstance) {
    struct Case {
        int32_t deviceId;
        int32_t instanceId;
        bool destroyed;
    };
    // Only (3, 7) has both ids above 0; an id of 0 in either place means no instance gets
    // destroyed.
    for (const auto& c : std::vector<Case>{{3, 7, true}, {3, 0, false}, {0, 7, false}}) {
        SCOPED_TRACE(c.instanceId);
        {
            g_calls.clear();
            auto* speaker = new ApplicationSpeaker();
            speaker->addRef();
            speaker->setDeviceId(c.deviceId);
            speaker->setInstanceId(c.instanceId);
            speaker->setDeviceCtlFunc(&deviceControl);
            // Dropping the only reference runs the destructor. With a function set, that always
            // sends operation 4, followed by 2 when the ids allow.
            speaker->release();
            std::vector<int32_t> expected{AudioDeviceOperation::kStop};
            if (c.destroyed) {
                expected.push_back(AudioDeviceOperation::kDestroy);
            }
            EXPECT_EQ(g_calls.operations(), expected);
        }
        {
            g_calls.clear();
            auto* microphone = new ApplicationMicrophone();
            microphone->addRef();
            microphone->setDeviceId(c.deviceId);
            microphone->setInstanceId(c.instanceId);
            microphone->setDeviceCtlFunc(&deviceControl);
            microphone->release();
            std::vector<int32_t> expected{AudioDeviceOperation::kStop};
            if (c.destroyed) {
                expected.push_back(AudioDeviceOperation::kDestroy);
                std::lock_guard<std::mutex> guard(g_calls.lock);
                // The destroy carries the microphone's own device and instance ids.
                EXPECT_EQ(g_calls.calls.back(),
                          std::make_tuple(int16_t{3}, int16_t{7}, AudioDeviceOperation::kDestroy));
            }
            EXPECT_EQ(g_calls.operations(), expected);
        }
    }
}

TEST(ApplicationMicrophoneTest, StartStopAndWrittenBlocksReachTheSubscribers) {
    MediaEngineForTests engine;
    Held<ApplicationMicrophone> microphone;
    microphone->setEngine(&engine);
    microphone->setEngineSamplingRate(8000);
    microphone->setEngineChannels(1);
    microphone->setSamplingRate(8000);
    microphone->setChannels(1);
    microphone->setDeviceId(4);
    microphone->setInstanceId(2);
    EXPECT_FALSE(microphone->start());  // no device-control function yet

    g_calls.clear();
    microphone->setDeviceCtlFunc(&deviceControl);
    // Answer 0 means started.
    EXPECT_TRUE(microphone->start());
    g_calls.startAnswer = 9;
    // The refused start still made a call, which is why operation 3 appears twice below.
    EXPECT_FALSE(microphone->start());

    RecordingCaptureSubscriber subscriber(engine.getRtpPayloadManager()->getCodecIdByName("ctG711ulaw"), 20, 0);
    bool added = false;
    bool failed = false;
    engine.runOnMain([&] { microphone->subscribe(&subscriber, added, failed); });
    // 160 samples are 20 ms at 8000 Hz mono, one frame of the subscriber's 20 ms.
    std::vector<int16_t> block(160, 300);
    uint32_t written = 0;
    engine.runOnMain([&] { written = microphone->writeBuffer(block.data(), block.size()); });
    engine.drain();
    // With equal formats the block went through unconverted, and writeBuffer returned its count.
    EXPECT_EQ(written, 160u);
    ASSERT_EQ(subscriber.frames.size(), 1u);

    microphone->stop();
    EXPECT_EQ(g_calls.operations(), (std::vector<int32_t>{AudioDeviceOperation::kStart, AudioDeviceOperation::kStart,
                                                          AudioDeviceOperation::kStop}));
    std::lock_guard<std::mutex> guard(g_calls.lock);
    // The first start carried the microphone's device id 4 and instance id 2.
    EXPECT_EQ(g_calls.calls[0], std::make_tuple(int16_t{4}, int16_t{2}, AudioDeviceOperation::kStart));
}

// An application device in another format than the engine's: the speaker
// is read, and the microphone written, in the device's own format. Once the
// converter's filter has filled, a constant level passes unchanged and every
// block has the length of its duration.
TEST(ApplicationDeviceFormatTest, SpeakerAndMicrophoneConvertBetweenTheirFormatAndTheEngines) {
    SpeakerFixture f;
    f.speaker->setSamplingRate(16000);
    f.speaker->setChannels(2);
    ScriptedSource source;
    f.addSource(source);
    std::vector<int16_t> buffer(3200);  // 100 ms of 16000 Hz stereo
    int32_t last = 0;
    // Four reads of 100 ms each let the converter's filter fill before the last read is checked.
    for (int read = 0; read < 4; read++) {
        last = f.speaker->readBuffer(buffer.data(), buffer.size());
    }
    // Each read polls (3200 / 2) * 8000 / 16000 = 800 engine samples.
    for (size_t requested : source.requested()) {
        EXPECT_EQ(requested, 800u) << "100 ms of the engine's 8000 Hz mono";
    }
    EXPECT_EQ(last, 3200);
    for (size_t i = 1000; i < 3200; i++) {
        ASSERT_NEAR(buffer[i], 1000, 30) << i;
    }
    EXPECT_EQ(buffer[1000], buffer[1001]) << "both channels carry the mono mix";

    MediaEngineForTests engine;
    Held<ApplicationMicrophone> microphone;
    microphone->setEngine(&engine);
    microphone->setEngineSamplingRate(8000);
    microphone->setEngineChannels(1);
    microphone->setSamplingRate(16000);
    microphone->setChannels(1);
    RecordingCaptureSubscriber subscriber(engine.getRtpPayloadManager()->getCodecIdByName("ctG711ulaw"), 20, 0);
    bool added = false;
    bool failed = false;
    engine.runOnMain([&] { microphone->subscribe(&subscriber, added, failed); });
    const std::vector<int16_t> block(320, 2000);  // 20 ms of 16000 Hz
    // Ten 20 ms blocks make 200 ms, so at most 10 * 160 = 1600 engine samples.
    for (int i = 0; i < 10; i++) {
        engine.runOnMain([&] { (void)microphone->writeBuffer(block.data(), block.size()); });
    }
    engine.drain();
    size_t offered = 0;
    for (const auto& offer : subscriber.offers) {
        offered += offer.samples.size();
    }
    EXPECT_LE(offered, 1600u);
    EXPECT_GE(offered, 1200u) << "all but the converter's delay of 200 ms of 8000 Hz";
    ASSERT_FALSE(subscriber.offers.empty());
    const auto& lastOffer = subscriber.offers.back().samples;
    // The last offer is one 20 ms frame at 8000 Hz, 160 samples; its middle sample is checked
    // against the written level.
    EXPECT_EQ(lastOffer.size(), 160u);
    EXPECT_NEAR(lastOffer[80], 2000, 60);
}

}  // namespace
