/*
 * Tests how the engine takes in notifications from groups, from itself and from audio recording,
 * and passes them on to subscribers through its main executor. IntakeEngine puts configured groups
 * straight into the engine's map, and the fixture starts the engine with a minimal policy under a
 * scratch directory, with a RecordingGroupNotifications as group subscriber. Each test raises
 * events, then drains the main executor so every posted delivery has run before the recorded
 * names, contents, bytes or log lines are checked. TearDown releases the groups before stopping
 * and cleaning up the engine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/IAudioRecordingNotifications.h"
#include "tessal/engine/IEngineNotifications.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"

namespace {

using TestSupport::RecordingGroupNotifications;

// Puts groups straight into the engine's map, so the intake can be exercised
// without the group lifecycle.
class IntakeEngine : public Engine {
public:
    // Builds and configures the group on the main executor, so the map is only changed there; the
    // addRef taken here is the reference dropGroups releases, and a failing configure reports its
    // code through rc.
    void addGroup(const std::string& id, ConfigurationObjects::Group::Type_t type) {
        getMainExecutor()->submitAndWait("addGroup", [&] {
            auto* g = new Group();
            g->addRef();
            g->setEngine(this);
            g->setExecutor(getMainExecutor());
            g->setId(id);
            ConfigurationObjects::Group c;
            c.type = type;
            c.id = id;
            c.blockAdvertising = true;
            int rc = 0;
            EXPECT_TRUE(g->configure(c, &rc)) << rc;
            _groups[id] = g;
        });
    }
    // Releases the reference each entry took in addGroup and empties the map; it must run while
    // the executor still accepts tasks, so TearDown calls it before stop.
    void dropGroups() {
        getMainExecutor()->submitAndWait("dropGroups", [&] {
            for (auto& entry : _groups) {
                entry.second->release();
            }
            _groups.clear();
        });
    }
    // The lookup runs on the main executor, but the returned pointer is used outside it and stays
    // valid only while the group remains in the map.
    Group* group(const std::string& id) {
        Group* g = nullptr;
        getMainExecutor()->submitAndWait("group", [&] { g = findGroup(id); });
        return g;
    }
    // Every task posted so far has run.
    void drain() { getMainExecutor()->submitAndWait("drain", [] {}); }
};

// The least a policy needs here for setPolicy and start to succeed: a data directory and
// certificate texts, with the watchdog off.
nlohmann::json intakeBasePolicy(const std::string& dataDirectory) {
    nlohmann::json p;
    p["dataDirectory"] = dataDirectory;
    p["security"]["certificate"]["certificate"] = "cert-text";
    p["security"]["certificate"]["key"] = "key-text";
    p["internals"]["watchdog"]["enabled"] = false;
    return p;
}

class EngineIntakeTest : public ::testing::Test {
protected:
    // Order matters: initialization, then policy, then start, and only then the subscriber; a
    // failing ASSERT ends the test before its body runs.
    void SetUp() override {
        engine = new IntakeEngine();
        engine->performInitialization();
        ASSERT_TRUE(engine->setPolicy(intakeBasePolicy(scratch.path()).dump().c_str()));
        ASSERT_TRUE(engine->start());
        engine->setGroupNotificationSubscriber(&subscriber);
    }
    void TearDown() override {
        engine->dropGroups();
        engine->stop();
        engine->performCleanup();
        delete engine;
    }
    IGroupNotifications* sink() { return engine->getGroupNotifications(); }

    TestSupport::ScratchDirectory scratch;  // the timelines' files go under it
    IntakeEngine* engine = nullptr;
    RecordingGroupNotifications subscriber;
};

// The engine itself is the sink that groups report to.
TEST_F(EngineIntakeTest, SinkOfGroupsIsTheEngine) {
    EXPECT_EQ(sink(), static_cast<IGroupNotifications*>(engine));
}

// The report flags let each change of joined/left and transmit started/ended
// through once; connection events are never taken for repeats.
TEST_F(EngineIntakeTest, RepeatsDroppedOncePerChange) {
    // Each case lists the calls raised and the names expected at the subscriber; for "tx started
    // twice, ended twice" four calls give two deliveries, and "left first" gives none because the
    // group starts out not joined.
    engine->addGroup("g", ConfigurationObjects::Group::gtRaw);
    using Step = void (IGroupNotifications::*)(const char*, const char*);
    struct Case {
        const char* what;
        std::vector<Step> raised;
        std::vector<std::string> delivered;
    };
    IGroupNotifications* s = sink();
    for (const Case& c : std::vector<Case>{
             {"joined twice", {&IGroupNotifications::onGroupJoined, &IGroupNotifications::onGroupJoined}, {"onGroupJoined"}},
             {"joined, left, joined",
              {&IGroupNotifications::onGroupJoined, &IGroupNotifications::onGroupLeft, &IGroupNotifications::onGroupJoined},
              {"onGroupJoined", "onGroupLeft", "onGroupJoined"}},
             {"left first", {&IGroupNotifications::onGroupLeft}, {}},
             {"tx ended first", {&IGroupNotifications::onGroupTxEnded}, {}},
             {"tx started twice, ended twice",
              {&IGroupNotifications::onGroupTxStarted, &IGroupNotifications::onGroupTxStarted,
               &IGroupNotifications::onGroupTxEnded, &IGroupNotifications::onGroupTxEnded},
              {"onGroupTxStarted", "onGroupTxEnded"}},
             {"connected twice", {&IGroupNotifications::onGroupConnected, &IGroupNotifications::onGroupConnected},
              {"onGroupConnected", "onGroupConnected"}},
         }) {
        // Cleared per case so each expectation sees only that case's deliveries.
        subscriber.clear();
        for (Step step : c.raised) {
            (s->*step)("g", "d");
        }
        // Deliveries are posted, so they are only recorded after the executor has run them.
        engine->drain();
        EXPECT_EQ(subscriber.names(), c.delivered) << c.what;
        // Back to the start: not joined, not transmitting.
        Group* g = engine->group("g");
        // The report flags are set straight on the group, on its executor, rather than by raising
        // more events that would be recorded.
        engine->getMainExecutor()->submitAndWait("reset", [g] {
            g->_joinedReported = false;
            g->_txStartedReported = false;
        });
    }
}

// With no subscriber, the first join is not delivered and its flag stays unset, so the second join
// after subscribing is not taken for a repeat: exactly one delivery is expected.
TEST_F(EngineIntakeTest, FlagsMoveOnlyWithADelivery) {
    engine->addGroup("g", ConfigurationObjects::Group::gtRaw);
    engine->setGroupNotificationSubscriber(nullptr);
    sink()->onGroupJoined("g", nullptr);
    engine->setGroupNotificationSubscriber(&subscriber);
    sink()->onGroupJoined("g", nullptr);
    engine->drain();
    ASSERT_EQ(subscriber.names(), std::vector<std::string>{"onGroupJoined"});
    // A null detail from a producer arrives as an empty text.
    EXPECT_EQ(subscriber.events()[0].detail, "");
    EXPECT_FALSE(subscriber.events()[0].detailNull);
}

// For a group not in the map, the state and data events are dropped, while health, stats and
// timeline events still reach the subscriber; only the three data events are checked for one error
// line each.
TEST_F(EngineIntakeTest, UnknownGroupDropsAllButTheUnlookedEvents) {
    TestSupport::LogCapture capture;
    IGroupNotifications* s = sink();
    s->onGroupJoined("nobody", "");
    s->onGroupConnected("nobody", "");
    s->onGroupTxFailed("nobody", "");
    s->onGroupRxSpeakersChanged("nobody", "{}", "");
    const uint8_t bytes[3] = {1, 2, 3};
    s->onGroupRawReceived("nobody", bytes, sizeof bytes, "");
    s->onGroupRtpReceived("nobody", "{}", bytes, sizeof bytes, "");
    s->onGroupBlobReceived("nobody", "{}", bytes, sizeof bytes, "");
    s->onGroupHealthReport("nobody", "{\"h\":1}", "");
    // A null detail does not stop a stats report from being delivered.
    s->onGroupStatsReport("nobody", "{\"s\":1}", nullptr);
    s->onGroupTimelineEventStarted("nobody", "{}", "");
    s->onGroupTimelineGroomed("nobody", "{}", "");
    engine->drain();
    EXPECT_EQ(subscriber.names(), (std::vector<std::string>{"onGroupHealthReport", "onGroupStatsReport",
                                                            "onGroupTimelineEventStarted", "onGroupTimelineGroomed"}));
    EXPECT_EQ(subscriber.events()[0].content, "{\"h\":1}");
    for (const char* line : {"onGroupRawReceived: nobody for an unknown group!",
                             "onGroupRtpReceived: nobody for an unknown group!",
                             "onGroupBlobReceived: nobody for an unknown group!"}) {
        EXPECT_EQ(capture.count(ILogger::Error, "Engine", line), 1u) << line;
    }
}

// The intake copies the bytes: the buffer is zeroed before the drain, yet the deliveries keep 9,
// 8, 7, 6, and the RTP call with length 2 yields just 9, 8.
TEST_F(EngineIntakeTest, ReceivedDataKeepsItsBytes) {
    engine->addGroup("g", ConfigurationObjects::Group::gtRaw);
    std::vector<uint8_t> bytes = {9, 8, 7, 6};
    sink()->onGroupRawReceived("g", bytes.data(), bytes.size(), nullptr);
    sink()->onGroupRtpReceived("g", "{\"pt\":96}", bytes.data(), 2, "");
    bytes.assign(4, 0);  // the producer's buffer is only valid during the call
    engine->drain();
    const auto events = subscriber.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].bytes, (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(events[1].bytes, (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(events[1].content, "{\"pt\":96}");
}

// Blob infos decide delivery: only a braced id naming some other node is filtered out, while an
// empty, missing, non-string or own-node target passes, and info that is empty or not JSON is
// dropped.
TEST_F(EngineIntakeTest, BlobTargetFilter) {
    engine->addGroup("g", ConfigurationObjects::Group::gtPresence);
    const std::string self = engine->getIdentity().nodeId;
    struct Case {
        std::string info;
        bool delivered;
    };
    TestSupport::LogCapture capture;
    for (const Case& c : std::vector<Case>{
             {R"({"target":""})", true},
             {R"({"payloadType":3})", true},
             {R"({"target":"x"})", true},
             {R"({"target":"{00000000-0000-0000-0000-000000000000}"})", true},
             {"{\"target\":\"" + self + "\"}", true},
             {R"({"target":"{6f1c3a52-1b0e-4c3e-9a55-0d3f2b7a9e11}"})", false},
             {R"({"target":5})", true},
             {"", false},
             {"not json", false},
         }) {
        subscriber.clear();
        const uint8_t byte = 1;
        sink()->onGroupBlobReceived("g", c.info.c_str(), &byte, 1, "");
        engine->drain();
        EXPECT_EQ(subscriber.count("onGroupBlobReceived"), c.delivered ? 1u : 0u) << c.info;
        if (c.delivered) {
            EXPECT_EQ(subscriber.events()[0].content, c.info);
        }
    }
    // The empty info and "not json" each fail to deserialize, giving the two warnings.
    EXPECT_EQ(capture.count(ILogger::Warning, "Engine", "onGroupBlobReceived: g cannot deserialize blob info"), 2u);
}

// Records each callback as a prefix plus its texts; recording events join id and detail with no
// space, so "r1" and "a" become "rec+ r1a".
struct EngineEvents : IEngineNotifications, IAudioRecordingNotifications {
    std::vector<std::string> seen;
    void onEngineStarted(const char* d) override { seen.push_back(std::string("started ") + d); }
    void onEngineStopped(const char* d) override { seen.push_back(std::string("stopped ") + d); }
    void onEngineAudioDevicesRefreshed(const char* d) override { seen.push_back(std::string("refreshed ") + d); }
    void onEngineGroupByGroupPcmPowerLevels(const char* d) override { seen.push_back(std::string("pcm ") + d); }
    void onEngineAudioDeviceEvent(const char* d) override { seen.push_back(std::string("device ") + d); }
    void onAudioRecordingStarted(const char* i, const char* d) override { seen.push_back(std::string("rec+ ") + i + d); }
    void onAudioRecordingFailed(const char* i, const char* d) override { seen.push_back(std::string("rec! ") + i + d); }
    void onAudioRecordingEnded(const char* i, const char* d) override { seen.push_back(std::string("rec- ") + i + d); }
};

// Events raised before the subscribers are set are dropped, and a null detail arrives as empty
// text ("refreshed ", "rec! r1").
TEST_F(EngineIntakeTest, EngineAndRecordingEventsReachTheirSubscribers) {
    EngineEvents events;
    // Before the subscribers are set: dropped.
    engine->onEngineAudioDeviceEvent("early");
    engine->onAudioRecordingStarted("r0", "early");
    engine->setEngineNotificationSubscriber(&events);
    engine->setAudioRecordingNotificationSubscriber(&events);
    // onEngineStarted and onEngineStopped are raised, but the expected list holds neither, so they
    // must not reach the subscriber through these calls.
    engine->onEngineStarted("x");
    engine->onEngineStopped("x");
    engine->onEngineAudioDevicesRefreshed(nullptr);
    engine->onEngineGroupByGroupPcmPowerLevels("[]");
    engine->onEngineAudioDeviceEvent("{\"power\":1}");
    engine->onAudioRecordingStarted("r1", "a");
    engine->onAudioRecordingFailed("r1", nullptr);
    engine->onAudioRecordingEnded("r1", "c");
    engine->drain();
    EXPECT_EQ(events.seen, (std::vector<std::string>{"refreshed ", "pcm []", "device {\"power\":1}", "rec+ r1a",
                                                     "rec! r1", "rec- r1c"}));
    // The subscribers are cleared and the executor drained before the local events object goes out
    // of scope, so no later task can reach it.
    engine->setEngineNotificationSubscriber(nullptr);
    engine->setAudioRecordingNotificationSubscriber(nullptr);
    engine->drain();
}

// After stop, events posted to the sink are dropped rather than held; the restart and drain show
// nothing was queued for later delivery.
TEST_F(EngineIntakeTest, NothingDeliveredAfterStop) {
    engine->addGroup("g", ConfigurationObjects::Group::gtRaw);
    engine->dropGroups();
    engine->stop();
    const uint8_t bytes[2] = {1, 2};
    sink()->onGroupHealthReport("g", "{}", "");
    sink()->onGroupRawReceived("g", bytes, 2, "");
    // A restart accepts tasks again; the dropped events stay dropped.
    ASSERT_TRUE(engine->start());
    engine->drain();
    EXPECT_TRUE(subscriber.events().empty());
}

}  // namespace
