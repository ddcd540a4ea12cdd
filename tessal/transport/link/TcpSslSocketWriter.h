#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "common/base/TessalSemaphore.h"
#include "common/exec/RingQueue.h"
#include "tessal/transport/core/IReferencedBufferQueue.h"

class ReferencedBuffer;

// The sending half of one router link: a thread, "tcpSslWriter", that writes
// the link's queued buffers, in queue order, to its established connection
// (TLS, TLS carrying WebSocket frames, or QUIC; all OpenSSL SSL objects). A
// router message's header goes to network byte order in place just before it
// is written; with WebSocket framing every buffer leaves as one masked client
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
// On the packet path (every stream message): enqueue and the writing of a
// batch. Neither allocates in the steady state (the queue's ring and the
// frame scratch keep their room); the header conversion works in place. The
// thread takes what is queued, up to kBatchBuffers buffers or kBatchBytes
// bytes, in one hold of the queue lock, lays the buffers (or their frames)
// one after the other into the scratch and writes them with one SSL_write:
// the bytes on the connection are those of writing the buffers one by one,
// but a busy link pays one TLS record (or QUIC write) and one system call per
// batch instead of per message. A lone buffer goes out as it is, without the
// copy. Writes are at least kMinWriteInterval apart while less than a full
// batch waits, so that a busy link's batches fill: messages that come faster
// than one per interval share a write (and the peer one wake-up) instead of
// each taking its own; a buffer after a quiet spell goes at once.
//
// Stream data is queued by enqueueStreamData, which refuses a buffer while
// kMaxQueuedStreamData buffers wait: a sender faster than the connection then
// loses its newest packets (counted by the link) instead of growing the queue
// without limit. Router messages of the link itself and pongs are never
// refused.
//
// The link calls setConnectionLock and setWebSocketFraming before start, start
// once the connection exists, and stop before it frees the connection; start
// again only after stop.
class TcpSslSocketWriter : public IReferencedBufferQueue {
public:
    static constexpr uint32_t kRawFlag = 1;
    static constexpr uint32_t kPongFlag = 2;
    // Most buffers waiting when stream data is refused: at a saturated link's
    // pace a few milliseconds of sending.
    static constexpr size_t kMaxQueuedStreamData = 1024;
    // Most buffers and bytes written by one SSL_write (a full TLS record
    // carries 16384 bytes).
    static constexpr size_t kBatchBuffers = 64;
    static constexpr size_t kBatchBytes = 16384;
    // Shortest time between two writes while less than a full batch waits:
    // on a busy link the buffers of that time share one write (one record,
    // one system call, one wake-up of the peer); a buffer that comes after a
    // quieter spell goes at once.
    static constexpr std::chrono::microseconds kMinWriteInterval{200};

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
    // As enqueue, for a stream message: false (nothing taken) when
    // kMaxQueuedStreamData buffers already wait; the caller drops it.
    bool enqueueStreamData(ReferencedBuffer* buffer);
    bool isQueueEmpty() override;

private:
    void writerThread();
    // Polls until the handshake has finished (true) or running is cleared.
    bool waitForHandshake(int pollMs);
    // Moves up to kBatchBuffers buffers (kBatchBytes bytes, at least one
    // buffer) from the queue into _batch, in order; false when it was empty.
    bool takeBatch();
    // Whether a whole batch (kBatchBuffers buffers or kBatchBytes bytes)
    // waits; the caller holds the queue lock.
    bool fullBatchQueuedLocked() const;
    // Waits until due, or until a whole batch waits or running is cleared.
    void waitForCompany(std::chrono::steady_clock::time_point due);
    // Writes the buffers of _batch in order and drops their references; true
    // when the write failed.
    bool writeBatch();
    // Adds the WebSocket frame of the bytes to _frame; false for a pong the
    // frame cannot carry (nothing added).
    bool appendFrame(const uint8_t* bytes, size_t length, bool pong);
    void enqueueLocked(ReferencedBuffer* buffer);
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
    RingQueue<ReferencedBuffer*> _queue;    // guarded by _queueLock; one reference each
    size_t _inHand = 0;                     // guarded by _queueLock: buffers of _batch
    size_t _queuedBytes = 0;                // guarded by _queueLock: bytes of the queue's buffers
    bool _gathering = false;                // guarded by _queueLock: the thread waits in waitForCompany
    std::condition_variable _batchFull;     // with _queueLock: a whole batch waits, or stop
    std::vector<ReferencedBuffer*> _batch;  // writer thread only: taken, not yet written
    TessalSemaphore _wake;                  // enqueue and stop
    TessalSemaphore _started;
    TessalSemaphore _stopped;
    std::mutex _writeLock;
    std::vector<uint8_t> _frame;  // writer thread only: the batch's bytes; capacity kept
    std::thread _thread;
};
