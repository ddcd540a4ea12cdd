/*
 * Runs a UDP link to one configured peer. Each payload gets a header with version, op, session and
 * counter, is optionally encrypted with a key derived from a hex password, and accepted inbound
 * payloads go to an IPacketReceiver. start prepares a loopback wake-up socket and the crypto, then
 * launches the reader thread. The reader owns every run: it sets up the data socket, starts the
 * sender and initial probes, polls, and on failure tears down and retries after a pause. Producers
 * build datagrams under _buildLock into a bounded queue under _queueLock, and the sender thread
 * drains it. stop wakes the reader through the loopback socket and joins it.
 */
#include "tessal/transport/link/SharedKeyUdpStreamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <openssl/crypto.h>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/net/AsyncAddressResolver.h"
#include "common/net/UtilsSockets.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/transport/core/IPacketReceiver.h"

namespace {

// Caps the log tag, which is built from the caller's name.
constexpr size_t kMaxTagLength = 255;
// A pause is slept in steps of this size, so a stop ends it within one step.
constexpr int kPauseStepMs = 100;
// The reader's wait for a datagram; a stop wakes it at once.
constexpr int kDatagramWaitMs = 3600 * 1000;
// Only its arrival matters; the reader discards the content unread.
constexpr size_t kKillPacketSize = 32;
// Encrypted: the 2-byte IV offset at least, and the 15-byte header.
constexpr size_t kMinEncryptedDatagram = 17;
// A counter more than 24 ahead of the last one is still accepted but logged as a resync.
constexpr uint32_t kCounterResyncGap = 24;

// Big-endian: the last byte takes the low 8 bits, and each step shifts the next 8 down.
void putBe64(uint8_t* out, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

void putBe32(uint8_t* out, uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t getBe64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

uint32_t getBe32(const uint8_t* in) {
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

// Address, port and (IPv6) scope of two socket addresses.
bool samePeer(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
    }
    return false;
}

}  // namespace

// A null or empty name becomes "?", so the tag is never just "udp.".
SharedKeyUdpStreamer::SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, uint64_t connectionId)
    : _name(name != nullptr && name[0] != '\0' ? name : "?"),
      _receiver(receiver),
      _connectionId(connectionId),
      _debug(Utils::getEnvBool("ZVK_DEBUG_UDP_STREAMER_IN_RELEASE", false)),
      _receiveBuffer(std::make_unique<uint8_t[]>(kReceiveBufferSize)) {
    // The tag is "udp." plus the name, cut to kMaxTagLength characters.
    _tag = ("udp." + _name).substr(0, kMaxTagLength);
}

// stop joins both threads before the queue is drained, so no thread touches the queue or buffers
// afterwards.
SharedKeyUdpStreamer::~SharedKeyUdpStreamer() {
    stop();
    dropQueue();
    LimitedLog::forgetSource(this);
}

int64_t SharedKeyUdpStreamer::nowMs() const {
    return Utils::steadyNowMs();
}

// ---- Start and stop ---------------------------------------------------------------------

bool SharedKeyUdpStreamer::prepare(std::string& failure) {
    _hasTarget = false;
    if (!_targetHost.empty() && _targetPort > 0) {
        const int length = Utils::resolveAddress(_targetHost.c_str(), static_cast<uint16_t>(_targetPort), &_target,
                                                 _preferredFamily);
        if (length < 0) {
            failure = "invalid target ip address";
            return false;
        }
        _targetLength = static_cast<socklen_t>(length);
        _hasTarget = true;
    }
    if (!isEncrypted()) {
        _rxCounter = 0;
        return true;
    }
    const char* tag = _tag.c_str();
    if (!Crypto::isValidCryptoPassword(_password.c_str())) {
        TESSAL_LOGE(tag, "{%p} crypto password invalid", static_cast<void*>(this));
        failure = "crypto password invalid";
        return false;
    }
    // Types 1 and 2 select AES-256-CBC, and 3 and 4 ChaCha20 (see mode below); any other value is
    // refused.
    if (_cipherType < 1 || _cipherType > 4) {
        TESSAL_LOGE(tag, "{%p} crypto type invalid", static_cast<void*>(this));
        failure = "crypto type invalid";
        return false;
    }
    // Hex gives one byte per two characters; the extra byte leaves room for an odd length.
    std::vector<uint8_t> material(_password.size() / 2 + 1);
    const size_t materialLength = Utils::hexToBytes(_password.c_str(), material.data());
    if (materialLength == 0) {
        TESSAL_LOGE(tag, "{%p} crypto key size invalid", static_cast<void*>(this));
        failure = "crypto key size invalid";
        return false;
    }
    uint8_t key[Crypto::kDerivedKeyLength];
    const size_t keyLength = Crypto::deriveKey(material.data(), materialLength, key);
    // The raw material is wiped as soon as the key is derived, on success and failure alike.
    OPENSSL_cleanse(material.data(), material.size());
    if (keyLength != Crypto::kDerivedKeyLength) {
        TESSAL_LOGE(tag, "{%p} PBKDF2 algorithm failed", static_cast<void*>(this));
        failure = "PBKDF2 algorithm failed";
        return false;
    }
    TESSAL_LOGD(tag, "{%p} crypto set", static_cast<void*>(this));
    const int32_t mode = _cipherType <= 2 ? Crypto::Transformer::cmAes256Cbc : Crypto::Transformer::cmChaCha20;
    auto encryptor = Crypto::newEncryptor(mode, key, 256);
    auto decryptor = Crypto::newDecryptor(mode, key, 256);
    std::unique_ptr<uint8_t[]> table;
    bool tableMade = true;
    if (_ivTableSize != 0) {
        tableMade = Crypto::createRandomBytesFromPassphrase(key, sizeof(key), _ivTableSize, table, nullptr, nullptr);
    }
    // The key is wiped before the checks below, so no failure path leaves it on the stack.
    OPENSSL_cleanse(key, sizeof(key));
    if (encryptor == nullptr || !encryptor->isReady()) {
        TESSAL_LOGE(tag, "{%p} failed to create an encryptor", static_cast<void*>(this));
        failure = "failed to create an encryptor";
        return false;
    }
    if (decryptor == nullptr || !decryptor->isReady()) {
        TESSAL_LOGE(tag, "{%p} failed to create a decryptor", static_cast<void*>(this));
        failure = "failed to create a decryptor";
        return false;
    }
    if (!tableMade) {
        failure = "IV table could not be made";
        return false;
    }
    if (table != nullptr) {
        // The table's bytes are given to both ends with half their count,
        // as the router does.
        encryptor->setIvTable(table.get(), _ivTableSize / 2);
        decryptor->setIvTable(table.get(), _ivTableSize / 2);
    }
    // buildDatagram reads _encryptor under this lock, so a datagram never sees a half-installed
    // set. A counter of 0 lets the next datagram's counter be taken as the start.
    std::lock_guard<std::mutex> guard(_buildLock);
    _ivTable = std::move(table);
    _encryptor = std::move(encryptor);
    _decryptor = std::move(decryptor);
    _rxCounter = 0;
    return true;
}

// Returns true at once when already running. Otherwise it sets up the wake-up socket and the
// crypto, and on any failure closes and releases what it made. Only then does it start the reader
// and wait until that thread runs.
bool SharedKeyUdpStreamer::start() {
    if (_running.load()) {
        return true;
    }
    const char* tag = _tag.c_str();
    TESSAL_LOGD(tag, "starting rx=???????:%d, tx=%s:%d", _localPort, _targetHost.c_str(), _targetPort);
    std::string failure;
    bool ready = true;

    // The wake-up socket: a datagram to it ends the reader's wait.
    _wakeupSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_wakeupSocket < 0) {
        TESSAL_LOGE(tag, "cannot create wakeup socket - errno=%d", errno);
        failure = "cannot create wakeup socket";
        ready = false;
    } else {
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(loopback);
        if (::bind(_wakeupSocket, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) != 0) {
            failure = "bind() failed for wakeup socket";
            ready = false;
        } else if (::getsockname(_wakeupSocket, reinterpret_cast<sockaddr*>(&loopback), &length) != 0) {
            failure = "getsockname() failed for wakeup socket";
            ready = false;
        } else {
            std::memcpy(&_wakeupAddress, &loopback, sizeof(loopback));
        }
    }
    if (ready) {
        ready = prepare(failure);
    }
    if (!ready) {
        closeWakeupSocket();
        TESSAL_LOGF(tag, "exception encountered in start() [%s]", failure.c_str());
        releaseCrypto();
        _running.store(false);
        return false;
    }

