// The flat API's platform calls: change notices, services the platform
// reports, and the groups the engine makes of the assets their configurations
// hold. Each case runs in a process of its own.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/api/testing/ApiTestSupport.h"
#include "tessal/transport/core/NetworkAvailability.h"
#include "tessal/transport/testing/TestHttpResponder.h"

namespace {

using ApiTestSupport::inFreshProcess;
using ApiTestSupport::testPolicy;
using ApiTestSupport::waitUntil;

std::mutex g_platformLock;
std::vector<std::string> g_platformEvents;  // "<event>:<id>", in delivery order

void recordPlatformEvent(const std::string& event) {
    std::lock_guard<std::mutex> guard(g_platformLock);
    g_platformEvents.push_back(event);
}

std::vector<std::string> platformEvents() {
    std::lock_guard<std::mutex> guard(g_platformLock);
    return g_platformEvents;
}

bool hasPlatformEvent(const std::string& event) {
    for (const auto& e : platformEvents()) {
        if (e == event) {
            return true;
        }
    }
    return false;
}

// The position of an event, or -1.
int positionOf(const std::string& event) {
    const auto events = platformEvents();
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i] == event) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TessalEventCallbacks platformCallbacks() {
    TessalEventCallbacks c{};
    c.onGroupCreated = [](const char* id, const char*) { recordPlatformEvent(std::string("created:") + id); };
    c.onGroupDeleted = [](const char* id, const char*) { recordPlatformEvent(std::string("deleted:") + id); };
    c.onGroupAssetDiscovered = [](const char* id, const char*, const char*) {
        recordPlatformEvent(std::string("assetDiscovered:") + id);
    };
    c.onGroupAssetUndiscovered = [](const char* id, const char*, const char*) {
        recordPlatformEvent(std::string("assetUndiscovered:") + id);
    };
    return c;
}

// Discovery on without any socket: only the platform-browsed protocol.
nlohmann::json platformDiscoveryPolicy() {
    return nlohmann::json::parse(
        R"({"discovery":{"trellisware":{"enabled":true,"security":{"certificate":"cert-text","key":"key-text"}}}})");
}

TEST(TessalApiPlatformTest, ServedAssetsBecomeGroupsAndGoAgain) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        TestSupport::TestHttpResponder server;
        TestSupport::TestHttpResponder::Response document;
        document.body =
            R"({"thingInfo":{"id":"dev-9"},"talkGroups":[)"
            R"({"id":"app-group","type":3},)"
            R"({"id":"asset-a","type":3,"name":"Asset A"},)"
            R"({"id":"keyed","type":3,"keltohubs":[{"host":{"address":"h","port":1},)"
            R"("certificateKey":"@file:///etc/hostname"}]}]})";
        server.setResponse(document);
        ASSERT_TRUE(server.start());

        TessalEventCallbacks callbacks = platformCallbacks();
        ASSERT_EQ(tessalRegisterEventCallbacks(&callbacks), 0);
        const std::string policy = testPolicy(dir.path(), platformDiscoveryPolicy());
        ASSERT_EQ(tessalInitialize(policy.c_str(), "{}", nullptr), 0);
        const std::string service = R"({"type":"_zvkorrelancore._tcp","uri":"http://127.0.0.1:)" +
                                    std::to_string(server.port()) + R"(/doc"})";
        EXPECT_EQ(tessalPlatformServiceDiscovered("dev-9", service.c_str()), TESSAL_RESULT_NOT_STARTED);
        EXPECT_EQ(tessalPlatformServiceUndiscovered("dev-9"), TESSAL_RESULT_NOT_STARTED);
        ASSERT_EQ(tessalStart(), 0);
        EXPECT_TRUE(waitUntil([&] {
            return capture.count(ILogger::Fatal, "====TessalInterface====",
                                 "PlatformRequestBeginServiceDiscovery not defined for this platform") == 1;
        }));

        ASSERT_EQ(tessalCreateGroup(R"({"id":"app-group","type":3})"), 0);
        ASSERT_TRUE(waitUntil([] { return hasPlatformEvent("created:app-group"); }));

        ASSERT_EQ(tessalPlatformServiceDiscovered("dev-9", service.c_str()), 0);
        ASSERT_TRUE(waitUntil([] { return hasPlatformEvent("created:asset-a"); }));
        EXPECT_LT(positionOf("assetDiscovered:asset-a"), positionOf("created:asset-a"));
        EXPECT_GE(positionOf("assetDiscovered:asset-a"), 0);
        EXPECT_FALSE(hasPlatformEvent("assetDiscovered:app-group"));
        EXPECT_FALSE(hasPlatformEvent("assetDiscovered:keyed"));
        EXPECT_EQ(capture.countContaining(ILogger::Error, "asset 'keyed' refused"), 1u);
        EXPECT_EQ(capture.countContaining(ILogger::Warning, "onGroupAssetDiscovered: app-group"), 1u);
        EXPECT_EQ(server.requests().size(), 1u);

        // The device goes: its asset's group is deleted, the application's
        // group of the same id as another asset stays.
        ASSERT_EQ(tessalPlatformServiceUndiscovered("DEV-9"), 0);
        ASSERT_TRUE(waitUntil([] { return hasPlatformEvent("deleted:asset-a"); }));
        EXPECT_LT(positionOf("assetUndiscovered:asset-a"), positionOf("deleted:asset-a"));
        EXPECT_GE(positionOf("assetUndiscovered:asset-a"), 0);
        EXPECT_FALSE(hasPlatformEvent("deleted:app-group"));
        EXPECT_FALSE(hasPlatformEvent("assetUndiscovered:app-group"));

        EXPECT_EQ(tessalStop(), 0);
        ASSERT_TRUE(waitUntil([] { return internal_getRunState() == rsStopped; }));
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

TEST(TessalApiPlatformTest, ChangeNotices) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        EXPECT_EQ(tessalPlatformNotifyChanges("[]"), TESSAL_RESULT_NOT_INITIALIZED);
        const std::string policy = testPolicy(dir.path());
        ASSERT_EQ(tessalInitialize(policy.c_str(), "{}", nullptr), 0);
        // Accepted before the start; the engine applies it once it runs.
        EXPECT_EQ(tessalPlatformNotifyChanges("[]"), 0);
        ASSERT_EQ(tessalStart(), 0);
        EXPECT_EQ(tessalPlatformNotifyChanges("{}"), 0);
        ASSERT_TRUE(waitUntil([&] {
            return capture.count(ILogger::Error, "Engine", "platformNotifyChanges was not passed an array '{}'") == 1;
        }));
        EXPECT_EQ(tessalPlatformNotifyChanges(R"(["TESSAL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE", 5, "x"])"), 0);
        ASSERT_TRUE(waitUntil(
            [&] { return capture.count(ILogger::Error, "Engine", "exception in platformNotifyChanges!") == 1; }));
        EXPECT_FALSE(NetworkAvailability::isUp());
        EXPECT_EQ(capture.countContaining(ILogger::Debug, "platformNotifyChanges 'x'"), 0u);
        EXPECT_EQ(tessalPlatformNotifyChanges(R"(["TESSAL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"])"), 0);
        ASSERT_TRUE(waitUntil([] { return NetworkAvailability::isUp(); }));
        // The empty array did nothing: no line of its own.
        EXPECT_EQ(capture.countContaining(ILogger::Error, "platformNotifyChanges"), 2u);
        EXPECT_EQ(tessalStop(), 0);
        ASSERT_TRUE(waitUntil([] { return internal_getRunState() == rsStopped; }));
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

}  // namespace
