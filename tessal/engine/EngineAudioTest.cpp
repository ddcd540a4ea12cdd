// The engine's audio: the device registry (built from the platform and the
// policy, refreshed, extended by the application), shared inputs and outputs
// and their delayed closing, a talker heard through a hardware speaker, file
// recordings of the default input and the group-by-group PCM power report.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/UtilsTime.h"
#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/testing/AudioPolicyForTests.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"
#include "tessal/media/audio/AudioInput.h"
#include "tessal/media/audio/AudioOutput.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/devices/AbstractedSpeaker.h"
#include "tessal/media/devices/ApplicationSpeaker.h"
#include "tessal/media/devices/LinuxSpeaker.h"
#include "tessal/media/devices/NullSpeaker.h"
#include "tessal/media/recording/RiffUtils.h"
#include "tessal/media/testing/AudioDevicesForTests.h"

namespace engine_audio_test {

using json = nlohmann::json;
using TestSupport::LogCapture;
using TestSupport::RecordingGroupNotifications;
constexpr int kPatienceMs = 30000;

// Polls the condition every 2 ms until it holds or patienceMs has passed. After the deadline it
// checks once more, so a condition that turns true during the final sleep still counts. The
// default of kPatienceMs (30 s) is an upper bound: a passing wait returns as soon as its condition
// holds.
bool eventually(const std::function<bool()>& condition, int patienceMs = kPatienceMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The engine with the platform's devices a test gives it.
class SeamEngine : public Engine {
public:
    // Held while the test thread replaces the device lists and while the engine reads them in
    // listPlatformAudioDevices, so a refresh never copies a half-changed vector.
    std::mutex lock;
    std::vector<AudioUtils::PlatformAudioDevice> platformInputs;   // guarded by lock
    std::vector<AudioUtils::PlatformAudioDevice> platformOutputs;  // guarded by lock

protected:
    // Direction 0 takes the inputs and any other value takes the outputs. Matching entries are
    // appended to what the engine passes in, not put in place of it.
    void listPlatformAudioDevices(int32_t direction, std::vector<AudioUtils::PlatformAudioDevice>& list) override {
        std::lock_guard<std::mutex> guard(lock);
        const auto& source = direction == 0 ? platformInputs : platformOutputs;
        list.insert(list.end(), source.begin(), source.end());
    }
};

// Records engine and recording callbacks under one lock as (name, id, detail) tuples, so tests can
// wait on counts from any thread. Start and stop callbacks are ignored because no test counts
// them.
class EngineEvents : public IEngineNotifications, public IAudioRecordingNotifications {
public:
    void onEngineStarted(const char*) override {}
    void onEngineStopped(const char*) override {}
    void onEngineAudioDevicesRefreshed(const char* detail) override { add("refreshed", "", detail); }
    void onEngineGroupByGroupPcmPowerLevels(const char* detail) override { add("power", "", detail); }
    void onEngineAudioDeviceEvent(const char* detail) override { add("device", "", detail); }
    void onAudioRecordingStarted(const char* id, const char* detail) override { add("started", id, detail); }
    void onAudioRecordingFailed(const char* id, const char* detail) override { add("failed", id, detail); }
    void onAudioRecordingEnded(const char* id, const char* detail) override { add("ended", id, detail); }

    // (name, id, detail) in arrival order.
    std::vector<std::tuple<std::string, std::string, std::string>> all() {
        // Returns a copy, so callers can scan it without holding the lock while callbacks keep
        // arriving.
        std::lock_guard<std::mutex> guard(_lock);
        return _events;
    }
    std::vector<std::string> details(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& e : all()) {
            if (std::get<0>(e) == name) {
                out.push_back(std::get<2>(e));
            }
        }
        return out;
    }
    // Counts through details(), which copies the whole log each time; fine for the few dozen
    // events these tests produce.
    size_t count(const std::string& name) { return details(name).size(); }
    void clear() {
        std::lock_guard<std::mutex> guard(_lock);
        _events.clear();
    }

private:
    // Null id or detail pointers are stored as empty strings, so comparisons with std::string
    // never meet a null.
    void add(const char* name, const char* id, const char* detail) {
        std::lock_guard<std::mutex> guard(_lock);
        _events.emplace_back(name, id != nullptr ? id : "", detail != nullptr ? detail : "");
    }
    std::mutex _lock;
    std::vector<std::tuple<std::string, std::string, std::string>> _events;
};

// What an application's audio device callback is asked; instances are
// numbered from 7.
struct DeviceCalls {
    // Guards calls, which the device-control callback appends to from engine threads while tests
    // read it.
    std::mutex lock;
    std::vector<std::tuple<int16_t, int16_t, int32_t>> calls;
    // Atomic so the callback's post-increment and instance() in FileRecordingTest can meet without
    // the lock.
    std::atomic<int32_t> nextInstance{7};
    std::vector<int32_t> operations() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<int32_t> out;
        for (const auto& c : calls) {
            out.push_back(std::get<2>(c));
        }
        return out;
    }
    // Works on a copy taken under the lock, so the count is a snapshot; the wait loops poll it
    // again.
    size_t countOf(int32_t operation) {
        const auto ops = operations();
        return static_cast<size_t>(std::count(ops.begin(), ops.end(), operation));
    }
};
DeviceCalls g_engineAudioCalls;

int32_t engineAudioDeviceControl(int16_t deviceId, int16_t instanceId, int32_t operation, intptr_t) {
    std::lock_guard<std::mutex> guard(g_engineAudioCalls.lock);
    g_engineAudioCalls.calls.emplace_back(deviceId, instanceId, operation);
    // Only kCreate yields an instance, taken by post-increment: the first create after startEngine
    // returns 7, the next 8. Every other operation returns 0.
    return operation == AudioDeviceOperation::kCreate ? g_engineAudioCalls.nextInstance++ : 0;
}

// The hardware id is the name with "hw-" in front, the same form namedDevice uses, so tests can
// expect "hw-mic" for "mic".
AudioUtils::PlatformAudioDevice platformDevice(const std::string& name, bool isDefault) {
    AudioUtils::PlatformAudioDevice d;
    d.name = name;
    d.hardwareId = "hw-" + name;
    d.isDefault = isDefault;
    return d;
}

