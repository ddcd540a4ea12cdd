// Groups on router-link streams and their multicast failover, with a real
// (never started) link whose stream events the test raises itself, and
// presence sends and their timing on a hand-moved clock with fixed random
// values.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/LogCaptureForTests.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/GroupFixtureForTests.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"
#include "tessal/transport/link/ILeafNotifications.h"
#include "tessal/transport/link/Leaf.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Socket = TestSupport::LoopbackSocket;
using TestSupport::freePort;
constexpr int64_t kStartMs = 1000000;

class SilentLeafNotifications : public ILeafNotifications {
public:
    void onLeafConnecting(Leaf*, void*, const nlohmann::json*) override {}
    void onLeafPausingConnectionAttempt(Leaf*, void*, const nlohmann::json*) override {}
    void onLeafConnected(Leaf*, void*, const nlohmann::json*) override {}
    void onLeafDisconnected(Leaf*, void*, const nlohmann::json*) override {}
    void onLeafRoundtripReport(Leaf*, void*, const nlohmann::json*) override {}
};

class GroupLinkStreamsTest : public TestSupport::GroupFixture {
protected:
    void SetUp() override {
        GroupFixture::SetUp();
        host.setNowMs(kStartMs);
    }
    // A raw group on the link (stream token 1: the link's first), joined.
    Group* linkedGroup(const GroupConfig& c) {
        Group* g = makeGroup(c, false);
        onMain([&] {
            g->addLeaf(&leaf, "mission");
            g->join();
        });
        return g;
    }
    std::vector<nlohmann::json> details(const std::string& name, const std::string& id) {
        std::vector<nlohmann::json> out;
        for (const auto& e : host.notifications.events()) {
            if (e.name == name && e.id == id) {
                out.push_back(nlohmann::json::parse(e.detail)["groupConnectionDetail"]);
            }
        }
        return out;
    }
    void housekeep(Group* g, int64_t advanceMs) {
        host.advanceMs(advanceMs);
        onMain([&] { g->performHousekeeping(); });
    }

    SilentLeafNotifications silent;
    Leaf leaf{&silent, nullptr, "device", "node"};
};

TEST_F(GroupLinkStreamsTest, WithoutFailoverNoDirectConnectionEverOpens) {
    TestSupport::LogCapture log;
    Group* g = linkedGroup(loopbackConfig(GroupConfig::gtRaw, "L", freePort(), freePort()));
    EXPECT_EQ(host.leavesAcquired, 1);
    g->onStreamConnected(&leaf, 1);
    drain();
    ASSERT_EQ(details("onGroupConnected", "L").size(), 1u);
    EXPECT_EQ(details("onGroupConnected", "L")[0]["connectionType"], 2);

    struct Case {
        IStreamNotifications::DisconnectedReason_t reason;
        const char* text;
    };
    for (const Case& c : {Case{IStreamNotifications::NoLink, "NoLink"},
                          Case{IStreamNotifications::NotAllowed, "NotAllowed"},
                          Case{IStreamNotifications::GeneralDenial, "GeneralDenial"}}) {
        g->onStreamDisconnected(&leaf, 1, c.reason);
        drain();
        EXPECT_EQ(details("onGroupDisconnected", "L").back()["reason"], c.text);
        housekeep(g, 60000);
    }
    EXPECT_EQ(host.connectionsCreated, 0);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "failing over"), 0u);

    // A stream this group does not hold changes nothing.
    const size_t before = host.notifications.events().size();
    g->onStreamConnected(&leaf, 7);
    drain();
    EXPECT_EQ(host.notifications.events().size(), before);
    onMain([&] { g->leave(true); });
    EXPECT_EQ(host.leavesReleased, 1);
    resetGroups();  // before the capture: the groups' threads log until they go
}

