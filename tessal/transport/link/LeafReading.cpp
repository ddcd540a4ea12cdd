// Reading an established router link on "leafReader": bare messages (tcp
// links, and links whose protocol is unknown) or WebSocket frames (wss).
// Every whole message is copied once into a pooled buffer and posted to
// "leafQ" in the order it came; framing and header errors end the link.
//
// Each read is one SSL_read under the connection lock (the writer may be
// writing on the same connection); while the connection has nothing the
// reader waits on the socket without the lock, at most a second at a time
// (200 ms on QUIC), so a stop or a network loss is seen between waits. A stop
// also shuts the socket down, which ends a wait at once. On a link to a
// lower-priority entry with failback (strategy 1) the schedule is looked at
// between reads and a wait never passes the next probe cycle's time; the
// cycle runs here, so the link is not read while it runs.

#include <openssl/err.h>

#include <chrono>
#include <thread>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoInit.h"
#include "tessal/transport/core/NetworkAvailability.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/LinkFraming.h"
#include "tessal/transport/link/QuicKh.h"

namespace {

const char* const kLeafReadingTag = "Leaf";

// Longest wait on the socket between two looks at the running and network
// flags.
constexpr int kReadWaitMs = 1000;
// On QUIC: the connection's timers need turns more often.
constexpr int64_t kQuicReadWaitMs = 200;
constexpr size_t kWebSocketReadSize = 1024;
// Where the readers' TLS error lines come from.
constexpr int kMessageReaderErrorSite = 2801;
constexpr int kWebSocketReaderErrorSite = 2290;

constexpr uint8_t kOpBinary = 2;
constexpr uint8_t kOpClose = 8;
constexpr uint8_t kOpPing = 9;
constexpr uint8_t kOpPong = 10;

}  // namespace

bool Leaf::keepReading() const {
    return _readerRunning.load() && NetworkAvailability::isUp();
}

int64_t Leaf::waitSliceMs(int64_t sliceMs, bool probing) const {
    if (!probing || _nextFailbackProbeMs == UINT64_MAX) {
        return sliceMs;
    }
    const auto now = static_cast<uint64_t>(Utils::steadyNowMs());
    if (now >= _nextFailbackProbeMs) {
        return 1;
    }
    return static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(sliceMs), _nextFailbackProbeMs - now));
}

int Leaf::readLink(uint8_t* buffer, size_t size, int& sslError, bool probing) {
    int rc = 0;
    bool quic = false;
    QuicKh::EventWait wait;
    {
        std::unique_lock<std::mutex> guard(_connectionLock, std::try_to_lock);
        if (!guard.owns_lock()) {
            // On QUIC every datagram of the router (its acknowledgements of
            // what the writer sends) wakes this thread: queueing for the lock
            // each time would cost the writer a hand-over per datagram.
            if (_readingQuic && _writerYields < kMaxQuicWriterYields) {
                _writerYields++;
                std::this_thread::sleep_for(std::chrono::microseconds(kQuicWriterYieldUs));
                sslError = SSL_ERROR_WANT_READ;
                return 0;
            }
            guard.lock();
        }
        _writerYields = 0;
        if (_ssl == nullptr) {
            sslError = SSL_ERROR_ZERO_RETURN;  // the connection is gone
            return 0;
        }
        quic = SSL_is_quic(_ssl) != 0;
        _readingQuic = quic;
        if (quic && SSL_pending(_ssl) <= 0) {
            // A QUIC connection's timers move only when it is given the
            // chance. Bytes the stream already holds are read first: the
            // events (each a look at the socket) are processed once they
            // are used up, not twice for every message.
            SSL_handle_events(_ssl);
        }
        ERR_clear_error();
        rc = SSL_read(_ssl, buffer, static_cast<int>(size));
        sslError = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(_ssl, rc);
        if (quic && (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE)) {
            wait = QuicKh::getEventWait(_ssl, waitSliceMs(kQuicReadWaitMs, probing));
        }
    }
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
        if (quic) {
            QuicKh::waitOnSocket(wait.fd, wait.ms, wait.readWanted, wait.writeWanted);
        } else {
            waitForSocket(sslError, static_cast<int>(waitSliceMs(kReadWaitMs, probing)));
        }
    }
    return rc;
}

