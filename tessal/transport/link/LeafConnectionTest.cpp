// The router link's connection loop against the test router: connecting over
// TLS and WebSocket, the upgrade, redirects, failures and their reasons, the
// back-off, the network flag, and stopping at any point.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/ThreadNamesForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/core/NetworkAvailability.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/testing/LeafForTests.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using ConfigurationObjects::Keltohub;
using ConfigurationObjects::KeltohubCluster;
using TestSupport::LeafEvent;
using TestSupport::LeafEventRecorder;
using TestSupport::LogCapture;
using TestSupport::RecordingLeaf;
using TestSupport::TestPki;
using TestSupport::TestRouter;

// Drives the router link through its whole connection loop against a local test router and checks
// the events, log lines and router-side observations it leaves behind. Each test builds one or
// more links, mostly through the fixture's startLeaf, which ties them to the shared event
// recorder. It then waits on that recorder for event kinds and the numbers they carry, and stops
// the link. Router faults, closed ports, a hosts file, a fixed random value and the global network
// flag steer the link into each branch. leafText builds the "{pointer}" prefix that the link's log
// lines carry, so a test can match the lines of one link.
std::string leafText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "{%p}", p);
    return text;
}

// A TCP port on 127.0.0.1 that refuses connections while the object lives:
// bound, never listening.
class ClosedPort {
public:
    // Binds to port 0 on loopback so the kernel picks a free port, then reads that port back with
    // getsockname. Since listen is never called, a connect to the port is refused while the
    // descriptor stays open, and no other socket can take the port meanwhile.
    ClosedPort() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &length);
        _port = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(_fd); }
    int port() const { return _port; }

private:
    int _fd;
    int _port = 0;
};

// Restores the network flag however a test ends.
struct NetworkFlagGuard {
    // Always sets true rather than the value seen earlier, so a test that lowers the flag leaves
    // it raised whichever way it ends.
    ~NetworkFlagGuard() { NetworkAvailability::set(true); }
};

class LeafConnectionTest : public ::testing::Test {
protected:
    // Every test connects to this router, so a router that fails to start fails the test before
    // its body runs.
    void SetUp() override { ASSERT_TRUE(router.start()); }

    // A link on the entries, started; events go to `events`.
    std::unique_ptr<RecordingLeaf> startLeaf(const std::vector<Keltohub>& entries, int rolloverSecs = 10,
                                             int policy = 64) {
        // Every link records into the fixture's one recorder, so events of successive links pile
        // up unless a test clears it.
        auto leaf = std::make_unique<RecordingLeaf>(&events);
        KeltohubCluster cluster = TestSupport::clusterOf(entries);
        cluster.rolloverSecs = rolloverSecs;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(leaf->setCluster(cluster));
        // The default 64 is the policy that the "invalid host" case expects to see named in its
        // log line.
        leaf->setAddressResolutionPolicy(policy);
        leaf->start();
        return leaf;
    }

    // The host argument lets a test aim the same server at the IPv6 loopback instead.
    Keltohub entry(TestRouter::Server_t server, const std::string& host = "127.0.0.1") {
        return TestSupport::routerEntry(router, server, host);
    }

    // Declared first, so it is built before the router and destroyed after it, and captures lines
    // from both.
    LogCapture log;
    TestRouter router;
    LeafEventRecorder events;  // outlives every link of the test
};

// The request head's lines.
std::vector<std::string> linesOf(const std::string& head) {
    // Splits at each CRLF and drops any text after the last one. An upgrade head such as "GET /
    // HTTP/1.1\r\nHost: h\r\n\r\n" gives three entries, the last one empty.
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2) {
        lines.push_back(head.substr(at, end - at));
    }
    return lines;
}

}  // namespace

