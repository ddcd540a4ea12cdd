// The router link's streams against the test router: client tokens,
// registration and its answers, stream data both ways, unregistering, and
// the registrations sent again after a transaction time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/pools/BufferPool.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/testing/LeafForTests.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using TestSupport::LeafEventRecorder;
using TestSupport::LogCapture;
using TestSupport::RecordingLeaf;
using TestSupport::StreamRecorder;
using TestSupport::TestRouter;
namespace Wire = TestSupport::RouterWire;

TestRouter::Options streamRouterOptions() {
    TestRouter::Options options;
    options.offerUdpStreaming = false;
    options.quic = false;
    options.udp = false;
    options.streamMode = TestRouter::smDrop;
    return options;
}

class LeafStreamsTest : public ::testing::Test {
protected:
    LeafStreamsTest() : router(streamRouterOptions()) {}

    void SetUp() override { ASSERT_TRUE(router.start()); }

    // A dispatching link on the router's TLS server, not yet started.
    std::unique_ptr<RecordingLeaf> makeLeaf(int transactionTimeoutMs = 10000) {
        auto leaf = std::make_unique<RecordingLeaf>(&events, true);
        auto entry = TestSupport::routerEntry(router, TestRouter::svTls);
        entry.transactionTimeoutMs = transactionTimeoutMs;
        EXPECT_TRUE(leaf->setCluster(TestSupport::clusterOf({entry})));
        return leaf;
    }

    void startAndConnect(RecordingLeaf& leaf) {
        const size_t before = events.count("connected");
        leaf.start();
        ASSERT_TRUE(events.waitFor([&] { return events.count("connected") > before; }));
        connection = router.lastConnection(TestRouter::svTls)->id;
    }

    // The registration requests the router got on a connection, in order.
    std::vector<nlohmann::json> registrationsOn(uint64_t on) const {
        std::vector<nlohmann::json> out;
        for (const auto& m : router.messages(Wire::tRegisterStreamRequest)) {
            if (m.connection == on) {
                out.push_back(m.json);
            }
        }
        return out;
    }

    void send(Leaf& leaf, uint16_t token, const std::string& bytes) {
        TestSupport::sendStreamBytes(leaf, pool, token, bytes, false);
    }

    LogCapture log;
    TestRouter router;
    LeafEventRecorder events;
    BufferPool pool;
    uint64_t connection = 0;
};

}  // namespace

