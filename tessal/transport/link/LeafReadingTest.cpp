// Reading an established router link, against the test router: bare
// messages and WebSocket frames in every form and split, control frames, and
// the ends of a link with the pause that follows each.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/pools/BufferPool.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/testing/LeafForTests.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using ConfigurationObjects::Keltohub;
using TestSupport::LeafEventRecorder;
using TestSupport::LogCapture;
using TestSupport::RecordingLeaf;
using TestSupport::TestRouter;
namespace Wire = TestSupport::RouterWire;

// Drives a RecordingLeaf against the in-process TestRouter and checks what the link does with each
// kind of input it reads. The inputs are bare messages over TLS, WebSocket binary frames in every
// length form (masked or not, packed together or split), an upgrade answer that is split or
// carries a frame, control and unknown opcodes, a flood against a capped message pool, and every
// way a link ends along with the reconnect pause after it. SetUp starts the router, and connect()
// brings a leaf up past the router's hello and stores the router-side connection id. Tests then
// push bytes to that id with send, sendRaw, sendFrame or sendMessage. The first delivered message
// is the router's hello, so every delivered count and index in the tests is one higher than the
// number of messages the test itself sent.
TestRouter::Options quietRouter() {
    TestRouter::Options options;
    options.offerUdpStreaming = false;  // only the hello answers the link's hello
    options.quic = false;
    options.udp = false;
    return options;
}

// A binary frame carrying a message as the router would send it.
Wire::Frame messageFrame(uint16_t type, uint32_t transactionId, const std::string& payload) {
    Wire::Frame f;
    // Only the payload is set, to the built message passed through Wire::inverted; the other frame
    // fields keep Wire::Frame's defaults, which some tests change afterwards (masked, lengthForm,
    // rsv).
    f.payload = Wire::inverted(Wire::message(type, transactionId, payload));
    return f;
}

class LeafReadingTest : public ::testing::Test {
protected:
    LeafReadingTest() : router(quietRouter()) {}

    // ASSERT in SetUp stops the test at once if the router cannot listen, rather than letting
    // every connect() time out.
    void SetUp() override { ASSERT_TRUE(router.start()); }

    // A link on the server, up and past the router's hello (so its
    // reconnect pause is 0); the router connection's id in `connection`.
    std::unique_ptr<RecordingLeaf> connect(TestRouter::Server_t server) {
        // Cleared on every call because some tests connect once per case in a loop;
        // waitForEvent("connected") must not be satisfied by an earlier link's event.
        events.clear();
        auto leaf = std::make_unique<RecordingLeaf>(&events);
        EXPECT_TRUE(leaf->setCluster(TestSupport::clusterOf({TestSupport::routerEntry(router, server)})));
        leaf->start();
        EXPECT_TRUE(events.waitForEvent("connected"));
        EXPECT_TRUE(leaf->waitForDelivered(1));
        // Taken after the hello has been delivered, so lastConnection(server) is the connection
        // this leaf just made and not one left over from an earlier case.
        connection = router.lastConnection(server)->id;
        return leaf;
    }

    // Types of the delivered messages after the router's hello.
    static std::vector<uint16_t> typesAfterHello(const RecordingLeaf& leaf) {
        std::vector<uint16_t> types;
        const auto all = leaf.delivered();
        // Starts at 1 to skip the router's hello at index 0; an empty vector results if only the
        // hello has arrived.
        for (size_t i = 1; i < all.size(); ++i) {
            types.push_back(all[i].header.type);
        }
        return types;
    }

    // Declared first so the capture is in place before the router and events are constructed, and,
    // since members are destroyed in reverse order, it is torn down last.
    LogCapture log;
    TestRouter router;
    LeafEventRecorder events;
    uint64_t connection = 0;
};

}  // namespace