// Failover after multicastFailoverSecs, its one direct connection kept
// through a further loss, and the way back when the stream returns.
TEST_F(GroupLinkStreamsTest, FailoverOpensOneDirectConnectionAndLeavesItForTheStream) {
    TestSupport::LogCapture log;
    Socket atTx, sender;
    const int rx = freePort();
    GroupConfig c = loopbackConfig(GroupConfig::gtRaw, "F", rx, atTx.port());
    c.enableMulticastFailover = true;
    c.multicastFailoverSecs = 2;
    Group* g = linkedGroup(c);

    // The link never connected: due 2 s after join.
    housekeep(g, 1999);
    EXPECT_EQ(host.connectionsCreated, 0);
    housekeep(g, 1);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "F failing over to multicast operation"), 1u);
    EXPECT_EQ(host.connectionsCreated, 1);
    ASSERT_TRUE(host.notifications.waitFor("onGroupConnected"));
    EXPECT_EQ(details("onGroupConnected", "F")[0]["connectionType"], 1);
    EXPECT_EQ(details("onGroupConnected", "F")[0]["asFailover"], true);

    // Refused again while direct: not reported (not the current path), due
    // again, and the connection it has is kept.
    g->onStreamDisconnected(&leaf, 1, IStreamNotifications::GeneralDenial);
    drain();
    EXPECT_TRUE(details("onGroupDisconnected", "F").empty());
    housekeep(g, 2000);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "F failing over to multicast operation"), 2u);
    EXPECT_EQ(host.connectionsCreated, 1);

    // The stream is back: direct reported gone, closed, its port free.
    g->onStreamConnected(&leaf, 1);
    drain();
    ASSERT_EQ(details("onGroupDisconnected", "F").size(), 1u);
    EXPECT_EQ(details("onGroupDisconnected", "F")[0]["connectionType"], 1);
    EXPECT_EQ(details("onGroupConnected", "F").back()["connectionType"], 2);
    EXPECT_EQ(host.connectionsDestroyed, 1);
    Socket rebound(rx);
    EXPECT_EQ(rebound.port(), rx);

    // Leaving clears a pending failover: nothing opens after leave.
    g->onStreamDisconnected(&leaf, 1, IStreamNotifications::NoLink);
    drain();
    onMain([&] { g->leave(true); });
    housekeep(g, 5000);
    EXPECT_EQ(host.connectionsCreated, 1);
    resetGroups();  // before the capture: the groups' threads log until they go
}

// A quick leave and rejoin: the "Unregistered" the link sends for the first
// registration reaches the group after the second one and changes nothing.
TEST_F(GroupLinkStreamsTest, LateUnregisteredOfAnEarlierJoinChangesNothing) {
    Group* g = linkedGroup(loopbackConfig(GroupConfig::gtRaw, "Q", freePort(), freePort()));
    g->onStreamConnected(&leaf, 1);
    drain();
    onMain([&] {
        g->leave(true);
        g->join();  // the link's second registration: token 2
    });
    g->onStreamConnected(&leaf, 2);
    g->onStreamDisconnected(&leaf, 1, IStreamNotifications::Unregistered);
    drain();
    for (const auto& d : details("onGroupDisconnected", "Q")) {
        EXPECT_EQ(d.value("reason", ""), "") << d.dump();
    }
    EXPECT_EQ(details("onGroupConnected", "Q").size(), 2u);
    onMain([&] { EXPECT_TRUE(g->isActiveTransportConnected()); });
}

// ---- Presence ----

class GroupPresenceTest : public TestSupport::GroupFixture {
protected:
    void SetUp() override {
        GroupFixture::SetUp();
        host.setNowMs(kStartMs);
        host.fixedRandom = 0;
    }
    // A presence group on loopback sending to `out`, joined and connected
    // (its connection's first send goes at once).
    Group* presenceGroup(const std::string& id, const Socket& out, void (*edit)(GroupConfig&) = nullptr) {
        GroupConfig c = loopbackConfig(GroupConfig::gtPresence, id, freePort(), out.port());
        if (edit != nullptr) {
            edit(c);
        }
        rxPort = c.rx.port;
        Group* g = makeGroup(c);
        EXPECT_TRUE(host.notifications.waitFor("onGroupConnected"));
        drain();
        return g;
    }
    // Another node's descriptor, sent to the group's receive port.
    void announce(const std::string& nodeId, uint32_t ts, uint32_t nextUpdate) {
        nlohmann::json d;
        d["identity"]["nodeId"] = nodeId;
        d["ts"] = ts;
        d["nextUpdate"] = nextUpdate;
        std::string text = d.dump();
        Bytes bytes(text.begin(), text.end());
        bytes.push_back(0);
        ASSERT_TRUE(sender.sendTo(rxPort, bytes));
    }
    // Presence sends of group P so far (counted where they are made, on
    // "engineMainQ").
    size_t sends() { return log.countContaining(ILogger::Debug, "sending presence descriptor on 'P'"); }
    void housekeep(Group* g) {
        onMain([&] { g->performHousekeeping(); });
    }

    TestSupport::LogCapture log;
    Socket sender;
    int rxPort = 0;
};