// Four runs: the TLS and WebSocket servers, each on IPv4 and IPv6 loopback. Clearing the recorder
// and the router's observations per run keeps index 0 on this run's first event.
TEST_F(LeafConnectionTest, ConnectsOverTlsAndWebSocketOnBothFamilies) {
    for (auto server : {TestRouter::svTls, TestRouter::svWebSocket}) {
        for (const std::string host : {"127.0.0.1", "::1"}) {
            SCOPED_TRACE(std::string(TestRouter::serverName(server)) + " " + host);
            events.clear();
            router.clearObservations();
            Keltohub e = entry(server, host);
            // These appear after the fixed protocol in the upgrade's Sec-WebSocket-Protocol line
            // checked below.
            e.additionalProtocols = "alpha,beta";
            auto leaf = startLeaf({e});
            ASSERT_TRUE(events.waitForEvent("connected"));
            const auto all = events.events();
            ASSERT_GE(all.size(), 2u);
            EXPECT_EQ(all[0].kind, "connecting");
            EXPECT_EQ(all[1].kind, "connected");
            const nlohmann::json& d = all[1].detail;
            EXPECT_TRUE(d.at("connectMs").is_number_unsigned());
            EXPECT_EQ(d.at("internalId"), leaf->getId());
            EXPECT_EQ(d.at("host"), host);
            EXPECT_EQ(d.at("port"), router.port(server));
            EXPECT_EQ(d.at("protocol"), server == TestRouter::svTls ? "tcp" : "wss");
            EXPECT_EQ(d.at("path"), "/");
            EXPECT_TRUE(leaf->isLinkUp());

            // The link speaks first with its hello, outside any transaction.
            ASSERT_TRUE(router.waitFor([&] { return !router.messages().empty(); }));
            const auto first = router.messages().front();
            EXPECT_EQ(first.header.type, 19);
            EXPECT_EQ(first.header.transactionId, 0u);
            EXPECT_EQ(first.payload,
                      R"({"capabilities":["udpStreaming","sharedKeyAes256FullIv","sharedKeyAes256IdxIv",)"
                      R"("sharedKeyChaCha20FullIv","sharedKeyChaCha20IdxIv","noMessageSigning"]})");
            // The router's answer arrives as a message.
            ASSERT_TRUE(leaf->waitForDelivered(1));
            // The router answers with a message of the same type 19, which the link hands on as
            // its first delivery.
            EXPECT_EQ(leaf->delivered()[0].header.type, 19);

            const auto connection = router.lastConnection(server);
            ASSERT_TRUE(connection.has_value());
            // The router sees the family that the host names, so "::1" really goes over IPv6.
            EXPECT_EQ(connection->family, host == "::1" ? AF_INET6 : AF_INET);
            EXPECT_EQ(connection->clientCertificatePem, router.pki().client().certificatePem);
            // No name is sent when the entry's sni is empty.
            EXPECT_EQ(connection->sni, "");
            EXPECT_EQ(connection->keyingMaterial.size(), 32u);
            if (server == TestRouter::svWebSocket) {
                const auto lines = linesOf(connection->upgradeRequest);
                // Eight entries: seven header lines and the empty one that ends the head. On
                // failure the raw request is streamed for inspection.
                ASSERT_EQ(lines.size(), 8u) << connection->upgradeRequest;
                // An IPv6 literal is bracketed in the Host header, e.g. "[::1]:port", so that its
                // colons are not read as the port separator.
                const std::string hostHeader = host == "::1" ? "[::1]" : host;
                EXPECT_EQ(lines[0], "GET / HTTP/1.1");
                EXPECT_EQ(lines[1], "Host: " + hostHeader + ":" + std::to_string(router.port(server)));
                EXPECT_EQ(lines[2], "Upgrade: websocket");
                EXPECT_EQ(lines[3], "Connection: Upgrade");
                EXPECT_EQ(lines[4].substr(0, 19), "Sec-WebSocket-Key: ");
                // The 19-character prefix plus 24 characters, the padded base64 length of a
                // 16-byte key.
                EXPECT_EQ(lines[4].size(), 19u + 24u);
                EXPECT_EQ(lines[5], "Sec-WebSocket-Version: 13");
                EXPECT_EQ(lines[6], "Sec-WebSocket-Protocol: zvk-keltohub-v1,alpha,beta");
                EXPECT_EQ(lines[7], "");
            }
            // Stopping marks the link down at once and ends with a disconnected event carrying 3.
            leaf->stop();
            EXPECT_FALSE(leaf->isLinkUp());
            EXPECT_TRUE(events.waitForEvent("disconnected", 3));
        }
    }
    // gtest evaluates the streamed message only when the check fails, so front() is never reached
    // on an empty list.
    EXPECT_TRUE(router.errors().empty()) << router.errors().front();
}