TEST_F(LeafReadingTest, BareMessagesArriveWholeAndInOrder) {
    auto leaf = connect(TestRouter::svTls);
    ASSERT_TRUE(router.send(connection, 17, 5));  // no payload: 10 bytes
    // Two messages in one record.
    ASSERT_TRUE(router.sendRaw(connection, Wire::message(20, 0, "{}") + Wire::message(21, 9, R"({"x":1})")));
    const std::string largest(0x7C00, 'L');
    // 0x7C00 bytes of payload is the largest the link accepts; the end-of-link test sends 0x7C01
    // and expects an invalid payload size.
    ASSERT_TRUE(router.sendRaw(connection, Wire::message(9, 0, largest)));
    // Hello plus the four messages sent above.
    ASSERT_TRUE(leaf->waitForDelivered(5));

    const auto all = leaf->delivered();
    EXPECT_EQ(typesAfterHello(*leaf), (std::vector<uint16_t>{17, 20, 21, 9}));
    // all[1] is type 17; all[2] (type 20, "{}") is checked only by its type in the list above.
    EXPECT_EQ(all[1].header.transactionId, 5u);
    EXPECT_EQ(all[1].header.payloadLength, 0);
    EXPECT_TRUE(all[1].payload.empty());
    EXPECT_EQ(all[3].header.transactionId, 9u);
    EXPECT_EQ(all[3].payload, R"({"x":1})");
    EXPECT_EQ(all[4].header.payloadLength, 0x7C00);
    EXPECT_EQ(all[4].payload, largest);
    // The router was built by quietRouter() without UDP, so everything must come over the link.
    EXPECT_FALSE(all[4].viaUdp);
    EXPECT_EQ(events.count("disconnected"), 0u);
    leaf->stop();
}

TEST_F(LeafReadingTest, FramesArriveInOrderWhateverTheirForm) {
    auto leaf = connect(TestRouter::svWebSocket);
    uint16_t type = 100;
    std::vector<uint16_t> expected;
    // Two mask settings times three length forms give six frames, types 100 to 105, each with its
    // own sendFrame.
    for (bool masked : {false, true}) {
        for (auto form : {Wire::lfShortest, Wire::lf16, Wire::lf64}) {
            Wire::Frame f = messageFrame(type, 0, R"({"n":)" + std::to_string(type) + "}");
            f.masked = masked;
            f.lengthForm = form;
            ASSERT_TRUE(router.sendFrame(connection, f));
            expected.push_back(type++);
        }
    }
    // Several frames in one write, one read.
    std::string several;
    // Types 106 to 108, built into one string so one write carries all three frames.
    for (int i = 0; i < 3; ++i) {
        several += Wire::buildFrame(messageFrame(type, 0, "{}"));
        expected.push_back(type++);
    }
    ASSERT_TRUE(router.sendRaw(connection, several));
    // One frame split over several writes (and so reads).
    const std::string split = Wire::buildFrame(messageFrame(type, 0, std::string(2000, 's')));
    expected.push_back(type++);
    // Pieces start at offsets 0, 700, 1400 and so on; the last piece is whatever remains of the
    // frame.
    for (size_t at = 0; at < split.size(); at += 700) {
        ASSERT_TRUE(router.sendRaw(connection, split.substr(at, 700)));
        // The pause makes each piece likely to arrive in its own read, so the frame reader has to
        // carry a partial frame over between reads.
        TimingForTests::sleepMs(20);
    }
    // Ten frames were sent (types 100 to 109), so eleven delivered messages counting the hello.
    ASSERT_TRUE(leaf->waitForDelivered(1 + expected.size()));
    EXPECT_EQ(typesAfterHello(*leaf), expected);
    EXPECT_EQ(leaf->delivered().back().payload, std::string(2000, 's'));
    EXPECT_EQ(events.count("disconnected"), 0u);
    leaf->stop();
}

