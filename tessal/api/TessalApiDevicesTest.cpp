// The flat API's device calls, native timer and PCM power tracking: their
// checks and result codes, the registries they reach on the caller's thread,
// the native timer's ticks on the engine's thread, the network interface list
// and the calls an application transport makes through a network device's
// callback. Each case runs in a process of its own (the library keeps its
// state for the whole process).

#include "tessal/api/TessalApi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/api/testing/ApiTestSupport.h"
#include "tessal/engine/transports/NetworkDeviceCallback.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"

namespace {

using ApiTestSupport::inFreshProcess;
using ApiTestSupport::testPolicy;
using ApiTestSupport::waitUntil;
using json = nlohmann::json;

using ApiTestSupport::kNullSpeakerName;

std::string apiWarning(const std::string& text) {
    // The result matches a captured warning line as the capture stores it: level letter, tag, then
    // the message.
    return "W/====TessalInterface====: " + text;
}

// No hardware: the registry holds the null speaker (id 1) and what a test
// registers.
std::string policyWithoutHardware(const std::string& dir) {
    // With hardware off, the engine registers no real audio devices.
    return testPolicy(dir, {{"audio", {{"hardwareEnabled", false}}}});
}

// A stub callback that accepts everything and returns 0. It exists only so registration has a
// non-null function.
int32_t noInstance(int16_t, int16_t, int32_t, intptr_t) {
    return 0;
}
// A network-device callback stub that returns 0 for every operation.
int32_t noNetwork(int32_t, int32_t, const char*, uint8_t*, size_t, int64_t, int64_t, int64_t) {
    return 0;
}

// The calls that post to "apiCallQ" and so need a started engine.
std::vector<std::pair<const char*, std::function<int()>>> queuedCalls() {
    // Each call here needs a started engine. Callers add the direct calls when they also need
    // those.
    return {
        {"tessalRefreshAudioDevices", [] { return tessalRefreshAudioDevices(); }},
        {"tessalBeginFileRecording", [] { return tessalBeginFileRecording("{}"); }},
        {"tessalEndFileRecording", [] { return tessalEndFileRecording("r1"); }},
        {"tessalRegisterForHighResolutionTimerNative",
         [] { return tessalRegisterForHighResolutionTimerNative(10, [](int32_t, uint64_t) {}); }},
        {"tessalUnregisterFromHighResolutionTimerNative", [] { return tessalUnregisterFromHighResolutionTimerNative(); }},
        {"tessalBeginGroupPcmPowerTracking", [] { return tessalBeginGroupPcmPowerTracking("g"); }},
        {"tessalEndGroupPcmPowerTracking", [] { return tessalEndGroupPcmPowerTracking("g"); }},
    };
}

// Before tessalInitialize, every call except the interface list returns NOT_INITIALIZED. The
// interface list reads the machine's interfaces directly and needs no engine.
TEST(TessalApiDevicesTest, BeforeInitialisationOnlyTheInterfaceListAnswers) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        int16_t samples[4] = {};
        auto calls = queuedCalls();
        // The calls that reach the engine directly are added, so both kinds are checked for the
        // refusal and its warning.
        calls.insert(calls.end(),
                     {
                         {"tessalAudioDeviceRegister", [] { return tessalAudioDeviceRegister("{}", &noInstance); }},
                         {"tessalAudioDeviceUnregister", [] { return tessalAudioDeviceUnregister(1); }},
                         {"tessalAudioDeviceWriteBuffer",
                          [&] { return tessalAudioDeviceWriteBuffer(1, 1, samples, 4); }},
                         {"tessalAudioDeviceReadBuffer", [&] { return tessalAudioDeviceReadBuffer(1, 1, samples, 4); }},
                         {"tessalNetworkDeviceRegister", [] { return tessalNetworkDeviceRegister("{}", &noNetwork); }},
                         {"tessalNetworkDeviceUnregister", [] { return tessalNetworkDeviceUnregister(1); }},
                     });
        for (const auto& [call, result] : calls) {
            EXPECT_EQ(result(), TESSAL_RESULT_NOT_INITIALIZED) << call;
            // Each refusal warns "not initialized in " followed by the call's own name.
            EXPECT_TRUE(capture.contains(apiWarning(std::string("not initialized in ") + call))) << call;
        }
        // The audio-device list gives the empty text, and its warning names no call.
        EXPECT_STREQ(tessalGetAudioDevices(), "");