// Builds a namedAudioDevices policy entry; its "id" becomes the registry hardwareId, e.g. "hw-i1"
// for "i1".
json namedDevice(const std::string& name, bool isDefault) {
    return {{"name", name}, {"id", "hw-" + name}, {"isDefault", isDefault}};
}

// An audio group on loopback receiving on rxPort, without a microphone.
json audioGroupDocument(const std::string& id, int rxPort = 0) {
    // Type 1 with an encoder and inputId -1: a group that receives and plays but opens no
    // microphone. blockAdvertising keeps it off the network beyond its two loopback ports.
    json g;
    g["type"] = 1;
    g["id"] = id;
    g["interfaceName"] = "lo";
    // A caller that must send to the group passes its own rxPort; otherwise any free port will do.
    g["rx"] = {{"address", "127.0.0.1"}, {"port", rxPort != 0 ? rxPort : TestSupport::freePort()}};
    g["tx"] = {{"address", "127.0.0.1"}, {"port", TestSupport::freePort()}};
    g["txAudio"]["encoder"] = 1;
    g["audio"]["inputId"] = -1;
    g["blockAdvertising"] = true;
    return g;
}

// A talker's RTP packet: 20 ms of a square wave of +-8000 in G.711 mu-law.
std::vector<uint8_t> talkerPacket(uint16_t sequence) {
    // Fills the codec's lookup tables before linearToUlaw is used; it is called on every packet.
    G711::initializeTables();
    // The usual 12-byte RTP header: version 2 with no padding or extension, payload type 0
    // (mu-law), the sequence big-endian, then the timestamp and a fixed SSRC.
    std::vector<uint8_t> packet = {0x80, 0, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    // 160 samples per packet at 8 kHz is 20 ms, so the timestamp steps by 160 per sequence:
    // sequence 3 gives timestamp 480.
    const uint32_t ts = sequence * 160u;
    packet.insert(packet.end(), {static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                                 static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0, 0, 0x55, 0x55});
    for (size_t i = 0; i < 160; i++) {
        // i/4 flips sign every 4 samples: a period of 8 samples, a 1 kHz tone at 8 kHz, with
        // amplitude 8000.
        packet.push_back(G711::linearToUlaw(static_cast<int16_t>((i / 4) % 2 == 0 ? 8000 : -8000)));
    }
    return packet;
}

// The limit of 4000 is half the talker's amplitude, so silence or low noise never passes and a
// decoded talker sample (about ±8000) does.
bool hasLoudSample(const int16_t* samples, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (samples[i] > 4000 || samples[i] < -4000) {
            return true;
        }
    }
    return false;
}

class EngineAudioTest : public ::testing::Test {
protected:
    // Stops an engine the test started, even after a failed assertion or a skip.
    void TearDown() override { stopEngine(); }

    // An engine on the test policy with extra merged over it, started.
    void startEngine(const json& extra = json::object()) {
        // Each test builds its own engine. The platform lists are copied in before setPolicy and
        // start, so the first device enumeration already sees them.
        engine = new SeamEngine();
        engine->performInitialization();
        const json p = EngineTestSupport::audioPolicy(scratch.path(), extra);
        {
            std::lock_guard<std::mutex> guard(engine->lock);
            engine->platformInputs = platformInputs;
            engine->platformOutputs = platformOutputs;
        }
        // ASSERT in a void helper returns only from startEngine; the calling test goes on but the
        // failure is recorded.
        ASSERT_TRUE(engine->setPolicy(p.dump().c_str()));
        engine->setEngineNotificationSubscriber(&events);
        engine->setAudioRecordingNotificationSubscriber(&events);
        engine->setGroupNotificationSubscriber(&groups);
        ASSERT_TRUE(engine->start());
        // Clears device-control calls made during startup and restarts instance numbers at 7, so
        // each test counts only its own calls and can expect instance 7 first.
        std::lock_guard<std::mutex> guard(g_engineAudioCalls.lock);
        g_engineAudioCalls.calls.clear();
        g_engineAudioCalls.nextInstance = 7;
    }
    // Clears the pointer after deleting, so a second call (from TearDown after an explicit stop)
    // does nothing.
    void stopEngine() {
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            delete engine;
            engine = nullptr;
        }
    }

    // Runs fn on the engine's main executor and blocks until it has run. An empty fn therefore
    // waits for work submitted ahead of it on that executor.
    void onMain(const std::function<void()>& fn) { engine->getMainExecutor()->submitAndWait("test", fn); }

    json devices() {
        std::string text;
        engine->getAudioDevicesJson(text);
        // Only the "list" array of the engine's device JSON; tests index it in registry order.
        return json::parse(text)["list"];
    }
    json device(int id) {
        for (const auto& d : devices()) {
            if (d["deviceId"] == id) {
                return d;
            }
        }
        // A missing id gives a null json, so expectations on its fields fail instead of throwing.
        return json();
    }

    TestSupport::ScratchDirectory scratch;
    std::vector<AudioUtils::PlatformAudioDevice> platformInputs;
    std::vector<AudioUtils::PlatformAudioDevice> platformOutputs;
    SeamEngine* engine = nullptr;
    EngineEvents events;
    RecordingGroupNotifications groups;
};

// ---- Registry ----

TEST_F(EngineAudioTest, WithoutHardwareTheRegistryHoldsOnlyTheNullSpeaker) {
    // No hardwareEnabled in the policy and no platform devices, so only the built-in null speaker
    // (direction 2, output) remains.
    startEngine();
    const json list = devices();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["deviceId"], 1);
    EXPECT_EQ(list[0]["direction"], 2);
    EXPECT_EQ(list[0]["name"], Engine::kNullSpeakerName);
    EXPECT_EQ(list[0]["hardwareId"], Engine::kNullSpeakerName);
    EXPECT_EQ(list[0]["isPresent"], true);
    EXPECT_EQ(list[0]["isDefault"], false);
    EXPECT_EQ(list[0]["isAdad"], false);
    EXPECT_EQ(list[0]["samplingRate"], 8000);
}