TEST_F(LeafReadingTest, TheUpgradeAnswerSplitOrFollowedByAFrame) {
    for (auto upgrade : {TestRouter::upSplitHead, TestRouter::upHeadWithFrame}) {
        SCOPED_TRACE(upgrade);
        TestRouter::Faults faults;
        faults.upgrade = upgrade;
        router.setFaults(faults);
        auto leaf = connect(TestRouter::svWebSocket);
        // With the head the router sent a hello frame, and then answered the
        // link's hello with another.
        ASSERT_TRUE(leaf->waitForDelivered(upgrade == TestRouter::upHeadWithFrame ? 2 : 1));
        for (const auto& m : leaf->delivered()) {
            // Every delivered message, the first included, must be type 19; a byte of the upgrade
            // head misread as frame data would show up here as some other message or as a
            // disconnect.
            EXPECT_EQ(m.header.type, 19);
        }
        EXPECT_EQ(events.count("disconnected"), 0u);
        leaf->stop();
    }
}

TEST_F(LeafReadingTest, ControlFramesAndOtherOpcodes) {
    auto leaf = connect(TestRouter::svWebSocket);
    Wire::Frame ping;
    ping.opcode = Wire::opPing;
    ping.payload = "abc";
    ASSERT_TRUE(router.sendFrame(connection, ping));
    Wire::Frame pong;
    pong.opcode = Wire::opPong;
    pong.payload = "zz";
    ASSERT_TRUE(router.sendFrame(connection, pong));
    Wire::Frame text;
    text.opcode = Wire::opText;
    text.payload = "hello";
    ASSERT_TRUE(router.sendFrame(connection, text));
    // A binary message after the control frames and the text frame shows the reader is still in
    // step with the stream.
    ASSERT_TRUE(router.sendFrame(connection, messageFrame(20, 0, "{}")));

    // The pong goes back with the ping's bytes, masked, not inverted.
    ASSERT_TRUE(router.waitFor([&] {
        for (const auto& f : router.frames()) {
            if (f.frame.opcode == Wire::opPong) {
                return true;
            }
        }
        return false;
    }));
    for (const auto& f : router.frames()) {
        if (f.frame.opcode == Wire::opPong) {
            EXPECT_EQ(f.frame.payload, "abc");
            EXPECT_TRUE(f.frame.masked);
        }
    }
    // The text frame is dropped, the link goes on.
    ASSERT_TRUE(leaf->waitForDelivered(2));
    EXPECT_EQ(typesAfterHello(*leaf), (std::vector<uint16_t>{20}));
    // Rebuilds the "{%p}" prefix the Leaf puts on its log lines, from the same pointer value.
    const std::string self = [&] {
        char t[32];
        std::snprintf(t, sizeof(t), "{%p}", static_cast<void*>(leaf.get()));
        return std::string(t);
    }();
    // 3 bytes is the ping's "abc", 2 bytes the pong's "zz", and 5 bytes below is "hello".
    EXPECT_TRUE(log.contains("D/Leaf: " + self + " queued WebSocket Pong (3 bytes)"));
    EXPECT_TRUE(log.contains("D/Leaf: " + self + " received WebSocket Pong (2 bytes)"));
    EXPECT_TRUE(log.contains("W/Leaf: " + self +
                             " unsupported WebSocket opcode 0x1 (5 byte payload) (1 since the last report)"));
    EXPECT_EQ(events.count("disconnected"), 0u);
    EXPECT_TRUE(router.errors().empty()) << router.errors().front();
    leaf->stop();
}