// Registration works before start: tokens are handed out at once, and the requests go to the
// router only once the link connects. Tokens start at 1, and a stream is identified by its mission
// together with its stream id.
TEST_F(LeafStreamsTest, TokensCountFromOneAndADuplicateTakesNoneAndSendsNothing) {
    auto leaf = makeLeaf();
    StreamRecorder a;
    StreamRecorder b;
    EXPECT_EQ(leaf->registerStream(&a, "m", "s1"), 1);
    EXPECT_EQ(leaf->registerStream(&a, "m", "s2", "239.1.2.3", 5000, "239.1.2.4", 5002, true, 7), 2);
    EXPECT_EQ(leaf->registerStream(&b, "m", "s3"), 3);
    // The same mission and stream: refused, no token used.
    EXPECT_EQ(leaf->registerStream(&b, "m", "s1"), 0);
    // The error line names the link object and appears exactly once. The 0 return is the only sign
    // the caller gets that the registration was refused.
    EXPECT_EQ(log.count(LogCapture::Error, "Leaf", TestSupport::objectText(leaf.get()) + " stream already registered"), 1u);
    // Other mission, same stream id: a stream of its own.
    EXPECT_EQ(leaf->registerStream(&b, "other", "s1"), 4);

    startAndConnect(*leaf);
    // The test waits for four requests and for a and b to hear two connected events each. Together
    // these show every registration was sent and answered.
    ASSERT_TRUE(router.waitFor([&] { return registrationsOn(connection).size() >= 4; }));
    ASSERT_TRUE(a.waitForCount("connected", 2));
    ASSERT_TRUE(b.waitForCount("connected", 2));
    const auto sent = registrationsOn(connection);
    ASSERT_EQ(sent.size(), 4u);
    // Client tokens run 1 to 4 in sending order, so registrations queued before start go out in
    // the order they were made.
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].value("clientToken", 0), static_cast<int>(i + 1));
        EXPECT_EQ(sent[i].value("leafId", ""), leaf->getId());
        EXPECT_EQ(sent[i].value("deviceId", ""), "test-device");
        EXPECT_EQ(sent[i].value("nodeId", ""), "test-node");
    }
    // Only the second registration passed multicast, forwarding and security arguments. For the
    // first, the "x" fallback of value() would show through if the key were absent, so an empty
    // string proves the key was sent empty.
    EXPECT_EQ(sent[1].value("multicastReflectRxAddress", ""), "239.1.2.3");
    EXPECT_EQ(sent[1].value("multicastReflectRxPort", 0), 5000);
    EXPECT_EQ(sent[1].value("multicastReflectTxAddress", ""), "239.1.2.4");
    EXPECT_EQ(sent[1].value("multicastReflectTxPort", 0), 5002);
    EXPECT_EQ(sent[1].value("forwardToUnicastMesh", false), true);
    EXPECT_EQ(sent[1].value("securityLevel", 0), 7);
    EXPECT_EQ(sent[0].value("multicastReflectRxAddress", "x"), "");

    // A duplicate while the link is up sends nothing either.
    EXPECT_EQ(leaf->registerStream(&a, "m", "s2"), 0);
    // The refused duplicate did not use up a token, so the next success still gets 5. The counter
    // moves only when a registration is accepted.
    EXPECT_EQ(leaf->registerStream(&a, "m", "s5"), 5);
    ASSERT_TRUE(router.waitFor([&] { return registrationsOn(connection).size() >= 5; }));
    // Exactly five requests: the duplicate made while the link is up produced no request of its
    // own.
    EXPECT_EQ(registrationsOn(connection).size(), 5u);
    leaf->stop();
}

// Incoming stream messages start with the router's 2-byte token. The link strips the token and
// hands the rest to the owner of the stream holding that router token.
TEST_F(LeafStreamsTest, AcceptedStreamsCarryBytesBothWays) {
    // The router answers with its own token 0x1234.
    router.setHandler(Wire::tRegisterStreamRequest, [](TestRouter& r, const TestRouter::Received& m) {
        r.send(m.connection, Wire::tRegisterStreamResponse, m.header.transactionId,
               {{"clientToken", m.json.value("clientToken", 0)}, {"result", "OK"}, {"serverToken", 0x1234}});
    });
    auto leaf = makeLeaf();
    StreamRecorder owner;
    const uint16_t token = leaf->registerStream(&owner, "m", "s");
    startAndConnect(*leaf);
    ASSERT_TRUE(owner.waitForCount("connected", 1));
    EXPECT_EQ(owner.events("connected")[0].token, token);

    Wire::Header stream;
    stream.type = Wire::tForwardStreamMessage;
    stream.length = 1;
    ASSERT_TRUE(router.sendMessage(connection, stream, "\x12"));  // no room for the token: dropped
    stream.length = 4;
    ASSERT_TRUE(router.sendMessage(connection, stream, "\x43\x21\xCC\xDD"));  // nobody's token
    // 0x4321 is 17185, the number in the warning below. Both bad messages are sent ahead of this
    // one on the same connection, so they have been handled by the time the owner's packet
    // arrives, and the warning can be checked right after the wait.
    ASSERT_TRUE(router.sendMessage(connection, stream, "\x12\x34\xAA\xBB"));
    ASSERT_TRUE(owner.waitForCount("packet", 1));
    EXPECT_EQ(log.count(LogCapture::Warning, "Leaf",
                        TestSupport::objectText(leaf.get()) + " stream 17185 not found (1 since the last report)"),
              1u);
    const auto packets = owner.events("packet");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].token, token);
    // The two token bytes 0x12 0x34 are removed, so only the payload reaches the owner.
    EXPECT_EQ(packets[0].bytes, "\xAA\xBB");

    // Outbound: the router's token in front of the bytes, in call order.
    send(*leaf, token, "one");
    send(*leaf, token, "two");
    send(*leaf, 77, "nobody's");  // unknown token: dropped without a line
    // The test waits for two messages and then asserts exactly two, which shows the send on the
    // unknown token 77 produced nothing.
    ASSERT_TRUE(router.waitFor([&] { return router.messages(Wire::tForwardStreamMessage).size() >= 2; }));
    const auto out = router.messages(Wire::tForwardStreamMessage);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].streamToken, 0x1234);
    EXPECT_EQ(out[0].streamBytes, "one");
    EXPECT_EQ(out[1].streamBytes, "two");
    // Stream data is not a transaction, so it carries transaction id 0, unlike the unregister
    // request in a later test.
    EXPECT_EQ(out[0].header.transactionId, 0u);
    EXPECT_FALSE(out[0].viaUdp);
    // The link logs which transport it uploads on. With QUIC and UDP off in streamRouterOptions,
    // the line must name TCP.
    EXPECT_TRUE(log.contains("I/Leaf: " + TestSupport::objectText(leaf.get()) +
                             " stream upload to kh using TCP (multiplexed forwardStreamMessage)"));
    leaf->stop();
}

