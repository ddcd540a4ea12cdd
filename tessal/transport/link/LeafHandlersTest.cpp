// The router link's message handlers against the test router: round trips
// and their rating, the dispatcher, peer authentication, the checks on
// messages that come by UDP, and UDP streaming from the router's offer to
// the path stream uploads take.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/LimitedLog.h"
#include "common/base/UtilsTime.h"
#include "common/pools/BufferPool.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/ProtocolUtils.h"
#include "tessal/transport/testing/LeafForTests.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using TestSupport::LeafEventRecorder;
using TestSupport::LogCapture;
using TestSupport::RecordingLeaf;
using TestSupport::StreamRecorder;
using TestSupport::TestRouter;
namespace Wire = TestSupport::RouterWire;

// These must equal the labels in LeafHandlers.cpp, because the path lines are compared as whole
// strings.
constexpr const char* kTcpLabel = "TCP (multiplexed forwardStreamMessage)";
constexpr const char* kUdpLabel = "UDP (SKU)";
// What a limited line that went out on its own says after its text.
constexpr const char* kOnce = " (1 since the last report)";

// The one router set-up for every test here; connect always uses its TLS server.
TestRouter::Options handlersRouterOptions() {
    TestRouter::Options options;
    options.quic = false;
    options.streamMode = TestRouter::smDrop;
    return options;
}

class LeafHandlersTest : public ::testing::Test {
protected:
    // Each test gets its own router, started in SetUp; a failed start ends the test there.
    LeafHandlersTest() : router(handlersRouterOptions()) {}

    void SetUp() override { ASSERT_TRUE(router.start()); }

    // A dispatching link on the router's TLS server, up; UDP streaming on
    // when asked.
    std::unique_ptr<RecordingLeaf> connect(bool udpStreaming, int transactionTimeoutMs = 10000,
                                           const std::string& certificate = "") {
        auto leaf = std::make_unique<RecordingLeaf>(&events, true);
        auto entry = TestSupport::routerEntry(router, TestRouter::svTls);
        entry.transactionTimeoutMs = transactionTimeoutMs;
        if (!certificate.empty()) {
            entry.certificate = certificate;
        }
        EXPECT_TRUE(leaf->setCluster(TestSupport::clusterOf({entry})));
        ConfigurationObjects::EngineNetworkingKhUdpStreaming settings;
        settings.enabled = udpStreaming;
        leaf->setUdpStreamingSettings(settings);
        // Counting first lets connect wait for this link's own connected event, even when an
        // earlier link in the same test already raised one.
        const size_t before = events.count("connected");
        leaf->start();
        EXPECT_TRUE(events.waitFor([&] { return events.count("connected") > before; }));
        // The router's id for this link's connection, which router.send and the offers address.
        connection = router.lastConnection(TestRouter::svTls)->id;
        return leaf;
    }

    std::string leafLine(char level, const Leaf& leaf, const std::string& text) {
        // Builds the captured form "L/Leaf: {object} text": the level letter, the tag, then the
        // object text that LeafHandlers.cpp prints as {%p}.
        return std::string(1, level) + "/Leaf: " + TestSupport::objectText(&leaf) + " " + text;
    }

    bool waitForLine(const std::string& joined, int timeoutMs = 20000) {
        return TimingForTests::waitUntil([&] { return log.contains(joined); }, timeoutMs);
    }

    void send(Leaf& leaf, uint16_t token, const std::string& bytes, bool mayUseUdp) {
        TestSupport::sendStreamBytes(leaf, pool, token, bytes, mayUseUdp);
    }

    // Stream messages the router got with these bytes, by UDP or not.
    size_t streamMessagesSeen(const std::string& bytes, bool viaUdp) {
        size_t n = 0;
        for (const auto& m : router.messages(Wire::tForwardStreamMessage)) {
            n += (m.streamBytes == bytes && m.viaUdp == viaUdp) ? 1 : 0;
        }
        return n;
    }

    LogCapture log;
    TestRouter router;
    LeafEventRecorder events;
    BufferPool pool;
    uint64_t connection = 0;
};

}  // namespace