void Leaf::deliver(const uint8_t* message, size_t length) {
    ReferencedBuffer* buffer = _messageBufferPool->allocate(message, length);
    if (buffer == nullptr) {
        // The pool is at its limit (a router sending faster than "leafQ"
        // takes): a flood must cost no more than a count.
        if (const uint64_t lost = _lostMessages.note()) {
            TESSAL_LOGE(kLeafReadingTag,
                        "{%p} failed to allocate buffer for incoming message (%lu since the last report)",
                        static_cast<void*>(this), static_cast<unsigned long>(lost));
        }
    } else if (!_executor.submit("readerThread", [this, buffer] { processInboundMessage(buffer, false); })) {
        buffer->release();
    }
    // The router answers: the next failure starts the back-off afresh.
    _reconnectPauseMs.store(0);
}

void Leaf::reportLostMessages() {
    if (const uint64_t lost = _lostMessages.takePending()) {
        TESSAL_LOGE(kLeafReadingTag, "{%p} failed to allocate buffer for incoming message (%lu since the last report)",
                    static_cast<void*>(this), static_cast<unsigned long>(lost));
    }
}

void Leaf::queuePong(const uint8_t* payload, size_t length) {
    ReferencedBuffer* buffer = _messageBufferPool->allocate(payload, length);
    if (buffer == nullptr) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafReadingTag, this, "{%p} failed to allocate buffer for WebSocket Pong",
                           static_cast<void*>(this));
        return;
    }
    buffer->setWriterFlags(TcpSslSocketWriter::kRawFlag | TcpSslSocketWriter::kPongFlag);
    _writer.enqueue(buffer);
    buffer->release();
    TESSAL_LOGD(kLeafReadingTag, "{%p} queued WebSocket Pong (%zu bytes)", static_cast<void*>(this), length);
}

void Leaf::logSslErrors(int site) {
    for (const std::string& text : Crypto::getOpenSslErrors()) {
        TESSAL_LOGE(kLeafReadingTag, "{%p:%d} ssl error - %s", static_cast<void*>(this), site, text.c_str());
    }
}

void Leaf::errorEnding(KhTracker& tracker, int64_t rolloverMs) {
    tracker.rolloverDeadlineMs = Utils::steadyNowMs() + rolloverMs;
    if (keepReading()) {
        growReconnectPause();
    }
}

void Leaf::setSecurityPause(const char* why, KhTracker& tracker) {
    const int64_t pause = kSecurityPauseBaseMs + randomValue() % kSecurityPauseSpreadMs;
    _reconnectPauseMs.store(pause);
    TESSAL_LOGE(kLeafReadingTag, "{%p} %s - pausing for %ld milliseconds for %s://%s:%d", static_cast<void*>(this), why,
                static_cast<long>(pause), tracker.currentProtocolName(),
                LimitedLog::Quoted(tracker.currentHost()).c_str(), tracker.currentPort());
}

bool Leaf::failbackApplies() const {
    return _cluster.connectionStrategy == ConfigurationObjects::KeltohubCluster::csRoundRobinFailback &&
           _entryIndex > 0 && keepReading();
}

void Leaf::scheduleFailback() {
    if (_cluster.connectionStrategy != ConfigurationObjects::KeltohubCluster::csRoundRobinFailback) {
        return;
    }
    _failbackProbeIntervalMs = _failbackTimes.baseIntervalMs;
    _nextFailbackProbeMs =
        _entryIndex == 0 ? UINT64_MAX : static_cast<uint64_t>(Utils::steadyNowMs()) + _failbackProbeIntervalMs;
}

bool Leaf::failbackReached(const char* dueFormat) {
    if (static_cast<uint64_t>(Utils::steadyNowMs()) < _nextFailbackProbeMs) {
        return false;
    }
    const auto k = static_cast<ssize_t>(_entryIndex);
    TESSAL_LOGD(kLeafReadingTag, dueFormat, static_cast<void*>(this), k, k);
    const int64_t reached = runFailbackProbes(k);
    if (reached >= 0) {
        TESSAL_LOGI(kLeafReadingTag, "{%p} failback probe reached higher-priority KH index %zd — reconnecting",
                    static_cast<void*>(this), static_cast<ssize_t>(reached));
        _pendingFailbackIndex = reached;
        return true;
    }
    if (!keepReading()) {
        return false;  // the cycle was cut short: the link ends anyway
    }
    _failbackProbeIntervalMs = grownFailbackInterval(_failbackProbeIntervalMs, _failbackTimes.intervalCapMs);
    _nextFailbackProbeMs = static_cast<uint64_t>(Utils::steadyNowMs()) + _failbackProbeIntervalMs;
    TESSAL_LOGD(kLeafReadingTag,
                "{%p} failback probe cycle found no reachable higher-priority KH — next probe in %llu ms",
                static_cast<void*>(this), static_cast<unsigned long long>(_failbackProbeIntervalMs));
    return false;
}