// Each case builds a fresh link, so its tokens restart at 1. The later registration therefore gets
// token 2, which the kept send below uses.
TEST_F(LeafStreamsTest, RefusalsAndTokenlessAcceptance) {
    struct Case {
        const char* result;
        bool tokenZero;
        const char* expectedKind;
        int reason;
    };
    // NotAllowed keeps its own reason, while Busy reaches the owner as GeneralDenial. An OK answer
    // with a zero server token still counts as connected, and its expected reason is -1.
    const Case cases[] = {
        {"NotAllowed", false, "disconnected", IStreamNotifications::NotAllowed},
        {"Busy", false, "disconnected", IStreamNotifications::GeneralDenial},
        {"OK", true, "connected", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        TestRouter::Faults faults;
        faults.registrationResult = c.result;
        faults.registrationTokenZero = c.tokenZero;
        // The faults are set before the link is made so the first registration meets them. They
        // are cleared before the second registration, which is then accepted normally.
        router.setFaults(faults);
        auto leaf = makeLeaf();
        StreamRecorder owner;
        const uint16_t token = leaf->registerStream(&owner, "m", "s");
        startAndConnect(*leaf);
        ASSERT_TRUE(owner.waitForCount(c.expectedKind, 1));
        EXPECT_EQ(owner.events(c.expectedKind)[0].reason, c.reason);

        // Another registration wakes the sender: the refused (or tokenless)
        // one is not asked for again on this link.
        router.setFaults(TestRouter::Faults{});
        StreamRecorder later;
        leaf->registerStream(&later, "m", "later");
        ASSERT_TRUE(later.waitForCount("connected", 1));
        const auto sent = registrationsOn(connection);
        // Exactly two requests went out on this connection: the first registration and "later".
        // The refused or tokenless stream was not sent again when the sender woke.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].value("streamId", ""), "later");

        // Data on a stream without a router token goes nowhere.
        send(*leaf, token, "dropped");
        send(*leaf, 2, "kept");
        ASSERT_TRUE(router.waitFor([&] { return !router.messages(Wire::tForwardStreamMessage).empty(); }));
        const auto out = router.messages(Wire::tForwardStreamMessage);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].streamBytes, "kept");
        leaf->stop();
        // The forwardStreamMessage observations are not filtered by connection. Clearing them
        // keeps this case's messages out of the next case's count.
        router.clearObservations();
    }
}

