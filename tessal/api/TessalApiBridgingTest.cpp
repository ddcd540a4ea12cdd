// Groups and bridges driven through the flat API alone, as the daemon drives
// them: events arrive through the callback table on "apiNotificationQ".

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/api/testing/ApiTestSupport.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"

namespace {

using ApiTestSupport::inFreshProcess;
using ApiTestSupport::testPolicy;
using ApiTestSupport::waitUntil;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using TestSupport::freePort;

// A 30 s patience, as these tests have always waited.
class Socket : public TestSupport::LoopbackSocket {
public:
    Socket() : LoopbackSocket(0, 30000) {}
};

nlohmann::json rawGroup(const std::string& id, int rxPort, int txPort) {
    nlohmann::json g;
    g["type"] = 3;
    g["id"] = id;
    g["name"] = id;
    g["interfaceName"] = "lo";
    g["rx"]["address"] = "127.0.0.1";
    g["rx"]["port"] = rxPort;
    g["tx"]["address"] = "127.0.0.1";
    g["tx"]["port"] = txPort;
    g["blockAdvertising"] = true;
    return g;
}

// ---- What the application's callbacks saw ----
struct Event {
    std::string name;
    std::string id;
    std::string detail;
    std::thread::id thread;
    Clock::time_point at;
};

std::mutex g_bridgingLock;
std::vector<Event> g_events;  // guarded by g_bridgingLock

void record(const char* name, const char* id, const char* detail) {
    std::lock_guard<std::mutex> guard(g_bridgingLock);
    g_events.push_back({name, id != nullptr ? id : "<null>", detail != nullptr ? detail : "<null>",
                        std::this_thread::get_id(), Clock::now()});
}

std::vector<Event> events() {
    std::lock_guard<std::mutex> guard(g_bridgingLock);
    return g_events;
}

size_t countOf(const std::string& name, const std::string& id = "") {
    size_t n = 0;
    for (const auto& e : events()) {
        n += (e.name == name && (id.empty() || e.id == id)) ? 1 : 0;
    }
    return n;
}

std::atomic<bool> g_joinOnCreate{false};

#define ENGINE_EVENT(name) [](const char* detail) { record(#name, "", detail); }
#define ID_EVENT(name) [](const char* id, const char* detail) { record(#name, id, detail); }

void reservedCalled() {
    record("reserved", "", "");
}

// The daemon's entries only: 0, 1, 7 to 15, 55 to 59; the reserved ones hold
// a function that must never be called.
TessalEventCallbacks bridgingDaemonTable() {
    TessalEventCallbacks t{};
    t.onEngineStarted = ENGINE_EVENT(onEngineStarted);
    t.onEngineStopped = ENGINE_EVENT(onEngineStopped);
    t.onGroupCreated = [](const char* id, const char* detail) {
        record("onGroupCreated", id, detail);
        if (g_joinOnCreate.load()) {
            // As the daemon does: join from the callback itself.
            EXPECT_EQ(tessalJoinGroup(id), 0);
        }
    };
    t.onGroupCreateFailed = ID_EVENT(onGroupCreateFailed);
    t.onGroupDeleted = ID_EVENT(onGroupDeleted);
    t.onGroupConnected = ID_EVENT(onGroupConnected);
    t.onGroupConnectFailed = ID_EVENT(onGroupConnectFailed);
    t.onGroupDisconnected = ID_EVENT(onGroupDisconnected);
    t.onGroupJoined = ID_EVENT(onGroupJoined);
    t.onGroupJoinFailed = ID_EVENT(onGroupJoinFailed);
    t.onGroupLeft = ID_EVENT(onGroupLeft);
    t.onBridgeCreated = ID_EVENT(onBridgeCreated);
    t.onBridgeCreateFailed = ID_EVENT(onBridgeCreateFailed);
    t.onBridgeDeleted = ID_EVENT(onBridgeDeleted);
    t.onGroupStatsReport = [](const char* id, const char* stats, const char* detail) {
        record("onGroupStatsReport", id, stats);
        (void)detail;
    };
    t.onGroupStatsReportFailed = ID_EVENT(onGroupStatsReportFailed);
    t.reserved35 = reservedCalled;
    t.reserved36 = reservedCalled;
    t.reserved37 = reservedCalled;
    t.reserved65 = reservedCalled;
    t.reserved66 = reservedCalled;
    t.reserved67 = reservedCalled;
    return t;
}

TEST(TessalApiBridgingTest, TwoRawGroupsBridgedThroughTheFlatApiOnly) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        const auto baseline = ApiTestSupport::threadNames();
        const TessalEventCallbacks table = bridgingDaemonTable();
        ASSERT_EQ(tessalRegisterEventCallbacks(&table), 0);
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        ASSERT_EQ(tessalStart(), 0);

        Socket outA;
        Socket outB;
        Socket sender;
        const int rxA = freePort();
        g_joinOnCreate = true;
        ASSERT_EQ(tessalCreateGroup(rawGroup("A", rxA, outA.port()).dump().c_str()), 0);
        ASSERT_EQ(tessalCreateGroup(rawGroup("B", freePort(), outB.port()).dump().c_str()), 0);
        ASSERT_EQ(tessalCreateBridge(R"({"id":"AB","groups":["A","B"]})"), 0);
        ASSERT_TRUE(waitUntil([] { return countOf("onGroupConnected") == 2 && countOf("onBridgeCreated") == 1; }));
        EXPECT_EQ(countOf("onGroupJoined"), 2u);