// Six cases cross two routers with three SNI values. The main router connects with an empty name
// or "localhost", the other router only with "router.other.test".
TEST_F(LeafConnectionTest, TheCertificateMustNameTheRouter) {
    TestRouter::Options options;
    options.certificate = TestPki::spOtherName;
    TestRouter other(options);
    ASSERT_TRUE(other.start());
    struct Case {
        TestRouter* router;
        const char* sni;
        bool connects;
    };
    for (const auto& c : std::vector<Case>{{&router, "", true},
                                          {&router, "localhost", true},
                                          {&router, "router.other.test", false},
                                          {&other, "", false},
                                          {&other, "localhost", false},
                                          {&other, "router.other.test", true}}) {
        SCOPED_TRACE(c.sni);
        events.clear();
        // Uses routerEntry directly, because the fixture's entry helper always targets the main
        // router.
        Keltohub e = TestSupport::routerEntry(*c.router, TestRouter::svTls);
        e.sni = c.sni;
        auto leaf = startLeaf({e});
        if (c.connects) {
            ASSERT_TRUE(events.waitForEvent("connected"));
            // The router records the name once its side of the handshake is done.
            EXPECT_TRUE(c.router->waitFor([&] {
                const auto connection = c.router->lastConnection(TestRouter::svTls);
                return connection && connection->secured && connection->sni == c.sni;
            }));
        } else {
            ASSERT_TRUE(events.waitForEvent("disconnected", 7));
            EXPECT_EQ(events.count("connected"), 0u);
        }
        leaf->stop();
    }
    // Four of the six cases set a non-empty SNI, and the count of 4 means each logs this line,
    // both the two that connect and the two that are refused. An empty SNI sets no name and logs
    // nothing.
    EXPECT_EQ(log.countContaining(ILogger::Debug, "SSL_set_tlsext_host_name() succeeded"), 4u);
}

// The host under .invalid never resolves, the bound but not listening port refuses, and the
// untrusted router presents a certificate from an unknown CA; each case has its own disconnected
// reason and log line.
TEST_F(LeafConnectionTest, FailuresReportTheirReasons) {
    TestRouter::Options unknownCa;
    unknownCa.certificate = TestPki::spUnknownCa;
    TestRouter untrusted(unknownCa);
    ASSERT_TRUE(untrusted.start());
    ClosedPort closed;

    struct Case {
        const char* name;
        Keltohub entry;
        int reason;
        const char* line;
    };
    Keltohub invalidHost = entry(TestRouter::svTls);
    // .invalid is a reserved top-level domain that never resolves.
    invalidHost.host.address = "tcp://nowhere.invalid:1";
    Keltohub closedPort = entry(TestRouter::svTls);
    closedPort.host.address = "tcp://127.0.0.1:" + std::to_string(closed.port());
    for (const auto& c : std::vector<Case>{
             {"invalid host", invalidHost, 4,
              "cannot find a suitable address for 'nowhere.invalid' for ip resolution policy 64, pausing for"},
             {"closed port", closedPort, 6, "socket exception to tcp://127.0.0.1:"},
             {"unknown CA", TestSupport::routerEntry(untrusted, TestRouter::svTls), 7,
              "SSL_connect() failed for tcp://127.0.0.1:"},
         }) {
        SCOPED_TRACE(c.name);
        events.clear();
        auto leaf = startLeaf({c.entry});
        ASSERT_TRUE(events.waitForEvent("disconnected", c.reason));
        EXPECT_FALSE(log.matching(c.line).empty()) << c.line;
        // The next attempt comes after a back-off pause.
        ASSERT_TRUE(events.waitForEvent("pausing", 2));
        const int64_t pause = events.find("pausing", 2)->detail.at("msToNextConnectionAttempt");
        EXPECT_GE(pause, 400);
        // One back-off step lies between 400 and 1499 ms. A reason-7 refusal counts two steps (one
        // for the address, one for the exhausted list), so it may reach 2 × 1499 = 2998.
        EXPECT_LE(pause, c.reason == 7 ? 2998 : 1499);
        EXPECT_EQ(events.count("connected"), 0u);
        leaf->stop();
    }
}

