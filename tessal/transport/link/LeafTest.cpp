/*
 * Tests Leaf on its own, without a router. It checks how a cluster entry's address, port and
 * protocol become the effective target, and which time-out fallbacks and certificate messages
 * setCluster logs. It also checks which cluster differences matchesCluster notices, how
 * TESSAL_TLS_VERSION picks the TLS version, start and stop without entries, and the reconnect
 * pause arithmetic. Each test builds its Leaf with null pointers and the ids "device" and "node".
 * Results are read through getters or through the exact lines a LogCapture collected while it was
 * alive.
 */
#include "tessal/transport/link/Leaf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ThreadNamesForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/testing/LeafForTests.h"

namespace {

using ConfigurationObjects::Keltohub;
using ConfigurationObjects::KeltohubCluster;
using TestSupport::LeafEventRecorder;
using TestSupport::LogCapture;

// Certificate and key are filled in so no entry trips the certificate-data error unless a case
// clears them. The protocol number is cast straight to Protocol_t, which lets a case pass 7.
Keltohub entryAt(const std::string& address, int port = 0, int protocol = 0) {
    Keltohub entry;
    entry.host.address = address;
    entry.host.port = port;
    entry.protocol = static_cast<Keltohub::Protocol_t>(protocol);
    entry.certificate = "cert";
    entry.certificateKey = "key";
    return entry;
}

// Leaf's log lines start with the link's pointer in braces. This produces the same %p text so the
// expected lines can be built.
std::string pointerText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

}  // namespace

TEST(LeafTest, ClusterEntriesTakeTheirTargetFromAddressAndSettings) {
    struct Case {
        Keltohub entry;
        bool accepted;
        const char* protocol;
        int port;
        const char* path;
        const char* host;
        const char* error;  // the error line of a refusal
    };
    // The entry's own path is used when the URL carries none.
    Keltohub withPath = entryAt("tcp://h", 0);
    withPath.path = "/entry";
    // A URL port wins over the entry port (1234 over 99), while a zero URL port falls back to the
    // entry's (9000). A scheme that conflicts with the protocol field (wss with 2) or an unknown
    // scheme (udp) refuses the entry. Schemes match regardless of case, and https gives wss.
    // Without a scheme, protocol 1 gives wss on 8443, protocol 2 quic on 7443, and protocol 0 tcp,
    // whose default port is also 7443. IPv6 brackets are stripped from the host.
    for (const auto& c : std::vector<Case>{
             {entryAt("wss://router:0/x", 9000, 0), true, "wss", 9000, "/x", "router", ""},
             {entryAt("wss://router:0/x", 9000, 2), false, "", 0, "", "",
              "E/Leaf: conflicting protocol 'wss' in URL 'wss://router:0/x'"},
             {entryAt("HTTPS://h"), true, "wss", 8443, "/", "h", ""},
             {entryAt("udp://h"), false, "", 0, "", "", "E/Leaf: invalid protocol 'udp' in URL 'udp://h'"},
             {entryAt("h", 0, 2), true, "quic", 7443, "/", "h", ""},
             {entryAt("h", 0, 1), true, "wss", 8443, "/", "h", ""},
             {entryAt("tcp://h:1234", 99), true, "tcp", 1234, "/", "h", ""},
             {withPath, true, "tcp", 7443, "/entry", "h", ""},
             {entryAt("quic://[::1]:7000/q", 0, 2), true, "quic", 7000, "/q", "::1", ""},
             {entryAt("fe80::2", 5), true, "tcp", 5, "/", "fe80::2", ""},
             {entryAt("h", 0, 7), false, "", 0, "", "", "E/Leaf: invalid protocol '7'"},
         }) {
        LogCapture log;
        Leaf leaf(nullptr, nullptr, "device", "node");
        EXPECT_EQ(leaf.setCluster(TestSupport::clusterOf({c.entry})), c.accepted) << c.entry.host.address;
        if (!c.accepted) {
            EXPECT_TRUE(log.contains(c.error)) << c.error;
            // A refused entry leaves the link with no current host.
            EXPECT_EQ(leaf.getCurrentHost(), "");
            continue;
        }
        EXPECT_STREQ(leaf.getCurrentProtocolName(), c.protocol) << c.entry.host.address;
        EXPECT_EQ(leaf.getCurrentPort(), c.port) << c.entry.host.address;
        EXPECT_EQ(leaf.getCurrentPath(), c.path) << c.entry.host.address;
        EXPECT_EQ(leaf.getCurrentHost(), c.host) << c.entry.host.address;
        // The configured address and port, not the effective ones.
        EXPECT_EQ(leaf.getHostAndPort(), c.entry.host.address + ":" + std::to_string(c.entry.host.port));
    }
}