        // The loopback interface with its address; no hardware address.
        const json list = json::parse(tessalGetNetworkInterfaceDevices())["list"];
        bool found = false;
        for (const auto& nic : list) {
            // Every interface has an empty hardware address, because the list never fills that
            // field.
            EXPECT_EQ(nic["hardwareAddress"], "") << nic.dump();
            // The loopback entry is recognised by its name and IPv4 address.
            if (nic["name"] == "lo" && nic["address"] == "127.0.0.1") {
                found = true;
                EXPECT_EQ(nic["isLoopback"], true);
                EXPECT_EQ(nic["family"], 2);
            }
        }
        EXPECT_TRUE(found) << list.dump();
    });
}

// After initialization but before tessalStart, registrations and buffer calls already work. Every
// queued call is refused with NOT_STARTED.
TEST(TessalApiDevicesTest, RegistrationsWorkBeforeTheStartAndTheQueuedCallsWaitForIt) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        ASSERT_EQ(tessalInitialize(policyWithoutHardware(dir.path()).c_str(), "{}", nullptr), 0);

        // The null speaker holds id 1, so the first registered application device gets id 2.
        EXPECT_EQ(tessalAudioDeviceRegister(R"({"samplingRate":16000,"channels":1,"direction":2})", &noInstance), 2);
        EXPECT_EQ(tessalAudioDeviceRegister(R"({"samplingRate":44100,"channels":1,"direction":2})", &noInstance),
                  TESSAL_RESULT_NOT_INITIALIZED)
            << "a refused descriptor has the code of an uninitialised library";
        // The 44100 refusal shows up as an engine error line.
        EXPECT_TRUE(capture.contains("E/Engine: audio device descriptor has an invalid sampling rate"));
        // The list shows the null speaker first, then the registered device, which is flagged
        // "isAdad".
        const json list = json::parse(tessalGetAudioDevices())["list"];
        ASSERT_EQ(list.size(), 2u) << list.dump();
        EXPECT_EQ(list[0]["deviceId"], 1);
        EXPECT_EQ(list[0]["name"], kNullSpeakerName);
        EXPECT_EQ(list[1]["isAdad"], true);
        EXPECT_EQ(tessalAudioDeviceUnregister(2), 0);
        EXPECT_EQ(tessalAudioDeviceUnregister(1), 0) << "the null speaker stays, with an error line";
        EXPECT_EQ(json::parse(tessalGetAudioDevices())["list"].size(), 1u);

        // Network devices: ids counted from 1; a text that is no object and a
        // given "deviceId" are accepted, the id is the engine's.
        EXPECT_EQ(tessalNetworkDeviceRegister(R"({"name":"radio"})", &noNetwork), 1);
        EXPECT_EQ(tessalNetworkDeviceRegister("[]", &noNetwork), 2);
        EXPECT_EQ(tessalNetworkDeviceRegister(R"({"deviceId":7,"name":"other"})", &noNetwork), 3);
        // A null descriptor and an unparsable one both give NOT_INITIALIZED, and the engine logs
        // the parse error.
        EXPECT_EQ(tessalNetworkDeviceRegister(nullptr, &noNetwork), TESSAL_RESULT_NOT_INITIALIZED);
        EXPECT_EQ(tessalNetworkDeviceRegister("{oops", &noNetwork), TESSAL_RESULT_NOT_INITIALIZED);
        EXPECT_TRUE(capture.contains("E/Engine: cannot parse network device descriptor JSON configuration"));
        EXPECT_EQ(tessalNetworkDeviceUnregister(2), 0);
        // Unregistering id 2 a second time still gives 0.
        EXPECT_EQ(tessalNetworkDeviceUnregister(2), 0);
        EXPECT_EQ(tessalNetworkDeviceRegister("{}", &noNetwork), 4) << "ids are not reused";

        // Feeding and draining: bad arguments, then a speaker nobody made.
        int16_t samples[160] = {};
        // A null buffer or a count below 1 is refused before the engine is reached.
        EXPECT_EQ(tessalAudioDeviceWriteBuffer(1, 1, nullptr, 160), TESSAL_RESULT_INVALID_PARAMETERS);
        EXPECT_EQ(tessalAudioDeviceWriteBuffer(1, 1, samples, 0), TESSAL_RESULT_INVALID_PARAMETERS);
        EXPECT_EQ(tessalAudioDeviceWriteBuffer(1, 1, samples, 160), 0) << "queued, dropped on the engine's thread";
        // Reading with a null buffer or a zero capacity gives 0 samples rather than an error code.
        EXPECT_EQ(tessalAudioDeviceReadBuffer(1, 1, nullptr, 160), 0);
        EXPECT_EQ(tessalAudioDeviceReadBuffer(1, 1, samples, 0), 0);
        EXPECT_EQ(tessalAudioDeviceReadBuffer(1, 1, samples, 160), TESSAL_RESULT_NOT_STARTED) << "no such output";

        // With the engine initialized but not started, each queued call returns NOT_STARTED and
        // warns "not started in <call>".
        for (const auto& [call, result] : queuedCalls()) {
            EXPECT_EQ(result(), TESSAL_RESULT_NOT_STARTED) << call;
            EXPECT_TRUE(capture.contains(apiWarning(std::string("not started in ") + call))) << call;
        }
        // Shutdown also succeeds when the engine was never started.
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

