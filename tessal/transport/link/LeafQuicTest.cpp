// The router link over QUIC against the test router: a link carrying
// streams both ways, the handshake's failures (another protocol identifier,
// a silent or closed port, a certificate naming another router), the server
// name, the socket's TTL, stopping during the handshake and a router that
// closes the connection; and the QUIC helpers' own rules.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>

#include "common/base/UtilsTime.h"
#include "common/pools/BufferPool.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/QuicKh.h"
#include "tessal/transport/testing/LeafForTests.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using ConfigurationObjects::Keltohub;
using TestSupport::LeafEventRecorder;
using TestSupport::LogCapture;
using TestSupport::RecordingLeaf;
using TestSupport::StreamRecorder;
using TestSupport::TestPki;
using TestSupport::TestRouter;
namespace Wire = TestSupport::RouterWire;

// Every router in these tests starts from these options: UDP streaming not offered and streams in
// drop mode. The protocol-identifier test copies them and changes only the ALPN.
TestRouter::Options quicRouterOptions() {
    TestRouter::Options options;
    options.offerUdpStreaming = false;
    options.streamMode = TestRouter::smDrop;
    return options;
}

// A UDP port on 127.0.0.1 that nobody holds (bound, read back, closed).
int closedUdpPort() {
    // The address is zeroed, so sin_port is 0 and bind lets the kernel pick a free port.
    // getsockname reads that number back, and close releases it, leaving a port that no socket
    // holds.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    // sin_port is in network byte order, so it is turned into a host-order number before it goes
    // into an address string.
    return ntohs(a.sin_port);
}

class LeafQuicTest : public ::testing::Test {
protected:
    // Each test gets its own router built from the shared options. SetUp starts it, and
    // ASSERT_TRUE there stops the test before any leaf runs if the start fails.
    LeafQuicTest() : router(quicRouterOptions()) {}
    void SetUp() override { ASSERT_TRUE(router.start()); }

    // The cluster holds only this one entry, so every attempt goes to it. A setCluster failure is
    // only recorded by EXPECT_TRUE, and the leaf is still started. The leaf writes into the
    // fixture's events, which therefore must outlive it.
    std::unique_ptr<RecordingLeaf> startLeaf(const Keltohub& entry, int policy = 64) {
        auto leaf = std::make_unique<RecordingLeaf>(&events, true);
        EXPECT_TRUE(leaf->setCluster(TestSupport::clusterOf({entry})));
        leaf->setAddressResolutionPolicy(policy);
        leaf->start();
        return leaf;
    }

    Keltohub quicEntry(const std::string& host = "127.0.0.1") {
        return TestSupport::routerEntry(router, TestRouter::svQuic, host);
    }

    // An entry for a port of its own on 127.0.0.1, as quic.
    Keltohub entryForPort(int port) {
        // Only the address changes: the other fields of the router's QUIC entry (timeouts, sni)
        // are kept.
        Keltohub e = quicEntry();
        e.host.address = "quic://127.0.0.1:" + std::to_string(port);
        return e;
    }

    // Polls the captured log until some line contains the text, giving up after 20 s by default.
    bool waitForLineContaining(const std::string& text, int timeoutMs = 20000) {
        return TimingForTests::waitUntil([&] { return !log.matching(text).empty(); }, timeoutMs);
    }

    // Members are built in declaration order and destroyed in reverse. The log capture therefore
    // starts before the router exists and outlives it, so lines from the router's start and
    // shutdown are seen too.
    LogCapture log;
    TestRouter router;
    LeafEventRecorder events;
};

}  // namespace