// The entry's time-out is set to 2 s below, and both silent routers must be given up on after it.
TEST_F(LeafConnectionTest, SilentRoutersTimeOutAfterTheEntrysConnectionTimeout) {
    struct Case {
        TestRouter::Server_t server;
        TestRouter::Faults faults;
        const char* line;
        const char* endKind;  // the event that follows the time-out
    };
    TestRouter::Faults silentTls;
    silentTls.silentAfterAccept = true;
    TestRouter::Faults silentUpgrade;
    silentUpgrade.upgrade = TestRouter::upSilent;
    for (const auto& c : std::vector<Case>{
             {TestRouter::svTls, silentTls, "SSL_connect() timeout for tcp://127.0.0.1:", "disconnected"},
             {TestRouter::svWebSocket, silentUpgrade, "websocket handshake timeout for wss://127.0.0.1:", "pausing"},
         }) {
        SCOPED_TRACE(c.line);
        events.clear();
        // Faults stay on the router until they are replaced, so the second case's faults overwrite
        // the first's.
        router.setFaults(c.faults);
        Keltohub e = entry(c.server);
        e.connectionTimeoutSecs = 2;
        auto leaf = startLeaf({e});
        ASSERT_TRUE(events.waitForEvent(c.endKind));
        const auto all = events.events();
        ASSERT_EQ(all[0].kind, "connecting");
        const LeafEvent end = *events.find(c.endKind);
        if (std::string(c.endKind) == "disconnected") {
            EXPECT_EQ(end.reason(), 7);
        }
        // Measured from the connecting event; 1900 leaves 100 ms of slack below the 2000 ms
        // time-out.
        EXPECT_GE(end.atMs - all[0].atMs, 1900);
        // Prints the real figure in gtest's own output layout so it can be read in the test log.
        std::printf("[          ] %s: ended %lld ms after connecting\n", c.line,
                    static_cast<long long>(end.atMs - all[0].atMs));
        // The log is not cleared between cases, but each case's line differs, so the cumulative
        // log still gives one match per case.
        EXPECT_EQ(log.matching(c.line).size(), 1u);
        leaf->stop();
    }
    // Counted over both cases together: one such line in total.
    EXPECT_EQ(log.countContaining(ILogger::Error, "error during websocket handshake"), 1u);
}

TEST_F(LeafConnectionTest, RedirectsAreFollowedOneLevelAndHoldTheEntry) {
    TestRouter second;
    ASSERT_TRUE(second.start());
    TestRouter::Faults redirect;
    redirect.upgrade = TestRouter::upRedirect;
    // The target is the second router's WebSocket server with path /x, which the next attempt must
    // put in its GET line.
    redirect.redirectLocation = "wss://127.0.0.1:" + std::to_string(second.port(TestRouter::svWebSocket)) + "/x";
    router.setFaults(redirect);

    auto leaf = startLeaf({entry(TestRouter::svWebSocket)});
    ASSERT_TRUE(events.waitForEvent("connected"));
    // No event for the redirect itself: connecting, pausing, connecting, connected.
    const auto all = events.events();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].kind, "connecting");
    EXPECT_EQ(all[1].kind, "pausing");
    EXPECT_EQ(all[2].kind, "connecting");
    EXPECT_EQ(all[2].port(), second.port(TestRouter::svWebSocket));
    EXPECT_EQ(all[3].detail.at("path"), "/x");
    EXPECT_EQ(linesOf(second.lastConnection(TestRouter::svWebSocket)->upgradeRequest)[0], "GET /x HTTP/1.1");
    // The line carries the link's pointer prefix, built by leafText the way the link prints it.
    EXPECT_TRUE(log.contains("D/Leaf: " + leafText(leaf.get()) + " redirecting to " + redirect.redirectLocation));
    // The current port follows the redirect, while getHostAndPort below keeps the configured
    // address with ":0" appended.
    EXPECT_EQ(leaf->getCurrentPort(), second.port(TestRouter::svWebSocket));
    // The configured entry is still what the link reports as its address.
    EXPECT_EQ(leaf->getHostAndPort(), entry(TestRouter::svWebSocket).host.address + ":0");
    leaf->stop();
}