    // The events are reset before the thread exists, so its start and stop signals belong to this
    // run; _running is set first so the reader's loop is entered.
    _readerStarted.reset();
    _readerStopped.reset();
    _running.store(true);
    _readerThread = std::thread(&SharedKeyUdpStreamer::readerThread, this);
    _readerStarted.wait();
    return true;
}

// exchange lets only the caller that turns _running off do the teardown. The kill datagram ends
// the reader's poll, the reader is awaited and joined, and only then are the data socket and
// crypto released.
bool SharedKeyUdpStreamer::stop() {
    const char* tag = _tag.c_str();
    if (_running.exchange(false)) {
        if (_wakeupSocket >= 0) {
            // A separate socket sends the kill datagram, so the wake-up socket is only ever read.
            const int killer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (killer < 0) {
                TESSAL_LOGE(tag, "cannot create socket for wakeup sendto");
            } else {
                uint8_t kill[kKillPacketSize];
                std::memset(kill, 0x41, sizeof(kill));
                if (::sendto(killer, kill, sizeof(kill), 0, reinterpret_cast<const sockaddr*>(&_wakeupAddress),
                             sizeof(sockaddr_in)) < 0) {
                    TESSAL_LOGE(tag, "sendto failed for wakeup socket");
                } else {
                    TESSAL_LOGD(tag, "sent kill packet");
                }
                ::close(killer);
            }
        }
        if (_readerThread.joinable()) {
            _readerStopped.wait();
            _readerThread.join();
        }
        closeDataSocket();
        releaseCrypto();
    }
    // Outside the running check, so it also runs when start failed or stop is repeated.
    closeWakeupSocket();
    return true;
}