// Each rating step is checked at both ends. Bounds such as 2, 5 and 10 already fall into the next
// step, and 100 or more rates 1.
TEST(LeafRatingTest, RoundTripsAreRatedByTheirMilliseconds) {
    const std::pair<uint32_t, uint32_t> table[] = {
        {0, 100}, {1, 100}, {2, 90}, {4, 90},  {5, 80},  {9, 80}, {10, 70}, {14, 70},  {15, 60},   {19, 60},
        {20, 50}, {24, 50}, {25, 40}, {29, 40}, {30, 30}, {39, 30}, {40, 20}, {49, 20}, {50, 10},  {74, 10},
        {75, 5},  {99, 5},  {100, 1}, {60000, 1}, {UINT32_MAX, 1},
    };
    for (const auto& [ms, rating] : table) {
        EXPECT_EQ(Leaf::roundtripRating(ms), rating) << ms << " ms";
    }
}

// The window is three keepalive intervals after clamping to 5..60 s: 15 s allows 45000 ms, 2 s
// counts as 5 s (15000 ms), 100 s as 60 s (180000 ms). One ms more is no longer recent.
TEST(LeafRatingTest, UdpReceptionCountsForThreeKeepaliveIntervals) {
    struct Case {
        int keepaliveSecs;
        int64_t ageMs;
        bool recent;
    };
    const int64_t now = 10'000'000;
    const Case cases[] = {
        {15, 45000, true}, {15, 45001, false}, {15, 0, true},       {2, 15000, true},  {2, 15001, false},
        {100, 180000, true}, {100, 180001, false}, {60, 180000, true}, {5, 15000, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Leaf::udpReceptionRecent(now, now - c.ageMs, c.keepaliveSecs), c.recent)
            << c.keepaliveSecs << " s, " << c.ageMs << " ms old";
    }
    EXPECT_FALSE(Leaf::udpReceptionRecent(now, 0, 15));        // nothing received
    EXPECT_FALSE(Leaf::udpReceptionRecent(now, now + 1, 15));  // from the future
}

// Offers out of range are replaced rather than clamped, so 4 and 61 both give 15.
TEST(LeafRatingTest, OfferedKeepalivesOutside5To60Become15) {
    const std::pair<uint16_t, uint16_t> table[] = {{0, 15}, {4, 15}, {5, 5}, {30, 30}, {60, 60}, {61, 15}, {65535, 15}};
    for (const auto& [offered, used] : table) {
        EXPECT_EQ(Leaf::streamingKeepaliveSecs(offered), used) << offered;
    }
}

TEST_F(LeafHandlersTest, RoundTripReportsTheServersTimeAndDropsAnswersFromTheFuture) {
    // The router's answer: the request's clientTs moved by `shift`, and the
    // server times given.
    auto answerWith = [&](int64_t shift, uint64_t rxNs, uint64_t txNs) {
        // The handler answers with the request's own transaction id, so the link's wait ends.
        router.setHandler(Wire::tRoundtripRequest, [=](TestRouter& r, const TestRouter::Received& m) {
            nlohmann::json answer = {{"clientTs", m.json.value("clientTs", int64_t{0}) + shift}};
            if (rxNs != 0) {
                answer["serverIoRxTsNs"] = rxNs;
            }
            if (txNs != 0) {
                answer["serverIoTxTsNs"] = txNs;
            }
            r.send(m.connection, Wire::tRoundtripResponse, m.header.transactionId, answer);
        });
    };
    auto leaf = connect(false);

    // rx 1,000,000 ns and tx 3,500,000 ns mean 2.5 ms of server processing.
    answerWith(0, 1'000'000, 3'500'000);
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(events.waitForEvent("roundtrip"));
    auto report = events.events("roundtrip")[0].detail;
    EXPECT_DOUBLE_EQ(report.value("serverProcessingMs", 0.0), 2.5);
    EXPECT_EQ(report.value("rating", 0u), Leaf::roundtripRating(report.value("rtMs", 0u)));
    EXPECT_EQ(report.value("host", ""), "127.0.0.1");
    const auto requests = router.messages(Wire::tRoundtripRequest);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].header.transactionId, 0u);
    // No skuUdpRxOk: UDP streaming is off, so no streamer can be live.
    EXPECT_FALSE(requests[0].json.contains("skuUdpRxOk"));  // no UDP path

    // Only rx is given, so the link reports -1 for processing time.
    answerWith(0, 1'000'000, 0);
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(events.waitFor([&] { return events.count("roundtrip") >= 2; }));
    EXPECT_DOUBLE_EQ(events.events("roundtrip")[1].detail.value("serverProcessingMs", 0.0), -1.0);

    // An answer naming a time after now: logged, not reported; a subscriber
    // that throws loses only its report.
    answerWith(1'000'000'000, 0, 0);
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(TimingForTests::waitUntil(
        [&] { return !log.matching("handleIncoming_roundtrip_Response - now ").empty(); }, 20000));
    EXPECT_EQ(log.matching(" is before clientTs ").size(), 1u);
    // The recorder throws from its roundtrip subscriber; the link must stay up and the two later
    // reports must still be recorded.
    events.throwOnRoundtrip = true;
    answerWith(0, 0, 0);
    leaf->sendRoundtripRequest();
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(events.waitFor([&] { return events.count("roundtrip") >= 4; }));
    EXPECT_EQ(events.count("disconnected"), 0u);
    EXPECT_TRUE(leaf->isLinkUp());
    leaf->stop();
}