// The policy's hardware list replaces the platform's; devices that differ
// only in isDefault are one; named devices follow each direction's list.
TEST_F(EngineAudioTest, PolicyDevicesMergeIntoTheRegistry) {
    // Marked default so that, if the platform list were merged in, it would show; the expected
    // list has no such entry.
    platformOutputs = {platformDevice("never-used", true)};
    json extra;
    extra["audio"]["hardwareEnabled"] = true;
    extra["audio"]["registry"]["outputs"] = {{{"name", "spk"}, {"hardwareId", "hw-spk"}, {"isDefault", true}},
                                             {{"name", "spk"}, {"hardwareId", "hw-spk"}, {"isDefault", false}}};
    extra["namedAudioDevices"]["inputs"] = {namedDevice("named-in", false)};
    extra["namedAudioDevices"]["outputs"] = {namedDevice("named-out", false)};
    startEngine(extra);
    std::vector<std::tuple<int, int, std::string, bool>> seen;
    for (const auto& d : devices()) {
        seen.emplace_back(d["deviceId"], d["direction"], d["hardwareId"], d["isDefault"]);
    }
    const std::vector<std::tuple<int, int, std::string, bool>> expected = {
        {1, 1, "hw-named-in", false},
        {2, 2, "hw-spk", true},
        {3, 2, Engine::kNullSpeakerName, false},
        {4, 2, "hw-named-out", false},
    };
    // Ids follow one counter: the named input first (1), then outputs in order — policy speaker 2,
    // null speaker 3, named output 4.
    EXPECT_EQ(seen, expected) << devices().dump();
}

// A device that goes keeps its entry and id, not present; when it comes back
// the same entry is present again. An application device is marked not present
// by every refresh.
TEST_F(EngineAudioTest, RefreshMarksGoneDevicesAndKeepsTheirIds) {
    platformInputs = {platformDevice("mic", true)};
    platformOutputs = {platformDevice("spk", true)};
    // The platform gives mic (1) and spk (2); the null speaker is 3, so three entries before any
    // registration.
    startEngine({{"audio", {{"hardwareEnabled", true}}}});
    ASSERT_EQ(devices().size(), 3u);
    const int32_t adad =
        engine->audioDeviceRegister(R"({"samplingRate":16000,"channels":1,"direction":2})", &engineAudioDeviceControl);
    // Application registration takes the next id from the same counter as hardware: 4.
    EXPECT_EQ(adad, 4);

    {
        std::lock_guard<std::mutex> guard(engine->lock);
        engine->platformInputs.clear();
        // mic vanishes and a headset that is not default arrives; spk is untouched.
        engine->platformInputs.push_back(platformDevice("headset", false));
    }
    engine->refreshAudioDevices();
    ASSERT_TRUE(eventually([&] { return events.count("refreshed") == 1; }));
    // The refresh reports the whole list in its notification detail, the same shape as
    // getAudioDevicesJson.
    const json refreshed = json::parse(events.details("refreshed")[0])["list"];
    ASSERT_EQ(refreshed.size(), 5u) << refreshed.dump();
    EXPECT_EQ(refreshed[0]["name"], "mic");
    EXPECT_EQ(refreshed[0]["isPresent"], false);
    EXPECT_EQ(refreshed[1]["name"], "spk");
    EXPECT_EQ(refreshed[1]["isPresent"], true);
    EXPECT_EQ(refreshed[3]["deviceId"], adad);
    EXPECT_EQ(refreshed[3]["isPresent"], false);
    // The headset takes 5 rather than the free-looking 4, because registration already used 4.
    EXPECT_EQ(refreshed[4]["deviceId"], 5) << "the counter is shared with registrations";
    EXPECT_EQ(refreshed[4]["name"], "headset");

    {
        std::lock_guard<std::mutex> guard(engine->lock);
        // mic comes back under the same name and hardware id, so the refresh finds its old entry
        // rather than adding a sixth.
        engine->platformInputs.push_back(platformDevice("mic", true));
    }
    engine->refreshAudioDevices();
    ASSERT_TRUE(eventually([&] { return events.count("refreshed") == 2; }));
    EXPECT_EQ(device(1)["isPresent"], true);
    EXPECT_EQ(devices().size(), 5u);
}

TEST_F(EngineAudioTest, ApplicationRegistrationChecksItsDescriptor) {
    LogCapture log;
    startEngine();
    struct Case {
        const char* json;
        int32_t result;
        const char* line;  // the error line, or null
    };
    // The first two registrations take ids 2 and 3 after the null speaker's 1. Each rejected
    // descriptor returns -2 and logs its error line. The string sampling rate is rejected as the
    // wrong type, and empty, null and unparsable text all share one parse error.
    for (const Case& c : std::vector<Case>{
             {R"({"samplingRate":16000,"channels":1,"direction":2})", 2, nullptr},
             {R"({"samplingRate":8000,"channels":2,"direction":1,"isAdad":false,"deviceId":99,"name":"app"})", 3,
              nullptr},
             {R"({"samplingRate":44100,"channels":1,"direction":2})", -2,
              "audio device descriptor has an invalid sampling rate"},
             {R"({"samplingRate":8000,"channels":3,"direction":2})", -2,
              "audio device descriptor has an invalid channel count"},
             {R"({"samplingRate":8000,"channels":1,"direction":0})", -2,
              "audio device descriptor has an invalid direction"},
             {R"({"samplingRate":"8000","channels":1,"direction":1})", -2,
              "audio device descriptor has an invalid sampling rate"},
             {"{not json", -2, "cannot parse audio device descriptor JSON configuration"},
             {"", -2, "cannot parse audio device descriptor JSON configuration"},
             {nullptr, -2, "cannot parse audio device descriptor JSON configuration"},
         }) {
        SCOPED_TRACE(c.json != nullptr ? c.json : "(null)");
        // Several cases share an error line, so the count is taken before each call and must grow
        // by exactly one.
        const size_t before = c.line != nullptr ? log.count(ILogger::Error, "Engine", c.line) : 0;
        EXPECT_EQ(engine->audioDeviceRegister(c.json, &engineAudioDeviceControl), c.result);
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(ILogger::Error, "Engine", c.line), before + 1);
        }
    }
    const json first = device(2);
    EXPECT_EQ(first["isAdad"], true);
    EXPECT_EQ(first["name"], "");
    EXPECT_EQ(first["isPresent"], false);
    EXPECT_EQ(first["samplingRate"], 16000);
    // The second descriptor asked for isAdad false, deviceId 99 and a name; the registry shows
    // isAdad true and id 3, so those fields do not carry through in this case.
    EXPECT_EQ(device(3)["isAdad"], true) << "set whatever the descriptor says";
    EXPECT_EQ(device(3)["deviceId"], 3);
    EXPECT_EQ(devices().size(), 3u);

    // Removal: the null speaker stays; an application device goes; an
    // unknown id is nothing.
    EXPECT_EQ(engine->audioDeviceUnregister(1), 0);
    // Asking to remove the null speaker returns 0 like a success, but it logs an error and the
    // entry stays.
    EXPECT_EQ(log.count(ILogger::Error, "Engine", "audioDeviceUnregister attempted to unregister a non-adad device 1"),
              1u);
    EXPECT_EQ(engine->audioDeviceUnregister(2), 0);
    EXPECT_EQ(engine->audioDeviceUnregister(77), 0);
    // Only id 2 went: the null speaker (1) and the second application device (3) remain, in id
    // order.
    ASSERT_EQ(devices().size(), 2u);
    EXPECT_EQ(devices()[0]["deviceId"], 1);
    EXPECT_EQ(devices()[1]["deviceId"], 3);
    // Id 2 is free again but the counter moves on to 4. A null control callback is still accepted
    // at registration.
    EXPECT_EQ(engine->audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})", nullptr), 4)
        << "ids are not reused";
}