void SharedKeyUdpStreamer::releaseCrypto() {
    std::lock_guard<std::mutex> guard(_buildLock);
    _encryptor.reset();
    _decryptor.reset();
    _ivTable.reset();
}

void SharedKeyUdpStreamer::closeWakeupSocket() {
    if (_wakeupSocket >= 0) {
        ::close(_wakeupSocket);
        _wakeupSocket = -1;
    }
}

// ---- Sending ------------------------------------------------------------------------------

void SharedKeyUdpStreamer::enqueue(ReferencedBuffer* buffer) {
    enqueueWithHeader(buffer, nullptr);
}

// Reports empty whenever not running, whatever is still queued.
bool SharedKeyUdpStreamer::isQueueEmpty() {
    if (!_running.load()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(_queueLock);
    return _queue.empty();
}

// A given inner header is copied as it stands, counter included; only a built one gets a fresh
// counter.
void SharedKeyUdpStreamer::enqueueWithHeader(ReferencedBuffer* payload, const uint8_t* innerHeader) {
    const uint8_t* bytes = payload != nullptr ? payload->data().data() : nullptr;
    const size_t length = payload != nullptr ? static_cast<size_t>(payload->data().length()) : 0;
    buildDatagram(bytes, length, innerHeader, kOpData);
}

// Silently dropped when not running or when the encryptor is missing. Clear datagrams carry the
// first kClearHeaderLength header bytes and the payload. Encrypted ones seal the whole inner
// header and the payload into one pool buffer. Built header layout: version 1, a zero byte, op,
// the session big-endian at 3, the counter big-endian at 11.
void SharedKeyUdpStreamer::buildDatagram(const uint8_t* bytes, size_t length, const uint8_t* innerHeader, uint8_t op) {
    if (!_running.load()) {
        return;
    }
    const char* tag = _tag.c_str();
    ReferencedBuffer* datagram = nullptr;
    {
        // Counter, encryption and queueing in one hold: datagrams built on
        // two threads at once share the encryptor and the scratch, and
        // their counters must leave in the order they were taken.
        std::lock_guard<std::mutex> guard(_buildLock);
        uint8_t header[kInnerHeaderLength];
        if (innerHeader != nullptr) {
            std::memcpy(header, innerHeader, sizeof(header));
        } else {
            header[0] = 1;
            header[1] = 0;
            header[2] = op;
            putBe64(header + 3, _sessionId);
            putBe32(header + 11, 0);
        }
        if (isEncrypted()) {
            if (_encryptor == nullptr) {
                return;
            }
            if (innerHeader == nullptr) {
                const uint32_t counter = nextCounter(_txCounter.load());
                _txCounter.store(counter);
                putBe32(header + 11, counter);
            }
            // 32 spare bytes beyond header and payload leave room for what the encryptor adds.
            _encryptScratch.resize(length + kInnerHeaderLength + 32);
            const Crypto::Transformer::Source sources[2] = {{header, static_cast<int32_t>(kInnerHeaderLength)},
                                                            {bytes, static_cast<int32_t>(length)}};
            // With no payload only the header is sealed, so a null bytes pointer is never read.
            const size_t sealed = _encryptor->encryptSources(sources, length > 0 ? 2 : 1, _encryptScratch.data());
            if (sealed == 0) {
                TESSAL_LOGW(tag, "{%p} encryption failure - discarding a packet", static_cast<void*>(this));
                return;
            }
            datagram = _pool.allocate(_encryptScratch.data(), sealed);
        } else {
            datagram = _pool.allocate(nullptr, kClearHeaderLength + length);
            if (datagram != nullptr) {
                std::memcpy(datagram->data().data(), header, kClearHeaderLength);
                if (length > 0) {
                    std::memcpy(datagram->data().data() + kClearHeaderLength, bytes, length);
                }
            }
        }
        if (datagram == nullptr) {
            if (op == kOpProbe) {
                TESSAL_LOGW(tag, "{%p} keepalive buffer allocation failed", static_cast<void*>(this));
            } else {
                TESSAL_LOGW(tag, "{%p} outbound buffer allocation failure - discarding a packet",
                            static_cast<void*>(this));
            }
            return;
        }
        queueDatagram(datagram);
    }
    // After the lock is released, so the woken sender does not at once block on it.
    _senderWake.notify();
}

// Keeps at most kMaxQueued datagrams by dropping the oldest. The dropped buffer is released
// outside the lock.
void SharedKeyUdpStreamer::queueDatagram(ReferencedBuffer* datagram) {
    ReferencedBuffer* dropped = nullptr;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        _queue.push_back(std::move(datagram));
        if (_queue.size() > kMaxQueued) {
            dropped = _queue.front();
            _queue.pop_front();
        }
    }
    if (dropped != nullptr) {
        dropped->release();
        TESSAL_LOGW(_tag.c_str(), "{%p} queue overflowing - discarding a packet", static_cast<void*>(this));
    }
}