TEST_F(LeafConnectionTest, ARedirectInForceStopsTheRollover) {
    ClosedPort closed;
    TestRouter::Faults redirect;
    redirect.upgrade = TestRouter::upRedirect;
    // The redirect points at a closed port, so every attempt after the redirect fails there with
    // reason 6.
    redirect.redirectLocation = "wss://127.0.0.1:" + std::to_string(closed.port()) + "/";
    router.setFaults(redirect);
    TestRouter other;
    ASSERT_TRUE(other.start());

    // Rollover after a second; the redirect target keeps failing, yet the
    // link never moves to the second entry.
    auto leaf = startLeaf({entry(TestRouter::svWebSocket), TestSupport::routerEntry(other, TestRouter::svTls)}, 1);
    // Three failures spread over more than 1.5 s put the link well past its one-second rollover
    // time. The 30 s bound covers a slow machine.
    ASSERT_TRUE(events.waitFor(
        [&] {
            const auto failures = events.events("disconnected");
            return failures.size() >= 3 && failures.back().atMs - failures.front().atMs > 1500;
        },
        30000));
    for (const auto& e : events.events("connecting")) {
        // No attempt may aim at the second entry's router.
        EXPECT_NE(e.port(), other.port(TestRouter::svTls));
    }
    for (const auto& e : events.events("disconnected")) {
        EXPECT_EQ(e.reason(), 6);
        EXPECT_EQ(e.port(), closed.port());
    }
    // The router's own count shows that no TCP connection reached it at all.
    EXPECT_EQ(other.connectionsOpened(TestRouter::svTls), 0u);
    leaf->stop();
}

TEST_F(LeafConnectionTest, AnHttpRedirectGivesABareTlsLink) {
    TestRouter::Faults redirect;
    redirect.upgrade = TestRouter::upRedirect;
    // A 302 to an http URL on the TLS port: the link reconnects there without an upgrade, and its
    // connected event reports protocol "(unknown)".
    redirect.redirectStatus = 302;
    redirect.redirectLocation = "http://127.0.0.1:" + std::to_string(router.port(TestRouter::svTls)) + "/";
    router.setFaults(redirect);
    auto leaf = startLeaf({entry(TestRouter::svWebSocket)});
    ASSERT_TRUE(events.waitForEvent("connected"));
    EXPECT_EQ(events.find("connected")->detail.at("protocol"), "(unknown)");
    ASSERT_TRUE(router.waitFor([&] { return !router.messages(19).empty(); }));
    // The hello of type 19 reaching the TLS server shows that the link really moved there.
    EXPECT_EQ(router.messages(19).front().server, TestRouter::svTls);
    leaf->stop();

    // A location naming no router (relative, or none) is a missing one.
    for (const char* location : {"/elsewhere", ""}) {
        // Each location gets a fresh link. Its second attempt goes back to the configured
        // WebSocket port instead of following the location.
        events.clear();
        redirect.redirectLocation = location;
        router.setFaults(redirect);
        auto again = startLeaf({entry(TestRouter::svWebSocket)});
        ASSERT_TRUE(events.waitFor([&] { return events.count("connecting") >= 2; }));
        EXPECT_EQ(events.events("connecting")[1].port(), router.port(TestRouter::svWebSocket));
        again->stop();
    }
    // At least one per link: a loaded machine may let a link try again
    // before it stops.
    EXPECT_GE(log.countContaining(ILogger::Error, "no location header in redirect"), 2u);
}