// A group's hardware ids name registry entries of their direction.
TEST_F(EngineAudioTest, GroupHardwareIdsAreLookedUpInTheRegistry) {
    json extra;
    extra["namedAudioDevices"]["outputs"] = {namedDevice("out", false)};
    // With no inputs, the null speaker is output id 1 and the named output "hw-out" is id 2.
    startEngine(extra);
    const auto audioGroup = [](const std::string& id) { return audioGroupDocument(id); };
    json unknownInput = audioGroup("in");
    unknownInput["audio"]["inputHardwareId"] = "hw-none";
    json unknownOutput = audioGroup("out");
    // No output has this hardware id, so the group fails with status -13; an unknown input
    // hardware id gives -12.
    unknownOutput["audio"]["outputHardwareId"] = "hw-out-but-input";
    json known = audioGroup("known");
    // Looked up among outputs by hardware id, this resolves to the null speaker's id, 1.
    known["audio"]["outputHardwareId"] = Engine::kNullSpeakerName;
    for (const json& g : {unknownInput, unknownOutput, known}) {
        engine->createGroup(g.dump().c_str());
    }
    ASSERT_TRUE(groups.waitFor("onGroupCreateFailed", 2));
    ASSERT_TRUE(groups.waitFor("onGroupCreated", 1));
    std::vector<std::string> failures;
    for (const auto& e : groups.events()) {
        if (e.name == "onGroupCreateFailed") {
            failures.push_back(e.detail);
        }
    }
    // Failures come in creation order, each naming the group id and the status its lookup
    // produced.
    EXPECT_EQ(failures, (std::vector<std::string>{R"({"id":"in","status":-12})", R"({"id":"out","status":-13})"}));
    // Groups are reached on the main executor, where the engine's group lookup runs.
    onMain([&] {
        Group* g = engine->findGroup("known");
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->getConfig().audio.outputId, 1);
        ASSERT_NE(g->getAudioOutput(), nullptr);
        EXPECT_EQ(g->getAudioOutput()->getDeviceId(), 1);
    });
}

// ---- Shared devices ----

// Ids 1 to 4 inputs (1 the default), 5 the null speaker, 6 the default
// output.
class SharedAudioTest : public EngineAudioTest {
protected:
    void SetUp() override {
        json extra;
        extra["namedAudioDevices"]["inputs"] = {namedDevice("i1", true), namedDevice("i2", false),
                                                namedDevice("i3", false), namedDevice("i4", false)};
        extra["namedAudioDevices"]["outputs"] = {namedDevice("o6", true)};
        startEngine(extra);
        // Confirms the numbering the fixture relies on: four inputs take 1 to 4, so the null
        // speaker is 5.
        ASSERT_EQ(device(5)["name"], Engine::kNullSpeakerName);
    }
};