TEST_F(GroupPresenceTest, NextSendSpreadsWithTheNodeCount) {
    Socket out;
    Group* g = presenceGroup("P", out, [](GroupConfig& c) { c.presence.intervalSecs = 30; });
    ASSERT_EQ(out.receive().back(), 0);  // JSON and its zero byte
    for (int i = 0; i < 120; ++i) {
        char id[64];
        std::snprintf(id, sizeof(id), "{00000000-0000-0000-0000-%012d}", i);
        announce(id, 1000, 2000);
    }
    ASSERT_TRUE(host.notifications.waitFor("onGroupNodeDiscovered", 121));  // itself too
    host.fixedRandom = 999;
    onMain([&] { g->sendPresence(); });  // the send the spread is measured from
    const size_t sent = sends();
    host.advanceMs(32000 + 998);
    housekeep(g);
    EXPECT_EQ(sends(), sent);
    host.advanceMs(1);
    housekeep(g);
    EXPECT_EQ(sends(), sent + 1);
    resetGroups();  // before the capture: the groups' threads log until they go
}

TEST_F(GroupPresenceTest, ChangesWithinTheMinimumIntervalBringNothingForward) {
    Socket out;
    Group* g = presenceGroup("P", out, [](GroupConfig& c) { c.presence.minIntervalSecs = 5; });
    const size_t first = sends();
    ASSERT_EQ(first, 1u);  // when the group connected
    ConfigurationObjects::PresenceDescriptorGroupItem item;
    item.groupId = "g1";
    host.advanceMs(6000);
    onMain([&] { g->updatePresenceDescriptorGroupItem(item); });
    EXPECT_EQ(sends(), 2u);
    host.advanceMs(1000);
    item.alias = "changed";
    onMain([&] { g->updatePresenceDescriptorGroupItem(item); });
    EXPECT_EQ(sends(), 2u);

    // Removing an item that is not there still brings forward (here: not
    // yet due) and reports this node again.
    const size_t rediscovered = host.notifications.count("onGroupNodeRediscovered");
    onMain([&] { g->removePresenceDescriptorGroupItem("absent"); });
    EXPECT_EQ(host.notifications.count("onGroupNodeRediscovered"), rediscovered + 1);
    const auto events = host.notifications.events();
    EXPECT_EQ(nlohmann::json::parse(events.back().content)["self"], true);
}

TEST_F(GroupPresenceTest, ListenOnlyNeverSends) {
    Socket out;
    Group* g = presenceGroup("P", out, [](GroupConfig& c) { c.presence.listenOnly = true; });
    ConfigurationObjects::PresenceDescriptor d;
    d.comment = "not taken";
    bool result = false;
    onMain([&] { result = g->updatePresenceDescriptor(d, true); });
    EXPECT_TRUE(result);
    onMain([&] { EXPECT_EQ(g->getMyPresence().comment, ""); });
    host.advanceMs(600000);
    housekeep(g);
    EXPECT_EQ(sends(), 0u);

    Group* audio = makeGroup(loopbackConfig(GroupConfig::gtRaw, "R", freePort(), freePort()), false);
    onMain([&] { result = audio->updatePresenceDescriptor(d, false); });
    EXPECT_FALSE(result);
    EXPECT_EQ(log.count(ILogger::Error, "Group", "failed to update presence descriptor - not a presence group"), 1u);
}

TEST_F(GroupPresenceTest, ForcedDescriptorGoesOutAndStaleNodesDisappear) {
    Socket out;
    Group* g = presenceGroup("P", out);
    ASSERT_FALSE(out.receive().empty());  // sent when the group connected
    ConfigurationObjects::PresenceDescriptor d;
    d.comment = "hello";
    onMain([&] { EXPECT_TRUE(g->updatePresenceDescriptor(d, true)); });
    const Bytes sent = out.receive();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), 0);
    const nlohmann::json received = nlohmann::json::parse(std::string(sent.begin(), sent.end() - 1));
    EXPECT_EQ(received["comment"], "hello");
    EXPECT_EQ(received["announceOnReceive"], false);  // the first went when the group connected

    const uint32_t ts = 1000;
    announce("{00000000-0000-0000-0000-00000000000a}", ts, ts + 2);  // stale 3 s from now
    ASSERT_TRUE(host.notifications.waitFor("onGroupNodeDiscovered", 2));
    host.advanceMs(2999);
    housekeep(g);
    EXPECT_EQ(host.notifications.count("onGroupNodeUndiscovered"), 0u);
    host.advanceMs(1);
    housekeep(g);
    EXPECT_EQ(host.notifications.count("onGroupNodeUndiscovered"), 1u);
    EXPECT_EQ(log.count(ILogger::Warning, "Group",
                        "node '{00000000-0000-0000-0000-00000000000a}' has disappeared (diff=0) "
                        "(1 since the last report)"),
              1u);
}

}  // namespace