// A router that keeps sending while "leafQ" is busy: the message pool's
// limit holds, every message beyond it is lost and counted, the losses are
// told in a line at most once a second (the rest when the reading ends), and
// the link goes on.
TEST_F(LeafReadingTest, AFloodWhileTheQueueIsBusyStaysWithinThePoolsLimit) {
    // With a cap of 8 active buffers and 300 messages, at least 300 - 8 = 292 must be refused.
    constexpr uint64_t kLimit = 8;
    constexpr size_t kFlood = 300;
    const std::string lossLine = "failed to allocate buffer for incoming message (";
    for (const auto server : {TestRouter::svTls, TestRouter::svWebSocket}) {
        SCOPED_TRACE(TestRouter::serverName(server));
        auto leaf = connect(server);
        BufferPool& pool = leaf->getMessageBufferPool();
        pool.setMaxActiveObjects(kLimit);
        // With the queue held, no delivered buffer is returned to the pool, so the cap is reached
        // after a few messages.
        leaf->holdQueue();
        ASSERT_TRUE(router.send(connection, 17, 0));
        ASSERT_TRUE(leaf->waitForDelivered(2));  // it holds the queue now
        // Cleared after the held message, so only loss lines from this round are counted below.
        log.clear();
        PoolStats before;
        // Baseline, because the hello and the type-17 message already count as allocations.
        pool.getStats(before);
        const auto floodStart = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kFlood; ++i) {
            ASSERT_TRUE(router.send(connection, 18, static_cast<uint32_t>(i + 1)));
        }
        // Every message read: handed a buffer or refused one.
        PoolStats during;
        ASSERT_TRUE(TimingForTests::waitUntil(
            [&] {
                pool.getStats(during);
                // Each read message is counted exactly once, either as an allocation or as a
                // denial, so the sum grows by kFlood once all have been read.
                return during.allocations + during.allocationDenials >=
                       before.allocations + before.allocationDenials + kFlood;
            },
            20000));
        EXPECT_LE(during.activeObjects, kLimit);
        const uint64_t lost = during.allocationDenials - before.allocationDenials;
        EXPECT_GE(lost, kFlood - kLimit);

        leaf->releaseQueue();
        // Delivered so far: hello, the type-17 message, and every flood message that got a buffer.
        ASSERT_TRUE(leaf->waitForDelivered(2 + kFlood - lost));
        // A message after the flood must still get through, which shows the link survived the
        // losses.
        ASSERT_TRUE(router.send(connection, 19, 0));
        ASSERT_TRUE(leaf->waitForDelivered(3 + kFlood - lost));
        EXPECT_EQ(leaf->delivered().back().header.type, 19);
        EXPECT_EQ(events.count("disconnected"), 0u);
        // Stopped before the log is scanned, because losses not yet reported are written when the
        // reading ends.
        leaf->stop();
        const auto floodSecs =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart).count();

        uint64_t told = 0;
        size_t lines = 0;
        for (const auto& l : log.lines()) {
            const size_t at = l.text.find(lossLine);
            if (l.tag != "Leaf" || at == std::string::npos) {
                continue;
            }
            EXPECT_EQ(l.level, LogCapture::Error);
            // The line must start with the leaf's own object text followed by a space.
            EXPECT_EQ(l.text.rfind(TestSupport::objectText(leaf.get()) + " ", 0), 0u) << l.text;
            // The text after the count must be exactly " since the last report)"; find(' ')
            // locates the end of the number.
            EXPECT_EQ(l.text.substr(l.text.find(' ', at + lossLine.size())), " since the last report)") << l.text;
            // stoull reads the leading digits, the count in this line; the sum over all lines must
            // equal the denials.
            told += std::stoull(l.text.substr(at + lossLine.size()));
            ++lines;
        }
        EXPECT_EQ(told, lost);
        EXPECT_GE(lines, 1u);
        // One report a second plus the final one; for example, a 3-second flood allows at most 5
        // lines.
        EXPECT_LE(lines, static_cast<size_t>(2 + floodSecs));
    }
}