// ---- The native timer ----

struct TimerSeen {
    // Guards calls and devices, which are written on the engine's thread and read on the test
    // thread.
    std::mutex lock;
    std::vector<std::pair<int32_t, uint64_t>> calls;  // guarded by lock
    std::string devices;                              // guarded by lock
    // Counts calls to otherTick. It is atomic because it is touched outside the lock.
    std::atomic<int> second{0};
};
// Plain function callbacks take no context, so they reach the test's state through this pointer.
// It is set before the timer registers and cleared after shutdown.
TimerSeen* g_timerSeen = nullptr;

void nativeTick(int32_t code, uint64_t counter) {
    std::lock_guard<std::mutex> guard(g_timerSeen->lock);
    g_timerSeen->calls.emplace_back(code, counter);
    // Only the first code-2 call fetches the list, so the text is captured once.
    if (g_timerSeen->devices.empty() && code == 2) {
        // The callback runs on the engine's own thread; the list must not
        // wait there for itself.
        g_timerSeen->devices = tessalGetAudioDevices();
    }
}
void otherTick(int32_t, uint64_t) {
    g_timerSeen->second++;
}

std::mutex g_powerLock;
std::string g_powerLevels;  // guarded by g_powerLock
std::string g_refreshed;    // guarded by g_powerLock
// Counts onGroupCreated calls, so the test can wait for exactly one group.
std::atomic<int> g_created{0};
void onCreated(const char*, const char*) {
    g_created++;
}
void onPowerLevels(const char* detail) {
    std::lock_guard<std::mutex> guard(g_powerLock);
    // A null detail is stored as the empty text.
    g_powerLevels = detail != nullptr ? detail : "";
}
void onRefreshed(const char* detail) {
    std::lock_guard<std::mutex> guard(g_powerLock);
    g_refreshed = detail != nullptr ? detail : "";
}

