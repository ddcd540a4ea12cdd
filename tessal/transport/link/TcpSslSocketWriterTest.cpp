#include "tessal/transport/link/TcpSslSocketWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "common/net/UtilsSockets.h"
#include "common/pools/BufferPool.h"
#include "common/testing/ThreadNamesForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/link/ProtocolUtils.h"
#include "tessal/transport/link/QuicKh.h"
#include "tessal/transport/testing/TestLinkConnection.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

uint64_t activeWriterBuffers(BufferPool& pool) {
    PoolStats stats;
    pool.getStats(stats);
    return stats.activeObjects;
}

// A TLS client connection that has no socket: its handshake never finishes,
// so a writer started on it stays in its handshake wait.
class UnconnectedTls {
public:
    UnconnectedTls() : _ctx(SSL_CTX_new(TLS_client_method())), _ssl(SSL_new(_ctx)) {}
    ~UnconnectedTls() {
        SSL_free(_ssl);
        SSL_CTX_free(_ctx);
    }
    SSL* get() const { return _ssl; }

private:
    SSL_CTX* _ctx;
    SSL* _ssl;
};

}  // namespace

TEST(TcpSslSocketWriterTest, EnqueueOutsideStartAndStopTakesNoReference) {
    BufferPool pool;
    const uint8_t bytes[12] = {1};
    ReferencedBuffer* buffer = pool.allocate(bytes, sizeof(bytes));
    UnconnectedTls tls;
    TcpSslSocketWriter writer;

    writer.enqueue(buffer);
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    EXPECT_TRUE(writer.isQueueEmpty());

    writer.start(tls.get());
    EXPECT_EQ(TestSupport::threadsNamed("tcpSslWriter"), 1u);
    writer.enqueue(buffer);
    EXPECT_EQ(buffer->getReferenceCount(), 2);
    EXPECT_FALSE(writer.isQueueEmpty());
    writer.stop();
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    EXPECT_TRUE(TimingForTests::waitUntil([] { return TestSupport::threadsNamed("tcpSslWriter") == 0; }));

    writer.enqueue(buffer);
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    EXPECT_TRUE(writer.isQueueEmpty());
    buffer->release();
    EXPECT_EQ(activeWriterBuffers(pool), 0u);
}

TEST(TcpSslSocketWriterTest, StopDuringTheHandshakeWaitDropsWhatIsQueued) {
    BufferPool pool;
    UnconnectedTls tls;
    std::mutex connectionLock;
    TcpSslSocketWriter writer;
    writer.setConnectionLock(&connectionLock);
    writer.setWebSocketFraming(true);

    // Twice on the same writer: start again after a stop.
    for (int round = 0; round < 2; ++round) {
        writer.start(tls.get());
        writer.start(tls.get());  // running: nothing happens
        for (int i = 0; i < 50; ++i) {
            const uint8_t bytes[10] = {1, 0, 9};
            ReferencedBuffer* buffer = pool.allocate(bytes, sizeof(bytes));
            writer.enqueue(buffer);
            buffer->release();
        }
        EXPECT_EQ(activeWriterBuffers(pool), 50u);
        writer.stop();
        EXPECT_EQ(activeWriterBuffers(pool), 0u);
        EXPECT_TRUE(writer.isQueueEmpty());
    }
    // The connection lock was let go every time.
    EXPECT_TRUE(connectionLock.try_lock());
    connectionLock.unlock();
}

TEST(TcpSslSocketWriterTest, StreamDataIsRefusedOnceTheQueueIsFullButLinkMessagesAreNot) {
    BufferPool pool;
    UnconnectedTls tls;
    TcpSslSocketWriter writer;
    const uint8_t bytes[12] = {1, 0, 9};
    ReferencedBuffer* buffer = pool.allocate(bytes, sizeof(bytes));

    // Not running: ignored, not refused.
    EXPECT_TRUE(writer.enqueueStreamData(buffer));
    EXPECT_EQ(buffer->getReferenceCount(), 1);

    // The handshake never finishes, so nothing leaves the queue.
    writer.start(tls.get());
    for (size_t i = 0; i < TcpSslSocketWriter::kMaxQueuedStreamData; ++i) {
        ASSERT_TRUE(writer.enqueueStreamData(buffer)) << i;
    }
    EXPECT_FALSE(writer.enqueueStreamData(buffer));
    EXPECT_EQ(buffer->getReferenceCount(), static_cast<int>(TcpSslSocketWriter::kMaxQueuedStreamData) + 1);
    writer.enqueue(buffer);  // the link's own messages and pongs always go
    EXPECT_EQ(buffer->getReferenceCount(), static_cast<int>(TcpSslSocketWriter::kMaxQueuedStreamData) + 2);
    writer.stop();
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    buffer->release();
    EXPECT_EQ(activeWriterBuffers(pool), 0u);
}

