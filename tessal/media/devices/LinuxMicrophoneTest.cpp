/*
 * Tests LinuxMicrophone against a test engine in three cases: a missing library, a full capture
 * from a file-backed ALSA PCM that includes one injected overrun, and an unknown device name. The
 * microphone's read and recover entries are replaced by wrappers. These wrappers count their calls
 * and forward them to a second, separately loaded AlsaBinding. They report through the global
 * gSeen, which each fixture points at its own Seen, so only one fixture can be live at a time.
 */
#include "tessal/media/devices/LinuxMicrophone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "common/base/Platform.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"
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

const char* const kSystemAlsaConf = "/usr/share/alsa/alsa.conf";

// The capture thread writes these counters while the test thread reads them, which is why they are
// atomics.
struct Seen {
    std::atomic<int> failReads{0};
    std::atomic<int> recovers{0};
    std::atomic<unsigned long> lastRequest{0};
};
Seen* gSeen = nullptr;

AlsaBinding::SignedFrames (*gRealRead)(AlsaBinding::Pcm*, void*, AlsaBinding::Frames) = nullptr;
AlsaBinding::SignedFrames wrappedRead(AlsaBinding::Pcm* pcm, void* data, AlsaBinding::Frames frames) {
    // The test PCM is not paced by a sound card; this keeps the thread from
    // flooding "engineMainQ".
    TimingForTests::sleepMs(2);
    // Records the frame count asked for by each read. The overrun test expects 800.
    gSeen->lastRequest = frames;
    // While failReads is positive, each read returns -EPIPE without touching the infile, and the
    // capture loop passes that error to snd_pcm_recover.
    if (gSeen->failReads.load() > 0) {
        gSeen->failReads--;
        return -EPIPE;
    }
    return gRealRead(pcm, data, frames);
}

int (*gRealRecover)(AlsaBinding::Pcm*, int, int) = nullptr;
int wrappedRecover(AlsaBinding::Pcm* pcm, int error, int silent) {
    gSeen->recovers++;
    return gRealRecover(pcm, error, silent);
}

// A capture PCM "tessal_test_capture" that reads the infile over the null
// device, defined in a file that ALSA reads after the system configuration;
// the platform's input name points at it.
class CaptureConfiguration {
public:
    // Writes an ALSA definition for a file PCM whose reads come from infile as raw samples and
    // whose writes go to the null device.
    CaptureConfiguration(const std::string& directory, const std::string& infile) {
        const std::string conf = directory + "/tessal-test-alsa.conf";
        std::ofstream(conf) << "pcm.tessal_test_capture {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                               "  infile \""
                            << infile << "\"\n  format \"raw\"\n}\n";
        // ALSA_CONFIG_PATH lists the system configuration first and the test file after it, so the
        // tessal_test_capture PCM is defined on top of the standard definitions.
        setenv("ALSA_CONFIG_PATH", (std::string(kSystemAlsaConf) + ":" + conf).c_str(), 1);
        // The platform is fully deinitialized and then initialized again after the input name is
        // set, so the new initialization sees tessal_test_capture.
        while (PlatformGetInitializationCount() > 0) {
            PlatformDeinitialize();
        }
        setenv("TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME", "tessal_test_capture", 1);
        PlatformInitialize();
    }
    // Undoes the constructor's platform initialization and environment changes.
    ~CaptureConfiguration() {
        PlatformDeinitialize();
        unsetenv("TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME");
        unsetenv("ALSA_CONFIG_PATH");
    }
};

struct LinuxMicrophoneFixture {
    // Engine and device both run at 16000 Hz with two channels and 50 ms buffering, which gives a
    // mono source block of 800 samples.
    LinuxMicrophoneFixture() : subscriber(0, 20, 0) {
        gSeen = &seen;
        engine.setEngineFormat(16000, 2);
        subscriber.codecId = engine.getRtpPayloadManager()->getCodecIdByName("ctG711ulaw");
        subscriber.wants = false;
        mic->setEngine(&engine);
        mic->setEngineSamplingRate(16000);
        mic->setEngineChannels(2);
        mic->setSamplingRate(16000);
        mic->setChannels(2);
        mic->setBufferingMs(50);
        mic->setBufferCount(3);
    }
    bool wrap() {
        // Both the microphone's binding and the separate real binding must load; otherwise the
        // calling test is skipped.
        if (!mic->binding().load() || !real.load()) {
            return false;
        }
        // The real entry points come from the second binding, so the wrappers can forward to them
        // after the microphone's own entries are overwritten.
        gRealRead = real.snd_pcm_readi;
        gRealRecover = real.snd_pcm_recover;
        mic->binding().snd_pcm_readi = &wrappedRead;
        mic->binding().snd_pcm_recover = &wrappedRecover;
        return true;
    }
    bool start() {
        bool started = false;
        // Subscribing and starting run on the main queue, which is where start and stop belong.
        engine.runOnMain([&] {
            bool added = false;
            bool failed = false;
            mic->subscribe(&subscriber, added, failed);
            started = mic->start();
        });
        return started;
    }
    size_t offers() {
        size_t n = 0;
        // subscriber.offers is read on the main queue, the same queue the capture notifications
        // are posted to.
        engine.runOnMain([&] { n = subscriber.offers.size(); });
        return n;
    }
    ~LinuxMicrophoneFixture() {
        // Stops on the main queue, then drains the engine so posted notifications finish before
        // the microphone is released and gSeen is cleared.
        engine.runOnMain([&] {
            mic->stop();
            mic->unsubscribeAll();
        });
        engine.drain();
        mic.reset();
        gSeen = nullptr;
    }