TEST_F(SharedAudioTest, OutputsAreSharedByRequestedIdAndWrapped) {
    LogCapture log;
    TestSupport::ScriptedSource source;
    onMain([&] {
        // Both requests for id 5 return one object with a use count of 2; each create counts as a
        // user.
        AudioOutput* first = engine->createAudioOutput(5);
        AudioOutput* second = engine->createAudioOutput(5);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first, second);
        EXPECT_EQ(first->getUseCount(), 2);
        auto* wrapper = dynamic_cast<AbstractedSpeaker*>(first);
        ASSERT_NE(wrapper, nullptr) << "a non-application output comes wrapped";
        EXPECT_NE(dynamic_cast<NullSpeaker*>(wrapper->getInner()), nullptr);
        EXPECT_EQ(first->getDeviceId(), 5);

        // A registered source starts the wrapper; removing it leaves it running until the users
        // go.
        first->registerSource(&source);
        EXPECT_TRUE(wrapper->isRunning());
        first->unregisterSource(&source);
        // Keeps the object alive past the engine's last release, so isRunning can still be asked;
        // the matching release is at the end of the block.
        first->addRef();  // the test's, to look at it after the last release
        engine->releaseAudioOutput(first);
        EXPECT_TRUE(wrapper->isRunning()) << "one user left";
        engine->releaseAudioOutput(second);
        // The second release was the last user's, so the wrapper stopped.
        EXPECT_FALSE(wrapper->isRunning());
        AudioOutput* again = engine->createAudioOutput(5);
        EXPECT_NE(again, first) << "the last release took it out of the map";
        engine->releaseAudioOutput(again);
        first->release();

        // Sharing goes by the requested id: the default and its own id are
        // two objects for one device.
        AudioOutput* byDefault = engine->createAudioOutput(0);
        // Requested by its own id, the default output is a separate object from the one requested
        // as 0, even though both are one device.
        AudioOutput* byId = engine->createAudioOutput(6);
        ASSERT_NE(byDefault, nullptr);
        ASSERT_NE(byId, nullptr);
        EXPECT_NE(byDefault, byId);
        // The requested id, 0, is what the output reports, not the 6 it resolved to.
        EXPECT_EQ(byDefault->getDeviceId(), 0);
        EXPECT_NE(dynamic_cast<LinuxSpeaker*>(dynamic_cast<AbstractedSpeaker*>(byId)->getInner()), nullptr);
        engine->releaseAudioOutput(byDefault);
        engine->releaseAudioOutput(byId);

        // An output's id asked for as an input falls back to the default input.
        AudioInput* input = engine->createAudioInput(5);
        ASSERT_NE(input, nullptr);
        EXPECT_STREQ(input->getHardwareId(), "hw-i1");
        engine->releaseAudioInput(input);

        // Id 2 is an input, so the request falls back to the default output, hw-o6, and logs the
        // error checked below.
        AudioOutput* fallback = engine->createAudioOutput(2);
        ASSERT_NE(fallback, nullptr);
        EXPECT_STREQ(fallback->getHardwareId(), "hw-o6");
        engine->releaseAudioOutput(fallback);
    });
    EXPECT_EQ(log.countContaining(ILogger::Error, "deviceId 2 passed to createAudioOutput is not an output device, "
                                                  "trying default"),
              1u);
    EXPECT_EQ(log.countContaining(ILogger::Error, "deviceId 5 passed to createAudioInput is not an input device, "
                                                  "trying default"),
              1u);
    // Logged once, for the second create of id 5; later creates came after the last release and
    // built a new output.
    EXPECT_EQ(log.countContaining(ILogger::Debug, "using already-created speaker for device id 5"), 1u);
}

// An application microphone as the input, so that starts and stops show as
// its device-control calls.
class DelayedClosureTest : public EngineAudioTest {
protected:
    // seconds is how long the microphone stays open after its last unsubscription; 0 closes it at
    // once.
    void startWithDelay(int seconds) {
        // The housekeeping's own checks stay out of the way: the test runs
        // them with the times it chooses.
        startEngine({{"internals", {{"delayedMicrophoneClosureSecs", seconds}, {"housekeeperIntervalMs", 3600000}}}});
        // The application microphone takes id 2 after the null speaker, and its create, start and
        // stop calls land in g_engineAudioCalls.
        microphoneId = engine->audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})",
                                                   &engineAudioDeviceControl);
        ASSERT_GT(microphoneId, 0);
        onMain([&] { input = engine->createAudioInput(microphoneId); });
        ASSERT_NE(input, nullptr);
    }
    // Releases the input on the main executor before the engine is stopped and deleted in the base
    // TearDown.
    void TearDown() override {
        if (input != nullptr) {
            onMain([&] { engine->releaseAudioInput(input); });
        }
        EngineAudioTest::TearDown();
    }
    // Same steady clock in milliseconds that checkOnDelayedAudioInputs is given, so deadlines here
    // line up with the engine's.
    uint64_t now() { return static_cast<uint64_t>(Utils::steadyNowMs()); }
    bool subscribe() {
        bool ok = false;
        onMain([&] { ok = engine->subscribeToAudioInput(input, &subscriber); });
        return ok;
    }
    void unsubscribe() {
        onMain([&] { engine->unsubscribeFromAudioInput(input, &subscriber); });
    }
    // Runs the housekeeper's check by hand at a chosen time, since the interval set in
    // startWithDelay keeps the real one an hour away.
    void check(uint64_t at) {
        onMain([&] { engine->checkOnDelayedAudioInputs(at); });
    }
    size_t stops() { return g_engineAudioCalls.countOf(AudioDeviceOperation::kStop); }

    int32_t microphoneId = 0;
    AudioInput* input = nullptr;
    TestSupport::RecordingCaptureSubscriber subscriber{1, 20, 0};
};

TEST_F(DelayedClosureTest, WithoutADelayTheLastUnsubscriptionClosesAtOnce) {
    LogCapture log;
    startWithDelay(0);
    ASSERT_TRUE(subscribe());
    // The first subscriber starts the microphone: one kStart.
    EXPECT_EQ(g_engineAudioCalls.countOf(AudioDeviceOperation::kStart), 1u);
    unsubscribe();
    // With no delay the last unsubscription stops it at once.
    EXPECT_EQ(stops(), 1u);
    EXPECT_EQ(log.count(ILogger::Debug, "Engine", "unsubscribeFromAudioInput closing microphone"), 1u);
}

TEST_F(DelayedClosureTest, TheMicrophoneStaysOpenForTheDelayUnlessResubscribed) {
    LogCapture log;
    startWithDelay(1);
    // The subscriber asks for mu-law by the payload manager's id, looked up by name.
    subscriber.codecId = engine->getRtpPayloadManager()->getCodecIdByName("ctG711ulaw");
    ASSERT_TRUE(subscribe());
    uint64_t before = now();
    unsubscribe();
    uint64_t after = now();
    // The unsubscription ran no earlier than before, so its deadline is at least before + 1000; at
    // before + 999 it is not due. E.g. before = 10000 gives a deadline of 11000 or later, and the
    // check runs at 10999.
    check(before + 999);
    EXPECT_EQ(stops(), 0u) << "still open before its time";
    // A new first subscriber takes it out of the delay for good.
    ASSERT_TRUE(subscribe());
    // Far past the old deadline, yet nothing stops, because the resubscription removed the pending
    // close.
    check(after + 5000);
    EXPECT_EQ(stops(), 0u);

    unsubscribe();
    after = now();
    // Taken while the delay holds its reference, to show a second delay adds none and the stop
    // releases one.
    const int references = input->getReferenceCount();
    // A second delay (an unsubscription of nobody) moves the deadline and
    // keeps the one reference. The clock moves on 50 ms first, so the second
    // deadline lies after the latest the first could be.
    while (now() < after + 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unsubscribe();
    const uint64_t again = now();
    EXPECT_EQ(input->getReferenceCount(), references);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "(already previously delayed)"), 1u);
    // At after + 1000 the first deadline would be due; no stop shows that the second
    // unsubscription replaced it.
    check(after + 1000);
    EXPECT_EQ(stops(), 0u) << "the first deadline was moved";
    // again + 1000 is at or after the new deadline, so the microphone stops and drops the delay's
    // reference.
    check(again + 1000);
    EXPECT_EQ(stops(), 1u);
    EXPECT_EQ(input->getReferenceCount(), references - 1) << "the delay's reference went with it";
    EXPECT_EQ(log.countContaining(ILogger::Debug, "checkOnDelayedAudioInputs stopping"), 1u);
}

