/*
 * Tests AudioOutput through RecordingOutput, a test subclass kept alive by Held, on an engine
 * double whose main executor runs the polls and posted tasks. OutputFixture gives the output the
 * engine's rate and channel count. It polls synchronously on the main executor. Other tests post
 * with pollIntoV2 and then drain, gate or stop the executor. The cases check mixing arithmetic,
 * device start and stop timing, the wrapped output's pending queue, and how task references are
 * held and dropped. They also check logging, raw dumps, noise suppression and operation labels.
 */
#include "tessal/media/audio/AudioOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/media/testing/AudioDevicesForTests.h"
#include "tessal/media/testing/MediaEngineForTests.h"

using TestSupport::Held;
using TestSupport::MainExecutorGate;
using TestSupport::MediaEngineForTests;
using TestSupport::RecordingOutput;
using TestSupport::ScriptedSource;

namespace {

// An output on a double of the engine at a given internal format.
struct OutputFixture {
    // The output gets the same rate and channel count as the engine double, so it mixes at the
    // engine's internal format. The default is 8000 Hz mono, which every test without arguments
    // relies on.
    explicit OutputFixture(int32_t rate = 8000, int32_t channels = 1) {
        engine.setEngineFormat(rate, channels);
        output->setEngine(&engine);
        output->setEngineSamplingRate(rate);
        output->setEngineChannels(channels);
    }
    // Runs pollInto on the main executor and reads result only after runOnMain returns. This
    // relies on runOnMain finishing the callable before it returns. Both context pointers are null
    // here.
    size_t poll(int16_t* out, size_t count) {
        size_t result = 0;
        engine.runOnMain([&] { result = output->pollInto(out, count, nullptr, nullptr); });
        return result;
    }