// ---- Against the test router --------------------------------------------------

namespace {

using TestSupport::TestLinkConnection;
using TestSupport::TestRouter;
namespace Wire = TestSupport::RouterWire;

constexpr int kRouterWaitMs = 120000;

// Stands in for the link's reader on a QUIC connection: a QUIC connection
// sends what was written, and takes the peer's acknowledgements, only while
// its owner processes its events, which the reader does between reads.
class QuicEventPump {
public:
    QuicEventPump(SSL* connection, std::mutex& connectionLock)
        : _thread([this, connection, &connectionLock] {
              while (_running.load()) {
                  QuicKh::EventWait wait;
                  {
                      std::lock_guard<std::mutex> guard(connectionLock);
                      SSL_handle_events(connection);
                      wait = QuicKh::getEventWait(connection, 20);
                  }
                  QuicKh::waitOnSocket(wait.fd, wait.ms, wait.readWanted, wait.writeWanted);
              }
          }) {}
    ~QuicEventPump() {
        _running.store(false);
        _thread.join();
    }

private:
    std::atomic<bool> _running{true};
    std::thread _thread;
};

// A writer on one connection to the router, as the link sets it up. Members
// go in reverse order: the writer stops before the connection is freed, and
// the pool outlives every buffer.
struct WriterOnLink {
    BufferPool pool;
    std::mutex connectionLock;
    TestLinkConnection link;
    std::unique_ptr<QuicEventPump> quicPump;
    TcpSslSocketWriter writer;
    uint64_t connectionId = 0;

    bool connect(TestRouter& router, TestRouter::Server_t server) {
        // As in the daemon (PlatformInitialize): a write to a connection the
        // router ended fails instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        const int port = router.port(server);
        const bool connected = server == TestRouter::svQuic        ? link.connectQuic(port)
                               : server == TestRouter::svWebSocket ? link.connectWebSocket(port)
                                                                   : link.connectTls(port);
        if (!connected || !router.waitFor([&] { return router.lastConnection(server).has_value(); })) {
            return false;
        }
        connectionId = router.lastConnection(server)->id;
        writer.setConnectionLock(&connectionLock);
        writer.setWebSocketFraming(server == TestRouter::svWebSocket);
        writer.start(link.ssl());
        if (server == TestRouter::svQuic) {
            quicPump = std::make_unique<QuicEventPump>(link.ssl(), connectionLock);
        }
        return true;
    }

    // A message with its header in host order, as the link's senders queue it.
    void enqueueMessage(uint16_t type, uint32_t transactionId, const std::string& payload, uint16_t streamId = 0) {
        const size_t size =
            ProtocolUtils::kHeaderSize + (streamId != 0 ? ProtocolUtils::kStreamIdSize : 0) + payload.size();
        ReferencedBuffer* buffer = pool.allocate(nullptr, size);
        ProtocolUtils::writeHeader(reinterpret_cast<ProtocolUtils::MessageHeader*>(buffer->data().data()), 0,
                                   static_cast<ProtocolUtils::MessageType>(type), transactionId,
                                   reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), streamId);
        writer.enqueue(buffer);
        buffer->release();
    }

    void enqueueBytes(const std::string& bytes, uint32_t flags) {
        ReferencedBuffer* buffer = pool.allocate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        buffer->setWriterFlags(flags);
        writer.enqueue(buffer);
        buffer->release();
    }

    size_t received(TestRouter& router) const {
        auto info = router.connection(connectionId);
        return info ? info->messagesReceived : 0;
    }
    bool closedByRouterSide(TestRouter& router) const {
        auto info = router.connection(connectionId);
        return info && !info->open;
    }
    std::vector<TestRouter::Received> messagesOf(TestRouter& router, uint16_t type) const {
        std::vector<TestRouter::Received> out;
        for (auto& m : router.messages(type)) {
            if (m.connection == connectionId) {
                out.push_back(std::move(m));
            }
        }
        return out;
    }
};