void SharedKeyUdpStreamer::dropQueue() {
    std::lock_guard<std::mutex> guard(_queueLock);
    while (!_queue.empty()) {
        ReferencedBuffer* buffer = _queue.front();
        _queue.pop_front();
        buffer->release();
    }
}

// Copies of each queued datagram's bytes, oldest first, with the queue left as it is.
std::vector<std::string> SharedKeyUdpStreamer::queuedDatagrams() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> guard(_queueLock);
    for (size_t i = 0; i < _queue.size(); ++i) {
        ReferencedBuffer* b = _queue[i];
        out.emplace_back(reinterpret_cast<const char*>(b->data().data()), static_cast<size_t>(b->data().length()));
    }
    return out;
}

// Only while a sender runs, since nothing else would send the probe. The time is stored even when
// buildDatagram dropped the probe, so a failed probe still holds the next one back for an
// interval.
void SharedKeyUdpStreamer::sendKeepaliveProbe() {
    if (!_senderEnabled.load()) {
        return;
    }
    const int64_t now = nowMs();
    if (_debug) {
        TESSAL_LOGD(_tag.c_str(), "sending keepalive probe (ts=%lu)", static_cast<unsigned long>(now));
    }
    // The probe's time in little-endian order, which the router echoes.
    uint8_t stamp[8];
    for (int i = 0; i < 8; ++i) {
        stamp[i] = static_cast<uint8_t>(static_cast<uint64_t>(now) >> (8 * i));
    }
    buildDatagram(stamp, sizeof(stamp), nullptr, kOpProbe);
    _lastKeepaliveSentMs.store(now);
}