TEST(TessalApiDevicesTest, NativeTimerTicksOnTheEngineThread) {
    inFreshProcess([] {
        TestSupport::ScratchDirectory dir;
        TimerSeen seen;
        g_timerSeen = &seen;
        ASSERT_EQ(tessalInitialize(policyWithoutHardware(dir.path()).c_str(), "{}", nullptr), 0);
        ASSERT_EQ(tessalStart(), 0);

        ASSERT_EQ(tessalRegisterForHighResolutionTimerNative(10, &nativeTick), 0);
        // While one timer is registered, a second registration is refused with ALREADY_REGISTERED,
        // whatever its callback.
        EXPECT_EQ(tessalRegisterForHighResolutionTimerNative(10, &otherTick), TESSAL_RESULT_ALREADY_REGISTERED);
        const auto snapshot = [&] {
            std::lock_guard<std::mutex> guard(seen.lock);
            // Returns a copy taken under the lock, so the checks below never read while the
            // engine's thread appends.
            return seen.calls;
        };
        // Fifteen calls make five complete ticks of three calls each.
        ASSERT_TRUE(waitUntil([&] { return snapshot().size() >= 15; }));
        // Every tick: 1 with count + 1, 2 with count, 3 with count + 1; the
        // count advances by one from tick to tick.
        const auto calls = snapshot();
        // Tracing ticks 0 and 1: (1,1),(2,0),(3,1), then (1,2),(2,1),(3,2). Each group starts at
        // index tick, and count equals tick / 3.
        for (size_t tick = 0; tick + 3 <= calls.size(); tick += 3) {
            const uint64_t count = calls[tick + 1].second;
            EXPECT_EQ(calls[tick], std::make_pair(1, count + 1)) << tick;
            EXPECT_EQ(calls[tick + 1].first, 2) << tick;
            EXPECT_EQ(calls[tick + 2], std::make_pair(3, count + 1)) << tick;
            EXPECT_EQ(count, tick / 3) << tick;
        }
        {
            std::lock_guard<std::mutex> guard(seen.lock);
            // The list fetched from inside the callback shows the null speaker only, so the call
            // answered on the engine's own thread.
            const json list = json::parse(seen.devices)["list"];
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0]["name"], kNullSpeakerName);
        }

        // Interval 0 unregisters; then another timer may register, and only
        // it is called from then on.
        EXPECT_EQ(tessalRegisterForHighResolutionTimerNative(0, &nativeTick), 0);
        EXPECT_EQ(tessalUnregisterFromHighResolutionTimerNative(), 0) << "none registered";
        // The new timer registers with a different interval and callback, because the first one is
        // gone.
        ASSERT_EQ(tessalRegisterForHighResolutionTimerNative(20, &otherTick), 0);
        ASSERT_TRUE(waitUntil([&] { return seen.second.load() >= 3; }));
        const size_t before = snapshot().size();
        const int others = seen.second.load();
        // Waiting for six more otherTick calls gives the old callback time to show up if it were
        // still called.
        ASSERT_TRUE(waitUntil([&] { return seen.second.load() >= others + 6; }));
        EXPECT_EQ(snapshot().size(), before) << "the first timer's callback is not called any more";
        EXPECT_EQ(tessalUnregisterFromHighResolutionTimerNative(), 0);

        // A timer still registered at shutdown goes with the library.
        ASSERT_EQ(tessalRegisterForHighResolutionTimerNative(10, &nativeTick), 0);
        EXPECT_EQ(tessalShutdown(), 0);
        // Cleared only after shutdown, when no tick can arrive any more.
        g_timerSeen = nullptr;
    });
}

// PCM power and the refresh arrive through the callback table.
TEST(TessalApiDevicesTest, PowerLevelsAndRefreshedListsReachTheCallbacks) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        // The table is value-initialized, so every callback left unset is null. Only the three
        // under test are filled in.
        TessalEventCallbacks callbacks{};
        callbacks.onEngineGroupByGroupPcmPowerLevels = onPowerLevels;
        callbacks.onEngineAudioDevicesRefreshed = onRefreshed;
        callbacks.onGroupCreated = onCreated;
        // The callbacks are registered before initialization, so events from the start onward
        // reach them.
        ASSERT_EQ(tessalRegisterEventCallbacks(&callbacks), 0);
        ASSERT_EQ(tessalInitialize(policyWithoutHardware(dir.path()).c_str(), "{}", nullptr), 0);
        ASSERT_EQ(tessalStart(), 0);
        json g;
        g["type"] = 3;
        g["id"] = "g1";
        // Free local ports for receive and transmit keep the group from clashing with other
        // processes.
        g["rx"] = {{"address", "127.0.0.1"}, {"port", TestSupport::freePort()}};
        g["tx"] = {{"address", "127.0.0.1"}, {"port", TestSupport::freePort()}};
        g["blockAdvertising"] = true;
        ASSERT_EQ(tessalCreateGroup(g.dump().c_str()), 0);
        // Power tracking starts only after the creation callback, once the group exists in the
        // engine.
        ASSERT_TRUE(waitUntil([] { return g_created.load() == 1; }));
        EXPECT_EQ(tessalBeginGroupPcmPowerTracking("g1"), 0);
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> guard(g_powerLock);
            // A group with no audio reports 0.0 for both directions, in this exact JSON form.
            return g_powerLevels == R"([{"id":"g1","in":0.0,"out":0.0}])";
        }));
        EXPECT_EQ(tessalEndGroupPcmPowerTracking(nullptr), 0) << "an empty id: unknown, and nothing is tracked";
        // The call returns 0 at once. The "not found" warning is logged later on the engine's
        // thread, hence the wait.
        EXPECT_EQ(tessalBeginGroupPcmPowerTracking(nullptr), 0);
        EXPECT_TRUE(waitUntil(
            [&] { return capture.contains("W/Engine: beginGroupPcmPowerTracking/group '' not found"); }));

        EXPECT_EQ(tessalRefreshAudioDevices(), 0);
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> guard(g_powerLock);
            return !g_refreshed.empty();
        }));
        {
            std::lock_guard<std::mutex> guard(g_powerLock);
            // The refreshed list arrives through the callback, and the null speaker is first.
            EXPECT_EQ(json::parse(g_refreshed)["list"][0]["name"], kNullSpeakerName);
        }
        // Without a default input a recording only logs.
        EXPECT_EQ(tessalBeginFileRecording(nullptr), 0);
        EXPECT_TRUE(waitUntil([&] { return capture.contains("E/Engine: cannot create audio device for recording"); }));
        // Ending with a null id also returns 0.
        EXPECT_EQ(tessalEndFileRecording(nullptr), 0);
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