TEST_F(LeafHandlersTest, TheDispatcherEndsTransactionsOfAnyTypeAndRefusesUnknownTypes) {
    // Round trips the router never answers, with a 1 s time-out.
    router.setFaults([] {
        TestRouter::Faults f;
        // The router ignores round-trip requests, so only an answer the test sends itself can end
        // the first one.
        f.unanswered = {Wire::tRoundtripRequest};
        return f;
    }());
    auto leaf = connect(false, 1000);
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(router.waitFor([&] { return router.messages(Wire::tRoundtripRequest).size() == 1; }));
    const uint32_t answered = router.messages(Wire::tRoundtripRequest)[0].header.transactionId;
    // An enableUdpStreaming carrying that id ends it.
    ASSERT_TRUE(router.send(connection, Wire::tEnableUdpStreaming, answered));
    // Type 23 is unknown to the dispatcher, and transaction 0 ends nothing.
    ASSERT_TRUE(router.send(connection, 23, 0, {{"x", 1}}));
    ASSERT_TRUE(waitForLine(leafLine('E', *leaf, "unsupported op 23 (1 since the last report)")));
    EXPECT_TRUE(log.contains(leafLine('D', *leaf, "handleIncoming_enableUdpStreaming")));

    // A later request left open is the one that times out.
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(router.waitFor([&] { return router.messages(Wire::tRoundtripRequest).size() == 2; }));
    const uint32_t open = router.messages(Wire::tRoundtripRequest)[1].header.transactionId;
    // Housekeeping is driven by hand until the open request's timeout drops the connection.
    ASSERT_TRUE(TimingForTests::waitUntil(
        [&] {
            leaf->performHouseKeeping();
            TimingForTests::sleepMs(50);
            return !log.matching("dropping connection").empty();
        },
        20000));
    const auto timeouts = log.matching("transaction timeout on txn");
    // Exactly one timeout, naming the second id: the first transaction was ended by the
    // enableUdpStreaming and never timed out.
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_NE(timeouts[0].find("txn " + std::to_string(open) + ","), std::string::npos) << timeouts[0];
    leaf->stop();
}