// Does nothing when _keepaliveSecs is 0. Example with 10 s: no probe while the router was heard or
// probed within 10000 ms; past that a probe goes out, and liveness is also cleared once reception
// has been silent over 12500 ms.
void SharedKeyUdpStreamer::performHouseKeeping() {
    if (_keepaliveSecs == 0) {
        return;
    }
    const int64_t now = nowMs();
    const int64_t lastRx = _lastRxMs.load();
    const int64_t lastProbe = _lastKeepaliveSentMs.load();
    if (_debug) {
        TESSAL_LOGD(_tag.c_str(),
                    "performHouseKeeping: now=%lu, _lastRxTs=%lu, _lastKeepaliveSent=%lu, _txPacketCtr=%u, "
                    "_rxPacketCtr=%u",
                    static_cast<unsigned long>(now), static_cast<unsigned long>(lastRx),
                    static_cast<unsigned long>(lastProbe), _txCounter.load(), _rxCounter.load());
    }
    // A stamp of 0 is none yet (nothing heard in this run, no probe sent),
    // which holds nothing back: the clock counts from boot, so taking it for
    // a time would keep a machine up for less than an interval from probing.
    auto sinceMs = [now](int64_t stamp) { return stamp != 0 ? now - stamp : INT64_MAX; };
    const int64_t intervalMs = static_cast<int64_t>(_keepaliveSecs) * 1000;
    if (sinceMs(lastRx) < intervalMs || sinceMs(lastProbe) < intervalMs) {
        return;
    }
    // The interval and a quarter of it in grace.
    const int64_t graceMs = static_cast<int64_t>(_keepaliveSecs) * 5000 / 4;
    if (_live.load() && sinceMs(lastRx) > graceMs) {
        TESSAL_LOGW(_tag.c_str(), "no RX for %lu ms (>%lu ms incl. grace); clearing internal liveness, sending probe",
                    static_cast<unsigned long>(sinceMs(lastRx)), static_cast<unsigned long>(graceMs));
        _live.store(false);
    }
    sendKeepaliveProbe();
}

// ---- Sender -------------------------------------------------------------------------------

void SharedKeyUdpStreamer::startSender() {
    _senderEnabled.store(true);
    _senderStarted.reset();
    _senderStopped.reset();
    _senderThread = std::thread(&SharedKeyUdpStreamer::senderThread, this);
    _senderStarted.wait();
    // What was queued meanwhile leaves now.
    _senderWake.notify();
}

// The wake after clearing the flag lets a sender blocked in wait see the flag and leave its loop.
void SharedKeyUdpStreamer::stopSender() {
    _senderEnabled.store(false);
    _senderWake.notify();
    if (_senderThread.joinable()) {
        _senderStopped.wait();
        _senderThread.join();
    }
}

// Each wake drains the whole queue through the connected socket. Any short or failed send ends the
// thread for the rest of the run and drops what is left. MSG_NOSIGNAL keeps a send error from
// raising a signal.
void SharedKeyUdpStreamer::senderThread() {
    PlatformSetThreadName("udpSocketSender");
    const char* tag = _tag.c_str();
    TESSAL_LOGD(tag, "{%p} starting sender", static_cast<void*>(this));
    _senderStarted.notify();
    bool failed = false;
    while (!failed && _running.load() && _senderEnabled.load()) {
        _senderWake.wait();
        for (;;) {
            ReferencedBuffer* datagram = nullptr;
            {
                std::lock_guard<std::mutex> guard(_queueLock);
                if (_queue.empty()) {
                    break;
                }
                datagram = _queue.front();
                _queue.pop_front();
            }
            const size_t size = static_cast<size_t>(datagram->data().length());
            const ssize_t sent = ::send(_dataSocket, datagram->data().data(), size, MSG_NOSIGNAL);
            const int error = sent < 0 ? errno : 0;
            datagram->release();
            if (_debug) {
                TESSAL_LOGD(tag, "{%p} internalSend(ReferencedBuffer sizeToSend=%zd, bytesSent=%zd, err=%d)",
                            static_cast<void*>(this), static_cast<ssize_t>(size), sent, error);
            }
            if (sent != static_cast<ssize_t>(size)) {
                TESSAL_LOGD(tag, "{%p} internalSend[ReferencedBuffer-2] failed", static_cast<void*>(this));
                TESSAL_LOGD(tag, "{%p} internalSenderThread caught exception, draining queue", static_cast<void*>(this));
                failed = true;
                break;
            }
        }
    }
    dropQueue();
    _senderStopped.notify();
    TESSAL_LOGD(tag, "{%p} sender ended", static_cast<void*>(this));
}

// ---- Reader -------------------------------------------------------------------------------

