#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "common/base/TessalSemaphore.h"
#include "common/exec/RingQueue.h"
#include "tessal/transport/IReferencedBufferQueue.h"

class ReferencedBuffer;

// The sending half of one router link: a thread, "tcpSslWriter", that writes
// the link's queued buffers one at a time to its established connection (TLS,
// TLS carrying WebSocket frames, or QUIC; all OpenSSL SSL objects). A router
// message's header goes to network byte order in place just before it is
// written; with WebSocket framing every buffer leaves as one masked client
// frame, data frames with their payload bytes inverted.
//
// Writer flags of a queued buffer (ReferencedBuffer::getWriterFlags):
//   kRawFlag   the bytes are no router message: no header conversion;
//   kPongFlag  a WebSocket pong: no header conversion, sent as a pong frame
//              (at most 125 bytes) when framing is on.
//
// Threads: the link's executor and its reader enqueue; the writer thread is
// the only consumer. _queueLock guards the queue and is held only to add or
// take one entry. _writeLock is held for the whole writing of one buffer, and
// the link's connection lock (shared with its reader) inside it, around every
// call into the connection: write lock first, then connection lock. On a
// non-blocking TLS socket without room the connection lock is let go while
// the writer waits (at most 50 ms at a time), so the reader goes on reading. The frame
// scratch is the writer thread's own.
//
// On the packet path (every stream message): enqueue and the writing of one
// buffer. Neither allocates in the steady state (the queue's ring and the
// frame scratch keep their room); the header conversion and the framing work
// in place or in the scratch, and each buffer takes one SSL_write as a rule.
//
// The link calls setConnectionLock and setWebSocketFraming before start, start
// once the connection exists, and stop before it frees the connection; start
// again only after stop.
class TcpSslSocketWriter : public IReferencedBufferQueue {
public:
    static constexpr uint32_t kRawFlag = 1;
    static constexpr uint32_t kPongFlag = 2;

    TcpSslSocketWriter() = default;
    TcpSslSocketWriter(const TcpSslSocketWriter&) = delete;
    TcpSslSocketWriter& operator=(const TcpSslSocketWriter&) = delete;
    ~TcpSslSocketWriter() override;

    // The link's lock around calls into its connection (not owned; null for
    // none).
    void setConnectionLock(std::mutex* lock) { _connectionLock = lock; }
    // Whether the next connection speaks WebSocket ("wss").
    void setWebSocketFraming(bool on) { _webSocketFraming = on; }

    // Starts the thread on the connection (not owned) and returns once it
    // runs; nothing while running. The thread writes nothing before the
    // connection's handshake has finished.
    void start(SSL* connection);

    // Ends the thread (within one handshake poll when it still waits for the
    // handshake) and drops every buffer still queued.
    void stop();

    // Queues the buffer with a reference of its own; ignored when not running.
    // After a failed write the thread has ended but the writer still counts as
    // running: buffers are accepted and held until stop() drops them.
    void enqueue(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;

private:
    void writerThread();
    // Polls until the handshake has finished (true) or running is cleared.
    bool waitForHandshake(int pollMs);
    // Writes one buffer and drops its reference; true when the write failed.
    bool writeBuffer(ReferencedBuffer* buffer);
    // Builds the WebSocket frame of the bytes in _frame; false for a pong the
    // frame cannot carry.
    bool buildFrame(const uint8_t* bytes, size_t length, bool pong);
    // Writes every byte, under the connection lock that connectionGuard
    // holds; lets it go only while waiting for room on a TLS socket.
    bool sendAll(const uint8_t* bytes, size_t length, std::unique_lock<std::mutex>& connectionGuard);
    void waitForRoom(int sslError, std::unique_lock<std::mutex>& connectionGuard);
    void clearQueue();

    SSL* _connection = nullptr;             // set by start while the thread is not running
    std::mutex* _connectionLock = nullptr;  // not owned
    bool _webSocketFraming = false;         // read by the thread; set before start
    std::atomic<bool> _running{false};

    std::mutex _queueLock;
    RingQueue<ReferencedBuffer*> _queue;  // guarded by _queueLock; one reference each
    TessalSemaphore _wake;                // enqueue and stop
    TessalSemaphore _started;
    TessalSemaphore _stopped;
    std::mutex _writeLock;
    std::vector<uint8_t> _frame;  // writer thread only; capacity kept between frames
    std::thread _thread;
};