TEST_F(LeafHandlersTest, MessagesByUdpAreCheckedBeforeTheyAreDispatched) {
    // No connection is needed, because the datagrams are fed straight into the IPacketReceiver
    // slots.
    RecordingLeaf leaf(&events);
    BufferPool& receivePool = leaf.getPacketReceivePool();
    auto deliver = [&](const std::string& bytes) {
        ReferencedBuffer* b =
            leaf.onPacketReceiverAllocateReferencedBuffer(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ASSERT_NE(b, nullptr);
        leaf.onPacketReceived(0, b);
    };
    (void)receivePool;
    const std::string good = Wire::message(20, 0, "{}");
    // Four malformed datagrams, then one good one: 9 bytes, a wrong version, a payload size that
    // validate refuses, and a header announcing 3 payload bytes with 2 present (12 bytes in all).
    deliver(good.substr(0, 9));
    deliver(Wire::message(20, 0, "{}", true, 2));
    deliver(Wire::message(20, 0, std::string(10, 'x'), true, 1, 0x7C01));
    deliver(Wire::message(20, 0, "{}", true, 1, 3));  // announces more than it carries
    deliver(good);
    // The bad datagrams are judged synchronously in deliver, so their lines exist once the good
    // one has arrived.
    ASSERT_TRUE(leaf.waitForDelivered(1));
    for (const char* line :
         {"invalid packet size 9 received via UDP - discarding", "invalid packet size 12 received via UDP - discarding",
          "----------> invalid protocol version via UDP - discarding",
          "----------> invalid payload size via UDP - discarding"}) {
        // Each reason is logged once with count 1, so each line is limited on its own.
        EXPECT_EQ(log.count(LogCapture::Error, "Leaf", std::string(line) + " (1 since the last report)"), 1u) << line;
    }
    const auto delivered = leaf.delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].viaUdp);
    // The header was turned to host order before dispatch.
    EXPECT_EQ(delivered[0].header.type, 20);  // host order
    EXPECT_EQ(delivered[0].header.payloadLength, 2);
}

TEST_F(LeafHandlersTest, PeerAuthenticationSignsTheMaterialAndSendsTheCertificateAsPem) {
    const auto& client = router.pki().client();
    // Both an inline PEM and a file reference to it are tried; either way the router must receive
    // PEM text.
    for (const std::string& certificate : {client.certificatePem, "@file://" + client.certificateFile}) {
        SCOPED_TRACE(certificate.substr(0, 12));
        router.clearObservations();
        auto leaf = connect(false, 10000, certificate);
        ASSERT_TRUE(router.requestPeerAuth(connection, "challenge \"bytes\" as sent"));
        ASSERT_TRUE(router.waitFor([&] { return !router.peerAuths().empty(); }));
        const auto auth = router.peerAuths()[0];
        EXPECT_TRUE(auth.valid) << auth.error;
        EXPECT_EQ(auth.material, "challenge \"bytes\" as sent");
        EXPECT_EQ(auth.certificatePem.find("-----BEGIN CERTIFICATE-----"), 0u);
        // bytesToHex writes no lower-case letters.
        EXPECT_EQ(auth.signatureHex.find_first_of("abcdef"), std::string::npos);
        leaf->stop();
    }
    // No material: refused with its line, nothing sent.
    auto leaf = connect(false);
    router.clearObservations();
    // A peerAuth request whose payload lacks the material key.
    ASSERT_TRUE(router.send(connection, Wire::tPeerAuthRequest, 0x7000AAAA, {{"other", "x"}}));
    ASSERT_TRUE(waitForLine(
        leafLine('E', *leaf, "handleIncoming_peerAuth_Request - no material found (1 since the last report)")));
    EXPECT_TRUE(router.messages(Wire::tPeerAuthResponse).empty());
    leaf->stop();
}

// The key file was replaced by another pair's key after the link came up: the
// request is answered with nothing rather than with a signature that the
// certificate sent with it never verifies.
TEST_F(LeafHandlersTest, PeerAuthenticationWithAKeyNotTheCertificatesSendsNothing) {
    // The key is given as a file reference so it can be rewritten after the link is up.
    TestSupport::ScratchDirectory scratch;
    const std::string keyFile = scratch.file("client-key.pem");
    const auto writeKey = [&](const std::string& pem) {
        std::ofstream out(keyFile, std::ios::trunc);
        out << pem;
        return static_cast<bool>(out);
    };
    ASSERT_TRUE(writeKey(router.pki().client().keyPem));
    auto leaf = std::make_unique<RecordingLeaf>(&events, true);
    auto entry = TestSupport::routerEntry(router, TestRouter::svTls);
    entry.certificateKey = "@file://" + keyFile;
    ASSERT_TRUE(leaf->setCluster(TestSupport::clusterOf({entry})));
    leaf->start();
    ASSERT_TRUE(events.waitForEvent("connected"));
    connection = router.lastConnection(TestRouter::svTls)->id;

    // The server's key does not belong to the client certificate, so signing fails.
    ASSERT_TRUE(writeKey(router.pki().server().keyPem));
    router.clearObservations();
    ASSERT_TRUE(router.requestPeerAuth(connection, "challenge"));
    // The handler's last word on the request: no answer follows it.
    ASSERT_TRUE(waitForLine(leafLine('E', *leaf, "failed to sign auth message (1 since the last report)")));
    EXPECT_TRUE(router.messages(Wire::tPeerAuthResponse).empty());
    EXPECT_TRUE(router.peerAuths().empty());
    leaf->stop();
}