TEST(QuicKhHelpersTest, AlpnListAndAddresses) {
    size_t length = 0;
    const unsigned char* list = QuicKh::getAlpn(&length);
    // ALPN wire format: one length byte and then the name, so a 15-character identifier takes 16
    // bytes.
    ASSERT_EQ(length, 16u);
    EXPECT_EQ(list[0], 15);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list + 1), 15), "zvk-keltohub-v1");
    EXPECT_EQ(QuicKh::getAlpn(), list);  // built once

    // The server's choice: the identifier, or a fatal alert.
    const unsigned char offer[] = "\x02h3\x0fzvk-keltohub-v1";
    const unsigned char* chosen = nullptr;
    unsigned char chosenLength = 0;
    // sizeof minus one drops the literal's closing NUL, so the offer is 3 bytes for h3 plus 16 for
    // the identifier, 19 in all. The selector must skip h3 and point chosen at the identifier.
    EXPECT_EQ(QuicKh::selectAlpn(nullptr, &chosen, &chosenLength, offer, sizeof(offer) - 1, nullptr),
              SSL_TLSEXT_ERR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chosen), chosenLength), "zvk-keltohub-v1");
    // An offer holding only h3 has no entry the selector accepts.
    const unsigned char other[] = "\x02h3";
    EXPECT_EQ(QuicKh::selectAlpn(nullptr, &chosen, &chosenLength, other, sizeof(other) - 1, nullptr),
              SSL_TLSEXT_ERR_ALERT_FATAL);

    sockaddr_storage v4{};
    reinterpret_cast<sockaddr_in&>(v4).sin_family = AF_INET;
    reinterpret_cast<sockaddr_in&>(v4).sin_port = htons(4433);
    inet_pton(AF_INET, "127.0.0.1", &reinterpret_cast<sockaddr_in&>(v4).sin_addr);
    BIO_ADDR* bio = QuicKh::makeBioAddr(v4);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(BIO_ADDR_family(bio), AF_INET);
    // BIO_ADDR_rawport returns the port in network order, hence the comparison with htons.
    EXPECT_EQ(BIO_ADDR_rawport(bio), htons(4433));
    BIO_ADDR_free(bio);
    sockaddr_storage none{};
    // With no family set, makeBioAddr returns null rather than an address.
    EXPECT_EQ(QuicKh::makeBioAddr(none), nullptr);
    EXPECT_FALSE(QuicKh::connectUdpSocket(-1, v4));
    EXPECT_FALSE(QuicKh::setAlpn(nullptr));
    EXPECT_FALSE(QuicKh::installAlpnSelect(nullptr));

    // The forced state must be undone before the test ends; otherwise later tests would see QUIC
    // as unavailable.
    QuicKh::forceUnavailableForTests(true);
    EXPECT_FALSE(QuicKh::isAvailable());
    {
        // Scoped to the block, this capture holds only the lines logged while QUIC is forced off.
        LogCapture log;
        EXPECT_EQ(QuicKh::createClientCtx(), nullptr);
        EXPECT_TRUE(log.contains("E/QuicKh: OSSL_QUIC_client_method() is not available"));
    }
    QuicKh::forceUnavailableForTests(false);
    EXPECT_TRUE(QuicKh::isAvailable());
    SSL_CTX* server = QuicKh::createServerCtx();
    EXPECT_NE(server, nullptr);
    SSL_CTX_free(server);
}

TEST_F(LeafQuicTest, ALinkOverQuicCarriesStreamsBothWays) {
    StreamRecorder owner;  // outlives the link
    auto leaf = startLeaf(quicEntry());
    ASSERT_TRUE(events.waitForEvent("connected"));
    // The connected event's detail names the protocol and carries the connect time.
    const auto connected = events.find("connected")->detail;
    EXPECT_EQ(connected.value("protocol", ""), "quic");
    EXPECT_TRUE(connected.contains("connectMs"));
    ASSERT_TRUE(router.waitFor([&] { return !router.messages(Wire::tHello).empty(); }));
    EXPECT_EQ(router.messages(Wire::tHello)[0].server, TestRouter::svQuic);
    // The router records the ALPN it agreed, which must be the client's identifier.
    EXPECT_EQ(router.lastConnection(TestRouter::svQuic)->alpn, "zvk-keltohub-v1");

    const uint16_t token = leaf->registerStream(&owner, "m", "s");
    ASSERT_TRUE(owner.waitForCount("connected", 1));
    BufferPool pool;
    TestSupport::sendStreamBytes(*leaf, pool, token, "up", false);
    ASSERT_TRUE(router.waitFor([&] { return !router.messages(Wire::tForwardStreamMessage).empty(); }));
    EXPECT_EQ(router.messages(Wire::tForwardStreamMessage)[0].streamBytes, "up");
    const uint64_t connection = router.lastConnection(TestRouter::svQuic)->id;
    // The reverse direction needs the router's own token for stream "s" on this connection.
    ASSERT_TRUE(router.sendStream(connection, router.stream(connection, "s")->serverToken, "down"));
    ASSERT_TRUE(owner.waitForCount("packet", 1));
    EXPECT_EQ(owner.events("packet")[0].bytes, "down");

    // The router goes: the link ends and a new attempt follows after a
    // back-off pause.
    router.stop();
    ASSERT_TRUE(events.waitForEvent("disconnected"));
    // A second "connecting" event shows that a new attempt followed the loss, and "pausing" shows
    // the back-off came first.
    ASSERT_TRUE(events.waitFor([&] { return events.count("connecting") >= 2; }));
    EXPECT_TRUE(events.find("pausing").has_value());
    leaf->stop();
}

