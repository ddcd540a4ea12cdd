// Failback of the router link against test routers: a link on the second
// entry of its cluster moves back to the first as soon as that one answers
// (over TLS, QUIC and WebSocket, from links of each kind), probe cycles back
// off while it stays down, a silent first entry holds the link's reading only
// for its time-out, a stop ends a cycle at once, and the probe cycle's own
// rules.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/UtilsTime.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/QuicKh.h"
#include "tessal/transport/testing/LeafForTests.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using ConfigurationObjects::Keltohub;
using ConfigurationObjects::KeltohubCluster;
using TestSupport::LeafEventRecorder;
using TestSupport::LogCapture;
using TestSupport::RecordingLeaf;
using TestSupport::TestPki;
using TestSupport::TestRouter;

TestRouter::Options failbackRouterOptions() {
    TestRouter::Options options;
    options.offerUdpStreaming = false;
    options.streamMode = TestRouter::smDrop;
    return options;
}

// A router whose connections end right after they are accepted: an entry
// that is down.
TestRouter::Faults down() {
    TestRouter::Faults faults;
    faults.closeAfterAccept = true;
    return faults;
}

class LeafFailbackTest : public ::testing::Test {
protected:
    LeafFailbackTest() : first(failbackRouterOptions()), second(failbackRouterOptions()) {}
    void SetUp() override {
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
    }

    std::unique_ptr<RecordingLeaf> startLeaf(
        LeafEventRecorder& recorder, const std::vector<Keltohub>& entries,
        KeltohubCluster::ConnectionStrategy_t strategy = KeltohubCluster::csRoundRobinFailback) {
        auto leaf = std::make_unique<RecordingLeaf>(&recorder);
        KeltohubCluster cluster = TestSupport::clusterOf(entries);
        cluster.connectionStrategy = strategy;
        cluster.rolloverSecs = 1;
        EXPECT_TRUE(leaf->setCluster(cluster));
        leaf->start();
        return leaf;
    }

    // A link of its own on the entries, not started, for the probe cycle
    // alone.
    std::unique_ptr<RecordingLeaf> idleLeaf(const std::vector<Keltohub>& entries) {
        auto leaf = std::make_unique<RecordingLeaf>(&events);
        EXPECT_TRUE(leaf->setCluster(TestSupport::clusterOf(entries)));
        return leaf;
    }

    static Keltohub entryOf(const TestRouter& router, TestRouter::Server_t server, int timeoutSecs = 5) {
        Keltohub e = TestSupport::routerEntry(router, server);
        e.connectionTimeoutSecs = timeoutSecs;
        return e;
    }

    bool waitForLine(const std::string& text, size_t count = 1, int timeoutMs = 60000) {
        return TimingForTests::waitUntil([&] { return log.matching(text).size() >= count; }, timeoutMs);
    }

    // The recorder's first event of the kind on the router port at or after
    // index from.
    static std::optional<TestSupport::LeafEvent> eventOn(const LeafEventRecorder& recorder, const std::string& kind,
                                                         int port, size_t from = 0) {
        const auto all = recorder.events();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].kind == kind && all[i].port() == port) {
                return all[i];
            }
        }
        return std::nullopt;
    }
    static bool waitForEventOn(const LeafEventRecorder& recorder, const std::string& kind, int port, size_t from = 0) {
        return recorder.waitFor([&] { return eventOn(recorder, kind, port, from).has_value(); }, 60000);
    }

    LogCapture log;
    TestRouter first;
    TestRouter second;
    LeafEventRecorder events;  // outlives every link of the test
};

// Suites of the same fixture, so that the long ones run side by side.
class LeafFailbackScheduleTest : public LeafFailbackTest {};
class LeafFailbackProbeTest : public LeafFailbackTest {};

}  // namespace

TEST(FailbackTimesTest, FollowTheRolloverTime) {
    struct Case {
        int rolloverSecs;
        int64_t rolloverMs;
        uint64_t baseMs;
        uint64_t capMs;
    };
    for (const Case& c : {Case{0, 10000, 5000, 600000}, Case{-3, 10000, 5000, 600000}, Case{1, 1000, 5000, 60000},
                          Case{120, 120000, 60000, 3600000}, Case{20, 20000, 10000, 1200000},
                          Case{100000, 100000000, 50000000, 3600000}}) {
        SCOPED_TRACE(c.rolloverSecs);
        const Leaf::FailbackTimes times = Leaf::failbackTimes(c.rolloverSecs);
        EXPECT_EQ(times.rolloverMs, c.rolloverMs);
        EXPECT_EQ(times.baseIntervalMs, c.baseMs);
        EXPECT_EQ(times.intervalCapMs, c.capMs);
    }

    // Cycles that reach nothing double the interval up to the cap.
    const Leaf::FailbackTimes times = Leaf::failbackTimes(1);
    std::vector<uint64_t> intervals{times.baseIntervalMs};
    while (intervals.size() < 6) {
        intervals.push_back(Leaf::grownFailbackInterval(intervals.back(), times.intervalCapMs));
    }
    EXPECT_EQ(intervals, (std::vector<uint64_t>{5000, 10000, 20000, 40000, 60000, 60000}));
    EXPECT_EQ(Leaf::grownFailbackInterval(3600000, 3600000), 3600000u);
}