TEST(LeafTest, TimeoutsFallBackToTheClusterThenToFixedValues) {
    LogCapture log;
    Keltohub entry = entryAt("h");
    KeltohubCluster cluster = TestSupport::clusterOf({entry});
    // Both the entry and the cluster carry zero time-outs. The first warning names the zero
    // cluster default, and a second warning falls back to the fixed 10000 ms; the connection
    // time-out likewise ends at 10 s.
    cluster.transactionTimeoutMs = 0;
    cluster.connectionTimeoutSecs = 0;
    Leaf leaf(nullptr, nullptr, "device", "node");
    ASSERT_TRUE(leaf.setCluster(cluster));
    EXPECT_TRUE(log.contains("W/Leaf: invalid transactionTimeoutMs of 0, using cluster default of 0"));
    // Exactly one warning mentions 10000, so the fixed transaction fallback is reported once.
    EXPECT_EQ(log.countContaining(ILogger::Warning, "hardcoded value of 10000"), 1u);
    EXPECT_TRUE(log.contains("W/Leaf: invalid connectionTimeoutSecs of 0, using cluster default of 0"));
    EXPECT_TRUE(
        log.contains("W/Leaf: invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of 10"));

    // Certificates: without them the entry stays but cannot connect; with
    // verification, no CA is an error, none at all a warning.
    for (const auto& c : std::vector<std::pair<Keltohub, const char*>>{
             {entryAt("h"), "E/Leaf: no CA certificates provided - verification will always fail"},
             {[] {
                  Keltohub e = entryAt("h");
                  e.allowSelfSignedCertificate = true;
                  return e;
              }(),
              "E/Leaf: no CA certificates provided - verification will fail on non self-signed certificates"},
             {[] {
                  Keltohub e = entryAt("h");
                  e.certificate.clear();
                  return e;
              }(),
              "E/Leaf: invalid or null keltohub leaf certificate data - connectivity may not be possible"},
         }) {
        LogCapture certificateLog;
        Keltohub verifying = c.first;
        verifying.verifyPeer = true;
        Leaf other(nullptr, nullptr, "device", "node");
        // setCluster still returns true in every certificate case; the problem is only logged.
        EXPECT_TRUE(other.setCluster(TestSupport::clusterOf({verifying})));
        EXPECT_TRUE(certificateLog.contains(c.second)) << c.second;
    }
    LogCapture unverifiedLog;
    Leaf unverified(nullptr, nullptr, "device", "node");
    EXPECT_TRUE(unverified.setCluster(TestSupport::clusterOf({entryAt("h")})));
    // entryAt leaves verifyPeer at its default, which here yields the warning about disabled
    // verification.
    EXPECT_TRUE(unverifiedLog.contains("W/Leaf: peer verification has been disabled - this is a major security threat!"));

    LogCapture emptyLog;
    Leaf empty(nullptr, nullptr, "device", "node");
    // An empty cluster is refused outright.
    EXPECT_FALSE(empty.setCluster(KeltohubCluster()));
    EXPECT_TRUE(emptyLog.contains("E/Leaf: no keltohubs in cluster - connectivity will not be possible"));
}

TEST(LeafTest, ClustersMatchWhateverTheOrderOfTheirEntries) {
    Keltohub a = entryAt("tcp://a:1");
    Keltohub b = entryAt("wss://b:2/p", 0, 1);
    b.caCertificates = {"ca1", "ca2"};
    KeltohubCluster mine = TestSupport::clusterOf({a, b});
    mine.rolloverSecs = 3;
    Leaf leaf(nullptr, nullptr, "device", "node");
    ASSERT_TRUE(leaf.setCluster(mine));

    // reordered holds b at index 0 and a at index 1, so the edits below fall on b's and a's copies
    // respectively.
    KeltohubCluster reordered = TestSupport::clusterOf({b, a});
    // Not compared: rollover, the cluster's defaults, ttl, additional protocols.
    reordered.rolloverSecs = 99;
    reordered.transactionTimeoutMs = 1;
    reordered.keltohubs[1].tcpTxOptions.ttl = 9;
    reordered.keltohubs[0].additionalProtocols = "x";
    // The CA lists match here although their order differs.
    reordered.keltohubs[0].caCertificates = {"ca2", "ca1"};
    EXPECT_TRUE(leaf.matchesCluster(reordered));

    KeltohubCluster longer = TestSupport::clusterOf({a, b, a});
    // An extra entry makes the clusters differ, even when it repeats one already present.
    EXPECT_FALSE(leaf.matchesCluster(longer));
    KeltohubCluster otherStrategy = reordered;
    otherStrategy.connectionStrategy = KeltohubCluster::csRoundRobinFailback;
    EXPECT_FALSE(leaf.matchesCluster(otherStrategy));
    // Each change to b alone is enough for a mismatch. {"ca1","ca1"} differs from {"ca1","ca2"}
    // despite the same length, so repeats in the CA list count.
    for (auto change : std::vector<std::function<void(Keltohub&)>>{
             [](Keltohub& e) { e.host.port = 7; },
             [](Keltohub& e) { e.sni = "s"; },
             [](Keltohub& e) { e.caCertificates = {"ca1"}; },
             [](Keltohub& e) { e.caCertificates = {"ca1", "ca1"}; },
             [](Keltohub& e) { e.tcpTxOptions.priority = ConfigurationObjects::NetworkTxOptions::TxPriority_t(0); },
             [](Keltohub& e) { e.connectionTimeoutSecs = 4; },
             [](Keltohub& e) { e.verifyPeer = true; },
         }) {
        // Each change is made on a fresh copy of reordered, so only one difference is tested at a
        // time.
        KeltohubCluster changed = reordered;
        change(changed.keltohubs[0]);
        EXPECT_FALSE(leaf.matchesCluster(changed));
    }
}

