/*
 * Tests LinuxSpeaker against ALSA in several cases: a missing library, playback into a raw file,
 * recovery from failed writes, a rate the hardware replaces, a refused format, an unknown device,
 * and a stop while the thread waits for a poll. wrap replaces entries in the speaker's binding
 * with wrappers that record their arguments into the global gSpeakerSeen and forward to a second,
 * real binding. Each fixture points that global at its own SpeakerSeen.
 */
#include "tessal/media/devices/LinuxSpeaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "common/base/Platform.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/media/testing/AudioDevicesForTests.h"
#include "tessal/media/testing/MediaEngineForTests.h"

using TestSupport::Held;
using TestSupport::LogCapture;
using TestSupport::MainExecutorGate;
using TestSupport::MediaEngineForTests;
using TestSupport::ScratchDirectory;
using TimingForTests::waitUntil;

namespace {

// What the wrapped calls saw; one speaker at a time per test.
struct SpeakerSeen {
    // Guards the vectors, which the playback thread fills while the test thread reads them.
    std::mutex lock;
    AlsaBinding* binding = nullptr;  // the real calls
    std::vector<unsigned long> bufferRequests;
    std::vector<unsigned long> writes;
    std::vector<int16_t> written;
    std::atomic<int> failWrites{0};
    std::atomic<int> recovers{0};
    // Zero leaves the granted rate as ALSA returns it. Any other value overrides it.
    unsigned int grantRate = 0;
};
SpeakerSeen* gSpeakerSeen = nullptr;

// Records each buffer size requested at configuration, then forwards the call to the real binding.
int wrappedBufferSize(AlsaBinding::Pcm* pcm, AlsaBinding::HwParams* hw, AlsaBinding::Frames* frames) {
    {
        std::lock_guard<std::mutex> guard(gSpeakerSeen->lock);
        gSpeakerSeen->bufferRequests.push_back(*frames);
    }
    return gSpeakerSeen->binding->snd_pcm_hw_params_set_buffer_size_near(pcm, hw, frames);
}

AlsaBinding::SignedFrames (*gRealWrite)(AlsaBinding::Pcm*, const void*, AlsaBinding::Frames) = nullptr;
// While failWrites is positive, each write returns -EPIPE without recording anything. Other writes
// record the frame count and the samples before the real write.
AlsaBinding::SignedFrames wrappedWrite(AlsaBinding::Pcm* pcm, const void* data, AlsaBinding::Frames frames) {
    // The test PCM is not paced by a sound card; this keeps the loop from
    // spinning flat out.
    TimingForTests::sleepMs(1);
    if (gSpeakerSeen->failWrites.load() > 0) {
        gSpeakerSeen->failWrites--;
        return -EPIPE;
    }
    {
        std::lock_guard<std::mutex> guard(gSpeakerSeen->lock);
        gSpeakerSeen->writes.push_back(frames);
        const auto* samples = static_cast<const int16_t*>(data);
        // The frame count is used as the sample count, which holds for the fixture's mono format.
        gSpeakerSeen->written.insert(gSpeakerSeen->written.end(), samples, samples + frames);
    }
    return gRealWrite(pcm, data, frames);
}

int (*gRealSpeakerRecover)(AlsaBinding::Pcm*, int, int) = nullptr;
int wrappedSpeakerRecover(AlsaBinding::Pcm* pcm, int error, int silent) {
    gSpeakerSeen->recovers++;
    return gRealSpeakerRecover(pcm, error, silent);
}

int (*gRealRate)(AlsaBinding::Pcm*, AlsaBinding::HwParams*, unsigned int*, int*) = nullptr;
// The real call runs first, so ALSA's configuration is kept while the reported rate is replaced.
int wrappedRate(AlsaBinding::Pcm* pcm, AlsaBinding::HwParams* hw, unsigned int* rate, int* dir) {
    const int rc = gRealRate(pcm, hw, rate, dir);
    if (gSpeakerSeen->grantRate != 0) {
        *rate = gSpeakerSeen->grantRate;
    }
    return rc;
}

// Refuses every format with -EINVAL. The speaker logs this as rc=-22.
int refusedFormat(AlsaBinding::Pcm*, AlsaBinding::HwParams*, int) {
    return -EINVAL;
}

// True when needle appears as a contiguous run inside haystack.
bool contains(const std::vector<int16_t>& haystack, const std::vector<int16_t>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Sets the platform's ALSA output name for the test's life.
class AlsaOutputName {
public:
    explicit AlsaOutputName(const std::string& name) {
        // As in the capture configuration, the platform is fully reinitialized so it sees the new
        // output name.
        while (PlatformGetInitializationCount() > 0) {
            PlatformDeinitialize();
        }
        setenv("TESSAL_ALSA_AUDIO_OUTPUT_DEVICE_NAME", name.c_str(), 1);
        PlatformInitialize();
    }
    ~AlsaOutputName() {
        PlatformDeinitialize();
        unsetenv("TESSAL_ALSA_AUDIO_OUTPUT_DEVICE_NAME");
    }
};

struct LinuxSpeakerFixture {
    // Uses 16000 Hz mono with 50 ms buffering and three buffers, which gives 800-sample device
    // buffers and a 2400-frame PCM buffer.
    LinuxSpeakerFixture() {
        engine.setEngineFormat(16000, 1);
        speaker->setEngine(&engine);
        speaker->setEngineSamplingRate(16000);
        speaker->setEngineChannels(1);
        speaker->setSamplingRate(16000);
        speaker->setChannels(1);
        speaker->setBufferingMs(50);
        speaker->setBufferCount(3);
        gSpeakerSeen = &seen;
    }
    // Loads the real library and wraps calls; false without ALSA.
    bool wrap() {
        // The speaker's binding must load; the real binding's load result is not checked.
        if (!speaker->binding().load()) {
            return false;
        }
        AlsaBinding& b = speaker->binding();
        real.load();
        seen.binding = &real;
        gRealWrite = real.snd_pcm_writei;
        gRealSpeakerRecover = real.snd_pcm_recover;
        gRealRate = real.snd_pcm_hw_params_set_rate_near;
        b.snd_pcm_hw_params_set_buffer_size_near = &wrappedBufferSize;
        b.snd_pcm_writei = &wrappedWrite;
        b.snd_pcm_recover = &wrappedSpeakerRecover;
        b.snd_pcm_hw_params_set_rate_near = &wrappedRate;
        return true;
    }
    ~LinuxSpeakerFixture() {
        // The speaker is released before gSpeakerSeen is cleared, because its destructor stops the
        // device and the thread may still call the wrappers until then.
        speaker.reset();
        gSpeakerSeen = nullptr;
    }

    SpeakerSeen seen;
    AlsaBinding real;
    MediaEngineForTests engine;
    Held<LinuxSpeaker> speaker;
};

TEST(LinuxSpeakerTest, WithoutTheLibraryTheStartFailsAndMarksTheFault) {
    LogCapture log;
    LinuxSpeakerFixture f;
    f.speaker->binding().setLibraryName("libtessal-no-such-sound-library.so.2");
    EXPECT_FALSE(f.speaker->startDevice());
    // A failed binding load marks the fault time, so the wrapper can retry.
    EXPECT_NE(f.speaker->getFaultedAtMs(), 0);
    EXPECT_FALSE(f.speaker->isOpen());
    EXPECT_EQ(log.countContaining(ILogger::Warning, "dlopen() failed, errno="), 1u);
    EXPECT_EQ(log.count(ILogger::Error, "LinuxSpeaker", "alsa binding failed"), 1u);
}

TEST(LinuxSpeakerTest, PlaysTheQueuedSamplesInOrderThroughTheDefaultOutput) {
    LogCapture log;
    ScratchDirectory dir;
    const std::string file = dir.file("out.raw");
    // This uses ALSA's file plugin, which writes the played samples raw to this file.
    AlsaOutputName name("file:FILE=" + file + ",FORMAT=raw");
    LinuxSpeakerFixture f;
    if (!f.wrap()) {
        GTEST_SKIP() << "no libasound.so.2 on this machine";
    }
    f.speaker->setHardwareId(LinuxSpeaker::kDefaultOutputHardwareId);
    // Fed by a wrapper, the poll draws directly from the pending queue instead of waiting for a
    // task on the main queue.
    f.speaker->setFedByWrapper(true);
    ASSERT_TRUE(f.speaker->startDevice());
    EXPECT_TRUE(f.speaker->isOpen());
    EXPECT_FALSE(f.speaker->isStarting());
    EXPECT_EQ(f.speaker->getTargetBufferSamples(), 800u);
    // A second start on an open speaker returns true without another configuration, so
    // bufferRequests stays at one.
    EXPECT_TRUE(f.speaker->startDevice());  // already open: nothing changes
    {
        std::lock_guard<std::mutex> guard(f.seen.lock);
        ASSERT_EQ(f.seen.bufferRequests.size(), 1u);
        // 3 buffers × 800 frames.
        EXPECT_EQ(f.seen.bufferRequests[0], 2400u);
    }

    // 2400 samples fill three device buffers.
    std::vector<int16_t> ramp(2400);
    std::iota(ramp.begin(), ramp.end(), 1);
    f.speaker->queuePendingSamples(ramp.data(), ramp.size());
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(f.seen.lock);
            // A contiguous search is used because buffers written before the ramp arrived, or
            // after it ran out, may surround it.
            return contains(f.seen.written, ramp);
        },
        30000));
    f.speaker->stopDevice();
    EXPECT_FALSE(f.speaker->isOpen());
    {
        std::lock_guard<std::mutex> guard(f.seen.lock);
        // Every write is one full 800-frame buffer.
        for (unsigned long frames : f.seen.writes) {
            EXPECT_EQ(frames, 800u);
        }
    }
    // The file holds what actually reached the PCM after the wrapper, read back as 16-bit samples.
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> played(bytes.size() / 2);
    std::memcpy(played.data(), bytes.data(), played.size() * 2);
    EXPECT_TRUE(contains(played, ramp));
    EXPECT_EQ(log.count(ILogger::Info, "LinuxSpeaker", "using specified hardware id 'linux_default_output'"), 1u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "closed speaker {"), 1u);
}

