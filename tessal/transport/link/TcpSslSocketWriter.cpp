#include "tessal/transport/link/TcpSslSocketWriter.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <exception>

#include <openssl/err.h>

#include "common/base/Platform.h"
#include "common/crypto/Transformer.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/transport/link/ProtocolUtils.h"
#include "tessal/transport/link/QuicKh.h"

namespace {

// Longest payload a WebSocket control frame (the pong) may carry.
constexpr size_t kMaxControlPayload = 125;
// Longest wait for a QUIC connection's next event before a write is retried.
constexpr int64_t kQuicWriteRetryWaitMs = 50;
// Longest wait for room on a non-blocking TLS socket before a write is
// retried.
constexpr int kTlsWriteRetryWaitMs = 50;

// The link's connection lock when it has one; an empty lock otherwise.
std::unique_lock<std::mutex> lockIfSet(std::mutex* lock) {
    return (lock != nullptr) ? std::unique_lock<std::mutex>(*lock) : std::unique_lock<std::mutex>();
}

// Shuts the connection's socket down in both directions, so that the link's
// reader sees the connection end; closing it stays with the link.
void shutDownSocketOf(SSL* connection) {
    const int fd = SSL_get_fd(connection);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

// Type, transaction id and length of a router message header to network
// order, in place; the version, flags and payload are left as they are.
void headerToNetworkOrder(uint8_t* bytes) {
    auto* header = reinterpret_cast<ProtocolUtils::MessageHeader*>(bytes);
    header->type = htons(header->type);
    header->transactionId = htonl(header->transactionId);
    header->payloadLength = htons(header->payloadLength);
}

}  // namespace

TcpSslSocketWriter::~TcpSslSocketWriter() {
    stop();
}

void TcpSslSocketWriter::start(SSL* connection) {
    if (_running.load()) {
        return;
    }
    _connection = connection;
    // Cleared before running is set, so that a buffer queued from then on
    // keeps its wake-up.
    _wake.reset();
    _started.reset();
    _stopped.reset();
    _running.store(true);
    _thread = std::thread(&TcpSslSocketWriter::writerThread, this);
    _started.wait();
}

void TcpSslSocketWriter::stop() {
    if (_running.load() && _thread.joinable()) {
        {
            // Under the queue lock: a thread gathering a batch tests running
            // under it before it waits.
            std::lock_guard<std::mutex> guard(_queueLock);
            _running.store(false);
            _batchFull.notify_one();
        }
        _wake.notify();
        _stopped.wait();
        _thread.join();
    }
    _running.store(false);
    clearQueue();
}

void TcpSslSocketWriter::enqueue(ReferencedBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    {
        // Running is tested under the queue lock: stop() clears it before it
        // empties the queue under the same lock, so no buffer stays behind.
        std::lock_guard<std::mutex> guard(_queueLock);
        if (!_running.load()) {
            return;
        }
        enqueueLocked(buffer);
    }
    _wake.notify();
}

bool TcpSslSocketWriter::enqueueStreamData(ReferencedBuffer* buffer) {
    if (buffer == nullptr) {
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        if (!_running.load()) {
            return true;
        }
        if (_queue.size() >= kMaxQueuedStreamData) {
            return false;
        }
        enqueueLocked(buffer);
    }
    _wake.notify();
    return true;
}

void TcpSslSocketWriter::enqueueLocked(ReferencedBuffer* buffer) {
    buffer->addRef();
    _queuedBytes += buffer->data().length();
    _queue.push_back(std::move(buffer));
    // The thread gathering a batch goes as soon as it is full.
    if (_gathering && fullBatchQueuedLocked()) {
        _batchFull.notify_one();
    }
}

bool TcpSslSocketWriter::isQueueEmpty() {
    if (!_running.load()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(_queueLock);
    return _queue.empty() && _inHand == 0;
}

void TcpSslSocketWriter::clearQueue() {
    std::lock_guard<std::mutex> guard(_queueLock);
    while (!_queue.empty()) {
        ReferencedBuffer* buffer = _queue.front();
        _queue.pop_front();
        buffer->release();
    }
    _queuedBytes = 0;
}

bool TcpSslSocketWriter::waitForHandshake(int pollMs) {
    while (_running.load()) {
        bool finished = false;
        {
            std::unique_lock<std::mutex> connectionGuard = lockIfSet(_connectionLock);
            if (_connection != nullptr) {
                // A QUIC handshake moves on only as the connection's events
                // are processed; once it has finished there is nothing to
                // move (the write processes the events itself).
                finished = SSL_is_init_finished(_connection) != 0;
                if (!finished && SSL_is_quic(_connection)) {
                    SSL_handle_events(_connection);
                    finished = SSL_is_init_finished(_connection) != 0;
                }
            }
        }
        if (finished) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return false;
}

void TcpSslSocketWriter::writerThread() {
    PlatformSetThreadName("tcpSslWriter");
    _batch.reserve(kBatchBuffers);
    _started.notify();
    // Buffers queued before the handshake finished have left their wake-up.
    bool ended = !waitForHandshake(100);
    // None yet: the first buffer goes at once.
    auto lastWrite = std::chrono::steady_clock::now() - kMinWriteInterval;
    while (!ended) {
        _wake.wait();
        if (!_running.load()) {
            break;
        }
        for (;;) {
            // A busy link gathers what comes in the rest of the interval
            // since its last write; a full batch, or a buffer after a quiet
            // interval, goes at once.
            waitForCompany(lastWrite + kMinWriteInterval);
            if (ended || !takeBatch()) {
                break;
            }
            const bool failed = writeBatch();
            lastWrite = std::chrono::steady_clock::now();
            ended = failed || !_running.load();
        }
    }
    // Whatever is still queued stays until stop() drops it.
    _stopped.notify();
}

bool TcpSslSocketWriter::fullBatchQueuedLocked() const {
    return _queue.size() >= kBatchBuffers || _queuedBytes >= kBatchBytes;
}

void TcpSslSocketWriter::waitForCompany(std::chrono::steady_clock::time_point due) {
    std::unique_lock<std::mutex> guard(_queueLock);
    _gathering = true;
    _batchFull.wait_until(guard, due, [this] { return fullBatchQueuedLocked() || !_running.load(); });
    _gathering = false;
}

bool TcpSslSocketWriter::takeBatch() {
    std::lock_guard<std::mutex> guard(_queueLock);
    size_t bytes = 0;
    while (!_queue.empty() && _batch.size() < kBatchBuffers) {
        ReferencedBuffer* next = _queue.front();
        const size_t length = next->data().length();
        if (!_batch.empty() && bytes + length > kBatchBytes) {
            break;
        }
        _queue.pop_front();
        _batch.push_back(next);
        bytes += length;
    }
    _queuedBytes -= bytes;
    _inHand = _batch.size();
    return !_batch.empty();
}

bool TcpSslSocketWriter::writeBatch() {
    bool failed = false;
    if (_running.load() && waitForHandshake(10)) {
        std::lock_guard<std::mutex> writeGuard(_writeLock);
        std::unique_lock<std::mutex> connectionGuard = lockIfSet(_connectionLock);

        // Lays the batch out as its buffers would have gone one by one. A pong
        // too long for a control frame ends the batch there and breaks the
        // connection; no room for the bytes ends it too, but leaves the
        // connection alone. What was laid out before is still written.
        bool refused = false;
        bool noRoom = false;
        const bool single = _batch.size() == 1 && !_webSocketFraming;
        _frame.clear();
        for (ReferencedBuffer* buffer : _batch) {
            uint8_t* bytes = buffer->data().data();
            const size_t length = buffer->data().length();
            const uint32_t flags = buffer->getWriterFlags();
            if ((flags & (kRawFlag | kPongFlag)) == 0 && length >= ProtocolUtils::kHeaderSize) {
                headerToNetworkOrder(bytes);
            }
            if (single) {
                break;
            }
            const size_t laidOut = _frame.size();
            try {
                if (!_webSocketFraming) {
                    _frame.insert(_frame.end(), bytes, bytes + length);
                } else if (!appendFrame(bytes, length, (flags & kPongFlag) != 0)) {
                    refused = true;
                    break;
                }
            } catch (const std::exception&) {
                _frame.resize(laidOut);
                noRoom = true;
                break;
            }
        }
        const uint8_t* out = single ? _batch.front()->data().data() : _frame.data();
        const size_t outLength = single ? _batch.front()->data().length() : _frame.size();
        if (outLength > 0 && !sendAll(out, outLength, connectionGuard)) {
            shutDownSocketOf(_connection);
            failed = true;
        } else if (refused) {
            shutDownSocketOf(_connection);
            failed = true;
        } else if (noRoom) {
            failed = true;
        }
    }
    for (ReferencedBuffer* buffer : _batch) {
        buffer->release();
    }
    _batch.clear();
    std::lock_guard<std::mutex> guard(_queueLock);
    _inHand = 0;
    return failed;
}

bool TcpSslSocketWriter::appendFrame(const uint8_t* bytes, size_t length, bool pong) {
    if (pong && length > kMaxControlPayload) {
        return false;
    }
    // FIN with the binary or pong opcode; client frames are always masked.
    uint8_t header[14];
    size_t headerLength = 0;
    header[headerLength++] = pong ? 0x8A : 0x82;
    if (length <= kMaxControlPayload) {
        header[headerLength++] = static_cast<uint8_t>(0x80 | length);
    } else if (length <= 0xFFFF) {
        header[headerLength++] = 0xFE;
        header[headerLength++] = static_cast<uint8_t>(length >> 8);
        header[headerLength++] = static_cast<uint8_t>(length);
    } else {
        header[headerLength++] = 0xFF;
        for (int shift = 56; shift >= 0; shift -= 8) {
            header[headerLength++] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> shift);
        }
    }
    const uint32_t maskingKey = Crypto::randomUint32();
    const uint8_t key[4] = {static_cast<uint8_t>(maskingKey >> 24), static_cast<uint8_t>(maskingKey >> 16),
                            static_cast<uint8_t>(maskingKey >> 8), static_cast<uint8_t>(maskingKey)};
    std::memcpy(header + headerLength, key, 4);
    headerLength += 4;

    const size_t frameOffset = _frame.size();
    _frame.resize(frameOffset + headerLength + length);
    std::memcpy(_frame.data() + frameOffset, header, headerLength);
    // The router inverts data payloads back after unmasking; pongs go as they
    // are. Inverting is masking with the inverted key, so the copy, the
    // inversion and the mask are one pass, eight bytes at a time.
    uint8_t* payload = _frame.data() + frameOffset + headerLength;
    uint8_t applied[8];
    for (size_t i = 0; i < sizeof(applied); ++i) {
        applied[i] = static_cast<uint8_t>(pong ? key[i & 3] : ~key[i & 3]);
    }
    uint64_t word;
    std::memcpy(&word, applied, sizeof(word));
    size_t i = 0;
    for (; i + sizeof(word) <= length; i += sizeof(word)) {
        uint64_t chunk;
        std::memcpy(&chunk, bytes + i, sizeof(chunk));
        chunk ^= word;
        std::memcpy(payload + i, &chunk, sizeof(chunk));
    }
    for (; i < length; ++i) {
        payload[i] = static_cast<uint8_t>(bytes[i] ^ applied[i & 7]);
    }
    return true;
}

void TcpSslSocketWriter::waitForRoom(int sslError, std::unique_lock<std::mutex>& connectionGuard) {
    pollfd waitFor{SSL_get_fd(_connection), static_cast<short>(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    const bool locked = connectionGuard.owns_lock();
    if (locked) {
        connectionGuard.unlock();
    }
    ::poll(&waitFor, 1, kTlsWriteRetryWaitMs);
    if (locked) {
        connectionGuard.lock();
    }
}

bool TcpSslSocketWriter::sendAll(const uint8_t* bytes, size_t length, std::unique_lock<std::mutex>& connectionGuard) {
    size_t offset = 0;
    while (_running.load() && offset < length) {
        ERR_clear_error();
        const bool quic = SSL_is_quic(_connection) != 0;
        if (quic) {
            SSL_handle_events(_connection);
        }
        const size_t remaining = length - offset;
        const int chunk = static_cast<int>(remaining < static_cast<size_t>(INT_MAX) ? remaining : INT_MAX);
        const int written = SSL_write(_connection, bytes + offset, chunk);
        if (written > 0) {
            offset += static_cast<size_t>(written);
            continue;
        }
        const int error = SSL_get_error(_connection, written);
        if (!quic && (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)) {
            // A non-blocking socket with no room: the wait goes without the
            // connection lock, so the link's reader keeps reading meanwhile
            // (a peer that waits for its own writes to be read would
            // otherwise never make room). The write is then retried with the
            // same bytes, as TLS requires.
            waitForRoom(error, connectionGuard);
            continue;
        }
        if (quic && (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)) {
            QuicKh::waitForEvents(_connection, kQuicWriteRetryWaitMs);
            continue;
        }
        return false;
    }
    if (SSL_is_quic(_connection) != 0) {
        // A QUIC write only queues the bytes; the connection sends them as
        // it processes its events.
        SSL_handle_events(_connection);
    }
    return true;
}