        Bytes payload(513);
        for (size_t i = 0; i < payload.size(); i++) {
            payload[i] = static_cast<uint8_t>(i * 17 + 3);
        }
        ASSERT_TRUE(sender.sendTo(rxA, payload));
        EXPECT_EQ(outB.receive(), payload) << "the datagram leaves B byte-identical";

        ASSERT_EQ(tessalQueryGroupStats("A"), 0);
        ASSERT_EQ(tessalQueryGroupStats("nobody"), 0);
        ASSERT_TRUE(waitUntil([] { return countOf("onGroupStatsReport", "A") == 1; }));
        ASSERT_TRUE(waitUntil([] { return countOf("onGroupStatsReportFailed", "nobody") == 1; }));

        ASSERT_EQ(tessalCreateBridge(nullptr), 0);
        ASSERT_TRUE(waitUntil([] { return countOf("onBridgeCreateFailed") == 1; }));
        for (const auto& e : events()) {
            if (e.name == "onBridgeCreateFailed") {
                EXPECT_EQ(nlohmann::json::parse(e.detail).value("status", 0), -1);
            }
        }

        // Deliveries off: a creation is dropped with the warning, nothing called.
        g_joinOnCreate = false;
        ASSERT_EQ(tessalEnableNotifications(0), 0);
        ASSERT_EQ(tessalCreateGroup(rawGroup("C", freePort(), freePort()).dump().c_str()), 0);
        ASSERT_TRUE(waitUntil([&] {
            return capture.count(ILogger::Warning, "====TessalInterface====", "abort notifyConsumer(onGroupCreated)") ==
                   1;
        }));
        EXPECT_EQ(countOf("onGroupCreated"), 2u);
        ASSERT_EQ(tessalEnableNotifications(1), 0);

        ASSERT_EQ(tessalDeleteBridge("AB"), 0);
        ASSERT_TRUE(waitUntil([] { return countOf("onBridgeDeleted", "AB") == 1; }));
        ASSERT_EQ(tessalDeleteGroup("B"), 0);
        ASSERT_TRUE(waitUntil([] { return countOf("onGroupDeleted", "B") == 1; }));

        ASSERT_EQ(tessalStop(), 0);
        ASSERT_TRUE(waitUntil([] { return countOf("onEngineStopped") == 1; }));
        EXPECT_EQ(countOf("onGroupDeleted", "A"), 1u) << "the stop deletes what is left";
        EXPECT_EQ(countOf("onGroupDeleted", "C"), 1u);
        ASSERT_EQ(tessalShutdown(), 0);

        const auto got = events();
        EXPECT_EQ(countOf("reserved"), 0u);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().name, "onEngineStarted");
        EXPECT_EQ(got.back().name, "onEngineStopped");
        for (const auto& e : got) {
            EXPECT_EQ(e.thread, got.front().thread) << e.name << " on another thread";
            EXPECT_NE(e.detail, "<null>") << e.name;
        }
        // Null details from the engine (deletion, leave) arrive as "".
        for (const auto& e : got) {
            if (e.name == "onGroupDeleted" || e.name == "onBridgeDeleted") {
                EXPECT_EQ(e.detail, "") << e.name;
            }
        }
        EXPECT_TRUE(waitUntil([&] { return ApiTestSupport::threadNames() == baseline; }))
            << "no thread of the library, the engine or the groups remains";
    });
}

TEST(TessalApiBridgingTest, TopologyLaneRefusesWhenFullAndSpacesTheAcceptedCalls) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        const TessalEventCallbacks table = bridgingDaemonTable();
        ASSERT_EQ(tessalRegisterEventCallbacks(&table), 0);
        // A quarter of a second: well above the clock's granularity and a
        // drain's own latency, so an unpaced second call still shows.
        constexpr int kIntervalMs = 250;
        const nlohmann::json pacing = {
            {"internals", {{"apiCallPacing", {{"topology", {{"intervalMs", kIntervalMs}, {"maxQueueDepth", 2}}}}}}}};
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path(), pacing).c_str(), "{}", nullptr), 0);
        ASSERT_EQ(tessalStart(), 0);

        // Hold "apiCallQ" so that no drain runs before the three calls.
        std::atomic<bool> release{false};
        internal_getApiCallQ()->submit("hold", [&] {
            while (!release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        EXPECT_EQ(tessalCreateGroup(rawGroup("p1", freePort(), freePort()).dump().c_str()), 0);
        EXPECT_EQ(tessalCreateGroup(rawGroup("p2", freePort(), freePort()).dump().c_str()), 0);
        EXPECT_EQ(tessalCreateGroup(rawGroup("p3", freePort(), freePort()).dump().c_str()),
                  TESSAL_RESULT_GENERAL_FAILURE);
        EXPECT_EQ(tessalDeleteGroup("p0"), 0) << "direct calls bypass the lane";
        const auto released = Clock::now();
        release = true;

        ASSERT_TRUE(waitUntil([] { return countOf("onGroupCreated") == 2; }));
        Clock::time_point first{};
        Clock::time_point second{};
        for (const auto& e : events()) {
            if (e.name == "onGroupCreated") {
                (e.id == "p1" ? first : second) = e.at;
            }
        }
        EXPECT_GE(second - released, std::chrono::milliseconds(kIntervalMs - 10)) << "one interval after the first";
        EXPECT_LT(first, second);
        EXPECT_EQ(countOf("onGroupCreated", "p3"), 0u);
        ASSERT_EQ(tessalShutdown(), 0);
    });
}

}  // namespace