// The link settles on the second entry while the first is down; the first
// comes back before the first probe cycle (5 s after the link came up) and
// the link moves there. Each pair: the first entry's transport, then the
// second's (the running link's reader and the probe differ by both).
TEST_F(LeafFailbackTest, TheLinkMovesBackToTheFirstEntryOnceItAnswers) {
    struct Case {
        TestRouter::Server_t better;
        TestRouter::Server_t running;
    };
    for (const Case& c : {Case{TestRouter::svTls, TestRouter::svTls}, Case{TestRouter::svQuic, TestRouter::svTls},
                          Case{TestRouter::svWebSocket, TestRouter::svQuic}}) {
        SCOPED_TRACE(std::string(TestRouter::serverName(c.better)) + " over " + TestRouter::serverName(c.running));
        log.clear();
        events.clear();
        first.setFaults(down());
        const int betterPort = first.port(c.better);
        const int runningPort = second.port(c.running);
        auto leaf = startLeaf(events, {entryOf(first, c.better, 2), entryOf(second, c.running)});
        ASSERT_TRUE(waitForEventOn(events, "connected", runningPort));
        const size_t upAt = events.size();
        first.setFaults(TestRouter::Faults{});

        const std::string self = TestSupport::objectText(leaf.get());
        ASSERT_TRUE(
            waitForLine("I/Leaf: " + self + " failback probe reached higher-priority KH index 0 — reconnecting"));
        EXPECT_EQ(log.matching(self + " failback probe due (TLS path): cluster index 1 — scanning higher-priority "
                                      "cluster indices [0 .. 1)")
                      .size(),
                  1u);
        ASSERT_TRUE(waitForEventOn(events, "connected", betterPort, upAt));
        // The link on the second entry ended first.
        const auto all = events.events();
        size_t disconnectedAt = all.size();
        size_t connectedAt = all.size();
        for (size_t i = upAt; i < all.size(); ++i) {
            if (all[i].kind == "disconnected" && all[i].port() == runningPort && disconnectedAt == all.size()) {
                disconnectedAt = i;
            }
            if (all[i].kind == "connected" && all[i].port() == betterPort && connectedAt == all.size()) {
                connectedAt = i;
            }
        }
        EXPECT_LT(disconnectedAt, connectedAt);
        EXPECT_EQ(log.matching("I/Leaf: " + self + " failback switching to cluster KH index 0").size(), 1u);
        EXPECT_TRUE(first.waitFor([&] {
            const auto connection = first.lastConnection(c.better);
            return connection && connection->secured;
        }));
        leaf->stop();
    }
}

// The first entry stays down (it answers the upgrade with a redirect, which
// a probe does not follow): each cycle doubles the wait for the next; a link
// with strategy 0 on the same entries never probes.
TEST_F(LeafFailbackScheduleTest, ProbesBackOffWhileTheBetterEntryStaysDown) {
    first.setFaults(down());
    const int runningPort = second.port(TestRouter::svTls);
    const std::vector<Keltohub> entries{entryOf(first, TestRouter::svWebSocket), entryOf(second, TestRouter::svTls)};
    auto leaf = startLeaf(events, entries);
    LeafEventRecorder plainEvents;
    auto plain = startLeaf(plainEvents, entries, KeltohubCluster::csRoundRobin);
    ASSERT_TRUE(waitForEventOn(events, "connected", runningPort));
    ASSERT_TRUE(waitForEventOn(plainEvents, "connected", runningPort));
    TestRouter::Faults redirect;
    redirect.upgrade = TestRouter::upRedirect;
    redirect.redirectLocation = "wss://127.0.0.1:1/elsewhere";
    first.setFaults(redirect);

    const std::string self = TestSupport::objectText(leaf.get());
    const std::string noneReached =
        self + " failback probe cycle found no reachable higher-priority KH — next probe in ";
    ASSERT_TRUE(waitForLine(noneReached + "10000 ms"));
    ASSERT_TRUE(waitForLine(noneReached + "20000 ms"));
    EXPECT_GE(log.matching(self + " failback TLS probe: websocket upgrade invalid for 127.0.0.1:" +
                           std::to_string(first.port(TestRouter::svWebSocket)) + " (")
                  .size(),
              2u);
    EXPECT_EQ(log.matching(self + " failback probe reached").size(), 0u);
    EXPECT_EQ(events.count("connected"), 1u);  // still the first link to the second entry
    EXPECT_FALSE(eventOn(events, "disconnected", runningPort).has_value());

    const std::string plainSelf = TestSupport::objectText(plain.get());
    EXPECT_TRUE(log.matching(plainSelf + " failback").empty());
    EXPECT_EQ(plainEvents.count("connected"), 1u);
    EXPECT_FALSE(eventOn(plainEvents, "disconnected", runningPort).has_value());
    plain->stop();
    leaf->stop();
}