// ---- What an application transport passes to the application ----

struct NetworkCall {
    // One call to the network-device callback with every argument it received. The parameter text
    // is copied so it outlives the call.
    int32_t deviceId;
    int32_t operation;
    std::string parameters;
    uint8_t* buffer;
    size_t size;
    int64_t value;
    int64_t reserved1;
    int64_t reserved2;
    // Compares every field, including the buffer pointer itself, so the test checks that the
    // caller's own buffer was passed on and not a copy.
    bool operator==(const NetworkCall& o) const {
        return std::tie(deviceId, operation, parameters, buffer, size, value, reserved1, reserved2) ==
               std::tie(o.deviceId, o.operation, o.parameters, o.buffer, o.size, o.value, o.reserved1, o.reserved2);
    }
};
// Unlocked, because the test calls the internal functions directly on its own thread.
std::vector<NetworkCall> g_networkCalls;

int32_t recordNetworkCall(int32_t deviceId, int32_t operation, const char* parameters, uint8_t* buffer, size_t size,
                          int64_t value, int64_t reserved1, int64_t reserved2) {
    g_networkCalls.push_back({deviceId, operation, parameters, buffer, size, value, reserved1, reserved2});
    // Each result encodes the operation: 40 for start (0), 42 for write (2), 43 for read (3). So
    // each return value shows which operation ran.
    return 40 + operation;
}

// This case runs in the test process itself, since it touches no library state.
TEST(TessalApiDevicesTest, NetworkDeviceCallsPassTheirArgumentsOn) {
    uint8_t bytes[8] = {};
    g_networkCalls.clear();
    EXPECT_EQ(internal_startNetworkDevice(-3, "{}", &recordNetworkCall), 40);
    // Stop is operation 1. Its result is not returned, so only the recorded call is checked.
    internal_stopNetworkDevice(5, "{}", &recordNetworkCall);
    // Write passes the caller's buffer and size, and puts its signed value (-17) in the value
    // argument.
    EXPECT_EQ(internal_writeNetworkDevice(5, bytes, 8, -17, "{}", &recordNetworkCall), 42);
    // Read passes its own value (500) in the same argument position. Both reserved arguments stay
    // 0.
    EXPECT_EQ(internal_readNetworkDevice(5, bytes, 8, 500, "{}", &recordNetworkCall), 43);
    const std::vector<NetworkCall> expected = {
        {-3, 0, "{}", nullptr, 0, 0, 0, 0},
        {5, 1, "{}", nullptr, 0, 0, 0, 0},
        {5, 2, "{}", bytes, 8, -17, 0, 0},
        {5, 3, "{}", bytes, 8, 500, 0, 0},
    };
    EXPECT_TRUE(g_networkCalls == expected);
    // With a null callback, start gives 0 and nothing is called.
    EXPECT_EQ(internal_startNetworkDevice(1, "{}", nullptr), 0);
}

}  // namespace