namespace {

// Tells the losses not told yet when a reading ends, however it ends.
template <typename Report>
struct AtReadingEnd {
    Report report;
    ~AtReadingEnd() { report(); }
};
template <typename Report>
AtReadingEnd(Report) -> AtReadingEnd<Report>;

}  // namespace

void Leaf::readMessages(KhTracker& tracker, int64_t rolloverMs, uint8_t* buffer) {
    const AtReadingEnd lostMessages{[this] { reportLostMessages(); }};
    LinkFraming::MessageReadState state;
    for (;;) {
        if (!keepReading()) {
            return;
        }
        // The schedule is checked only once the router has said something
        // valid on this link.
        const bool probing = state.headerSeen() && failbackApplies();
        if (probing &&
            failbackReached("{%p} failback probe due (TLS path): cluster index %zd — scanning higher-priority "
                            "cluster indices [0 .. %zd)")) {
            errorEnding(tracker, rolloverMs);
            return;
        }
        int sslError = SSL_ERROR_NONE;
        const int n = readLink(buffer + state.position(), state.needed(), sslError, probing);
        if (n > 0) {
            const char* why = nullptr;
            const auto step = state.advance(buffer, static_cast<size_t>(n), why);
            if (step == LinkFraming::MessageReadState::stBadHeader) {
                setSecurityPause(why, tracker);
                errorEnding(tracker, rolloverMs);
                return;
            }
            if (step == LinkFraming::MessageReadState::stComplete) {
                deliver(buffer, state.total());
                state.startNext();
            }
            continue;
        }
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            continue;
        }
        // The link ended.
        if (keepReading()) {
            growReconnectPause();
        }
        if (sslError == SSL_ERROR_SSL) {
            logSslErrors(kMessageReaderErrorSite);
            if (!state.headerSeen()) {
                // A protocol error before the router said anything valid is
                // taken for a security problem.
                const int64_t pause = kSecurityPauseBaseMs + randomValue() % kSecurityPauseSpreadMs;
                _reconnectPauseMs.store(pause);
                TESSAL_LOGE(kLeafReadingTag, "{%p} ssl error - pausing for %ld milliseconds for %s://%s:%d",
                            static_cast<void*>(this), static_cast<long>(pause), tracker.currentProtocolName(),
                            LimitedLog::Quoted(tracker.currentHost()).c_str(), tracker.currentPort());
            }
        }
        errorEnding(tracker, rolloverMs);
        return;
    }
}

