// The engine's shared audio devices: the raw PCM capture files
// of `audio.saveInputPcm` and `audio.saveOutputPcm` (where they are written
// and what they hold) and the log sequence of the audio shutdown at the
// engine's stop.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/UtilsTime.h"
#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/testing/AudioPolicyForTests.h"
#include "tessal/media/audio/AudioDeviceCallback.h"
#include "tessal/media/audio/AudioInput.h"
#include "tessal/media/audio/AudioOutput.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/testing/AudioDevicesForTests.h"

namespace engine_shared_audio_test {

using json = nlohmann::json;
using TestSupport::LogCapture;
constexpr int kSharedAudioPatienceMs = 30000;

bool sharedAudioEventually(const std::function<bool()>& condition) {
    return TimingForTests::waitUntil(condition, kSharedAudioPatienceMs);
}

// An application device whose instances are numbered from 7 and whose
// starts succeed.
std::atomic<int32_t> g_sharedAudioNextInstance{7};
int32_t sharedAudioDeviceControl(int16_t, int16_t, int32_t operation, intptr_t) {
    return operation == AudioDeviceOperation::kCreate ? g_sharedAudioNextInstance++ : 0;
}

// Sets an environment variable for the scope and takes it away after.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : _name(name) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() { ::unsetenv(_name.c_str()); }

private:
    std::string _name;
};

std::vector<int16_t> readSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    EXPECT_EQ(bytes.size() % 2, 0u) << path;
    return samples;
}

std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> out;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
        out.push_back(entry.path().filename().string());
    }
    return out;
}

std::string pointerText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

class EngineSharedAudioTest : public ::testing::Test {
protected:
    void TearDown() override { stopEngine(); }

    // An engine without sound hardware on the test policy, extra merged over
    // it, started: its registry holds the null speaker as device 1.
    void startEngine(const json& extra = json::object()) {
        engine = new Engine();
        engine->performInitialization();
        json p = EngineTestSupport::audioPolicy(scratch.path());
        p["internals"]["delayedMicrophoneClosureSecs"] = 0;
        p.merge_patch(extra);
        ASSERT_TRUE(engine->setPolicy(p.dump().c_str()));
        ASSERT_TRUE(engine->start());
        g_sharedAudioNextInstance = 7;
    }
    void stopEngine() {
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            delete engine;
            engine = nullptr;
        }
    }
    void onMain(const std::function<void()>& fn) { engine->getMainExecutor()->submitAndWait("test", fn); }
    std::string enginePointer() const { return pointerText(static_cast<const void*>(engine)); }

    // An application microphone registered and created, with the instance
    // the engine got for it.
    AudioInput* createApplicationMicrophone(int32_t& deviceId, int16_t& instance) {
        deviceId = engine->audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})",
                                               &sharedAudioDeviceControl);
        EXPECT_GT(deviceId, 0);
        AudioInput* input = nullptr;
        onMain([&] { input = engine->createAudioInput(deviceId); });
        instance = static_cast<int16_t>(g_sharedAudioNextInstance.load() - 1);
        return input;
    }
    // Feeds the samples through the application's path in 20 ms blocks and
    // waits until "engineMainQ" has handed them on.
    void feed(int32_t deviceId, int16_t instance, const std::vector<int16_t>& samples) {
        for (size_t at = 0; at < samples.size(); at += 160) {
            const size_t n = std::min<size_t>(160, samples.size() - at);
            ASSERT_EQ(engine->audioDeviceWriteBuffer(static_cast<int16_t>(deviceId), instance, samples.data() + at, n),
                      0);
        }
        for (int i = 0; i < 3; i++) {
            onMain([] {});
        }
    }

    TestSupport::ScratchDirectory scratch;
    Engine* engine = nullptr;
};

// ---- Capture files ----