// A first entry that accepts and then says nothing holds the link's reading
// for its connection time-out only; what the running link's router sent
// meanwhile is delivered once the cycle is over.
TEST_F(LeafFailbackScheduleTest, ASilentBetterEntryHoldsTheLinkForItsTimeOutOnly) {
    first.setFaults(down());
    const int runningPort = second.port(TestRouter::svTls);
    auto leaf = startLeaf(events, {entryOf(first, TestRouter::svTls, 2), entryOf(second, TestRouter::svTls)});
    ASSERT_TRUE(waitForEventOn(events, "connected", runningPort));
    TestRouter::Faults silent;
    silent.silentAfterAccept = true;
    first.setFaults(silent);

    const std::string self = TestSupport::objectText(leaf.get());
    ASSERT_TRUE(waitForLine(self + " failback probe trying higher-priority cluster index 0"));
    const size_t before = leaf->deliveredCount();
    const auto connection = second.lastConnection(TestRouter::svTls);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(second.send(connection->id, 19, 0, nlohmann::json{{"queued", true}}));
    ASSERT_TRUE(waitForLine(self + " failback probe cycle found no reachable higher-priority KH"));
    const auto timeouts = log.matching(self + " failback TLS probe: SSL_connect timeout for 127.0.0.1:");
    ASSERT_EQ(timeouts.size(), 1u);
    unsigned long after = 0;
    ASSERT_EQ(std::sscanf(timeouts[0].substr(timeouts[0].find(" after ")).c_str(), " after %lums", &after), 1);
    EXPECT_GE(after, 2000u);
    std::printf("[          ] the silent entry held the probe for %lu ms\n", after);

    ASSERT_TRUE(leaf->waitForDelivered(before + 1));
    EXPECT_EQ(leaf->delivered().back().payload, R"({"queued":true})");
    EXPECT_FALSE(eventOn(events, "disconnected", runningPort).has_value());
    leaf->stop();
}

// A stop while a probe waits on a silent entry ends the cycle at its next
// look: the probe's long time-out never runs out.
TEST_F(LeafFailbackProbeTest, StopDuringAProbeEndsTheCycle) {
    const int silentPort = first.silentUdpPort();
    struct Case {
        const char* name;
        Keltohub better;
        std::string waitingLine;  // the probe is waiting once this is logged
    };
    Keltohub silentTls = entryOf(first, TestRouter::svTls, 600);
    Keltohub silentQuic = entryOf(first, TestRouter::svQuic, 3);
    silentQuic.host.address = "quic://127.0.0.1:" + std::to_string(silentPort);
    for (const Case& c : {Case{"tls", silentTls, "failback probe trying higher-priority cluster index 0"},
                          Case{"quic", silentQuic, "failback probe trying higher-priority cluster index 0"}}) {
        SCOPED_TRACE(c.name);
        log.clear();
        events.clear();
        // The TLS entry is down for the link's own attempts and silent for
        // the probe; the QUIC one is silent throughout (3 s per attempt).
        first.setFaults(down());
        const int runningPort = second.port(TestRouter::svTls);
        auto leaf = startLeaf(events, {c.better, entryOf(second, TestRouter::svTls)});
        ASSERT_TRUE(waitForEventOn(events, "connected", runningPort));
        TestRouter::Faults silent;
        silent.silentAfterAccept = true;
        first.setFaults(silent);

        const std::string self = TestSupport::objectText(leaf.get());
        ASSERT_TRUE(waitForLine(self + " " + c.waitingLine));
        const int64_t start = Utils::steadyNowMs();
        auto stopped = std::async(std::launch::async, [&] { leaf->stop(); });
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        std::printf("[          ] %s: stop during the probe took %ld ms\n", c.name,
                    static_cast<long>(Utils::steadyNowMs() - start));
        EXPECT_TRUE(log.matching(self + " failback TLS probe: SSL_connect timeout").empty());
        EXPECT_TRUE(log.matching(self + " failback QUIC probe: SSL_connect timeout").empty());
        EXPECT_TRUE(log.matching(self + " failback probe cycle found").empty());
        EXPECT_TRUE(events.waitForEvent("disconnected", 3));
    }
}

