#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/TessalSemaphore.h"
#include "common/crypto/Transformer.h"
#include "common/exec/RingQueue.h"
#include "common/pools/BufferPool.h"
#include "tessal/transport/core/IReferencedBufferQueue.h"

class IPacketReceiver;
class ReferencedBuffer;

// The optional UDP media path of a router link: stream messages to the
// router as encrypted datagrams, and the router's datagrams back to the link
// (its IPacketReceiver). A datagram counts when it comes from the router's
// address, decrypts with the shared key and carries version 1, a counter
// ahead of the last one taken and the session id; a keepalive exchange keeps
// the live flag the link reads to choose the UDP path.
//
// Datagram: the IV field, then the encryption of a 15-byte inner header
// (version 1, reserved 0, op, 64-bit session id, 32-bit counter, all
// big-endian) and the payload; without a password the first 11 header bytes
// and the payload in the clear. Ops: 0 data (one router message as the link
// built it), 1 keepalive probe, 2 keepalive response (8 bytes each: the
// probe's steady-clock milliseconds, little-endian).
//
// Threads:
//   the owner ("leafQ")  the settings (before start), start, stop,
//                        performHouseKeeping, enqueue
//   "skus"               the reader: sets the data socket up, reads, checks
//                        and hands datagrams on, starts and stops the sender,
//                        queues the five probes of every set-up; the receive
//                        buffer, the decryption scratch and the last received
//                        counter are its own
//   "udpSocketSender"    sends what is queued
// _queueLock guards the send queue only (sending happens outside it).
// _buildLock guards the encryptor and the encryption scratch: datagrams are
// built on the owner's thread and on the reader at once. Running, sender
// enabled, live, the last receive and probe times and the transmit counter
// are atomics. Receiver calls come on the reader thread.
//
// Packet path: enqueue builds each datagram with one encryption pass into the
// reused scratch and one copy into a pooled buffer; the queue is bounded
// (1024, the oldest dropped), so a stalled sender holds no more.
//
// The streaming password is used only to derive the key; no log line shows
// it. A refused datagram's line comes at most once a second per line and
// streamer, with the count (LimitedLog).
class SharedKeyUdpStreamer : public IReferencedBufferQueue {
public:
    static constexpr size_t kInnerHeaderLength = 15;
    static constexpr size_t kClearHeaderLength = 11;
    static constexpr size_t kReceiveBufferSize = 4096;
    static constexpr size_t kMaxQueued = 1024;
    static constexpr uint8_t kOpData = 0;
    static constexpr uint8_t kOpProbe = 1;
    static constexpr uint8_t kOpProbeResponse = 2;
    static constexpr int kInitialProbes = 5;
    static constexpr int64_t kSetupPauseStepMs = 1500;
    static constexpr int64_t kMaxSetupPauseMs = 30000;

    // What the check of one received datagram found, in the order the
    // checks run.
    enum Check_t {
        ckAccepted = 0,
        ckUnexpectedPeer = 1,
        ckTooShort = 2,
        ckDecryptionFailed = 3,
        ckBadVersion = 4,
        ckCounterRefused = 5,
        ckWrongSession = 6,
    };

    // An accepted datagram: its op and payload (inside the datagram or the
    // decryption scratch; valid until the next check).
    struct Opened {
        uint8_t op = 0;
        const uint8_t* payload = nullptr;
        size_t length = 0;
    };

    SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, uint64_t connectionId);
    SharedKeyUdpStreamer(const SharedKeyUdpStreamer&) = delete;
    SharedKeyUdpStreamer& operator=(const SharedKeyUdpStreamer&) = delete;
    // stop() must have run. Drops what is queued.
    ~SharedKeyUdpStreamer() override;

    // ---- Settings, before start ---------------------------------------------------
    void setSessionId(uint64_t id) { _sessionId = id; }
    void setTransmitCounter(uint32_t counter) { _txCounter.store(counter); }
    void setCipherType(uint16_t type) { _cipherType = type; }
    void setStreamingPassword(const std::string& password) { _password = password; }
    void setIvTableSize(uint16_t bytes) { _ivTableSize = bytes; }
    void setLocalPort(int port) { _localPort = port; }
    void setTargetHost(const std::string& host) { _targetHost = host; }
    void setTargetPort(int port) { _targetPort = port; }
    void setPreferredAddressFamily(int family) { _preferredFamily = family; }
    void setTransmitPriority(int priority) { _txPriority = priority; }
    void setTtl(int ttl) { _ttl = ttl; }
    void setKeepaliveIntervalSecs(uint64_t secs) { _keepaliveSecs = secs; }

    // ---- Life ------------------------------------------------------------------------
    // Resolves the target, makes the key and transformers and starts the
    // reader. True when running (also when it already ran); false, logged,
    // when a setting is unusable.
    bool start();
    // Ends both threads (a datagram to the wake-up socket ends the reader's
    // wait). Always true. Not on the reader or sender thread.
    bool stop();
    bool isRunning() const { return _running.load(); }
    bool isLive() const { return _live.load(); }
    // Steady ms of the last datagram taken in this receive run; 0 for none.
    int64_t getLastReceiveMs() const { return _lastRxMs.load(); }
    const std::string& getName() const { return _name; }

    // ---- Sending, on the owner's thread ----------------------------------------------
    // One data datagram carrying the buffer's bytes; the caller keeps its
    // reference.
    void enqueue(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;
    // One datagram of the payload (may be null: none) behind the given
    // 15-byte inner header, or behind a data header with the next counter
    // when none is given. Nothing while not running.
    virtual void enqueueWithHeader(ReferencedBuffer* payload, const uint8_t* innerHeader);
    // Queues one probe, while the sender may run.
    void sendKeepaliveProbe();
    // Liveness: after an interval without datagrams and probes a probe goes;
    // after a quarter more of silence the link stops counting on UDP.
    void performHouseKeeping();

    // ---- The reader's checks, exposed for tests and the fuzz harness -----------------
    // What start does before its threads: the target's address, the key,
    // transformers and IV table. False with the reason in failure.
    bool prepare(std::string& failure);
    // Checks one datagram read from `from`, in the reader's order (source,
    // size, decryption, version, counter, session). The data may be
    // overwritten. An accepted encrypted datagram's counter becomes the last
    // one taken.
    Check_t checkDatagram(uint8_t* data, size_t size, const sockaddr_storage& from, Opened& opened);
    // Where the counter check goes on from (0: the next counter is taken
    // whatever it is); for the fuzz harness, before the reader runs.
    void setLastReceivedCounter(uint32_t counter) { _rxCounter.store(counter); }
    // The next transmit counter: 1 after 4294967295, never 0.
    static uint32_t nextCounter(uint32_t counter) { return counter == UINT32_MAX ? 1 : counter + 1; }
    // Whether a received counter may be taken after `last` (0: none yet).
    static bool counterAcceptable(uint32_t counter, uint32_t last, bool& resync);

protected:
    // The steady clock in ms (a test may move it).
    virtual int64_t nowMs() const;
    // Copies of the queued datagrams, oldest first (for tests).
    std::vector<std::string> queuedDatagrams();

private:
    void readerThread();
    void senderThread();
    bool setUpDataSocket(std::string& failure);
    void closeDataSocket();
    void startSender();
    void stopSender();
    // One datagram taken from the data socket; false when the read loop is to
    // end.
    bool readOne();
    void handleAccepted(const Opened& opened, const sockaddr_storage& from);
    // Builds one datagram (the given inner header, or one of the op with the
    // next counter) and queues it, under _buildLock.
    void buildDatagram(const uint8_t* bytes, size_t length, const uint8_t* innerHeader, uint8_t op);
    void queueDatagram(ReferencedBuffer* datagram);
    void dropQueue();
    void releaseCrypto();
    void closeWakeupSocket();
    bool isEncrypted() const { return !_password.empty(); }

    const std::string _name;
    std::string _tag;  // "udp." + name
    IPacketReceiver* const _receiver;
    const uint64_t _connectionId;
    const bool _debug;  // ZVK_DEBUG_UDP_STREAMER_IN_RELEASE

    // Settings.
    uint64_t _sessionId = 0;
    std::atomic<uint32_t> _txCounter{0};
    uint16_t _cipherType = 0;
    std::string _password;
    uint16_t _ivTableSize = 0;
    int _localPort = -1;
    std::string _targetHost;
    int _targetPort = -1;
    int _preferredFamily = 0;
    int _txPriority = 3;
    int _ttl = -1;
    uint64_t _keepaliveSecs = 15;

    std::atomic<bool> _running{false};
    std::atomic<bool> _live{false};
    std::atomic<int64_t> _lastRxMs{0};             // 0: nothing taken in this receive run
    std::atomic<int64_t> _lastKeepaliveSentMs{0};  // 0: no probe sent yet
    std::atomic<bool> _senderEnabled{false};
    std::atomic<uint32_t> _rxCounter{0};  // written by the reader (by prepare before it runs)

    sockaddr_storage _target{};
    socklen_t _targetLength = 0;
    bool _hasTarget = false;
    int _dataSocket = -1;  // the reader's; the sender uses it while it runs
    int _wakeupSocket = -1;
    sockaddr_storage _wakeupAddress{};

    std::mutex _buildLock;
    std::unique_ptr<Crypto::Transformer> _encryptor;  // guarded by _buildLock once running
    std::vector<uint8_t> _encryptScratch;             // guarded by _buildLock
    std::unique_ptr<Crypto::Transformer> _decryptor;  // reader only
    std::vector<uint8_t> _decryptScratch;             // reader only
    std::unique_ptr<uint8_t[]> _ivTable;
    std::unique_ptr<uint8_t[]> _receiveBuffer;

    BufferPool _pool;
    std::mutex _queueLock;
    RingQueue<ReferencedBuffer*> _queue;  // guarded by _queueLock; one reference each

    std::thread _readerThread;
    std::thread _senderThread;
    TessalSemaphore _readerStarted;
    TessalSemaphore _readerStopped;
    TessalSemaphore _senderWake;
    TessalSemaphore _senderStarted;
    TessalSemaphore _senderStopped;
};