// Types the router takes without answering, so nothing but the writer's
// bytes crosses the connections.
void silenceRouter(TestRouter& router) {
    for (uint16_t type : {Wire::tRoundtripRequest, Wire::tForwardStreamMessage}) {
        router.setHandler(type, [](TestRouter&, const TestRouter::Received&) {});
    }
}

// Payload of message i: mostly up to 1199 bytes, every thousandth a large one
// stepping up to the limit. JSON text (the router parses what it gets), its
// characters varying with i.
std::string payloadOf(size_t i) {
    const size_t size = (i % 1000 == 999) ? ProtocolUtils::kMaxPayloadLength * (i / 1000 + 1) / 10 : i % 1200;
    static const char kCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_.,;:!?";
    std::string text;
    for (size_t k = 0; text.size() < size; ++k) {
        text.push_back(kCharacters[(i * 131 + k * 7) % (sizeof(kCharacters) - 1)]);
    }
    if (size < 8) {
        return std::string(size, '7');  // a number
    }
    return "{\"p\":\"" + text.substr(0, size - 8) + "\"}";
}

}  // namespace

TEST(TcpSslSocketWriterRouterTest, MessagesArriveInOrderAndIntactOnEveryTransport) {
    TestRouter router;
    ASSERT_TRUE(router.start());
    silenceRouter(router);
    constexpr size_t kMessages = 10000;
    for (auto server : {TestRouter::svTls, TestRouter::svWebSocket, TestRouter::svQuic}) {
        SCOPED_TRACE(TestRouter::serverName(server));
        WriterOnLink w;
        ASSERT_TRUE(w.connect(router, server));
        for (size_t i = 0; i < kMessages; ++i) {
            w.enqueueMessage(Wire::tRoundtripRequest, static_cast<uint32_t>(i + 1), payloadOf(i));
        }
        ASSERT_TRUE(router.waitFor([&] { return w.received(router) >= kMessages; }, kRouterWaitMs))
            << w.received(router) << " of " << kMessages;
        EXPECT_TRUE(w.writer.isQueueEmpty());

        // The router read every header in network order: type, transaction id
        // and length were converted, the payload left as it was.
        const auto messages = w.messagesOf(router, Wire::tRoundtripRequest);
        ASSERT_EQ(messages.size(), kMessages);
        for (size_t i = 0; i < kMessages; ++i) {
            ASSERT_EQ(messages[i].header.version, 1);
            ASSERT_EQ(messages[i].header.flags, 0);
            ASSERT_EQ(messages[i].header.transactionId, i + 1);
            ASSERT_EQ(messages[i].payload, payloadOf(i)) << i;
        }

        if (server == TestRouter::svWebSocket) {
            // One masked binary frame per message, in the shortest length
            // form: up to 125 bytes in the first byte, then 16 bits.
            size_t frames = 0;
            for (const auto& seen : router.frames()) {
                if (seen.connection != w.connectionId) {
                    continue;
                }
                ++frames;
                ASSERT_EQ(seen.frame.opcode, Wire::opBinary);
                ASSERT_TRUE(seen.frame.masked);
                ASSERT_TRUE(seen.frame.fin);
                ASSERT_EQ(seen.frame.lengthForm, seen.frame.payload.size() <= 125 ? Wire::lfShortest : Wire::lf16)
                    << seen.frame.payload.size();
            }
            EXPECT_EQ(frames, kMessages);
        }
        w.writer.stop();
        EXPECT_EQ(activeWriterBuffers(w.pool), 0u);
    }
    EXPECT_TRUE(router.errors().empty()) << router.errors().front();
}

TEST(TcpSslSocketWriterRouterTest, MarkedBuffersAndStreamIdsAreNotConverted) {
    TestRouter router;
    ASSERT_TRUE(router.start());
    silenceRouter(router);
    WriterOnLink w;
    // The writer starts before the TLS handshake and holds back what is
    // queued until the handshake has finished.
    ASSERT_TRUE(w.link.connectTls(router.port(TestRouter::svTls), false));
    w.writer.setConnectionLock(&w.connectionLock);
    w.writer.start(w.link.ssl());
    std::string everyByte;
    for (int b = 0; b < 256; ++b) {
        everyByte.push_back(static_cast<char>(b));
    }
    w.enqueueMessage(Wire::tForwardStreamMessage, 0, everyByte, 0x0102);
    // Already in network order: a raw buffer goes as it is.
    w.enqueueBytes(Wire::message(Wire::tRoundtripRequest, 0x01020304, "[1]"), TcpSslSocketWriter::kRawFlag);
    {
        std::lock_guard<std::mutex> guard(w.connectionLock);
        ASSERT_TRUE(w.link.handshake());
    }
    ASSERT_TRUE(router.waitFor([&] { return router.lastConnection(TestRouter::svTls).has_value(); }));
    w.connectionId = router.lastConnection(TestRouter::svTls)->id;
    ASSERT_TRUE(router.waitFor([&] { return w.received(router) >= 2; }, kRouterWaitMs));

    const auto stream = w.messagesOf(router, Wire::tForwardStreamMessage);
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_EQ(stream[0].header.length, 258);
    EXPECT_EQ(stream[0].streamToken, 0x0102);
    EXPECT_EQ(stream[0].streamBytes, everyByte);
    const auto raw = w.messagesOf(router, Wire::tRoundtripRequest);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].header.transactionId, 0x01020304u);
    EXPECT_EQ(raw[0].payload, "[1]");
    EXPECT_TRUE(router.errors().empty()) << router.errors().front();
}