TEST_F(LeafFailbackProbeTest, TheProbeCycle) {
    const Keltohub tls = entryOf(first, TestRouter::svTls);
    const Keltohub quic = entryOf(first, TestRouter::svQuic);
    const Keltohub wss = entryOf(second, TestRouter::svWebSocket);

    // Nothing to probe below the first entry.
    auto leaf = idleLeaf({tls, wss});
    EXPECT_EQ(leaf->runFailbackProbesForTests(0, true), -1);
    EXPECT_TRUE(log.matching("failback probe trying").empty());

    // Every entry answers; the first that does is the one reached.
    EXPECT_EQ(leaf->runFailbackProbesForTests(1, true), 0);
    EXPECT_EQ(log.matching(" failback TLS probe handshake OK for tcp://127.0.0.1:" +
                           std::to_string(first.port(TestRouter::svTls)))
                  .size(),
              1u);
    leaf = idleLeaf({quic, wss, tls});
    EXPECT_EQ(leaf->runFailbackProbesForTests(2, true), 0);
    EXPECT_EQ(log.matching(" failback QUIC probe handshake OK for quic://127.0.0.1:").size(), 1u);
    leaf = idleLeaf({wss, tls});
    EXPECT_EQ(leaf->runFailbackProbesForTests(1, true), 0);
    EXPECT_EQ(log.matching(" failback TLS probe websocket upgrade OK for wss://127.0.0.1:").size(), 1u);

    // Without a TLS context every TLS entry is skipped; a QUIC one brings
    // its own.
    log.clear();
    leaf = idleLeaf({tls, wss, quic});
    const std::string self = TestSupport::objectText(leaf.get());
    EXPECT_EQ(leaf->runFailbackProbesForTests(3, false), 2);
    EXPECT_EQ(log.matching("D/Leaf: " + self + " failback TLS probe skipped for index 0: TLS context is null").size(),
              1u);
    EXPECT_EQ(log.matching("D/Leaf: " + self + " failback TLS probe skipped for index 1: TLS context is null").size(),
              1u);

    // Without QUIC in the crypto library the QUIC entry is skipped and the
    // next one probed.
    {
        QuicKh::forceUnavailableForTests(true);
        struct Restore {
            ~Restore() { QuicKh::forceUnavailableForTests(false); }
        } restore;
        log.clear();
        leaf = idleLeaf({quic, tls, wss});
        const std::string quicless = TestSupport::objectText(leaf.get());
        EXPECT_EQ(leaf->runFailbackProbesForTests(2, true), 1);
        EXPECT_EQ(
            log.matching(quicless + " failback QUIC probe skipped: QUIC is not available in this OpenSSL build").size(),
            1u);
    }
}

// A probe checks the router's certificate as the link does: it must name the
// entry's server name, else its host.
TEST_F(LeafFailbackProbeTest, AProbeRefusesACertificateNamingAnotherRouter) {
    TestRouter::Options options = failbackRouterOptions();
    options.certificate = TestPki::spOtherName;
    TestRouter other(options);
    ASSERT_TRUE(other.start());
    const Keltohub running = entryOf(second, TestRouter::svTls);
    for (auto server : {TestRouter::svTls, TestRouter::svQuic}) {
        SCOPED_TRACE(TestRouter::serverName(server));
        log.clear();
        Keltohub wrong = entryOf(other, server);
        auto leaf = idleLeaf({wrong, running});
        EXPECT_EQ(leaf->runFailbackProbesForTests(1, true), -1);
        EXPECT_EQ(log.matching(" probe: exhausted resolved addresses for 127.0.0.1:" +
                               std::to_string(other.port(server)) + " without handshake success")
                      .size(),
                  1u);
        // The name it does carry passes.
        wrong.sni = "router.other.test";
        leaf = idleLeaf({wrong, running});
        EXPECT_EQ(leaf->runFailbackProbesForTests(1, true), 0);
    }
}

// Descriptor 0 is a socket like any other (a daemon may run with standard
// input closed).
TEST_F(LeafFailbackProbeTest, AProbeSocketMayBeDescriptorZero) {
    for (const Keltohub& better : {entryOf(first, TestRouter::svTls), entryOf(first, TestRouter::svQuic)}) {
        SCOPED_TRACE(better.host.address);
        auto leaf = idleLeaf({better, entryOf(second, TestRouter::svTls)});
        const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
        ::close(0);
        const int64_t reached = leaf->runFailbackProbesForTests(1, true);
        // Whatever took descriptor 0 goes, and standard input comes back.
        ::dup2(saved, 0);
        ::close(saved);
        EXPECT_EQ(reached, 0);
    }
}