bool SharedKeyUdpStreamer::setUpDataSocket(std::string& failure) {
    const char* tag = _tag.c_str();
    const int family = Utils::getAddressFamily(_targetHost.c_str());
    if (family != AF_INET && family != AF_INET6) {
        TESSAL_LOGE(tag, "{%p} invalid ip address family '%s'", static_cast<void*>(this), _targetHost.c_str());
        failure = "invalid ip address family";
        return false;
    }
    _dataSocket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_dataSocket < 0) {
        TESSAL_LOGE(tag, "{%p} socket(RX) failed, errno=%d", static_cast<void*>(this), errno);
        failure = "socket() failed";
        return false;
    }
    if (!Utils::setSocketReuseAddress(_dataSocket, true)) {
        TESSAL_LOGW(tag, "{%p} setsockopt(SO_REUSEADDR) failed, errno=%d", static_cast<void*>(this), errno);
    }
    // The result is ignored: a failed TTL leaves the socket in use.
    Utils::setSocketTtl(_dataSocket, _ttl);
    sockaddr_storage local{};
    socklen_t localLength = 0;
    const uint16_t port = htons(static_cast<uint16_t>(_localPort > 0 ? _localPort : 0));
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(local);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = port;
        localLength = sizeof(sockaddr_in);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = port;
        localLength = sizeof(sockaddr_in6);
    }
    if (::bind(_dataSocket, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
        TESSAL_LOGW(tag, "{%p} bind(RX) failed, errno=%d", static_cast<void*>(this), errno);
        failure = "bind() failed";
        return false;
    }
    if (_hasTarget && ::connect(_dataSocket, reinterpret_cast<const sockaddr*>(&_target), _targetLength) != 0) {
        TESSAL_LOGE(tag, "{%p} connect failed, errno=%d", static_cast<void*>(this), errno);
        failure = "connect failed";
        return false;
    }
    if (Utils::setSocketTransmitPriority(_dataSocket, _txPriority) != 0) {
        TESSAL_LOGE(tag, "{%p} setSocketTransmitPriority failed, errno=%d", static_cast<void*>(this), errno);
        failure = "setSocketTransmitPriority failed";
        return false;
    }
    return true;
}

void SharedKeyUdpStreamer::closeDataSocket() {
    if (_dataSocket >= 0) {
        ::close(_dataSocket);
        _dataSocket = -1;
    }
}

// Each outer pass is one run. It resets the last-heard time and sets up a fresh socket, and with a
// target starts the sender and sends kInitialProbes probes. It then reads until a stop or an
// error. A setup failure grows the pause by kSetupPauseStepMs up to kMaxSetupPauseMs; a poll,
// socket or read error picks 100 to 1599 ms at random.
void SharedKeyUdpStreamer::readerThread() {
    PlatformSetThreadName("skus");
    const char* tag = _tag.c_str();
    TESSAL_LOGD(tag, "{%p} starting reader", static_cast<void*>(this));
    _live.store(false);
    _readerStarted.notify();
    int64_t pauseMs = 0;

    // exchange reports the disconnection only once per loss of liveness, however often the run
    // ends.
    auto reportEnd = [this] {
        if (_live.exchange(false) && _receiver != nullptr) {
            _receiver->onPacketReceiverDisconnected(_connectionId);
        }
    };

    while (_running.load()) {
        // 0 means nothing heard in this run, which handleAccepted and performHouseKeeping both
        // rely on.
        _lastRxMs.store(0);
        closeDataSocket();
        stopSender();
        if (pauseMs > 0) {
            TESSAL_LOGD(tag, "{%p} pause for %ld before connection", static_cast<void*>(this), static_cast<long>(pauseMs));
            for (int64_t waited = 0; waited < pauseMs && _running.load(); waited += kPauseStepMs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPauseStepMs));
            }
            if (!_running.load()) {
                break;
            }
        }
        TESSAL_LOGD(tag, "{%p} trying connection", static_cast<void*>(this));
        std::string failure;
        if (!setUpDataSocket(failure)) {
            _live.store(false);
            pauseMs = std::min(pauseMs + kSetupPauseStepMs, kMaxSetupPauseMs);
            continue;
        }
        if (_hasTarget) {
            startSender();
            for (int i = 0; i < kInitialProbes; ++i) {
                sendKeepaliveProbe();
            }
        }

        while (_running.load()) {
            pollfd fds[2] = {{_dataSocket, POLLIN, 0}, {_wakeupSocket, POLLIN, 0}};
            const int ready = ::poll(fds, 2, kDatagramWaitMs);
            if (!_running.load()) {
                TESSAL_LOGD(tag, "{%p} not running - exiting read loop", static_cast<void*>(this));
                pauseMs = 0;
                break;
            }
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                TESSAL_LOGD(tag, "{%p} select() failed - exiting read loop, errno=%lu", static_cast<void*>(this),
                            static_cast<unsigned long>(errno));
                pauseMs = Crypto::randomUint32() % 1500 + 100;
                break;
            }
            if (ready == 0) {
                TESSAL_LOGD(tag, "select() timeout");
                continue;
            }
            // Error without readable data only; when data is pending it is read first and the
            // error appears as a failed recv.
            if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
                TESSAL_LOGD(tag, "{%p} socket exception - exiting read loop", static_cast<void*>(this));
                pauseMs = Crypto::randomUint32() % 1500 + 100;
                break;
            }
            // The wake-up datagram is drained so the next poll does not return for it again.
            if ((fds[1].revents & POLLIN) != 0) {
                uint8_t discard[64];
                (void)::recv(_wakeupSocket, discard, sizeof(discard), MSG_DONTWAIT);
            }
            if ((fds[0].revents & POLLIN) != 0 && !readOne()) {
                pauseMs = Crypto::randomUint32() % 1500 + 100;
                break;
            }
        }
        stopSender();
        reportEnd();
    }
    stopSender();
    reportEnd();
    _readerStopped.notify();
    TESSAL_LOGD(tag, "{%p} done", static_cast<void*>(this));
}