TEST_F(LeafQuicTest, AnotherProtocolIdentifierFailsEachAddress) {
    TestRouter::Options options = quicRouterOptions();
    options.quicAlpn = "other-protocol";
    TestRouter other(options);
    ASSERT_TRUE(other.start());
    Keltohub e = TestSupport::routerEntry(other, TestRouter::svQuic, "localhost");
    e.sni = "localhost";
    // With two addresses for localhost, each fails with the same line, so waiting for two matches
    // shows both were tried.
    auto leaf = startLeaf(e, 46);  // 127.0.0.1, then ::1
    const std::string line = TestSupport::objectText(leaf.get()) + " QUIC SSL_connect() failed for quic://localhost:" +
                             std::to_string(other.port(TestRouter::svQuic)) + ", rc=";
    ASSERT_TRUE(TimingForTests::waitUntil([&] { return log.matching(line).size() >= 2; }, 20000));
    EXPECT_EQ(events.count("connected"), 0u);
    leaf->stop();
}

TEST_F(LeafQuicTest, ASilentPortTimesOutAfterTheEntrysTimeAndAClosedOneFailsAtOnce) {
    Keltohub silent = entryForPort(router.silentUdpPort());
    silent.connectionTimeoutSecs = 2;
    const int64_t start = Utils::steadyNowMs();
    auto leaf = startLeaf(silent);
    ASSERT_TRUE(waitForLineContaining(" QUIC SSL_connect() timeout for quic://127.0.0.1:"));
    // Both the wall clock and the "after N ms" figure parsed from the log must reach the 2 s
    // limit.
    EXPECT_GE(Utils::steadyNowMs() - start, 2000);
    const auto lines = log.matching(" QUIC SSL_connect() timeout for quic://127.0.0.1:");
    unsigned long after = 0;
    ASSERT_EQ(std::sscanf(lines[0].substr(lines[0].find(" after ")).c_str(), " after %lums", &after), 1);
    EXPECT_GE(after, 2000u);
    leaf->stop();

    // Nobody on the port: the refusal ends the handshake long before its
    // time.
    Keltohub closed = entryForPort(closedUdpPort());
    // The limit of 600 s is far beyond the 20 s wait, so the line seen must come from the refusal
    // and not from the time-out.
    closed.connectionTimeoutSecs = 600;
    leaf = startLeaf(closed);
    ASSERT_TRUE(waitForLineContaining(" QUIC SSL_connect() failed for quic://127.0.0.1:"));
    leaf->stop();
}

TEST_F(LeafQuicTest, TheServerNameTtlAndCertificateName) {
    struct Case {
        const char* sni;
        bool connects;
    };
    for (const Case& c : {Case{"", true}, Case{"localhost", true}, Case{"router.other.test", false}}) {
        SCOPED_TRACE(c.sni);
        // Counts start fresh for each case, since the fixture's recorder is shared.
        events.clear();
        Keltohub e = quicEntry();
        e.sni = c.sni;
        // The TTL is 0 in every case, yet the final check expects a log line setting 64.
        e.tcpTxOptions.ttl = 0;
        auto leaf = startLeaf(e);
        if (c.connects) {
            ASSERT_TRUE(events.waitForEvent("connected"));
            EXPECT_TRUE(router.waitFor([&] {
                const auto connection = router.lastConnection(TestRouter::svQuic);
                // An empty sni is never set on the connection, so the router must record an empty
                // name.
                return connection && connection->secured && connection->sni == c.sni;
            }));
        } else {
            // The certificate names localhost, not this name: the handshake
            // fails and the next attempt follows.
            ASSERT_TRUE(events.waitFor([&] { return events.count("connecting") >= 2; }));
            EXPECT_EQ(events.count("connected"), 0u);
        }
        leaf->stop();
    }
    EXPECT_FALSE(log.matching("[IP_TTL] set socket ttl to 64").empty());
}

TEST_F(LeafQuicTest, StopEndsTheHandshake) {
    Keltohub silent = entryForPort(router.silentUdpPort());
    silent.connectionTimeoutSecs = 600;
    auto leaf = startLeaf(silent);
    ASSERT_TRUE(events.waitForEvent("connecting"));
    // Waiting for the attempt's log line makes the stop land inside the handshake. The duration is
    // only printed; the test asserts no time bound.
    ASSERT_TRUE(waitForLineContaining("trying kh ipv4 connection to quic://"));
    const int64_t start = Utils::steadyNowMs();
    leaf->stop();
    std::printf("[          ] stop during the QUIC handshake took %ld ms\n",
                static_cast<long>(Utils::steadyNowMs() - start));
    EXPECT_EQ(events.count("connected"), 0u);
}

TEST_F(LeafQuicTest, WithoutQuicInTheCryptoLibraryTheEntryIsRefused) {
    QuicKh::forceUnavailableForTests(true);
    // The destructor restores availability even when an ASSERT returns early.
    struct Restore {
        ~Restore() { QuicKh::forceUnavailableForTests(false); }
    } restore;
    auto leaf = startLeaf(quicEntry());
    ASSERT_TRUE(waitForLineContaining("E/Leaf: " + TestSupport::objectText(leaf.get()) +
                                      " QUIC is not available in this OpenSSL build"));
    leaf->stop();
    EXPECT_EQ(events.count("connected"), 0u);
}