// One hostname resolves to both loopback addresses and is served by a router whose certificate the
// link refuses, so each address fails its handshake.
TEST_F(LeafConnectionTest, TwoAddressesRefusingTlsGiveTwoEventsAndThreeBackOffSteps) {
    TestRouter::Options unknownCa;
    unknownCa.certificate = TestPki::spUnknownCa;
    TestRouter untrusted(unknownCa);
    ASSERT_TRUE(untrusted.start());
    TestSupport::ScratchDirectory scratch;
    // A non-empty result means the lambda could not run with the hosts file; the test is then
    // skipped with that text.
    const std::string ran = TestSupport::runWithHostsFile("127.0.0.1 twohosts\n::1 twohosts\n",
                                                          scratch.path() + "/hosts", [&] {
        Keltohub e = TestSupport::routerEntry(untrusted, TestRouter::svTls);
        e.host.address = "tcp://twohosts:" + std::to_string(untrusted.port(TestRouter::svTls));
        auto leaf = std::make_unique<RecordingLeaf>(&events);
        // With the random value fixed at 1000, each back-off step is 1000 ms, so three steps give
        // the 3000 checked below.
        leaf->fixRandom(1000);
        ASSERT_TRUE(leaf->setCluster(TestSupport::clusterOf({e})));
        leaf->setAddressResolutionPolicy(46);
        leaf->start();
        // An ASSERT failing here returns from the lambda only; the checks after runWithHostsFile
        // still run on whatever was recorded.
        ASSERT_TRUE(events.waitForEvent("pausing", 2));
        leaf->stop();
    });
    if (!ran.empty()) {
        GTEST_SKIP() << ran;
    }
    const auto all = events.events();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0].kind, "connecting");
    EXPECT_EQ(all[1].kind, "disconnected");
    EXPECT_EQ(all[1].reason(), 7);
    EXPECT_EQ(all[2].kind, "disconnected");
    EXPECT_EQ(all[2].reason(), 7);
    EXPECT_EQ(all[3].kind, "pausing");
    // One step per refused address and one for the exhausted list.
    EXPECT_EQ(all[3].detail.at("msToNextConnectionAttempt"), 3000);
    // IPv4 first by the policy.
    const auto lines = log.lines();
    // Both indexes start at lines.size(), meaning not found, and each keeps only the first
    // matching line. A missing IPv4 line therefore fails the check.
    size_t v4 = lines.size(), v6 = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find("trying kh ipv4") != std::string::npos && v4 == lines.size()) {
            v4 = i;
        }
        if (lines[i].text.find("trying kh ipv6") != std::string::npos && v6 == lines.size()) {
            v6 = i;
        }
    }
    EXPECT_LT(v4, v6);
}

TEST_F(LeafConnectionTest, PausesOfOneEntryGrowFromTheFirstStep) {
    ClosedPort closed;
    Keltohub e = entry(TestRouter::svTls);
    e.host.address = "tcp://127.0.0.1:" + std::to_string(closed.port());
    auto leaf = std::make_unique<RecordingLeaf>(&events);
    // 1499 is the top of the one-step range. The first pause is one step (1499) and the second two
    // steps (2 × 1499 = 2998).
    leaf->fixRandom(1499);
    ASSERT_TRUE(leaf->setCluster(TestSupport::clusterOf({e})));
    leaf->start();
    ASSERT_TRUE(events.waitFor([&] { return events.count("pausing") >= 2; }));
    leaf->stop();
    const auto pauses = events.events("pausing");
    EXPECT_EQ(pauses[0].detail.at("msToNextConnectionAttempt"), 1499);
    EXPECT_EQ(pauses[1].detail.at("msToNextConnectionAttempt"), 2998);
    // Nothing rolls over with a single entry.
    for (const auto& c : events.events("connecting")) {
        EXPECT_EQ(c.port(), closed.port());
    }
}

TEST_F(LeafConnectionTest, RollsOverToTheNextEntryOnceItsTimeIsUp) {
    ClosedPort closed;
    Keltohub down = entry(TestRouter::svTls);
    down.host.address = "tcp://127.0.0.1:" + std::to_string(closed.port());
    for (auto strategy : {KeltohubCluster::csRoundRobin, KeltohubCluster::csStayOnCurrent}) {
        SCOPED_TRACE(strategy);
        events.clear();
        auto leaf = std::make_unique<RecordingLeaf>(&events);
        KeltohubCluster cluster = TestSupport::clusterOf({down, entry(TestRouter::svTls)});
        // A one-second rollover, so the first entry's time is used up after about a second of
        // failures.
        cluster.rolloverSecs = 1;
        cluster.connectionStrategy = strategy;
        ASSERT_TRUE(leaf->setCluster(cluster));
        leaf->start();
        if (strategy == KeltohubCluster::csRoundRobin) {
            ASSERT_TRUE(events.waitForEvent("connected"));
            const LeafEvent connected = *events.find("connected");
            EXPECT_EQ(connected.port(), router.port(TestRouter::svTls));
            // The first entry had its second first.
            const LeafEvent first = events.events("connecting").front();
            EXPECT_EQ(first.port(), closed.port());
            // The second entry is tried only after the one-second rollover, with 100 ms of
            // tolerance.
            EXPECT_GE(connected.atMs - first.atMs, 900);
        } else {
            // Well past the rollover time, every attempt still names the
            // first entry.
            ASSERT_TRUE(events.waitFor(
                [&] {
                    const auto attempts = events.events("connecting");
                    // Three attempts spanning 2 s, twice the rollover time, show that the link did
                    // not move.
                    return attempts.size() >= 3 && attempts.back().atMs - attempts.front().atMs >= 2000;
                },
                30000));
            for (const auto& attempt : events.events("connecting")) {
                EXPECT_EQ(attempt.port(), closed.port());
            }
        }
        leaf->stop();
    }
}