// A non-blocking read of one datagram. It returns false only for a receive error other than an
// interruption or no data, which ends the run. A datagram refused by checkDatagram still returns
// true.
bool SharedKeyUdpStreamer::readOne() {
    sockaddr_storage from{};
    const ssize_t n = Utils::receiveDatagram(_dataSocket, _receiveBuffer.get(), kReceiveBufferSize, MSG_DONTWAIT, &from,
                                             nullptr);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        // A refused earlier send (ICMP) shows up here too on a connected
        // socket: the run is set up again.
        TESSAL_LOGD(_tag.c_str(), "{%p} recv failed bytesRead=%zd errno=%d", static_cast<void*>(this), n, errno);
        return false;
    }
    if (n == 0) {
        TESSAL_LOGD(_tag.c_str(), "{%p} ignoring zero-length datagram", static_cast<void*>(this));
        return true;
    }
    Opened opened;
    if (checkDatagram(_receiveBuffer.get(), static_cast<size_t>(n), from, opened) == ckAccepted) {
        handleAccepted(opened, from);
    }
    return true;
}

// last 0 accepts anything, as after a reset. Example with last 10: counter 12 is accepted; 40 is
// accepted with resync (gap 30 > 24); 5 gives a distance whose signed value is negative, so it is
// refused. Wrap: last 0xFFFFFFFF, counter 1 gives 2 - 1 = 1, accepted.
bool SharedKeyUdpStreamer::counterAcceptable(uint32_t counter, uint32_t last, bool& resync) {
    resync = false;
    if (last == 0) {
        return true;
    }
    if (counter == 0 || counter == last) {
        return false;
    }
    uint32_t distance = counter - last;
    if (counter < last) {
        distance -= 1;  // the sender skips 0 when its counter wraps
    }
    if (static_cast<int32_t>(distance) < 0) {
        return false;
    }
    resync = distance > kCounterResyncGap;
    return true;
}