TEST(LeafTest, TlsVersionOnlyExactly12PinsTls12) {
    for (const auto& c : std::vector<std::pair<const char*, const char*>>{
             {"1.2 ", "using TLSv1.3"}, {"1.2", "using TLSv1.2"}, {nullptr, "using TLSv1.3"}, {"1.3", "using TLSv1.3"}}) {
        // Only the exact string "1.2" pins TLS 1.2. A trailing space, "1.3" or an unset variable
        // all log TLSv1.3.
        if (c.first != nullptr) {
            setenv("TESSAL_TLS_VERSION", c.first, 1);
        } else {
            unsetenv("TESSAL_TLS_VERSION");
        }
        LogCapture log;
        Leaf leaf(nullptr, nullptr, "device", "node");
        // start succeeds without any cluster, and the chosen TLS version has been logged once it
        // returns.
        EXPECT_TRUE(leaf.start());
        leaf.stop();
        EXPECT_TRUE(log.contains("I/Leaf: {" + pointerText(&leaf) + "} " + c.second)) << (c.first ? c.first : "unset");
    }
    // The variable is unset so later tests in the same process do not inherit the last value.
    unsetenv("TESSAL_TLS_VERSION");
}

TEST(LeafTest, StopOfANeverStartedLinkOnlyLogs) {
    LogCapture log;
    Leaf leaf(nullptr, nullptr, "device", "node");
    const size_t before = log.lines().size();
    leaf.stop();
    const auto lines = log.lines();
    // Exactly two debug lines are logged and nothing else.
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before].joined(), "D/Leaf: {" + pointerText(&leaf) + "} stopping...");
    EXPECT_EQ(lines[before + 1].joined(), "D/Leaf: {" + pointerText(&leaf) + "} stopped");
}

TEST(LeafTest, ALinkWithoutEntriesRunsWithoutConnectingOrEvents) {
    LeafEventRecorder events;
    Leaf leaf(&events, nullptr, "device", "node");
    EXPECT_FALSE(leaf.setCluster(KeltohubCluster()));
    EXPECT_TRUE(leaf.start());
    // Even with no entries, start creates exactly one reader thread and one registration monitor
    // thread.
    EXPECT_EQ(TestSupport::threadsNamed("leafReader"), 1u);
    EXPECT_EQ(TestSupport::threadsNamed("leafRegMonitor"), 1u);
    leaf.performHouseKeeping();
    leaf.networkConnected(true);
    leaf.stop();
    // No events were recorded: without entries nothing connects, even when housekeeping and
    // networkConnected(true) are called.
    EXPECT_EQ(events.size(), 0u);
    // The test waits for the reader thread to disappear, since its exit may lag behind stop
    // returning.
    EXPECT_TRUE(TimingForTests::waitUntil([] { return TestSupport::threadsNamed("leafReader") == 0; }));
    // It may start again.
    EXPECT_TRUE(leaf.start());
    leaf.stop();
}

TEST(LeafTest, BackOffGrowsByUpTo1500FromAtLeast400ToAtMost30000) {
    struct Case {
        int64_t pause;
        uint32_t random;
        int64_t expected;
    };
    // The pause grows by random % 1500 and is kept within 400 to 30000. For example, 4294967295 %
    // 1500 is 795, so a pause of 0 becomes 795. 1500 % 1500 is 0, so a result of 0 is raised to
    // 400. 29000 + 1000 is capped at 30000, and a pause of 40000 comes down to 30000.
    for (const auto& c : std::vector<Case>{{0, 0, 400},
                                          {0, 1499, 1499},
                                          {0, 1500, 400},
                                          {0, 4294967295u, 795},
                                          {1499, 1499, 2998},
                                          {29000, 999, 29999},
                                          {29000, 1000, 30000},
                                          {30000, 1499, 30000},
                                          {40000, 0, 30000}}) {
        EXPECT_EQ(Leaf::grownReconnectPause(c.pause, c.random), c.expected) << c.pause << " " << c.random;
    }
}