TEST_F(LeafHandlersTest, AnOfferIsIgnoredWhileUdpStreamingIsOff) {
    auto leaf = connect(false);
    // The router's offer arrives after connecting; with streaming off in the settings it is
    // ignored before parsing.
    ASSERT_TRUE(waitForLine(leafLine(
        'D', *leaf, "handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled")));
    EXPECT_TRUE(log.matching("UDP streaming setup").empty());
    EXPECT_TRUE(router.datagrams().empty());
    leaf->stop();
}

TEST_F(LeafHandlersTest, StreamUploadsMoveToUdpAndBackAsTheRouterSwitches) {
    auto leaf = connect(true);
    StreamRecorder owner;
    const uint16_t token = leaf->registerStream(&owner, "m", "s");
    ASSERT_TRUE(owner.waitForCount("connected", 1));
    // The first upload line is logged before the streamer is up, so it names TCP.
    ASSERT_TRUE(waitForLine(leafLine('I', *leaf, std::string("stream upload to kh using ") + kTcpLabel)));
    // Probes answered, the link asks the router to enable, the router agrees.
    ASSERT_TRUE(waitForLine(leafLine(
        'I', *leaf, std::string("stream upload to kh switched from ") + kTcpLabel + " to " + kUdpLabel + kOnce)));
    EXPECT_FALSE(log.matching("D/Leaf: UDP streaming setup to 127.0.0.1:" + std::to_string(router.port(TestRouter::svUdp)))
                     .empty());
    EXPECT_FALSE(router.messages(Wire::tEnableUdpStreaming).empty());

    // mayUseUdp set sends by datagram; unset stays on TCP even with UDP up.
    send(*leaf, token, "by udp", true);
    send(*leaf, token, "not media", false);
    ASSERT_TRUE(router.waitFor([&] { return streamMessagesSeen("by udp", true) == 1; }));
    ASSERT_TRUE(router.waitFor([&] { return streamMessagesSeen("not media", false) == 1; }));
    EXPECT_EQ(streamMessagesSeen("not media", true), 0u);
    for (const auto& d : router.datagrams()) {
        EXPECT_TRUE(d.accepted) << d.error;  // header in host order, counters ahead
    }

    // Inbound by UDP once the router switches too.
    ASSERT_TRUE(router.waitFor([&] { return router.connection(connection)->udpStreamingOn; }));
    ASSERT_TRUE(router.sendStream(connection, router.stream(connection, "s")->serverToken, "down by udp"));
    ASSERT_TRUE(owner.waitForCount("packet", 1));
    EXPECT_EQ(owner.events("packet")[0].bytes, "down by udp");
    EXPECT_TRUE(log.contains(leafLine('I', *leaf, std::string("stream download from kh using ") + kUdpLabel)));

    // A switch less than a second after the last one is logged only by a
    // later look at the path: the test starts the second afresh.
    LimitedLog::forgetAll();
    // The router's disable moves uploads back to TCP at once, whatever the streamer's state.
    ASSERT_TRUE(router.sendDisableUdpStreaming(connection));
    ASSERT_TRUE(waitForLine(leafLine(
        'I', *leaf, std::string("stream upload to kh switched from ") + kUdpLabel + " to " + kTcpLabel + kOnce)));
    // mayUseUdp is set, yet the message now goes by TCP.
    send(*leaf, token, "back on tcp", true);
    ASSERT_TRUE(router.waitFor([&] { return streamMessagesSeen("back on tcp", false) == 1; }));
    leaf->stop();
}