// An output's capture file lies in <dataDirectory>/audio/output, named after
// the wall-clock milliseconds of its creation, and holds every block the
// output mixed (800 samples a tick at 8000 Hz mono), before gain control.
TEST_F(EngineSharedAudioTest, OutputCaptureHoldsTheMixOfEveryTick) {
    ScopedEnvironment unnamed("TESSAL_SAVEOUTPUTPCM_FILE", nullptr);
    LogCapture log;
    startEngine({{"audio", {{"saveOutputPcm", true}}}});
    TestSupport::ScriptedSource source;
    source.sampleAt = [](uint64_t poll, size_t index) { return static_cast<int16_t>(poll * 100 + index % 50); };

    const uint64_t before = static_cast<uint64_t>(Utils::systemNowMs());
    AudioOutput* output = nullptr;
    onMain([&] { output = engine->createAudioOutput(1); });
    const uint64_t after = static_cast<uint64_t>(Utils::systemNowMs());
    ASSERT_NE(output, nullptr);
    onMain([&] { output->registerSource(&source); });
    ASSERT_TRUE(sharedAudioEventually([&] { return source.polls() >= 3; }));
    uint64_t polls = 0;
    const std::string self = "{" + enginePointer() + "}";
    onMain([&] {
        // In one task: no tick comes between the last poll and the release.
        output->unregisterSource(&source);
        polls = source.polls();
        engine->releaseAudioOutput(output);
    });
    stopEngine();  // every device is gone and its file closed

    const std::string directory = scratch.path() + "/audio/output";
    const std::vector<std::string> files = filesIn(directory);
    ASSERT_EQ(files.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(files[0], m, std::regex("([0-9]+)\\.pcm"))) << files[0];
    const uint64_t stamp = std::stoull(m[1].str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    const std::string path = directory + "/" + files[0];
    EXPECT_EQ(log.count(ILogger::Warning, "Engine",
                        self + " createAudioOutput is saving output audio for device id 1 to '" + path + "'"),
              1u);

    const std::vector<int16_t> samples = readSamples(path);
    ASSERT_EQ(samples.size(), polls * 800) << "one block of 800 samples per tick";
    for (size_t i = 0; i < samples.size(); i++) {
        const uint64_t poll = i / 800 + 1;
        ASSERT_EQ(samples[i], static_cast<int16_t>(poll * 100 + (i % 800) % 50)) << "sample " << i;
    }
}

// TESSAL_SAVEOUTPUTPCM_FILE names the file; one that cannot be made leaves
// the output working without it.
TEST_F(EngineSharedAudioTest, OutputCaptureFileNamedByTheEnvironment) {
    LogCapture log;
    {
        ScopedEnvironment named("TESSAL_SAVEOUTPUTPCM_FILE", "speaker.pcm");
        startEngine({{"audio", {{"saveOutputPcm", true}}}});
        AudioOutput* output = nullptr;
        onMain([&] { output = engine->createAudioOutput(1); });
        ASSERT_NE(output, nullptr);
        onMain([&] { engine->releaseAudioOutput(output); });
        const std::string path = scratch.path() + "/audio/output/speaker.pcm";
        EXPECT_EQ(filesIn(scratch.path() + "/audio/output"), std::vector<std::string>{"speaker.pcm"});
        EXPECT_EQ(log.count(ILogger::Warning, "Engine",
                            "{" + enginePointer() + "} createAudioOutput is saving output audio for device id 1 to '" +
                                path + "'"),
                  1u);
    }
    {
        ScopedEnvironment unusable("TESSAL_SAVEOUTPUTPCM_FILE", "no-such-folder/speaker.pcm");
        TestSupport::ScriptedSource source;
        AudioOutput* output = nullptr;
        onMain([&] { output = engine->createAudioOutput(1); });
        ASSERT_NE(output, nullptr) << "the device works without its file";
        const std::string path = scratch.path() + "/audio/output/no-such-folder/speaker.pcm";
        EXPECT_EQ(log.count(ILogger::Error, "Engine",
                            "{" + enginePointer() + "} createAudioOutput could not create output file '" + path +
                                "' for device id 1"),
                  1u);
        onMain([&] { output->registerSource(&source); });
        EXPECT_TRUE(sharedAudioEventually([&] { return source.polls() >= 1; }));
        onMain([&] {
            output->unregisterSource(&source);
            engine->releaseAudioOutput(output);
        });
    }
    // Without the switch no file is made.
    stopEngine();
    std::filesystem::remove_all(scratch.path() + "/audio");
    startEngine();
    AudioOutput* output = nullptr;
    onMain([&] { output = engine->createAudioOutput(1); });
    ASSERT_NE(output, nullptr);
    onMain([&] { engine->releaseAudioOutput(output); });
    EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/audio/output"));
}

// An input's capture file lies in <dataDirectory>/audio/input and holds the
// samples that a subscriber took, in order; samples that no subscriber
// wanted are not written.
TEST_F(EngineSharedAudioTest, InputCaptureHoldsWhatTheSubscribersTook) {
    ScopedEnvironment named("TESSAL_SAVEINPUTPCM_FILE", "microphone.pcm");
    LogCapture log;
    startEngine({{"audio", {{"saveInputPcm", true}}}});
    int32_t deviceId = 0;
    int16_t instance = 0;
    AudioInput* input = createApplicationMicrophone(deviceId, instance);
    ASSERT_NE(input, nullptr);
    const std::string path = scratch.path() + "/audio/input/microphone.pcm";
    EXPECT_EQ(log.count(ILogger::Warning, "Engine",
                        "{" + enginePointer() + "} createAudioInput is saving input audio for device id " +
                            std::to_string(deviceId) + " to '" + path + "'"),
              1u);

    TestSupport::RecordingCaptureSubscriber subscriber{0, 20, 0};
    subscriber.codecId = engine->getRtpPayloadManager()->getCodecIdByName("ctG711ulaw");
    bool subscribed = false;
    onMain([&] { subscribed = engine->subscribeToAudioInput(input, &subscriber); });
    ASSERT_TRUE(subscribed);

    std::vector<int16_t> spoken(800);
    for (size_t i = 0; i < spoken.size(); i++) {
        spoken[i] = static_cast<int16_t>(static_cast<int>(i) * 37 - 12000);
    }
    feed(deviceId, instance, spoken);
    onMain([&] { subscriber.wants = false; });
    feed(deviceId, instance, std::vector<int16_t>(320, 4321));
    size_t offered = 0;
    onMain([&] {
        for (const auto& offer : subscriber.offers) {
            offered += offer.samples.size();
        }
        engine->unsubscribeFromAudioInput(input, &subscriber);
        engine->releaseAudioInput(input);
    });
    EXPECT_EQ(offered, spoken.size() + 320) << "both were offered";
    stopEngine();

    EXPECT_EQ(filesIn(scratch.path() + "/audio/input"), std::vector<std::string>{"microphone.pcm"});
    EXPECT_EQ(readSamples(path), spoken) << "what was taken, and nothing that was declined";
}

// A file input gets a capture file too, its address named in the line; a
// capture file that cannot be made leaves an input working without it.
TEST_F(EngineSharedAudioTest, FileInputCaptureAndAnUnusableInputFile) {
    LogCapture log;
    startEngine({{"audio", {{"saveInputPcm", true}}}});
    {
        ScopedEnvironment named("TESSAL_SAVEINPUTPCM_FILE", "from-file.pcm");
        AudioInput* input = nullptr;
        onMain([&] { input = engine->createAudioUriInput("file:///nowhere/talk.wav", 1); });
        ASSERT_NE(input, nullptr);
        onMain([&] { engine->releaseAudioInput(input); });
        EXPECT_EQ(
            log.count(ILogger::Warning, "Engine",
                      "{" + enginePointer() +
                          "} createAudioInput is saving input audio for device id 'file:///nowhere/talk.wav' to '" +
                          scratch.path() + "/audio/input/from-file.pcm'"),
            1u);
    }
    {
        ScopedEnvironment unusable("TESSAL_SAVEINPUTPCM_FILE", "no-such-folder/microphone.pcm");
        int32_t deviceId = 0;
        int16_t instance = 0;
        AudioInput* input = createApplicationMicrophone(deviceId, instance);
        ASSERT_NE(input, nullptr) << "the device works without its file";
        EXPECT_EQ(
            log.count(ILogger::Error, "Engine",
                      "{" + enginePointer() + "} createAudioInput could not create input file '" + scratch.path() +
                          "/audio/input/no-such-folder/microphone.pcm' for device id " + std::to_string(deviceId)),
            1u);
        onMain([&] { engine->releaseAudioInput(input); });
    }
}

// ---- Audio shutdown ----

// The Engine lines of the audio shutdown, from its first line to its last.
std::vector<std::string> shutdownSequence(LogCapture& log) {
    std::vector<std::string> out;
    bool inside = false;
    for (const auto& l : log.lines()) {
        if (l.tag != "Engine") {
            continue;
        }
        if (l.text == "audioSystemShutdown starting") {
            inside = true;
        }
        if (inside) {
            EXPECT_EQ(l.level, ILogger::Debug) << l.text;
            out.push_back(l.text);
        }
        if (l.text == "audioSystemShutdown done") {
            inside = false;
        }
    }
    return out;
}

// At the engine's stop every speaker and then every microphone still in the
// maps is stopped, each in key order (device id first) and each with its
// line, between its opening and closing lines; the delayed inputs are
// stopped before. The devices stay in their maps: the clean-up finds them.
TEST_F(EngineSharedAudioTest, ShutdownLogsSpeakersThenMicrophonesInKeyOrder) {
    // Ids 1 and 2 inputs (1 the default), 3 the null speaker, 4 an output.
    json extra;
    extra["namedAudioDevices"]["inputs"] = {{{"name", "i1"}, {"id", "hw-i1"}, {"isDefault", true}},
                                            {{"name", "i2"}, {"id", "hw-i2"}, {"isDefault", false}}};
    extra["namedAudioDevices"]["outputs"] = {{{"name", "o4"}, {"id", "hw-o4"}, {"isDefault", true}}};
    extra["internals"]["delayedMicrophoneClosureSecs"] = 15;
    startEngine(extra);
    int32_t microphoneId = 0;
    int16_t instance = 0;
    AudioInput* delayed = createApplicationMicrophone(microphoneId, instance);
    ASSERT_NE(delayed, nullptr);
    ASSERT_EQ(microphoneId, 5);

    TestSupport::RecordingCaptureSubscriber subscriber{0, 20, 0};
    subscriber.codecId = engine->getRtpPayloadManager()->getCodecIdByName("ctG711ulaw");
    onMain([&] {
        // Made out of key order: the shutdown goes by key.
        ASSERT_NE(engine->createAudioOutput(4), nullptr);
        ASSERT_NE(engine->createAudioOutput(3), nullptr);
        ASSERT_NE(engine->createAudioInput(2), nullptr);
        ASSERT_NE(engine->createAudioInput(1), nullptr);
        // The application microphone waits in delayed closure.
        ASSERT_TRUE(engine->subscribeToAudioInput(delayed, &subscriber));
        engine->unsubscribeFromAudioInput(delayed, &subscriber);
    });

    LogCapture log;
    const std::string self = "{" + enginePointer() + "}";
    engine->stop();
    const std::vector<std::string> expected = {
        "audioSystemShutdown starting",
        "shutting down speakers ..........",
        self + " shutting down speaker device 3",
        self + " shutting down speaker device 4",
        "shutting down microphones ..........",
        self + " shutting down microphone device 1",
        self + " shutting down microphone device 2",
        self + " shutting down microphone device 5",
        "audioSystemShutdown done",
    };
    EXPECT_EQ(shutdownSequence(log), expected);

    // The delayed input was stopped first.
    size_t delayedAt = SIZE_MAX;
    size_t startingAt = SIZE_MAX;
    const auto lines = log.lines();
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].tag == "Engine" &&
            lines[i].text == "stopAllDelayedAudioInputs stopping " + pointerText(static_cast<const void*>(delayed))) {
            delayedAt = i;
        }
        if (lines[i].tag == "Engine" && lines[i].text == "audioSystemShutdown starting") {
            startingAt = i;
        }
    }
    ASSERT_NE(delayedAt, SIZE_MAX);
    EXPECT_LT(delayedAt, startingAt);

    // The clean-up stops nothing again and finds the devices where they were.
    engine->performCleanup();
    EXPECT_EQ(shutdownSequence(log).size(), expected.size()) << "one shutdown only";
    EXPECT_EQ(log.count(ILogger::Warning, "Engine", "speakers are still active during deinitialize"), 1u);
    EXPECT_EQ(log.count(ILogger::Warning, "Engine", "microphones are still active during deinitialize"), 1u);
    delete engine;
    engine = nullptr;
}

// With no device made the shutdown still logs its frame; with audio off it
// logs nothing.
TEST_F(EngineSharedAudioTest, ShutdownWithoutDevicesAndWithAudioOff) {
    {
        LogCapture log;
        startEngine();
        stopEngine();
        EXPECT_EQ(shutdownSequence(log),
                  (std::vector<std::string>{"audioSystemShutdown starting", "shutting down speakers ..........",
                                            "shutting down microphones ..........", "audioSystemShutdown done"}));
    }
    LogCapture log;
    startEngine({{"audio", {{"enabled", false}}}});
    stopEngine();
    EXPECT_TRUE(shutdownSequence(log).empty());
    EXPECT_EQ(log.countContaining(ILogger::Debug, "audioSystemShutdown"), 0u);
}

}  // namespace engine_shared_audio_test