TEST_F(LeafStreamsTest, UnregisteringTellsTheOwnerAndTheRouterOnlyWhenItHadTheStream) {
    auto leaf = makeLeaf();
    StreamRecorder owner;
    // Never started: the owner hears Unregistered, nothing goes out.
    const uint16_t offline = leaf->registerStream(&owner, "m", "offline");
    leaf->unregisterStream(offline);
    // No wait is needed here: for a link that was never started, the owner is told inside
    // unregisterStream itself.
    ASSERT_EQ(owner.count("disconnected"), 1u);
    EXPECT_EQ(owner.events("disconnected")[0].reason, IStreamNotifications::Unregistered);
    leaf->unregisterStream(offline);  // a second time: only a debug line
    EXPECT_EQ(owner.count("disconnected"), 1u);

    const uint16_t accepted = leaf->registerStream(&owner, "m", "accepted");
    startAndConnect(*leaf);
    ASSERT_TRUE(owner.waitForCount("connected", 1));
    // The server token the router gave "accepted" is what the unregister request must carry.
    const uint16_t serverToken = router.stream(connection, "accepted")->serverToken;

    // Left unanswered by the router: never accepted.
    TestRouter::Faults faults;
    faults.unanswered = {Wire::tRegisterStreamRequest};
    router.setFaults(faults);
    const uint16_t waiting = leaf->registerStream(&owner, "m", "waiting");
    // Waiting for the second request ensures "waiting" has actually been sent and is pending an
    // answer, not just queued, when it is unregistered.
    ASSERT_TRUE(router.waitFor([&] { return registrationsOn(connection).size() >= 2; }));
    leaf->unregisterStream(waiting);
    leaf->unregisterStream(accepted);
    ASSERT_TRUE(router.waitFor([&] { return !router.messages(Wire::tUnregisterStreamRequest).empty(); }));
    const auto unregistrations = router.messages(Wire::tUnregisterStreamRequest);
    // Only the accepted stream causes an unregister request. The pending one holds no server
    // token, so it is dropped locally without telling the router.
    ASSERT_EQ(unregistrations.size(), 1u);
    EXPECT_EQ(unregistrations[0].json.value("serverToken", 0), serverToken);
    // Unregistering is a transaction, so it has a nonzero id, unlike stream data.
    EXPECT_NE(unregistrations[0].header.transactionId, 0u);
    const auto gone = owner.events("disconnected");
    // Three disconnected events in call order: offline, waiting, then accepted.
    ASSERT_EQ(gone.size(), 3u);
    EXPECT_EQ(gone[1].token, waiting);
    EXPECT_EQ(gone[2].token, accepted);
    EXPECT_EQ(gone[2].reason, IStreamNotifications::Unregistered);
    leaf->stop();
}

TEST_F(LeafStreamsTest, ATransactionTimeoutDropsTheLinkAndEveryRegistrationGoesAgainInOrder) {
    TestRouter::Faults faults;
    faults.unanswered = {Wire::tRegisterStreamRequest};
    router.setFaults(faults);
    // A 1000 ms transaction time-out lets the unanswered requests expire well within the 20 s
    // polling loop below.
    auto leaf = makeLeaf(1000);
    StreamRecorder owner;
    for (const char* id : {"a", "b", "c"}) {
        leaf->registerStream(&owner, "m", id);
    }
    startAndConnect(*leaf);
    const uint64_t first = connection;
    // All three requests reached the first connection and none were answered. The faults are then
    // cleared so the requests on the next connection get answers.
    ASSERT_TRUE(router.waitFor([&] { return registrationsOn(first).size() >= 3; }));
    router.setFaults(TestRouter::Faults{});

    // Time-outs are found by the housekeeping the engine posts.
    ASSERT_TRUE(TimingForTests::waitUntil(
        [&] {
            // Nothing else drives housekeeping in this test, so it is called directly. The 50 ms
            // sleep paces the poll until the drop is logged.
            leaf->performHouseKeeping();
            TimingForTests::sleepMs(50);
            return !log.matching("dropping connection").empty();
        },
        20000));
    EXPECT_FALSE(log.matching("E/Leaf: " + TestSupport::objectText(leaf.get()) + " transaction timeout on txn ").empty());
    // Three connected events, one per stream, can only come from the second connection, because
    // nothing was answered on the first.
    ASSERT_TRUE(owner.waitForCount("connected", 3));
    const uint64_t second = router.lastConnection(TestRouter::svTls)->id;
    EXPECT_NE(second, first);
    const auto again = registrationsOn(second);
    // All three registrations are sent again on the new connection, in their original order.
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].value("streamId", ""), "a");
    EXPECT_EQ(again[1].value("streamId", ""), "b");
    EXPECT_EQ(again[2].value("streamId", ""), "c");
    // The owners heard of the lost link in registration order.
    const auto lost = owner.events("disconnected");
    // The assertion is only a lower bound on the number of disconnected events; the checks below
    // need just the first three.
    ASSERT_GE(lost.size(), 3u);
    EXPECT_EQ(lost[0].reason, IStreamNotifications::NoLink);
    // The first notice is for token 1 and the third for token 3, so owners hear of the lost link
    // in token order.
    EXPECT_EQ(lost[0].token, 1);
    EXPECT_EQ(lost[2].token, 3);
    leaf->stop();
}