    MediaEngineForTests engine;
    Held<RecordingOutput> output;
};

// Each case mixes its sources into one 800-sample mono poll and checks the output run by run.
TEST(AudioOutputTest, MixingPollTable) {
    // One ScriptedSource's settings: left, right and gain in per cent, the constant sample value
    // it delivers, and how many samples it delivers before stopping.
    struct Source {
        bool muted;
        int32_t left, right, gain;
        int16_t value;
        size_t deliver;
    };
    struct Case {
        const char* name;
        int32_t channels;
        std::vector<Source> sources;
        // (first index, value) runs up to the next run's index or the end.
        std::vector<std::pair<size_t, int16_t>> expected;
    };
    // 800 samples are 100 ms at 8000 Hz mono. Sources given kCount as deliver fill the whole
    // block.
    const size_t kCount = 800;
    // Worked numbers: gain 50 lifts 30000 to 45000, which saturates to 32767. Gain -50 turns 1001
    // into 500, dropping the fraction. Mono left 100, right 0 halves 1000 to 500. A second source
    // at 90 per cent that delivers 200 samples adds 900 to the first 200 samples: 1000 + 900 =
    // 1900.
    const std::vector<Case> cases = {
        {"full volume 500 of 800", 1, {{false, 100, 100, 0, 1234, 500}}, {{0, 1234}, {500, 0}}},
        {"two sources saturate high",
         1,
         {{false, 100, 100, 0, 30000, kCount}, {false, 100, 100, 0, 10000, kCount}},
         {{0, 32767}}},
        {"two sources saturate low",
         1,
         {{false, 100, 100, 0, -30000, kCount}, {false, 100, 100, 0, -10000, kCount}},
         {{0, -32768}}},
        {"gain 50 on 30000", 1, {{false, 100, 100, 50, 30000, kCount}}, {{0, 32767}}},
        {"gain -50 on 1001", 1, {{false, 100, 100, -50, 1001, kCount}}, {{0, 500}}},
        {"mono left 100 right 0 halves", 1, {{false, 100, 0, 0, 1000, kCount}}, {{0, 500}}},
        {"left 0 right 0 silences", 1, {{false, 0, 0, 0, 1000, kCount}}, {{0, 0}}},
        {"level path 300 of 800", 1, {{false, 50, 50, 0, 1000, 300}}, {{0, 500}, {300, 0}}},
        {"muted first source leaves zeros", 1, {{true, 100, 100, 0, 1000, kCount}}, {{0, 0}}},
        {"muted first, full second",
         1,
         {{true, 100, 100, 0, 1000, kCount}, {false, 100, 100, 0, 700, kCount}},
         {{0, 700}}},
        {"muted second changes nothing",
         1,
         {{false, 100, 100, 0, 1000, kCount}, {true, 100, 100, 0, 500, kCount}},
         {{0, 1000}}},
        {"second source shorter adds to the front only",
         1,
         {{false, 100, 100, 0, 1000, kCount}, {false, 90, 90, 0, 1000, 200}},
         {{0, 1900}, {200, 1000}}},
        {"no source gives zeros", 1, {}, {{0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputFixture f(8000, c.channels);
        std::vector<std::unique_ptr<ScriptedSource>> sources;
        for (const auto& s : c.sources) {
            auto source = std::make_unique<ScriptedSource>();
            source->muted = s.muted;
            source->left = s.left;
            source->right = s.right;
            source->gain = s.gain;
            source->value = s.value;
            source->deliver = s.deliver;
            f.output->registerSource(source.get());
            sources.push_back(std::move(source));
        }
        // Any sample left at 4321 would show that the poll skipped it. That includes the silence
        // after a short source and the case with no sources.
        std::vector<int16_t> out(kCount, 4321);  // the poll must overwrite every sample
        EXPECT_EQ(f.poll(out.data(), kCount), kCount);
        for (size_t run = 0; run < c.expected.size(); run++) {
            // A run ends where the next run starts; the last run ends at kCount.
            const size_t end = (run + 1 < c.expected.size()) ? c.expected[run + 1].first : kCount;
            for (size_t i = c.expected[run].first; i < end; i++) {
                ASSERT_EQ(out[i], c.expected[run].second) << "sample " << i;
            }
        }
        // Every source is polled once, muted ones included.
        for (const auto& source : sources) {
            EXPECT_EQ(source->polls(), 1u);
        }
        // RecordingOutput records one entry per onAudioPolled call. A mixing poll reports the
        // whole requested count, not what the sources delivered.
        const auto polled = f.output->polled();
        ASSERT_EQ(polled.size(), 1u);
        EXPECT_EQ(polled[0].count, kCount);
    }
}

// In stereo the levels apply per interleaved channel: left 100 keeps the default value 1000, and
// right 0 silences it. The buffer starts at 1 to show both channels are written.
TEST(AudioOutputTest, StereoLevelsScaleEachChannel) {
    OutputFixture f(8000, 2);
    ScriptedSource source;
    source.left = 100;
    source.right = 0;
    f.output->registerSource(&source);
    std::vector<int16_t> out(8, 1);
    f.poll(out.data(), out.size());
    EXPECT_EQ(out, (std::vector<int16_t>{1000, 0, 1000, 0, 1000, 0, 1000, 0}));
}

// The first full-volume source writes straight into the output (mix false). The second adds onto
// it (mix true). The third, at 50 per cent, is polled with mix false into a separate buffer, then
// scaled and added: 1000 + 1000 + 500 = 2500.
TEST(AudioOutputTest, FullVolumeSourcesWriteAndAddStraightIntoTheBuffer) {
    OutputFixture f;
    ScriptedSource first;
    ScriptedSource second;
    ScriptedSource third;
    third.left = 50;  // level path: polled into the mix buffer, never mixing
    third.right = 50;
    for (ScriptedSource* s : {&first, &second, &third}) {
        f.output->registerSource(s);
    }
    std::vector<int16_t> out(160);
    f.poll(out.data(), out.size());
    EXPECT_EQ(first.mixFlags(), std::vector<bool>{false});
    EXPECT_EQ(second.mixFlags(), std::vector<bool>{true});
    EXPECT_EQ(third.mixFlags(), std::vector<bool>{false});
    EXPECT_EQ(out[0], 1000 + 1000 + 500);
}

// The createAgc arguments are passed as they stand. The test only needs it to succeed at 8000 Hz
// mono.
TEST(AudioOutputTest, GainControlResultNeverExceedsTheBlock) {
    OutputFixture f(8000, 1);
    ASSERT_TRUE(f.output->createAgc(8000, 1, 2, 0, 255, 9, true, 3));
    ScriptedSource source;
    f.output->registerSource(&source);
    // 80-sample frames at 8000 Hz: 60 in gives nothing; 120 queued gives one
    // frame, of which only 60 fit the block; the rest waits.
    std::vector<size_t> results;
    for (int i = 0; i < 4; i++) {
        std::vector<int16_t> out(60);
        results.push_back(f.poll(out.data(), out.size()));
    }
    // Every poll still reports to onAudioPolled, including the first with result 0, which is why
    // there are four entries.
    EXPECT_EQ(results, (std::vector<size_t>{0, 60, 60, 60}));
    const auto polled = f.output->polled();
    ASSERT_EQ(polled.size(), 4u);
    // The second poll reports the 60 samples the gain control returned, capped at the block size.
    EXPECT_EQ(polled[1].count, 60u);
}

// Registering the same source twice keeps one entry and starts the device only once. A second
// distinct source does not start it again.
TEST(AudioOutputTest, FirstSourceStartsTheDeviceOnceAndInactivityStopsItAfter5000Ms) {
    OutputFixture f;
    f.engine.setNowMs(100000);
    ScriptedSource a;
    ScriptedSource b;
    f.output->registerSource(&a);
    f.output->registerSource(&a);
    EXPECT_EQ(f.output->getSourceCount(), 1u);
    EXPECT_EQ(f.output->starts(), 1);
    f.output->registerSource(&b);
    EXPECT_EQ(f.output->starts(), 1);

    f.engine.setNowMs(200000);
    f.output->unregisterSource(&a);
    f.output->unregisterSource(&b);
    // The time of the last unregistration is what the inactivity check measures from.
    EXPECT_EQ(f.output->getLastSourceGoneMs(), 200000);

    // At exactly 5000 ms after the last source left, the device is not yet stopped; one
    // millisecond later it is. Stopping then clears both the last-gone and the started-at times to
    // 0.
    f.engine.setNowMs(205000);
    f.output->checkInactivity();
    EXPECT_EQ(f.output->stops(), 0);
    f.engine.setNowMs(205001);
    f.output->checkInactivity();
    EXPECT_EQ(f.output->stops(), 1);
    EXPECT_EQ(f.output->getLastSourceGoneMs(), 0);
    EXPECT_EQ(f.output->getStartedAtMs(), 0);
    // Nothing pending any more: later checks do nothing.
    f.engine.setNowMs(900000);
    f.output->checkInactivity();
    EXPECT_EQ(f.output->stops(), 1);
}

// Registering again clears the pending last-gone time, so a check long after the 5000 ms window
// does not stop the device.
TEST(AudioOutputTest, ASourceWithinTheInactivityTimeKeepsTheDeviceOpen) {
    OutputFixture f;
    f.engine.setNowMs(1000);
    ScriptedSource a;
    f.output->registerSource(&a);
    f.output->unregisterSource(&a);
    f.engine.setNowMs(4000);
    f.output->registerSource(&a);  // the device starts again as a first source would
    f.engine.setNowMs(100000);
    f.output->checkInactivity();
    EXPECT_EQ(f.output->stops(), 0);
}

// The pending limit is half a second of interleaved samples: 8000 × 1 / 2 = 4000, 16000 × 2 / 2 =
// 16000 and 48000 × 2 / 2 = 48000. Start also marks the output as starting and clears the fault
// time.
TEST(AudioOutputTest, StartSizesThePendingLimitFromTheEngineFormat) {
    for (auto [rate, channels, limit] :
         std::vector<std::tuple<int32_t, int32_t, size_t>>{{8000, 1, 4000}, {16000, 2, 16000}, {48000, 2, 48000}}) {
        OutputFixture f(rate, channels);
        f.output->start();
        EXPECT_EQ(f.output->getPendingLimit(), limit);
        EXPECT_TRUE(f.output->isStarting());
        EXPECT_EQ(f.output->getFaultedAtMs(), 0);
    }
}

// A wrapper-fed output answers pollIntoV2 from its pending queue instead of mixing sources. The
// 300 queued samples come first, and silence fills the rest of the 800.
TEST(AudioOutputTest, WrappedOutputAnswersPollsFromItsPendingQueue) {
    OutputFixture f;
    f.output->setFedByWrapper(true);
    f.output->start();
    std::vector<int16_t> block(300, 77);
    f.output->queuePendingSamples(block.data(), block.size());

    std::vector<int16_t> out(800, 1);
    f.output->pollIntoV2(out.data(), out.size(), &f, nullptr);
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_EQ(out[i], i < 300 ? 77 : 0) << i;
    }
    // An empty queue answers with a whole block of silence.
    std::vector<int16_t> again(800, 1);
    f.output->pollIntoV2(again.data(), again.size(), nullptr, nullptr);
    EXPECT_EQ(again, std::vector<int16_t>(800, 0));

    // The first report counts only the 300 samples taken and carries context1 through. The
    // empty-queue poll reports the whole 800.
    const auto polled = f.output->polled();
    ASSERT_EQ(polled.size(), 2u);
    EXPECT_EQ(polled[0].count, 300u);
    EXPECT_EQ(polled[0].context1, &f);
    EXPECT_EQ(polled[1].count, 800u);
}

// At 8000 Hz mono the limit is 4000 samples. Samples are numbered in queue order, so the first
// sample kept shows how many of the oldest were dropped.
TEST(AudioOutputTest, PendingQueueKeepsTheNewestHalfSecond) {
    struct Case {
        const char* name;
        std::vector<size_t> blocks;  // sizes queued in order; samples number on from 0
        size_t expectedSize;
        int16_t expectedFirst;
    };
    for (const auto& c : std::vector<Case>{
             {"5000 into an empty queue keep the newest 4000", {5000}, 4000, 1000},
             {"a block of exactly the limit", {4000}, 4000, 0},
             {"3000 then 2000 drop the oldest 1000", {3000, 2000}, 4000, 1000},
             {"under the limit keeps all", {1000, 1000}, 2000, 0},
         }) {
        SCOPED_TRACE(c.name);
        OutputFixture f(8000, 1);
        f.output->start();
        int16_t next = 0;
        for (size_t size : c.blocks) {
            std::vector<int16_t> block(size);
            for (auto& s : block) {
                s = next++;
            }
            f.output->queuePendingSamples(block.data(), block.size());
        }
        ASSERT_EQ(f.output->getPendingSampleCount(), c.expectedSize);
        // The buffer is 10 larger than the queue, to show that takePendingSamples returns only
        // what is queued.
        std::vector<int16_t> taken(c.expectedSize + 10);
        ASSERT_EQ(f.output->takePendingSamples(taken.data(), taken.size()), c.expectedSize);
        EXPECT_EQ(taken[0], c.expectedFirst);
        // The last sample taken is always the newest queued, in every case.
        EXPECT_EQ(taken[c.expectedSize - 1], next - 1);
    }
}

// The gate holds the main executor, so the posted poll waits in the queue. Meanwhile its task
// holds a second reference on the output, and draining releases it.
TEST(AudioOutputTest, PollRequestRunsOnTheMainExecutorAndHoldsAReference) {
    OutputFixture f;
    ScriptedSource source;
    source.deliver = 100;
    f.output->registerSource(&source);
    std::vector<int16_t> out(160, 9);
    {
        MainExecutorGate gate(f.engine.executor());
        f.output->pollIntoV2(out.data(), out.size(), nullptr, &source);
        EXPECT_EQ(f.output->getReferenceCount(), 2);  // the queued task's
    }
    f.engine.drain();
    EXPECT_EQ(f.output->getReferenceCount(), 1);
    const auto polled = f.output->polled();
    ASSERT_EQ(polled.size(), 1u);
    // The source delivers 100 of the 160 samples. The rest are zeroed, and context2 reaches
    // onAudioPolled unchanged.
    EXPECT_EQ(polled[0].count, 160u);
    EXPECT_EQ(polled[0].context2, &source);
    EXPECT_EQ(out[99], 1000);
    EXPECT_EQ(out[100], 0);
}

// With the executor stopped, the post is refused. The caller's buffer is silenced at once and
// reported with its full count, and the source is never polled. The task's reference is gone, and
// one error is logged.
TEST(AudioOutputTest, RefusedPollIsAnsweredAtOnceWithSilence) {
    TestSupport::LogCapture log;
    OutputFixture f;
    ScriptedSource source;
    f.output->registerSource(&source);
    f.engine.executor().stop();
    std::vector<int16_t> out(160, 9);
    f.output->pollIntoV2(out.data(), out.size(), nullptr, nullptr);
    EXPECT_EQ(out, std::vector<int16_t>(160, 0));
    const auto polled = f.output->polled();
    ASSERT_EQ(polled.size(), 1u);
    EXPECT_EQ(polled[0].count, 160u);
    EXPECT_EQ(source.polls(), 0u);
    EXPECT_EQ(f.output->getReferenceCount(), 1);
    EXPECT_EQ(log.count(ILogger::Error, "AudioOutput", "pollIntoV2 submission failure"), 1u);
}

// The gate runs stop on the executor while the poll and the count update are queued behind it.
// Each queued task holds one reference, hence 3.
TEST(AudioOutputTest, StopCancelsTheOutputsQueuedTasksFirst) {
    TestSupport::LogCapture log;
    OutputFixture f;
    ScriptedSource source;
    f.output->registerSource(&source);
    std::vector<int16_t> out(160);
    {
        // The stop runs on "engineMainQ" while a poll and a count update of
        // the output are queued behind it: they never run.
        MainExecutorGate gate(f.engine.executor(), [&] { f.output->stop(); });
        f.output->pollIntoV2(out.data(), out.size(), nullptr, nullptr);
        f.output->setQueuedSampleCount(500);
        EXPECT_EQ(f.output->getReferenceCount(), 3);
    }
    // Because stop cancels the output's queued tasks, nothing is polled and the queued count stays
    // 0. Stopping with a source still registered logs one warning.
    f.engine.drain();
    EXPECT_TRUE(f.output->polled().empty());
    EXPECT_EQ(source.polls(), 0u);
    EXPECT_EQ(f.output->getQueuedSampleCount(), 0);
    EXPECT_EQ(f.output->stops(), 1);
    EXPECT_EQ(f.output->getReferenceCount(), 1);  // the cancelled tasks' references are gone
    EXPECT_EQ(log.count(ILogger::Warning, "AudioOutput", "stopping an audio output device that has registered sources"),
              1u);
}

// At 16000 Hz stereo, one millisecond is 32 samples: 1600 gives 50 ms and 1920 gives 60 ms.
// Returning 5000 from 1920 stops at 0 instead of going negative.
TEST(AudioOutputTest, QueuedCountsFollowTheDeviceFormat) {
    OutputFixture f;
    f.output->setSamplingRate(16000);
    f.output->setChannels(2);
    f.output->setQueuedSampleCount(1600);
    f.engine.drain();
    EXPECT_EQ(f.output->getQueuedSampleCount(), 1600);
    EXPECT_EQ(f.output->getQueuedMs(), 50);
    f.output->onBufferSubmitted(320);
    f.engine.drain();
    EXPECT_EQ(f.output->getQueuedSampleCount(), 1920);
    EXPECT_EQ(f.output->getQueuedMs(), 60);
    f.output->onBufferReturned(5000);
    f.engine.drain();
    EXPECT_EQ(f.output->getQueuedSampleCount(), 0);
    EXPECT_EQ(f.output->getQueuedMs(), 0);
    // Unlike setQueuedSampleCount, this takes effect without draining the executor.
    f.output->setQueuedSampleCountNow(3200);
    EXPECT_EQ(f.output->getQueuedMs(), 100);
    // A device format without whole kilohertz has no millisecond measure.
    f.output->setSamplingRate(0);
    f.output->setQueuedSampleCountNow(3200);
    EXPECT_EQ(f.output->getQueuedSampleCount(), 3200);
    EXPECT_EQ(f.output->getQueuedMs(), 0);
}

// Before restart is enabled, the request does nothing. After it, the drained task stops and starts
// the device once each and drops its reference.
TEST(AudioOutputTest, AsyncRestartOnlyWhileEnabled) {
    OutputFixture f;
    f.output->requestAsyncDeviceRestart();
    f.engine.drain();
    EXPECT_EQ(f.output->stops(), 0);
    EXPECT_EQ(f.output->starts(), 0);
    f.output->setRestartEnabled(true);
    f.output->requestAsyncDeviceRestart();
    f.engine.drain();
    EXPECT_EQ(f.output->stops(), 1);
    EXPECT_EQ(f.output->starts(), 1);
    EXPECT_EQ(f.output->getReferenceCount(), 1);
}

// The base AudioOutput refuses mute, unmute and volume levels and logs each at Fatal level;
// setVolumeLevels also returns false. Its onAudioPolled only logs, so subclasses must override it.
TEST(AudioOutputTest, RefusedOperationsOnlyLogAtFatalLevel) {
    TestSupport::LogCapture log;
    OutputFixture f;
    // A plain output without an onAudioPolled of its own.
    class BareOutput : public AudioOutput {
    public:
        bool startDevice() override { return true; }
        void stopDevice() override {}
    };
    Held<BareOutput> bare;
    bare->mute();
    bare->unmute();
    EXPECT_FALSE(bare->setVolumeLevels(50, 50));
    bare->onAudioPolled(10, nullptr, nullptr);
    for (const char* text : {"cannot call mute on this device!", "cannot call unmute on this device!",
                             "cannot set volume levels on this device!", "override onAudioPolled!"}) {
        EXPECT_EQ(log.count(ILogger::Fatal, "AudioOutput", text), 1u) << text;
    }
}

// Two 160-sample polls dump 320 samples; reading into 400 shows nothing more was written. Index
// 100 is the silence after the source's 100 samples, and 160 starts the second block.
TEST(AudioOutputTest, RawDumpGetsEveryPolledBlock) {
    OutputFixture f;
    const std::string path = ::testing::TempDir() + "/audio_output_raw_dump.pcm";
    ASSERT_TRUE(f.output->openRawFile(path.c_str()));
    ScriptedSource source;
    source.deliver = 100;
    f.output->registerSource(&source);
    std::vector<int16_t> out(160);
    f.poll(out.data(), out.size());
    f.poll(out.data(), out.size());
    f.output->closeRawFile();
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<int16_t> dumped(400);
    EXPECT_EQ(std::fread(dumped.data(), sizeof(int16_t), dumped.size(), file), 320u);
    std::fclose(file);
    std::remove(path.c_str());
    EXPECT_EQ(dumped[0], 1000);
    EXPECT_EQ(dumped[100], 0);
    EXPECT_EQ(dumped[160], 1000);
}

// With denoising enabled, only the first registered source creates the suppressor, and it gets the
// output's single channel. The info line is therefore logged once across both runs.
TEST(AudioOutputTest, FirstSourceCreatesTheNoiseSuppressorWhenEnabled) {
    TestSupport::LogCapture log;
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        OutputFixture f;
        f.output->setDenoiseEnabled(enabled);
        ScriptedSource a;
        ScriptedSource b;
        f.output->registerSource(&a);
        EXPECT_EQ(f.output->getDenoiser() != nullptr, enabled);
        if (enabled) {
            AudioUtils::Denoiser* first = f.output->getDenoiser();
            f.output->registerSource(&b);  // only the first source builds it
            EXPECT_EQ(f.output->getDenoiser(), first);
            EXPECT_EQ(first->getChannels(), 1);
        }
    }
    size_t lines = 0;
    for (const auto& line : log.lines()) {
        lines += (line.level == ILogger::Info && line.text.rfind("denoising enabled for: deviceId=", 0) == 0) ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u);
}

// Operation tracking is switched through a static setter, so the test turns it off again
// afterwards. While the source is polled, exactly one label is on the stack, and it names
// AudioOutput.cpp. After the drain the stack is empty again.
TEST(AudioOutputTest, PollNamesItselfOnTheOperationStackWhileTrackingIsOn) {
    OutputFixture f;
    // A source that looks at the executor's operation stack while it is polled.
    class PeekingSource : public ScriptedSource {
    public:
        std::deque<const char*> seen;
        size_t pollSourceAudio(int16_t* buffer, size_t count, bool mix) override {
            seen = TaskExecutor::current()->getOperations();
            return ScriptedSource::pollSourceAudio(buffer, count, mix);
        }
    };
    PeekingSource source;
    f.output->registerSource(&source);
    TaskExecutor::setOperationTracking(true);
    std::vector<int16_t> out(80);
    f.output->pollIntoV2(out.data(), out.size(), nullptr, nullptr);
    f.engine.drain();
    TaskExecutor::setOperationTracking(false);
    ASSERT_EQ(source.seen.size(), 1u);
    EXPECT_EQ(std::string(source.seen[0]).rfind("AudioOutput.cpp:", 0), 0u) << source.seen[0];
    EXPECT_TRUE(f.engine.executor().getOperations().empty());
}

}  // namespace