TEST_F(LeafConnectionTest, NoAttemptWhileTheNetworkIsDown) {
    // Built before the flag is lowered, so the flag comes back up even if an ASSERT below returns
    // early.
    NetworkFlagGuard restore;
    NetworkAvailability::set(false);
    auto leaf = startLeaf({entry(TestRouter::svTls)});
    ASSERT_TRUE(events.waitForEvent("pausing", 1));
    const auto pausing = *events.find("pausing", 1);
    // A pause of 0 ms: the link waits for the network rather than for a back-off time.
    EXPECT_EQ(pausing.detail.at("msToNextConnectionAttempt"), 0);
    // Nothing more while it stays down (the link checks every 100 ms).
    TimingForTests::sleepMs(500);
    // Still only that one pausing event after 500 ms, about five checks of the flag, and no
    // connection reached the router.
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(router.connectionsOpened(TestRouter::svTls), 0u);
    // Raising the flag lets the waiting link go on and connect without a stop and start.
    NetworkAvailability::set(true);
    ASSERT_TRUE(events.waitForEvent("connected"));

    // Down while the link is up: the read loop ends, and the disconnection
    // says there is no network; then the wait again.
    events.clear();
    NetworkAvailability::set(false);
    // The router sends a message after the flag drops; the read loop then ends with disconnected
    // 1.
    router.send(router.lastConnection(TestRouter::svTls)->id, 19, 0, nlohmann::json::object());
    ASSERT_TRUE(events.waitForEvent("disconnected", 1));
    ASSERT_TRUE(events.waitForEvent("pausing", 1));
    leaf->stop();
    // A stop during the wait for the network: reason 3.
    EXPECT_TRUE(events.waitForEvent("disconnected", 3));
}

TEST_F(LeafConnectionTest, ARestoredNetworkCutsAPauseShort) {
    // A client key that does not fit its certificate: a security error,
    // whose pause is 15000 + random mod 30000 = 20000 here.
    Keltohub e = entry(TestRouter::svTls);
    e.certificateKey = router.pki().server().keyPem;
    auto leaf = std::make_unique<RecordingLeaf>(&events);
    leaf->fixRandom(5000);
    ASSERT_TRUE(leaf->setCluster(TestSupport::clusterOf({e})));
    leaf->start();
    ASSERT_TRUE(events.waitForEvent("pausing", 2));
    EXPECT_EQ(events.find("pausing", 2)->detail.at("msToNextConnectionAttempt"), 20000);
    EXPECT_TRUE(log.contains("E/Leaf: " + leafText(leaf.get()) + " security error detected - pausing for 20000 milliseconds "));
    // 5 s of the 20 s pause pass first, so at most 20000 − 5000 = 15000 ms are left to save.
    TimingForTests::sleepMs(5000);
    // Called on the link directly, not through the global flag.
    leaf->networkConnected(true);
    const std::string cut = " reconnect pause was short-circuited likely because network was restablished, saved ";
    ASSERT_TRUE(events.waitFor([&] { return !log.matching(cut).empty(); }, 20000));
    const std::string line = log.matching(cut)[0];
    // std::stol reads the leading digits after the cut text and ignores whatever follows them.
    const long saved = std::stol(line.substr(line.find(cut) + cut.size()));
    std::printf("[          ] saved %ld ms of the 20000 ms pause\n", saved);
    EXPECT_GT(saved, 0);
    EXPECT_LE(saved, 15000);
    EXPECT_TRUE(log.contains("D/Leaf: networkConnected: connected"));
    leaf->stop();
}

