/*
 * Tests Recording against a test engine that subscribes inputs as the engine does. The tests cover
 * the refusals of start and the fact that they leave existing files alone, the keeping of only the
 * newest maxMs of a 12-second capture and its single write at stop, and a "null" target that
 * reports power and writes nothing. Work that belongs on the engine's main queue is run through
 * runOnMain.
 */
#include "tessal/media/recording/Recording.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/media/audio/AudioInput.h"
#include "tessal/media/recording/IRecordingEngine.h"
#include "tessal/media/recording/RiffUtils.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/testing/AudioDevicesForTests.h"
#include "tessal/media/testing/MediaEngineForTests.h"

using TestSupport::CountingInput;
using TestSupport::Held;
using TestSupport::LogCapture;
using TestSupport::MediaEngineForTests;
using TestSupport::ScratchDirectory;

namespace {

// This must match the tag Recording logs under, since LogCapture counts messages by tag.
const char* const kRecordingTestTag = "Recording";

// The engine's side of a recording, as the engine does it: the input starts
// with its first subscriber and stops after its last.
class RecordingEngine : public IRecordingEngine {
public:
    explicit RecordingEngine(MediaEngineForTests& media) : media(media) {}

    RtpPayloadManager* getRtpPayloadManager() override { return media.getRtpPayloadManager(); }
    const ConfigurationObjects::EnginePolicyAudio& getEngineAudioSettings() override {
        return media.getEngineAudioSettings();
    }
    bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) override {
        subscribes++;
        // Refuses on demand, and refuses a target without a codec id, before touching the input;
        // subscribes also counts the refused calls.
        if (refuse || target->getAudioCaptureEncoderId() == 0) {
            return false;
        }
        bool added = false;
        bool failed = false;
        const size_t count = input->subscribe(target, added, failed);
        if (failed) {
            return false;
        }
        // Only a first subscriber that was actually added starts the input, and that start's
        // result becomes the answer; later subscribers succeed without a start.
        return (count == 1 && added) ? input->start() : true;
    }
    void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) override {
        unsubscribes++;
        bool removed = false;
        // The input is stopped once its last subscriber has gone.
        if (input->unsubscribe(target, removed) == 0) {
            input->stop();
        }
    }
    void onEngineAudioDeviceEvent(const char* json) override { deviceEvents.emplace_back(json); }

    MediaEngineForTests& media;
    bool refuse = false;
    int subscribes = 0;
    int unsubscribes = 0;
    std::vector<std::string> deviceEvents;
};

struct RecordingFixture {
    RecordingFixture() {
        input->setEngine(&media);
        input->setEngineSamplingRate(8000);
        input->setEngineChannels(1);
    }
    // count samples numbered from first, in blocks of 800, through the input.
    void capture(size_t count, int16_t first = 0) {
        std::vector<int16_t> block(800);
        int16_t next = first;
        // Only whole blocks are sent, so a count that is not a multiple of 800 rounds up:
        // capture(1000) sends 1600 samples.
        for (size_t done = 0; done < count; done += block.size()) {
            // The ramp lets the test know where each kept sample came from; next wraps as int16_t
            // past 32767.
            for (auto& s : block) {
                s = next++;
            }
            input->notifyTargets(block.data(), block.size());
        }
        media.drain();
    }
    template <typename F>
    auto onMain(F fn) {
        // fn runs on the engine's main queue, and its result is copied out through the reference
        // capture.
        decltype(fn()) result{};
        media.runOnMain([&] { result = fn(); });
        return result;
    }

    MediaEngineForTests media;
    RecordingEngine engine{media};
    Held<CountingInput> input;
};

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// All four cases share one fixture, so the counts checked after the loop add up over every case.
TEST(RecordingTest, StartRefusals) {
    ScratchDirectory dir;
    RecordingFixture f;
    struct Case {
        std::string name;
        uint64_t maxMs;
        bool refuseSubscription;
        bool starts;
        const char* error;
    };
    // 60000 ms, the limit itself, still starts, while 60001 does not; the empty name and the
    // refused subscription fail before anything is written.
    for (const auto& c : std::vector<Case>{
             {"a.wav", 60000, false, true, nullptr},
             {"b.wav", 60001, false, false, "no more than 60 seconds of recording is allowed"},
             {"", 1000, false, false, "no file name specified for recording"},
             {"c.wav", 1000, true, false, "subscribeToAudioInput failed"},
         }) {
        SCOPED_TRACE(c.name + "/" + std::to_string(c.maxMs));
        LogCapture log;
        // The empty case passes an empty but non-null name, which Recording treats as no name.
        const std::string path = c.name.empty() ? "" : dir.file(c.name);
        // A refused recording leaves an existing file of its name alone.
        if (!path.empty()) {
            // The file is seeded so the test can tell whether a stop replaced it.
            std::ofstream(path) << "precious";
        }
        f.engine.refuse = c.refuseSubscription;
        {
            Recording r(&f.engine, f.input.get(), path.c_str(), c.maxMs);
            EXPECT_EQ(f.onMain([&] { return r.start(); }), c.starts);
            if (c.error != nullptr) {
                EXPECT_EQ(log.count(ILogger::Error, kRecordingTestTag, c.error), 1u);
                // A refused start leaves no subscriber on the input.
                EXPECT_EQ(f.input->getSubscriberCount(), 0u);
            }
            // Stopping twice checks that the second stop does nothing.
            f.media.runOnMain([&] { r.stop(); });
            f.media.runOnMain([&] { r.stop(); });
        }
        if (!path.empty()) {
            // Only the started recording writes, and it replaces the seed even though nothing was
            // captured.
            EXPECT_EQ(readText(path) == "precious", !c.starts);
        }
    }
    // Only the successful start was unsubscribed, once.
    EXPECT_EQ(f.engine.unsubscribes, 1);
    // Every recording released its reference, so only the fixture's own hold remains.
    EXPECT_EQ(f.input->getReferenceCount(), 1);
}