TEST_F(LeafStreamsTest, AWrappedCounterSkipsZeroAndTokensInUse) {
    auto leaf = makeLeaf();
    StreamRecorder owner;
    EXPECT_EQ(leaf->registerStream(&owner, "m", "first"), 1);
    // The counter holds the last token handed out: after setting it to 65534, the next token is
    // 65535.
    leaf->setClientTokenCounter(65534);
    EXPECT_EQ(leaf->registerStream(&owner, "m", "last"), 65535);
    // From 65535 the counter wraps around. 0 is never handed out and 1 is still held by "first",
    // so 2 is given.
    EXPECT_EQ(leaf->registerStream(&owner, "m", "wrapped"), 2);
    leaf->unregisterStream(1);
    leaf->setClientTokenCounter(65535);
    // Once token 1 has been freed, the same wrap from 65535 skips only 0 and hands out 1 again.
    EXPECT_EQ(leaf->registerStream(&owner, "m", "reused"), 1);
}

TEST_F(LeafStreamsTest, UnregisteringAStreamWhoseTokenMovedOnLeavesTheNewerOneRouted) {
    // The router hands the same token to both registrations.
    router.setHandler(Wire::tRegisterStreamRequest, [](TestRouter& r, const TestRouter::Received& m) {
        r.send(m.connection, Wire::tRegisterStreamResponse, m.header.transactionId,
               {{"clientToken", m.json.value("clientToken", 0)}, {"result", "OK"}, {"serverToken", 0x2222}});
    });
    auto leaf = makeLeaf();
    StreamRecorder older;
    StreamRecorder newer;
    const uint16_t olderToken = leaf->registerStream(&older, "m", "older");
    leaf->registerStream(&newer, "m", "newer");
    startAndConnect(*leaf);
    ASSERT_TRUE(newer.waitForCount("connected", 1));
    ASSERT_TRUE(older.waitForCount("connected", 1));
    // The older stream's router token now also points at the newer stream. Unregistering the older
    // one must leave that routing entry in place.
    leaf->unregisterStream(olderToken);

    Wire::Header stream;
    stream.type = Wire::tForwardStreamMessage;
    stream.length = 3;
    // The first two bytes are 0x2222, the shared server token, followed by a single payload byte
    // 0x01.
    ASSERT_TRUE(router.sendMessage(connection, stream, "\x22\x22\x01"));
    ASSERT_TRUE(newer.waitForCount("packet", 1));
    EXPECT_EQ(newer.events("packet")[0].bytes, "\x01");
    EXPECT_EQ(older.count("packet"), 0u);
    leaf->stop();
}