TEST(TcpSslSocketWriterRouterTest, PongsGoAsControlFramesAndAnOversizedOneEndsTheConnection) {
    TestRouter router;
    ASSERT_TRUE(router.start());
    silenceRouter(router);
    WriterOnLink w;
    ASSERT_TRUE(w.connect(router, TestRouter::svWebSocket));
    w.enqueueBytes("abc", TcpSslSocketWriter::kPongFlag);
    // The reader's answer to a ping carries both marks.
    w.enqueueBytes(std::string(125, 'p'), TcpSslSocketWriter::kRawFlag | TcpSslSocketWriter::kPongFlag);
    w.enqueueMessage(Wire::tRoundtripRequest, 1, "{}");
    ASSERT_TRUE(router.waitFor([&] { return w.received(router) >= 1; }, kRouterWaitMs));
    std::vector<Wire::Frame> frames;
    for (const auto& seen : router.frames()) {
        frames.push_back(seen.frame);
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].opcode, Wire::opPong);
    EXPECT_TRUE(frames[0].masked);
    EXPECT_EQ(frames[0].payload, "abc");  // not inverted
    EXPECT_EQ(frames[1].opcode, Wire::opPong);
    EXPECT_EQ(frames[1].lengthForm, Wire::lfShortest);
    EXPECT_EQ(frames[1].payload, std::string(125, 'p'));
    EXPECT_EQ(frames[2].opcode, Wire::opBinary);

    // A pong too long for a control frame: nothing is sent, the socket is shut
    // down and the router sees the connection end.
    w.enqueueBytes(std::string(126, 'p'), TcpSslSocketWriter::kPongFlag);
    ASSERT_TRUE(router.waitFor([&] { return w.closedByRouterSide(router); }, kRouterWaitMs));
    EXPECT_EQ(router.frames().size(), 3u);

    // The thread has ended (having dropped the pong, which may come just
    // after the router saw the end) but the writer runs until the link stops
    // it: what is queued meanwhile waits, and stop drops it.
    EXPECT_TRUE(TimingForTests::waitUntil([&] { return activeWriterBuffers(w.pool) == 0; }, kRouterWaitMs));
    w.enqueueMessage(Wire::tRoundtripRequest, 2, "{}");
    EXPECT_FALSE(w.writer.isQueueEmpty());
    EXPECT_EQ(activeWriterBuffers(w.pool), 1u);
    w.writer.stop();
    EXPECT_EQ(activeWriterBuffers(w.pool), 0u);
    EXPECT_TRUE(router.errors().empty()) << router.errors().front();
}

TEST(TcpSslSocketWriterRouterTest, WhatWasQueuedBeforeAnOversizedPongIsWrittenAndNothingAfterIt) {
    // The writer is held in its handshake check by the connection lock while
    // buffers pile up, so that it takes them together: the frames before the
    // oversized pong leave, the pong and what follows it do not.
    TestRouter router;
    ASSERT_TRUE(router.start());
    silenceRouter(router);
    WriterOnLink w;
    ASSERT_TRUE(w.connect(router, TestRouter::svWebSocket));
    {
        std::lock_guard<std::mutex> hold(w.connectionLock);
        w.enqueueMessage(Wire::tRoundtripRequest, 1, "{}");
        w.enqueueMessage(Wire::tRoundtripRequest, 2, "{}");
        w.enqueueBytes("abc", TcpSslSocketWriter::kPongFlag);
        w.enqueueBytes(std::string(126, 'p'), TcpSslSocketWriter::kPongFlag);
        w.enqueueMessage(Wire::tRoundtripRequest, 3, "{}");
    }
    ASSERT_TRUE(router.waitFor([&] { return w.closedByRouterSide(router); }, kRouterWaitMs));
    const auto messages = w.messagesOf(router, Wire::tRoundtripRequest);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].header.transactionId, 1u);
    EXPECT_EQ(messages[1].header.transactionId, 2u);
    const auto frames = router.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].frame.opcode, Wire::opPong);
    EXPECT_EQ(frames[2].frame.payload, "abc");
    // The last message may still wait in the queue (when the thread took the
    // pong before it came): stop drops it.
    w.writer.stop();
    EXPECT_EQ(activeWriterBuffers(w.pool), 0u);
    EXPECT_TRUE(router.errors().empty()) << router.errors().front();
}