TEST(RecordingTest, KeepsTheNewestMaxMsAndWritesThemAtStop) {
    ScratchDirectory dir;
    RecordingFixture f;
    const std::string path = dir.file("rec.wav");
    // Allocated on the heap so that its destructor can be run on the main queue at a chosen point.
    auto* r = new Recording(&f.engine, f.input.get(), path.c_str(), 5000);
    ASSERT_TRUE(f.onMain([&] { return r->start(); }));
    // The recording is the input's first subscriber, so subscribing started the input once.
    EXPECT_EQ(f.input->starts, 1);
    EXPECT_EQ(r->getAudioCaptureEncoderId(), f.media.getRtpPayloadManager()->getCodecIdByTessalType(5));
    ASSERT_NE(r->getAudioCaptureEncoderId(), 0u);

    f.capture(96000, 0);  // 12 s at 8000 Hz mono
    // The only subscriber asked for no encoding: nothing waits in the encoder.
    IEncoder* encoder = f.input->getEncoderFor(r);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->pendingSamples().length(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing reaches the disk before the stop
    EXPECT_TRUE(f.engine.deviceEvents.empty());   // no power meter, no reports

    f.media.runOnMain([&] { r->stop(); });
    EXPECT_EQ(f.input->stops, 1);
    int32_t channels = 0;
    int32_t rate = 0;
    int16_t* samples = nullptr;
    size_t count = 0;
    ASSERT_TRUE(RiffUtils::readRiff(path.c_str(), &channels, &rate, &samples, &count, nullptr, nullptr, false, nullptr,
                                    nullptr));
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 8000);
    // 5000 ms at 8000 Hz mono is 40000 samples.
    ASSERT_EQ(count, 40000u);
    std::vector<int16_t> expected(40000);
    // The last 40000 of the 96000 samples start at ramp value 56000, which as an int16_t is -9536.
    std::iota(expected.begin(), expected.end(), static_cast<int16_t>(56000));  // the ramp wraps as int16_t does
    EXPECT_EQ(std::vector<int16_t>(samples, samples + count), expected);
    // The array from readRiff is owned by the caller and freed with delete[].
    delete[] samples;

    // The destructor neither unsubscribes again nor writes again.
    std::filesystem::remove(path);
    f.media.runOnMain([&] { delete r; });
    // The destructor's stop returns at once, so the count stays at the one from the explicit stop.
    EXPECT_EQ(f.engine.unsubscribes, 1);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RecordingTest, NullTargetReportsPowerAndWritesNothing) {
    LogCapture log;
    ScratchDirectory dir;
    RecordingFixture f;
    f.input->createPowerMeter(800);
    const auto before = std::filesystem::current_path();
    // The working directory becomes the scratch directory, so a file actually named "null" would
    // show up there.
    std::filesystem::current_path(dir.path());
    {
        Recording r(&f.engine, f.input.get(), "null", 1000);
        ASSERT_TRUE(f.onMain([&] { return r.start(); }));
        EXPECT_TRUE(r.isNullTarget());
        // capture(1600, 100) sends two blocks, 100..899 and 900..1699, and each one gives one
        // power report.
        f.capture(1600, 100);
        f.media.runOnMain([&] { r.stop(); });
        // A null target never writes into its buffer.
        EXPECT_EQ(r.buffer().getUsedCount(), 0u);
    }
    std::filesystem::current_path(before);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    ASSERT_EQ(f.engine.deviceEvents.size(), 2u);
    // The second report is checked: it has exactly one key, "power", with a level above zero for
    // the non-silent ramp.
    const auto report = nlohmann::json::parse(f.engine.deviceEvents[1]);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report.size(), 1u);
    EXPECT_GT(report["power"].get<double>(), 0.0);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "received 800 samples, last power="), 2u);
}

}  // namespace