TEST(LeafStreamsFloodTest, AConnectionThatTakesNothingCostsTheNewestPacketsNotMemory) {
    // The router stops reading at the first stream message until released;
    // the link keeps sending. Once the connection and the writer's queue are
    // full, new stream packets are dropped, counted and reported by a
    // throttled line; the rest arrive in order once the router reads again.
    TestRouter::Options options = streamRouterOptions();
    options.observationLimit = 16;
    TestRouter router(options);
    ASSERT_TRUE(router.start());
    std::mutex stallLock;
    std::condition_variable stallChanged;
    bool stalled = false;
    bool released = false;
    std::atomic<size_t> arrived{0};
    std::atomic<bool> inOrder{true};
    long last = -1;  // the router's connection thread only
    // This handler runs on the router's connection thread. On "stall" it sets stalled, tells the
    // test, and blocks until release, so the router reads nothing more meanwhile.
    router.setHandler(Wire::tForwardStreamMessage, [&](TestRouter&, const TestRouter::Received& m) {
        if (m.streamBytes == "stall") {
            std::unique_lock<std::mutex> guard(stallLock);
            stalled = true;
            stallChanged.notify_all();
            stallChanged.wait(guard, [&] { return released; });
            return;
        }
        // Each filler packet starts with its send index and a space. An index not above the
        // previous one means packets were reordered.
        const long index = std::stol(m.streamBytes.substr(0, m.streamBytes.find(' ')));
        if (index <= last) {
            inOrder.store(false);
        }
        last = index;
        arrived.fetch_add(1);
    });
    // The flag is set under the lock so the waiting handler's predicate sees it and the handler
    // returns.
    auto release = [&] {
        std::lock_guard<std::mutex> guard(stallLock);
        released = true;
        stallChanged.notify_all();
    };

    LogCapture log;
    LeafEventRecorder events;
    BufferPool pool;
    auto leaf = std::make_unique<RecordingLeaf>(&events, true);
    ASSERT_TRUE(leaf->setCluster(TestSupport::clusterOf({TestSupport::routerEntry(router, TestRouter::svTls)})));
    StreamRecorder owner;
    const uint16_t token = leaf->registerStream(&owner, "m", "s");
    leaf->start();
    ASSERT_TRUE(owner.waitForCount("connected", 1));
    // The stall packet is sent first, so it is the first stream message the router handles and
    // everything after it waits behind.
    TestSupport::sendStreamBytes(*leaf, pool, token, "stall", false);
    {
        std::unique_lock<std::mutex> guard(stallLock);
        // The test waits up to 20 s for the handler to confirm the stall before starting the
        // flood.
        ASSERT_TRUE(stallChanged.wait_for(guard, std::chrono::seconds(20), [&] { return stalled; }));
    }

    // However much the kernel buffers, sending goes on until drops begin.
    const std::string filler(4000, 'f');
    long sent = 0;
    // Packets of about 4 KB are sent in batches of 500, with a pause of up to 100 ms after each
    // batch for a drop to show. The loop stops once the drop counter is nonzero or 30000 packets
    // have been sent.
    while (leaf->getDroppedStreamPackets() == 0 && sent < 30000) {
        for (int i = 0; i < 500; ++i, ++sent) {
            TestSupport::sendStreamBytes(*leaf, pool, token, std::to_string(sent) + " " + filler, false);
        }
        TimingForTests::waitUntil([&] { return leaf->getDroppedStreamPackets() > 0; }, 100);
    }
    ASSERT_GT(leaf->getDroppedStreamPackets(), 0u);
    release();

    // Every filler packet is either delivered or counted as dropped, so the two counts must add up
    // to sent. The stall packet is in neither count nor in sent.
    ASSERT_TRUE(TimingForTests::waitUntil(
        [&] { return arrived.load() + leaf->getDroppedStreamPackets() == static_cast<uint64_t>(sent); }, 120000))
        << arrived.load() << " arrived, " << leaf->getDroppedStreamPackets() << " dropped of " << sent;
    // Drops take only the newest packets, so the ones delivered keep their sending order.
    EXPECT_TRUE(inOrder.load());
    // The drop warning is throttled, but it must appear at least once.
    EXPECT_GE(log.matching("W/Leaf: " + TestSupport::objectText(leaf.get()) +
                           " link send queue full - dropping stream packets (")
                  .size(),
              1u);
    leaf->stop();
}