// Checks run in order: peer, length, decryption, version, counter, session. The counter is stored
// only after all of them pass. The payload points into the decrypt scratch or the receive buffer,
// so it holds only until the next datagram.
SharedKeyUdpStreamer::Check_t SharedKeyUdpStreamer::checkDatagram(uint8_t* data, size_t size,
                                                                  const sockaddr_storage& from, Opened& opened) {
    const char* tag = _tag.c_str();
    if (!_hasTarget || !samePeer(from, _target)) {
        TESSAL_LOGD(tag, "{%p} ignoring datagram from unexpected peer (expected configured destination)",
                    static_cast<void*>(this));
        return ckUnexpectedPeer;
    }
    if (_debug) {
        TESSAL_LOGD(tag, "{%p} read %zd bytes", static_cast<void*>(this), static_cast<ssize_t>(size));
    }
    const bool encrypted = isEncrypted();
    // Clear datagrams need only their header; encrypted ones need kMinEncryptedDatagram before
    // decrypting, and then 15 plain bytes after.
    if (size < (encrypted ? kMinEncryptedDatagram : kClearHeaderLength)) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, tag, this, "bytesRead=%zd but not sufficient", static_cast<ssize_t>(size));
        return ckTooShort;
    }
    const uint8_t* plain = data;
    size_t plainLength = size;
    if (encrypted) {
        _decryptScratch.resize(size + 32);
        plainLength = _decryptor != nullptr ? _decryptor->transform(data, size, 0, _decryptScratch.data()) : 0;
        if (plainLength == 0) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, tag, this, "decryption failure");
            return ckDecryptionFailed;
        }
        if (plainLength < kInnerHeaderLength) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, tag, this, "bytesRead=%zd but not sufficient", static_cast<ssize_t>(size));
            return ckTooShort;
        }
        plain = _decryptScratch.data();
    }
    if (plain[0] != 1) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, tag, this, "bytesRead=%zd but unsupported version %d",
                           static_cast<ssize_t>(size), plain[0]);
        return ckBadVersion;
    }
    const uint64_t session = getBe64(plain + 3);
    uint32_t counter = 0;
    bool resync = false;
    // Clear datagrams carry no counter and are never refused for replay.
    if (encrypted) {
        counter = getBe32(plain + 11);
        const uint32_t last = _rxCounter.load();
        if (!counterAcceptable(counter, last, resync)) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, tag, this,
                               "bytesRead=%zd duplicate/replayed or late packet ctr=%u lastCtr=%u",
                               static_cast<ssize_t>(size), counter, last);
            return ckCounterRefused;
        }
    }
    if (session != _sessionId) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, tag, this, "received session %lu does not match active session %lu",
                           static_cast<unsigned long>(session), static_cast<unsigned long>(_sessionId));
        return ckWrongSession;
    }
    if (encrypted) {
        // Taken only now: a datagram of another session must not move the
        // counter (a replayed one with a high counter would make every
        // datagram of this session late).
        if (resync) {
            TESSAL_LOG_LIMITED(TESSAL_LOGW, tag, this,
                               "SKU UDP ctr resync bytesRead=%zd lastCtr=%u newCtr=%u (gap loss or spoof)",
                               static_cast<ssize_t>(size), _rxCounter.load(), counter);
        }
        _rxCounter.store(counter);
    }
    const size_t headerLength = encrypted ? kInnerHeaderLength : kClearHeaderLength;
    opened.op = plain[2];
    opened.payload = plain + headerLength;
    opened.length = plainLength - headerLength;
    return ckAccepted;
}

// Only the first datagram of a run, with nothing heard and not live, reports a connection. After
// housekeeping clears _live mid-run, _lastRxMs is still nonzero, so only a probe response sets it
// back.
void SharedKeyUdpStreamer::handleAccepted(const Opened& opened, const sockaddr_storage& from) {
    const char* tag = _tag.c_str();
    const int64_t now = nowMs();
    // The time is stored before live goes up, so that whoever sees the
    // streamer live also sees when it last heard the router.
    const bool first = _lastRxMs.exchange(now) == 0 && !_live.load();
    if (first) {
        _live.store(true);
        if (_receiver != nullptr) {
            _receiver->onPacketReceiverConnected(_connectionId);
        }
    }
    switch (opened.op) {
        case kOpData: {
            if (_receiver == nullptr) {
                return;
            }
            ReferencedBuffer* buffer =
                _receiver->onPacketReceiverAllocateReferencedBuffer(_connectionId, opened.payload, opened.length);
            if (buffer == nullptr) {
                TESSAL_LOG_LIMITED(TESSAL_LOGE, tag, this, "{%p} onPacketReceiverAllocateReferencedBuffer failed",
                                   static_cast<void*>(this));
                return;
            }
            // The sender's address goes along as side data on the delivered buffer.
            buffer->sideData().assign(reinterpret_cast<const uint8_t*>(&from), sizeof(from));
            _receiver->onPacketReceived(_connectionId, buffer);
            return;
        }
        case kOpProbeResponse:
            // The echoed stamp is little-endian, as sendKeepaliveProbe wrote it, so bytes are read
            // from the last to the first; other lengths are ignored.
            if (opened.length == 8) {
                uint64_t sent = 0;
                for (int i = 7; i >= 0; --i) {
                    sent = (sent << 8) | opened.payload[i];
                }
                TESSAL_LOGD(tag, "keepalive response RTT ~%ld ms", static_cast<long>(now - static_cast<int64_t>(sent)));
                if (!_live.load()) {
                    TESSAL_LOGD(tag, "keepalive probe OK; restoring internal connected state");
                    _live.store(true);
                }
            }
            return;
        default:
            TESSAL_LOG_LIMITED(TESSAL_LOGE, tag, this, "invalid op %d from session=%lu", opened.op,
                               static_cast<unsigned long>(_sessionId));
            return;
    }
}
