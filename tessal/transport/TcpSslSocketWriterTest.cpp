/*
 * Checks when the writer holds references to queued buffers: only while it runs between start and
 * stop, and never after stop, even while its thread still waits for a handshake. Both tests start
 * it on a TLS client with no socket, so the handshake never finishes, nothing is written and the
 * queue only fills. The pool's count of active buffers shows which references are still held.
 */
#include "tessal/transport/TcpSslSocketWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include <openssl/ssl.h>

#include "common/pools/BufferPool.h"
#include "common/testing/ThreadNamesForTests.h"
#include "common/testing/TimingForTests.h"

namespace {

// The pool's count of buffers still out; it reaches 0 only once every reference to every buffer
// has been dropped.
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
        // The connection is freed before the context it was made from.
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
    // Not started yet, so enqueue ignores the buffer: the count stays at the caller's one
    // reference and nothing is queued.
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    EXPECT_TRUE(writer.isQueueEmpty());

    writer.start(tls.get());
    EXPECT_EQ(TestSupport::threadsNamed("tcpSslWriter"), 1u);
    writer.enqueue(buffer);
    // Running now: the queue holds a reference of its own, making two, and the buffer waits there
    // because the handshake never ends.
    EXPECT_EQ(buffer->getReferenceCount(), 2);
    EXPECT_FALSE(writer.isQueueEmpty());
    writer.stop();
    // stop dropped the queue's reference; the thread's name is polled because it may take a moment
    // to vanish.
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    EXPECT_TRUE(TimingForTests::waitUntil([] { return TestSupport::threadsNamed("tcpSslWriter") == 0; }));

    writer.enqueue(buffer);
    // After stop the writer no longer runs, so enqueue is ignored again.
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
        // Each buffer's own reference was released right after enqueue, so all 50 still active are
        // held by the queue alone.
        EXPECT_EQ(activeWriterBuffers(pool), 50u);
        writer.stop();
        EXPECT_EQ(activeWriterBuffers(pool), 0u);
        EXPECT_TRUE(writer.isQueueEmpty());
    }
    // The connection lock was let go every time.
    EXPECT_TRUE(connectionLock.try_lock());
    connectionLock.unlock();
}