TEST_F(LeafHandlersTest, FailedOffersLeaveARunningStreamerAsItWas) {
    auto leaf = connect(true);
    StreamRecorder owner;
    const uint16_t token = leaf->registerStream(&owner, "m", "s");
    ASSERT_TRUE(waitForLine(leafLine(
        'I', *leaf, std::string("stream upload to kh switched from ") + kTcpLabel + " to " + kUdpLabel + kOnce)));
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> edit;
        std::string line;
    };
    // Each case breaks one field of an otherwise valid offer; none may disturb the running
    // streamer.
    const Case cases[] = {
        {"session 0", [](nlohmann::json& j) { j["sessionId"] = 0; },
         "handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end"},
        {"no password", [](nlohmann::json& j) { j["streamingPwd"] = ""; },
         "handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end"},
        {"port 0", [](nlohmann::json& j) { j["port"] = 0; },
         "handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end"},
        {"unresolvable", [](nlohmann::json& j) { j["address"] = "no-such-router.invalid"; },
         "handleIncoming_serverMediaStreamingInfo - resolve 'no-such-router.invalid'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LimitedLog::forgetAll();  // each refusal's line, however soon after the last
        const std::string line = TestSupport::objectText(leaf.get()) + " " + c.line + kOnce;
        const size_t before = log.count(LogCapture::Error, "Leaf", line);
        ASSERT_TRUE(router.sendMediaStreamingInfo(connection, c.edit));
        ASSERT_TRUE(
            TimingForTests::waitUntil([&] { return log.count(LogCapture::Error, "Leaf", line) > before; }, 20000));
    }
    // Still one set-up, still uploading by UDP.
    EXPECT_EQ(log.matching("UDP streaming setup to").size(), 1u);
    EXPECT_TRUE(log.matching(std::string("switched from ") + kUdpLabel).empty());
    send(*leaf, token, "still udp", true);
    ASSERT_TRUE(router.waitFor([&] { return streamMessagesSeen("still udp", true) == 1; }));
    leaf->stop();
}

TEST_F(LeafHandlersTest, AnOfferWithoutAddressTargetsTheRoutersHostAndNoLineShowsThePassword) {
    // The streamer's trace lines on too.
    ::setenv("ZVK_DEBUG_UDP_STREAMER_IN_RELEASE", "1", 1);
    struct EnvGuard {
        ~EnvGuard() { ::unsetenv("ZVK_DEBUG_UDP_STREAMER_IN_RELEASE"); }
    } envGuard;
    std::string password;
    auto leaf = connect(true);
    ASSERT_TRUE(waitForLine(leafLine(
        'I', *leaf, std::string("stream upload to kh switched from ") + kTcpLabel + " to " + kUdpLabel + kOnce)));
    // A new offer without address and with keepalive 4 replaces the
    // streamer (its path lines however soon after the first).
    LimitedLog::forgetAll();
    ASSERT_TRUE(router.sendMediaStreamingInfo(connection, [&](nlohmann::json& j) {
        j["address"] = "";
        // Keepalive 4 is out of range and becomes 15 s.
        j["keepaliveIntervalSecs"] = 4;
        // The session goes on: the new streamer counts on from beyond what
        // the old one sent.
        j["lastCtr"] = j.value("lastCtr", 0u) + 1000;
        // The password is taken from the offer so that every captured line can be searched for it.
        password = j.value("streamingPwd", "");
    }));
    ASSERT_TRUE(TimingForTests::waitUntil([&] { return log.matching("UDP streaming setup to 127.0.0.1:").size() == 2; },
                                          20000));
    // The switch back to UDP follows the one to TCP within the second: the
    // link's housekeeping, which looks at the path, logs it once the second
    // is over.
    ASSERT_TRUE(TimingForTests::waitUntil(
        [&] {
            leaf->performHouseKeeping();
            TimingForTests::sleepMs(50);
            return log.matching(std::string("switched from ") + kTcpLabel + " to " + kUdpLabel).size() == 2;
        },
        20000));
    StreamRecorder owner;
    const uint16_t token = leaf->registerStream(&owner, "m", "s");
    ASSERT_TRUE(owner.waitForCount("connected", 1));
    send(*leaf, token, "traced", true);
    ASSERT_TRUE(router.waitFor([&] { return streamMessagesSeen("traced", true) == 1; }));
    leaf->stop();
    // The streamer's trace lines did appear, so the password check below covers them too.
    EXPECT_FALSE(log.matching("internalSend(ReferencedBuffer sizeToSend=").empty());
    ASSERT_FALSE(password.empty());
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find(password), std::string::npos) << line.joined();
    }
}