// A talker on an audio group plays through the default hardware speaker,
// here an ALSA file PCM.
TEST_F(EngineAudioTest, ATalkerIsHeardThroughAHardwareSpeaker) {
    const std::string file = scratch.path() + "/speaker.raw";
    json extra;
    extra["audio"]["hardwareEnabled"] = true;
    extra["audio"]["registry"]["outputs"] = {
        {{"name", "file"}, {"hardwareId", "file:FILE=" + file + ",FORMAT=raw"}, {"isDefault", true}}};
    platformInputs = {platformDevice("mic", true)};
    startEngine(extra);
    {
        // The speaker needs the sound library; without it there is nothing
        // to hear.
        AlsaBinding probe;
        if (!probe.load()) {
            GTEST_SKIP() << "no libasound.so.2 on this machine";
        }
    }
    const int port = TestSupport::freePort();
    // The group receives on a known port so the loopback sender can reach it.
    engine->createGroup(audioGroupDocument("talk", port).dump().c_str());
    engine->joinGroup("talk");
    ASSERT_TRUE(groups.waitFor("onGroupConnected"));

    TestSupport::LoopbackSocket sender;
    uint16_t sequence = 0;
    // Reads only what the speaker wrote since the last look. The file PCM has
    // no clock: the speaker writes silence as fast as it can, so the file
    // grows by megabytes between looks.
    std::streamoff seen = 0;
    // 65536 samples (128 KiB) per read, reused across looks.
    std::vector<int16_t> chunk(1 << 16);
    const auto loud = [&] {
        std::ifstream in(file, std::ios::binary);
        in.seekg(seen);
        bool found = false;
        while (in) {
            in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 2));
            // gcount counts bytes; an odd trailing byte is not counted, so seen stops before it
            // and the next look rereads that half-sample in alignment.
            const size_t count = static_cast<size_t>(in.gcount()) / 2;
            seen += static_cast<std::streamoff>(count * 2);
            found = found || hasLoudSample(chunk.data(), count);
        }
        return found;
    };
    EXPECT_TRUE(eventually([&] {
        // One packet per call, then 20 ms, the length of a packet, so the talker keeps its pace.
        // The file is read only every 10th packet, about every 200 ms, to keep from rescanning
        // megabytes of silence.
        sender.sendTo(port, talkerPacket(++sequence));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sequence % 10 == 0 && loud();
    }));
    // Deleted here so the speaker stops before the engine, rather than on TearDown.
    engine->deleteGroup("talk");
}

// An application speaker as a group's output: the application's reads return
// the talker's mix; keys of no application speaker give -5; a reader in the
// speaker when the group goes gets 0 and then -5.
TEST_F(EngineAudioTest, AnApplicationSpeakerIsDrainedByItsReader) {
    startEngine();
    const int32_t speakerId =
        engine->audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":2})", &engineAudioDeviceControl);
    // The null speaker is 1, so the application speaker is 2.
    ASSERT_EQ(speakerId, 2);
    int16_t probe[160];
    // The null speaker has no application read path.
    AudioOutput* nullSpeaker = nullptr;
    // Made so that id 1 exists as an output while it is read from; it is still not readable by the
    // application.
    onMain([&] { nullSpeaker = engine->createAudioOutput(1); });
    ASSERT_NE(nullSpeaker, nullptr);
    EXPECT_EQ(engine->audioDeviceReadBuffer(1, 0, probe, 160), -5);
    onMain([&] { engine->releaseAudioOutput(nullSpeaker); });
    // Instance 7 would be the first create, but no output of this device exists until a group asks
    // for one.
    EXPECT_EQ(engine->audioDeviceReadBuffer(static_cast<int16_t>(speakerId), 7, probe, 160), -5) << "not made yet";

    const int port = TestSupport::freePort();
    json g = audioGroupDocument("talk", port);
    g["audio"]["outputId"] = speakerId;
    engine->createGroup(g.dump().c_str());
    engine->joinGroup("talk");
    ASSERT_TRUE(groups.waitFor("onGroupConnected"));
    // The group's output took instance 7, the first create after startEngine, so instance 8 is
    // unknown.
    EXPECT_EQ(engine->audioDeviceReadBuffer(static_cast<int16_t>(speakerId), 8, probe, 160), -5) << "no such instance";

    std::atomic<bool> reading{true};
    std::atomic<bool> heard{false};
    std::atomic<int32_t> last{0};
    std::thread reader([&] {
        std::vector<int16_t> buffer(160);
        while (reading.load()) {
            // Reads at most 160 samples; a non-negative result is the number returned, which may
            // be 0.
            const int32_t n = engine->audioDeviceReadBuffer(static_cast<int16_t>(speakerId), 7, buffer.data(),
                                                            buffer.size());
            last = n;
            // Any negative result ends the thread, which leaves that result in last for the main
            // thread to check.
            if (n < 0) {
                return;
            }
            if (hasLoudSample(buffer.data(), static_cast<size_t>(n))) {
                heard = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the application's own pace
        }
    });
    TestSupport::LoopbackSocket sender;
    uint16_t sequence = 0;
    EXPECT_TRUE(eventually([&] {
        sender.sendTo(port, talkerPacket(++sequence));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return heard.load();
    }));

    // The group goes while the application goes on reading.
    engine->deleteGroup("talk");
    // Once the group is gone the speaker's key no longer resolves and reads turn to -5; a read
    // already inside may get 0 first.
    EXPECT_TRUE(eventually([&] { return last.load() == -5; }));
    reading = false;
    reader.join();
    // Destroy comes when the last reference goes, possibly after the reader's final read, hence
    // the wait.
    EXPECT_TRUE(eventually([&] { return g_engineAudioCalls.countOf(AudioDeviceOperation::kDestroy) == 1; }))
        << "the speaker went with its last reference";
}