TEST_F(LeafReadingTest, EveryEndOfALinkAndThePauseAfterIt) {
    struct Case {
        const char* name;
        TestRouter::Server_t server;
        std::function<void(TestRouter&, uint64_t)> end;
        // Matched with log.matching; the "closed by the router" cases use "" and skip the log
        // check.
        const char* line;  // part of the error line, "" for none
        int64_t minPause;
        int64_t maxPause;
    };
    auto frame = [](Wire::Frame f) {
        // The frame is captured by copy, so each case keeps its own frame after the locals below
        // are out of scope.
        return [f](TestRouter& r, uint64_t c) { r.sendFrame(c, f); };
    };
    Wire::Frame close;
    close.opcode = Wire::opClose;
    Wire::Frame rsv = messageFrame(20, 0, "{}");
    rsv.rsv = 4;
    Wire::Frame oversized;
    oversized.lengthForm = Wire::lf64;
    // A 64-bit length form that declares 2^32 bytes, far above the 0x7C00-byte largest message.
    oversized.declaredLength = uint64_t{1} << 32;
    Wire::Frame unfinishedPing;
    unfinishedPing.opcode = Wire::opPing;
    unfinishedPing.fin = false;
    Wire::Frame longPing;
    longPing.opcode = Wire::opPing;
    // 126 bytes is one more than the 125 allowed in a control frame.
    longPing.payload = std::string(126, 'p');
    Wire::Frame shortBinary;
    // Nine bytes, one short of the 10-byte header of a message without payload.
    shortBinary.payload = Wire::inverted("123456789");
    Wire::Frame notInverted;
    notInverted.payload = Wire::message(20, 0, "{}");
    Wire::Frame longerThanDeclared = messageFrame(20, 0, "{}");
    // One byte past the message, so the frame holds more than its header declares.
    longerThanDeclared.payload += '\xFF';
    Wire::Header version2;
    version2.version = 2;
    version2.type = 20;
    version2.length = 2;
    Wire::Header oversize;
    oversize.type = 20;
    // One byte more than the 0x7C00-byte payload accepted in the first test.
    oversize.length = 0x7C01;
    const std::vector<Case> cases{
        {"close frame", TestRouter::svWebSocket, frame(close), "received WebSocket Close frame", 400, 1499},
        {"rsv bits", TestRouter::svWebSocket, frame(rsv), "WebSocket frame has non-zero RSV bits", 400, 1499},
        {"oversized declaration", TestRouter::svWebSocket, frame(oversized), "exceeds the largest message", 400, 1499},
        {"unfinished ping", TestRouter::svWebSocket, frame(unfinishedPing), "fragmented WebSocket control frame (opcode 0x9)",
         400, 1499},
        {"long ping", TestRouter::svWebSocket, frame(longPing), "WebSocket control frame payload length 126 exceeds 125",
         400, 1499},
        {"short binary", TestRouter::svWebSocket, frame(shortBinary), "is shorter than a message header", 400, 1499},
        {"longer than declared", TestRouter::svWebSocket, frame(longerThanDeclared),
         "does not hold exactly the message its header declares", 400, 1499},
        {"not inverted", TestRouter::svWebSocket, frame(notInverted), "invalid protocol version - pausing for", 15000,
         30000},
        {"bad version on wss", TestRouter::svWebSocket,
         [&](TestRouter& r, uint64_t c) { r.sendMessage(c, version2, "{}"); }, "invalid protocol version - pausing for",
         15000, 30000},
        {"bad version on tcp", TestRouter::svTls, [&](TestRouter& r, uint64_t c) { r.sendMessage(c, version2, "{}"); },
         "invalid protocol version - pausing for", 15000, 30000},
        {"oversized payload on tcp", TestRouter::svTls,
         [&](TestRouter& r, uint64_t c) { r.sendMessage(c, oversize, ""); }, "invalid payload size - pausing for", 15000,
         30000},
        {"closed by the router on tcp", TestRouter::svTls, [](TestRouter& r, uint64_t c) { r.close(c); }, "", 400, 2998},
        {"closed by the router on wss", TestRouter::svWebSocket, [](TestRouter& r, uint64_t c) { r.close(c); }, "", 400,
         2998},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto leaf = connect(c.server);
        // Event searches below start at this index, so the "connected" events of this case and of
        // earlier cases are ignored.
        const size_t before = events.size();
        c.end(router, connection);
        ASSERT_TRUE(events.waitForEvent("disconnected", 3, before));
        ASSERT_TRUE(events.waitForEvent("pausing", 2, before));
        // Frame errors and router closes expect a short pause, while protocol version and payload
        // size errors expect 15 to 30 seconds.
        const int64_t pause = events.find("pausing", 2, before)->detail.at("msToNextConnectionAttempt");
        EXPECT_GE(pause, c.minPause);
        EXPECT_LE(pause, c.maxPause);
        if (c.line[0] != '\0') {
            EXPECT_FALSE(log.matching(c.line).empty()) << c.line;
        }
        leaf->stop();
    }
}