TEST(TcpSslSocketWriterRouterTest, FramesPastSixteenBitsUseTheLongLengthForm) {
    // The router refuses frames beyond its largest message and says what
    // length it read; 65536 only fits the 64-bit form.
    TestRouter router;
    ASSERT_TRUE(router.start());
    for (size_t size : {size_t{65535}, size_t{65536}}) {
        WriterOnLink w;
        ASSERT_TRUE(w.connect(router, TestRouter::svWebSocket));
        w.enqueueBytes(std::string(size, 'r'), TcpSslSocketWriter::kRawFlag);
        const std::string expected = "[" + std::to_string(w.connectionId) + "] frame of " + std::to_string(size) +
                                     " bytes, beyond the largest message";
        EXPECT_TRUE(router.waitFor(
            [&] {
                for (const auto& e : router.errors()) {
                    if (e == expected) {
                        return true;
                    }
                }
                return false;
            },
            kRouterWaitMs))
            << expected;
    }
}

TEST(TcpSslSocketWriterRouterTest, AWriterWaitingForRoomLetsTheConnectionLockGo) {
    // The router stops reading (its handler holds the connection's thread)
    // while the writer has far more queued than the socket takes. On a
    // non-blocking socket the writer must wait for room without the link's
    // connection lock, or the link's reader could not read meanwhile.
    TestRouter router;
    ASSERT_TRUE(router.start());
    std::mutex stallLock;
    std::condition_variable stallChanged;
    bool stalled = false;
    bool released = false;
    router.setHandler(Wire::tUdpStreamingSenderReport, [&](TestRouter&, const TestRouter::Received&) {
        std::unique_lock<std::mutex> guard(stallLock);
        stalled = true;
        stallChanged.notify_all();
        stallChanged.wait(guard, [&] { return released; });
    });
    silenceRouter(router);
    auto release = [&] {
        std::lock_guard<std::mutex> guard(stallLock);
        released = true;
        stallChanged.notify_all();
    };

    WriterOnLink w;
    ASSERT_TRUE(w.connect(router, TestRouter::svTls));
    ASSERT_TRUE(Utils::setBlocking(w.link.fd(), false));
    w.enqueueMessage(Wire::tUdpStreamingSenderReport, 0, "{}");
    constexpr size_t kLarge = 300;  // about 9 MB
    for (size_t i = 0; i < kLarge; ++i) {
        w.enqueueMessage(Wire::tRoundtripRequest, static_cast<uint32_t>(i + 1),
                         "{\"p\":\"" + std::string(ProtocolUtils::kMaxPayloadLength - 8, 'q') + "\"}");
    }
    {
        std::unique_lock<std::mutex> guard(stallLock);
        ASSERT_TRUE(stallChanged.wait_for(guard, std::chrono::seconds(20), [&] { return stalled; }));
    }

    // Twenty times, at least 50 ms apart, the lock is free while the writer
    // still holds most of its queue.
    int taken = 0;
    const bool free = TimingForTests::waitUntil(
        [&] {
            if (!w.connectionLock.try_lock()) {
                return false;
            }
            w.connectionLock.unlock();
            ++taken;
            TimingForTests::sleepMs(50);
            return taken >= 20;
        },
        20000);
    EXPECT_FALSE(w.writer.isQueueEmpty());
    release();
    EXPECT_TRUE(free) << taken;
    ASSERT_TRUE(router.waitFor([&] { return w.received(router) >= kLarge + 1; }, kRouterWaitMs))
        << w.received(router);
    w.writer.stop();
    EXPECT_TRUE(router.errors().empty()) << router.errors().front();
}