    // Declared first, so it is destroyed after the microphone whose wrappers write to it.
    Seen seen;
    AlsaBinding real;
    MediaEngineForTests engine;
    RecordingCaptureSubscriber subscriber;
    Held<LinuxMicrophone> mic;
};

TEST(LinuxMicrophoneTest, WithoutTheLibraryTheStartFails) {
    LogCapture log;
    LinuxMicrophoneFixture f;
    // The library cannot be found, so the binding load inside start fails.
    f.mic->binding().setLibraryName("libtessal-no-such-sound-library.so.2");
    EXPECT_FALSE(f.start());
    EXPECT_FALSE(f.mic->isOpen());
    EXPECT_EQ(log.count(ILogger::Error, "LinuxMicrophone", "alsa binding failed"), 1u);
}

TEST(LinuxMicrophoneTest, MonoCaptureReachesTwoChannelSubscribersAndSurvivesAnOverrun) {
    // The capture configuration names this file ahead of the test file, so the test is skipped
    // without it.
    if (!std::filesystem::exists(kSystemAlsaConf)) {
        GTEST_SKIP() << "no system ALSA configuration";
    }
    LogCapture log;
    ScratchDirectory dir;
    // A ramp from 1 to 8000 makes both order and duplication visible in what the subscriber
    // receives.
    std::vector<int16_t> input(8000);
    std::iota(input.begin(), input.end(), 1);
    const std::string infile = dir.file("in.raw");
    std::ofstream(infile, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 2));
    // The configuration is created before the fixture, so the input name is in place when the
    // microphone starts.
    CaptureConfiguration configuration(dir.path(), infile);
    LinuxMicrophoneFixture f;
    if (!f.wrap()) {
        GTEST_SKIP() << "no libasound.so.2 on this machine";
    }
    // The injected failure consumes no input. The first successful read therefore still starts at
    // sample 1, and exactly one recover is expected.
    f.seen.failReads = 1;  // the very first read overruns
    f.mic->setHardwareId(LinuxMicrophone::kDefaultInputHardwareId);
    ASSERT_TRUE(f.start());
    EXPECT_TRUE(f.mic->isOpen());
    // 16000 Hz × 50 ms on one channel gives 800.
    EXPECT_EQ(f.mic->getSourceBufferSamples(), 800u);
    ASSERT_TRUE(waitUntil([&] { return f.offers() >= 2; }, 30000));
    // The stop joins the capture thread, so the counters read below are final.
    f.engine.runOnMain([&] { f.mic->stop(); });
    EXPECT_FALSE(f.mic->isOpen());
    EXPECT_EQ(f.seen.lastRequest.load(), 800u);
    EXPECT_EQ(f.seen.recovers.load(), 1);

    // Each mono sample twice, in the infile's order.
    std::vector<int16_t> expected;
    // Two offers each cover one 800-frame read, which makes 1600 mono samples. Each sample appears
    // twice in the two-channel output.
    for (size_t i = 0; i < 1600; i++) {
        expected.push_back(input[i]);
        expected.push_back(input[i]);
    }
    std::vector<int16_t> got;
    f.engine.runOnMain([&] {
        for (size_t i = 0; i < 2; i++) {
            // Each offer holds 800 frames × 2 channels.
            EXPECT_EQ(f.subscriber.offers[i].samples.size(), 1600u);
            got.insert(got.end(), f.subscriber.offers[i].samples.begin(), f.subscriber.offers[i].samples.end());
        }
    });
    EXPECT_EQ(got, expected);
    EXPECT_EQ(log.count(ILogger::Info, "LinuxMicrophone", "using specified hardware id 'linux_default_input'"), 1u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "closed microphone {"), 1u);
}

TEST(LinuxMicrophoneTest, UnknownDeviceFailsTheStartAndStops) {
    LogCapture log;
    LinuxMicrophoneFixture f;
    if (!f.wrap()) {
        GTEST_SKIP() << "no libasound.so.2 on this machine";
    }
    // No ALSA configuration defines this name, so opening the PCM fails.
    f.mic->setHardwareId("tessal_no_such_pcm");
    EXPECT_FALSE(f.start());
    EXPECT_FALSE(f.mic->isOpen());
    EXPECT_EQ(log.countContaining(ILogger::Error, "failed to set hardware id 'tessal_no_such_pcm' for microphone [rc="),
              1u);
}

}  // namespace