void Leaf::readWebSocket(KhTracker& tracker, int64_t rolloverMs, const std::string& leftover) {
    const AtReadingEnd lostMessages{[this] { reportLostMessages(); }};
    LinkFraming::WebSocketFrameReader frames;
    frames.append(reinterpret_cast<const uint8_t*>(leftover.data()), leftover.size());
    uint8_t readArea[kWebSocketReadSize];
    const bool failback =
        _cluster.connectionStrategy == ConfigurationObjects::KeltohubCluster::csRoundRobinFailback && _entryIndex > 0;
    if (failback) {
        TESSAL_LOGD(kLeafReadingTag, "{%p} native websocket failback polling active on cluster index %zd",
                    static_cast<void*>(this), static_cast<ssize_t>(_entryIndex));
    }
    for (;;) {
        // Every whole frame held, before reading more.
        for (;;) {
            LinkFraming::WebSocketFrame frame;
            uint64_t declared = 0;
            const auto result = frames.next(frame, ProtocolUtils::kMaxMessageSize, declared);
            if (result == LinkFraming::WebSocketFrameReader::frIncomplete) {
                break;
            }
            if (result == LinkFraming::WebSocketFrameReader::frTooLong) {
                TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafReadingTag, this,
                                   "{%p} WebSocket frame payload length %llu exceeds the largest message (%zu)",
                                   static_cast<void*>(this), static_cast<unsigned long long>(declared),
                                   ProtocolUtils::kMaxMessageSize);
                errorEnding(tracker, rolloverMs);
                return;
            }
            if (frame.rsv != 0) {
                TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafReadingTag, this, "{%p} WebSocket frame has non-zero RSV bits",
                                   static_cast<void*>(this));
                errorEnding(tracker, rolloverMs);
                return;
            }
            if (frame.opcode >= kOpClose) {
                if (!frame.fin) {
                    TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafReadingTag, this,
                                       "{%p} fragmented WebSocket control frame (opcode 0x%X)",
                                       static_cast<void*>(this), static_cast<unsigned>(frame.opcode));
                    errorEnding(tracker, rolloverMs);
                    return;
                }
                if (frame.length > LinkFraming::kMaxControlPayload) {
                    TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafReadingTag, this,
                                       "{%p} WebSocket control frame payload length %zu exceeds 125",
                                       static_cast<void*>(this), frame.length);
                    errorEnding(tracker, rolloverMs);
                    return;
                }
                if (frame.opcode == kOpPing) {
                    queuePong(frame.payload, frame.length);
                    continue;
                }
                if (frame.opcode == kOpPong) {
                    TESSAL_LOGD(kLeafReadingTag, "{%p} received WebSocket Pong (%zu bytes)", static_cast<void*>(this),
                                frame.length);
                    continue;
                }
                if (frame.opcode == kOpClose) {
                    TESSAL_LOGD(kLeafReadingTag, "{%p} received WebSocket Close frame", static_cast<void*>(this));
                    errorEnding(tracker, rolloverMs);
                    return;
                }
            }
            if (frame.opcode != kOpBinary) {
                TESSAL_LOG_LIMITED(TESSAL_LOGW, kLeafReadingTag, this,
                                   "{%p} unsupported WebSocket opcode 0x%X (%zu byte payload)",
                                   static_cast<void*>(this), static_cast<unsigned>(frame.opcode), frame.length);
                continue;
            }
            Utils::invertBytes(frame.payload, frame.length);
            const char* why = nullptr;
            switch (LinkFraming::checkFramedMessage(frame.payload, frame.length, why)) {
                case LinkFraming::fmShort:
                    TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafReadingTag, this,
                                       "{%p} WebSocket binary frame of %zu bytes is shorter than a message header",
                                       static_cast<void*>(this), frame.length);
                    errorEnding(tracker, rolloverMs);
                    return;
                case LinkFraming::fmBadHeader:
                    setSecurityPause(why, tracker);
                    errorEnding(tracker, rolloverMs);
                    return;
                case LinkFraming::fmLengthMismatch:
                    TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafReadingTag, this,
                                       "{%p} WebSocket binary frame of %zu bytes does not hold exactly the message its "
                                       "header declares",
                                       static_cast<void*>(this), frame.length);
                    errorEnding(tracker, rolloverMs);
                    return;
                case LinkFraming::fmOk:
                    break;
            }
            reinterpret_cast<ProtocolUtils::MessageHeader*>(frame.payload)->toHostOrder();
            deliver(frame.payload, frame.length);
        }

        if (!keepReading()) {
            errorEnding(tracker, rolloverMs);
            return;
        }
        const bool probing = failback && failbackApplies();
        if (probing && failbackReached("{%p} failback probe due (native websocket path): cluster index %zd — "
                                       "scanning higher-priority cluster indices [0 .. %zd)")) {
            errorEnding(tracker, rolloverMs);
            return;
        }
        int sslError = SSL_ERROR_NONE;
        const int n = readLink(readArea, sizeof(readArea), sslError, probing);
        if (n > 0) {
            if (!keepReading()) {
                errorEnding(tracker, rolloverMs);
                return;
            }
            frames.append(readArea, static_cast<size_t>(n));
            continue;
        }
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            continue;
        }
        if (sslError == SSL_ERROR_SSL) {
            logSslErrors(kWebSocketReaderErrorSite);
        }
        if (keepReading()) {
            growReconnectPause();
        }
        errorEnding(tracker, rolloverMs);
        return;
    }
}