TEST(LinuxSpeakerTest, FailedWritesAreRecoveredAndPlaybackGoesOn) {
    LogCapture log;
    LinuxSpeakerFixture f;
    if (!f.wrap()) {
        GTEST_SKIP() << "no libasound.so.2 on this machine";
    }
    // Two injected failures are recovered, and their buffers are dropped. Waiting for three
    // recorded writes shows that playback went on after them.
    f.seen.failWrites = 2;
    // Opens ALSA's null PCM by name.
    f.speaker->setHardwareId("null");
    f.speaker->setFedByWrapper(true);
    ASSERT_TRUE(f.speaker->startDevice());
    EXPECT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(f.seen.lock);
            return f.seen.writes.size() >= 3;
        },
        30000));
    f.speaker->stopDevice();
    EXPECT_EQ(f.seen.recovers.load(), 2);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "XRUN recovered from XRUN"), 2u);
}

TEST(LinuxSpeakerTest, GrantedRateReplacesTheAskedOne) {
    LogCapture log;
    LinuxSpeakerFixture f;
    if (!f.wrap()) {
        GTEST_SKIP() << "no libasound.so.2 on this machine";
    }
    // The hardware appears to grant 48000 Hz when 44100 Hz is asked for.
    f.seen.grantRate = 48000;
    f.speaker->setSamplingRate(44100);
    f.speaker->setHardwareId("null");
    f.speaker->setFedByWrapper(true);
    ASSERT_TRUE(f.speaker->startDevice());
    // The descriptor now carries the granted rate.
    EXPECT_EQ(f.speaker->getSamplingRate(), 48000);
    EXPECT_EQ(log.count(ILogger::Warning, "LinuxSpeaker",
                        "the rate 44100 Hz is not supported by this hardware - using 48000 Hz instead"),
              1u);
    f.speaker->stopDevice();
}