TEST_F(LeafConnectionTest, StopEndsEveryStage) {
    // A listener whose queue is full: connects hang in the SYN stage.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Backlog 0 and no accept: the connections below fill the queue, so the link's connect stays
    // pending.
    ASSERT_EQ(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::vector<int> fillers;
    // Non-blocking, so each connect call returns at once instead of waiting for the handshake;
    // their results are not checked.
    for (int i = 0; i < 4; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(f);
    }
    // Gives the fillers' handshakes time to land in the queue before the first link connects.
    TimingForTests::sleepMs(100);

    TestRouter::Faults silent;
    silent.silentAfterAccept = true;
    struct Case {
        const char* stage;
        std::function<Keltohub()> makeEntry;
        std::function<bool()> reached;
    };
    // The cases run in order and share the router's faults: handshake turns silence on and reading
    // turns it off again, so reordering them changes what each stage reaches.
    const std::vector<Case> cases{
        {"connect",
         [&] {
             Keltohub e = entry(TestRouter::svTls);
             e.host.address = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
             // 60 s keeps the time-out from ending the stage before the test stops the link.
             e.connectionTimeoutSecs = 60;
             return e;
         },
         [&] { return !log.matching("trying kh ipv4 connection to tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).empty(); }},
        {"handshake",
         [&] {
             router.setFaults(silent);
             Keltohub e = entry(TestRouter::svTls);
             e.connectionTimeoutSecs = 60;
             return e;
         },
         [&] { return router.connectionsOpen(TestRouter::svTls) > 0; }},
        {"reading",
         [&] {
             router.setFaults(TestRouter::Faults());
             return entry(TestRouter::svWebSocket);
         },
         [&] { return events.count("connected") > 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        events.clear();
        auto leaf = startLeaf({c.makeEntry()});
        ASSERT_TRUE(events.waitFor(c.reached));
        // The stop's duration is printed only; nothing bounds it.
        const auto start = std::chrono::steady_clock::now();
        leaf->stop();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("[          ] stop during %s took %lld ms\n", c.stage, static_cast<long long>(ms));
        // No worker thread of the link survives stop, whichever stage it interrupted.
        EXPECT_EQ(TestSupport::threadsNamed("leafReader"), 0u);
        EXPECT_EQ(TestSupport::threadsNamed("leafRegMonitor"), 0u);
        EXPECT_EQ(TestSupport::threadsNamed("tcpSslWriter"), 0u);
        // Only the reading stage may have seen a connected event.
        EXPECT_EQ(events.count("connected") > 0 ? 1u : 0u, std::string(c.stage) == "reading" ? 1u : 0u);
    }
    for (int f : fillers) {
        ::close(f);
    }
    ::close(listener);
}

TEST_F(LeafConnectionTest, StartAndStopWhileTheRouterKeepsDroppingTheLink) {
    std::atomic<bool> dropping{true};
    // While set, the router lets the link come up: on a loaded machine a
    // whole connection set-up may outlast every round of the dropper.
    std::atomic<bool> sparing{false};
    // Every 100 ms, closes each open router connection unless sparing is set.
    std::thread dropper([&] {
        while (dropping.load()) {
            for (const auto& c : router.connections()) {
                if (c.open && !sparing.load()) {
                    router.close(c.id);
                }
            }
            TimingForTests::sleepMs(100);
        }
    });
    auto leaf = std::make_unique<RecordingLeaf>(&events);
    ASSERT_TRUE(leaf->setCluster(TestSupport::clusterOf({entry(TestRouter::svWebSocket)})));
    // Fifty cycles restart the same link object. Cycles 0, 5, …, 45 (ten in all) wait for
    // connected while the dropper holds off.
    for (int cycle = 0; cycle < 50; ++cycle) {
        // Every fifth link comes up before it is stopped (and dropped).
        const bool toConnect = cycle % 5 == 0;
        // Counted before start, so the wait below needs a new connected event from this cycle.
        const size_t connected = events.count("connected");
        sparing.store(toConnect);
        leaf->start();
        if (toConnect) {
            EXPECT_TRUE(events.waitFor([&] { return events.count("connected") > connected; })) << "cycle " << cycle;
            // The dropper resumes once the link is up, so the link may be dropped before the stop.
            sparing.store(false);
        }
        // Cycles 0, 3, 6, … wait 20 ms before stopping; the rest stop right after start.
        TimingForTests::sleepMs(cycle % 3 == 0 ? 20 : 0);
        leaf->stop();
    }
    // The dropper is ended and joined before the checks, so it no longer touches the router.
    dropping.store(false);
    dropper.join();
    EXPECT_GT(events.count("connected"), 0u);
    // No reader thread is left after fifty start and stop cycles.
    EXPECT_EQ(TestSupport::threadsNamed("leafReader"), 0u);
}