// An application that creates no instance gets no device.
TEST_F(EngineAudioTest, ApplicationDevicesWithoutAnInstanceAreNotMade) {
    LogCapture log;
    startEngine();
    // Returns 0 for every operation, kCreate included, and 0 means no instance, so neither device
    // can be made.
    const auto refuse = [](int16_t, int16_t, int32_t, intptr_t) -> int32_t { return 0; };
    const int32_t out = engine->audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":2})", refuse);
    const int32_t in = engine->audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})", refuse);
    onMain([&] {
        EXPECT_EQ(engine->createAudioOutput(out), nullptr);
        EXPECT_EQ(engine->createAudioInput(in), nullptr);
    });
    // The two devices took ids 2 and 3 in registration order; each failure logs the id it tried.
    EXPECT_EQ(log.countContaining(ILogger::Error, "createAudioOutput registered device id 2 could not create an instance"),
              1u);
    EXPECT_EQ(log.countContaining(ILogger::Error, "createAudioInput using device id 3 could not create an instance"),
              1u);
}

// ---- File recordings ----

class FileRecordingTest : public EngineAudioTest {
protected:
    void SetUp() override {
        // No closure delay, so ending a recording stops the microphone at once and the kStop shows
        // in the calls.
        startEngine({{"internals", {{"delayedMicrophoneClosureSecs", 0}}}});
        // The default input the recordings use; the null speaker holds 1, so this is 2.
        ASSERT_EQ(engine->audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1,"isDefault":true})",
                                              &engineAudioDeviceControl),
                  2);
    }
    // The instance of the microphone the engine created last.
    int16_t instance() { return static_cast<int16_t>(g_engineAudioCalls.nextInstance.load() - 1); }
    // Feeds count samples of value through the application's path, in 20 ms
    // blocks, and waits until "engineMainQ" has handed them on.
    void feed(int16_t deviceId, int16_t instanceId, int16_t value, size_t count) {
        const std::vector<int16_t> block(160, value);
        // Whole blocks of 160 only: a count of 800 makes 5 blocks, and a count that is not a
        // multiple rounds up.
        for (size_t fed = 0; fed < count; fed += block.size()) {
            // 0 is the expected return even when no input matches the key and the samples are
            // dropped.
            ASSERT_EQ(engine->audioDeviceWriteBuffer(deviceId, instanceId, block.data(), block.size()), 0);
        }
        // Two empty submissions to the main executor, so work queued while handling the writes has
        // also run.
        onMain([] {});
        onMain([] {});
    }
    std::vector<int16_t> recorded(const std::string& file) {
        int16_t* samples = nullptr;
        size_t count = 0;
        int32_t rate = 0;
        // Only the sample rate and the samples are asked for. On failure an empty vector comes
        // back, so the caller's comparison fails.
        if (!RiffUtils::readRiff(file.c_str(), nullptr, &rate, &samples, &count, nullptr, nullptr, false, nullptr,
                                 nullptr)) {
            return {};
        }
        std::vector<int16_t> out(samples, samples + count);
        // readRiff hands back a new[] buffer that the caller owns.
        delete[] samples;
        EXPECT_EQ(rate, 8000);
        return out;
    }
};

TEST_F(FileRecordingTest, RecordsWhatTheApplicationFeedsItsDefaultMicrophone) {
    const std::string file = scratch.path() + "/r1.wav";
    // Before any recording no microphone exists, so these samples reach no file.
    feed(0, 7, 1111, 160);  // no input yet: dropped
    engine->beginFileRecording((R"({"id":"r1","fileName":")" + file + R"(","maxMs":2000})").c_str());
    ASSERT_TRUE(eventually([&] { return events.count("started") == 1; }));
    // Starting the recording created the default input, with the first instance, 7.
    ASSERT_EQ(instance(), 7);
    // The input carries the requested id, 0: the application writes with it.
    feed(0, 7, 2222, 800);
    // Device id 2 is the microphone's own id, yet the write is dropped because the input is keyed
    // by the requested id 0.
    feed(2, 7, 3333, 160);  // no input keyed (2, 7) and none of device id 2: dropped
    engine->endFileRecording("r1");
    ASSERT_TRUE(eventually([&] { return events.count("ended") == 1; }));
    // The second end names a recording already gone and produces no event, as the two-event count
    // below shows.
    engine->endFileRecording("r1");  // unknown by now: nothing
    onMain([] {});

    const auto all = events.all();
    ASSERT_EQ(all.size(), 2u);
    // Both notifications carry the id and an empty JSON object as detail.
    EXPECT_EQ(all[0], std::make_tuple(std::string("started"), std::string("r1"), std::string("{}")));
    EXPECT_EQ(all[1], std::make_tuple(std::string("ended"), std::string("r1"), std::string("{}")));
    const std::vector<int16_t> samples = recorded(file);
    // Only the 800 samples written between start and end, all 2222.
    EXPECT_EQ(samples, std::vector<int16_t>(800, 2222));
    const auto operations = g_engineAudioCalls.operations();
    ASSERT_GE(operations.size(), 3u);
    EXPECT_EQ(operations[0], AudioDeviceOperation::kCreate);
    EXPECT_EQ(operations[1], AudioDeviceOperation::kStart);
    // The operations start with create, start, stop; the recording's end stopped the input.
    EXPECT_EQ(operations[2], AudioDeviceOperation::kStop) << "the recording's end closed the microphone";
}