TEST(LinuxSpeakerTest, ConfigurationFailureClosesAndMarksTheFault) {
    LogCapture log;
    LinuxSpeakerFixture f;
    if (!f.wrap()) {
        GTEST_SKIP() << "no libasound.so.2 on this machine";
    }
    // Set after wrap, so configuration fails at the format step.
    f.speaker->binding().snd_pcm_hw_params_set_format = &refusedFormat;
    f.speaker->setHardwareId("null");
    EXPECT_FALSE(f.speaker->startDevice());
    EXPECT_FALSE(f.speaker->isOpen());
    EXPECT_NE(f.speaker->getFaultedAtMs(), 0);
    EXPECT_EQ(
        log.count(ILogger::Error, "LinuxSpeaker", "snd_pcm_hw_params_set_format failed [rc=-22, Invalid argument]"),
        1u);

    // A second fixture repoints gSpeakerSeen at its own SpeakerSeen. The first fixture stays alive
    // but has no open device.
    LogCapture log2;
    LinuxSpeakerFixture g;
    if (!g.wrap()) {
        GTEST_SKIP();
    }
    // No configuration defines this name, so the open itself fails.
    g.speaker->setHardwareId("tessal_no_such_pcm");
    EXPECT_FALSE(g.speaker->startDevice());
    EXPECT_EQ(log2.countContaining(ILogger::Error, "failed to set hardware id 'tessal_no_such_pcm' for speaker [rc="),
              1u);
}

TEST(LinuxSpeakerTest, StopWhileTheThreadWaitsForAPollEnds) {
    LinuxSpeakerFixture f;
    if (!f.wrap()) {
        GTEST_SKIP() << "no libasound.so.2 on this machine";
    }
    f.speaker->setHardwareId("null");
    // Not fed by a wrapper: the poll is a task on the blocked "engineMainQ",
    // so the thread waits for it.
    MainExecutorGate gate(f.engine.executor());
    ASSERT_TRUE(f.speaker->startDevice());
    f.speaker->stop();  // cancels the queued poll, wakes and joins the thread
    EXPECT_FALSE(f.speaker->isOpen());
    gate.open();
    f.engine.drain();
    std::lock_guard<std::mutex> guard(f.seen.lock);
    // No poll completed, so nothing was written.
    EXPECT_TRUE(f.seen.writes.empty());
}

}  // namespace