TEST_F(FileRecordingTest, RequestReadingStopsAtAMissingIdAndARepeatedIdEndsTheFirst) {
    const std::string file = scratch.path() + "/first.wav";
    // Without "id" nothing after it is read: the empty id, no file name, and
    // a recording that cannot start.
    engine->beginFileRecording((R"({"fileName":")" + file + R"(","maxMs":2000})").c_str());
    ASSERT_TRUE(eventually([&] { return events.count("failed") == 1; }));
    // An end for the empty id still reports ended, though the recording never started.
    engine->endFileRecording("");
    ASSERT_TRUE(eventually([&] { return events.count("ended") == 1; }));
    EXPECT_EQ(events.all()[0], std::make_tuple(std::string("failed"), std::string(""), std::string("{}")));
    EXPECT_EQ(events.all()[1], std::make_tuple(std::string("ended"), std::string(""), std::string("{}")));
    events.clear();

    engine->beginFileRecording((R"({"id":"r1","fileName":")" + file + R"(","maxMs":2000})").c_str());
    ASSERT_TRUE(eventually([&] { return events.count("started") == 1; }));
    // Two 160-sample blocks of 500 go to the first recording, to the instance its start created.
    feed(0, instance(), 500, 320);
    const std::string second = scratch.path() + "/second.wav";
    // Same id, new file: the first recording ends and is written before the second starts.
    engine->beginFileRecording((R"({"id":"r1","fileName":")" + second + R"(","maxMs":2000})").c_str());
    ASSERT_TRUE(eventually([&] { return events.count("started") == 2; }));
    std::vector<std::string> names;
    for (const auto& e : events.all()) {
        names.push_back(std::get<0>(e));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"started", "ended", "started"}));
    EXPECT_EQ(recorded(file), std::vector<int16_t>(320, 500)) << "the first recording was written when it ended";
    // One block of 600 goes only to the second recording; the first file keeps its 320 samples.
    feed(0, instance(), 600, 160);
    engine->endFileRecording("r1");
    ASSERT_TRUE(eventually([&] { return events.count("ended") == 2; }));
    EXPECT_EQ(recorded(second), std::vector<int16_t>(160, 600));
    // No device event came through the whole test.
    EXPECT_EQ(events.count("device"), 0u) << "inputs carry no power meter";
}

// ---- PCM power ----

json rawGroupDocument(const std::string& id) {
    json g;
    // Type 3 with no audio section; tracking its PCM power reports zeros, since nothing is heard
    // or sent.
    g["type"] = 3;
    g["id"] = id;
    g["interfaceName"] = "lo";
    g["rx"] = {{"address", "127.0.0.1"}, {"port", TestSupport::freePort()}};
    g["tx"] = {{"address", "127.0.0.1"}, {"port", TestSupport::freePort()}};
    g["blockAdvertising"] = true;
    return g;
}

TEST_F(EngineAudioTest, PcmPowerIsReportedForTheTrackedGroups) {
    LogCapture log;
    startEngine();
    for (const char* id : {"g1", "g2", "g3"}) {
        engine->createGroup(rawGroupDocument(id).dump().c_str());
    }
    ASSERT_TRUE(groups.waitFor("onGroupCreated", 3));
    // Null json when no power report has arrived yet.
    const auto lastReport = [&] {
        const auto reports = events.details("power");
        return reports.empty() ? json() : json::parse(reports.back());
    };
    // Waits for two new reports past the count now: the first may have been built before the
    // change, the second was started after it. A matching size is also required.
    const auto reportAfterNow = [&](size_t objects) {
        const size_t seen = events.count("power");
        return eventually([&] { return events.count("power") > seen + 1 && lastReport().size() == objects; });
    };
    const std::string starting = "beginGroupPcmPowerTracking/no existing pcm power tracking, starting timer";
    const std::string stopping = "endGroupPcmPowerTracking/no more pcm power tracking, stopping timer";

    engine->beginGroupPcmPowerTracking("g1");
    engine->beginGroupPcmPowerTracking("g3");
    // Tracking g3 twice leaves one entry for it in the report.
    engine->beginGroupPcmPowerTracking("g3");
    ASSERT_TRUE(reportAfterNow(2));
    EXPECT_EQ(lastReport(), json::parse(R"([{"id":"g1","in":0.0,"out":0.0},{"id":"g3","in":0.0,"out":0.0}])"));
    // The repeated begins add groups but start the sampling timer only once.
    EXPECT_EQ(log.count(ILogger::Debug, "Engine", starting), 1u) << "the sampler registers once";

    engine->endGroupPcmPowerTracking("g1");
    ASSERT_TRUE(reportAfterNow(1));
    EXPECT_EQ(lastReport()[0]["id"], "g3");
    engine->endGroupPcmPowerTracking("g3");
    ASSERT_TRUE(eventually([&] { return log.count(ILogger::Debug, "Engine", stopping) == 1; }));
    // The timer period in the log is 100,000,000 ns, i.e. 100 ms.
    EXPECT_EQ(log.count(ILogger::Debug, "Engine", "stopping core timer for 100000000 nanos"), 1u);

    // A tracked group deleted without its end leaves an empty report running
    // until an end finds nothing tracked, even one naming the gone group.
    engine->beginGroupPcmPowerTracking("g2");
    ASSERT_TRUE(reportAfterNow(1));
    // Deleted while tracked and never ended, so the report keeps running with no entries.
    engine->deleteGroup("g2");
    ASSERT_TRUE(reportAfterNow(0));
    EXPECT_EQ(events.details("power").back(), "[]");
    // Ending the gone group warns it was not found but still finds nothing tracked and stops the
    // timer.
    engine->endGroupPcmPowerTracking("g2");
    ASSERT_TRUE(eventually([&] { return log.count(ILogger::Debug, "Engine", stopping) == 2; }));
    EXPECT_EQ(log.count(ILogger::Warning, "Engine", "endGroupPcmPowerTracking/group 'g2' not found"), 1u);
    EXPECT_EQ(log.count(ILogger::Debug, "Engine", "stopping core timer for 100000000 nanos"), 2u);

    // An unknown group only warns; the empty submission lets the queued request run before the log
    // is checked.
    engine->beginGroupPcmPowerTracking("nobody");
    onMain([] {});
    EXPECT_EQ(log.count(ILogger::Warning, "Engine", "beginGroupPcmPowerTracking/group 'nobody' not found"), 1u);
}

}  // namespace engine_audio_test
