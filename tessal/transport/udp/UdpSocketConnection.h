#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/RateLimitedCount.h"
#include "common/base/TessalSemaphore.h"
#include "common/net/UtilsSockets.h"
#include "tessal/transport/udp/IDatagramSocketConnection.h"

// A unicast, multicast or broadcast UDP connection over IPv4 or IPv6, with
// two threads of its own:
//   "udpSocketReader" sets the sockets up (binding, multicast membership),
//     receives, filters and hands datagrams to the IPacketReceiver, renews
//     the membership when idle, and sets up again after a failure, with
//     growing pauses;
//   "udpSocketSender" runs only while a receive run is up and a transmit
//     address and port are set; it drains the send queue to the transmit
//     address and every additional address (an item that comes alone may be
//     sent by its enqueue, see below).
//
// Owner's thread (an executor): setters, start, stop, enqueue, isQueueEmpty.
// Setters before start. The receiver's callbacks run on the reader thread;
// they must neither block nor call stop.
//
// Packet path: once poll says the socket is readable, the reader reads with
// recvmmsg, up to kReceiveBatch datagrams a call, until the socket is empty
// (or kMaxReceiveBatchesPerWake calls, so that a flood still lets it see the
// wake-up socket), into kReceiveBatch reused 4096-byte buffers, and hands
// each call's datagrams to the receiver in one onPacketsReceived, after the
// one copy into the receiver's pooled buffers. enqueue pushes a pointer into
// a bounded ring (1024 entries, the oldest dropped when full) under the queue
// mutex and wakes the sender when it waits; the sender takes up to
// kSendBatch items in one hold of the mutex and sends them outside it with
// sendmmsg. The first few items of a burst (enqueues less than
// kDirectSendGapNanos apart; at most kDirectSendBurst) to a transmit address
// without additional ones are sent by enqueue itself, with a send that does
// not wait, while nothing is queued and the sender sleeps: at moderate
// rates datagrams come alone or a few together, and waking the sender for
// each costs more than the send, while a longer burst goes to the sender in
// batches. Likewise the first chunk an enqueueBatch hands over in a burst
// (a tick's packets) goes out from enqueueBatch with one sendmmsg that does
// not wait. Meanwhile the sender counts as busy (enqueues queue behind it);
// what queued goes to the sender afterwards, and so does what the send did
// not take whole. Nothing on the path allocates; a datagram the connection
// discards (overflow, failed send, released unsent) is counted
// (getDropCount) and its line comes at most once per second, with the
// number since the line before. What a sender can cause on the reader (an
// oversized datagram, a read error from an ICMP report) is logged per
// connection at most once per kOversizeWarningIntervalMs and once a second,
// with the count (LimitedLog).
//
// Both sockets ask the kernel for kDefaultSocketBufferBytes of buffer (or
// what setSocketBufferBytes set); a kernel that grants less is noted once,
// at debug level.
//
// A stopped connection can be started again. Deleting a running connection
// stops it first; deleting releases every item still queued.
//
// Units: UdpSocketConnection.cpp (construction, timing rules, start and
// stop), UdpSocketConnectionReader.cpp (the reader's cycle of set-up, receive
// run and restart; receiving and filtering), UdpSocketConnectionSetup.cpp (a
// receive run's sockets, binding and multicast interface),
// UdpSocketConnectionMembership.cpp (multicast join, leave and renewal),
// UdpSocketConnectionSender.cpp (the send queue and the sender).
class UdpSocketConnection : public IDatagramSocketConnection {
public:
    static constexpr size_t kReceiveBufferBytes = 4096;
    static constexpr unsigned kReceiveBatch = 32;
    static constexpr int kMaxReceiveBatchesPerWake = 16;
    static constexpr size_t kMaxQueuedItems = 1024;
    static constexpr size_t kSendBatch = 64;
    // Receive and send buffer each socket asks for: a burst of 4 MB is about
    // 20000 datagrams of 200 bytes, some 20 ms of a saturated link, where the
    // kernel's usual 212 KB holds about 1 ms.
    static constexpr int kDefaultSocketBufferBytes = 4 << 20;
    static constexpr int64_t kDropLineIntervalMs = 1000;
    static constexpr int kMaxSendFailures = 10;
    static constexpr int64_t kSetupPauseStepMs = 1500;
    static constexpr int64_t kMaxSetupPauseMs = 30000;
    static constexpr int64_t kOversizeWarningIntervalMs = 30000;
    // Enqueues closer together than the gap make a burst; enqueue itself
    // sends at most kDirectSendBurst items of one, the sender the rest in
    // batches.
    static constexpr int64_t kDirectSendGapNanos = 20000;
    static constexpr int kDirectSendBurst = 4;

    UdpSocketConnection(const char* name, int queueKind, IPacketReceiver* receiver, uint64_t connectionId);
    ~UdpSocketConnection() override;

    // Validates and resolves the addresses, opens the wake-up socket and
    // starts the reader. True when the reader runs (or already ran); false
    // after a failure, logged as "exception encountered in start() [...]".
    bool start() override;

    // Wakes and joins the reader (which stops the sender), leaves the
    // multicast group and closes every socket. Always true.
    bool stop() override;

    // Queued only while started with transmit enabled (and, for a packet, a
    // size above 0). The connection owns a queued packet and releases one it
    // does not queue at once; for a buffer it takes a reference of its own and
    // the caller keeps its own.
    void enqueue(IPooledPacket* packet) override;
    void enqueue(ReferencedBuffer* buffer) override;
    // Under one hold of the queue mutex per kPushChunk packets, with one
    // wake-up of the sender: a burst does not hand the sender its packets
    // one wake-up (and one preemption of the caller) at a time. The first
    // chunk of a burst may go out from here (see the class comment).
    void enqueueBatch(IPooledPacket* const* packets, size_t count) override;

    // True when not started, else whether the send queue is empty and
    // neither the sender nor an enqueue has an item in hand.
    bool isQueueEmpty() override;

    uint64_t getDropCount() override { return _dropCount.load(std::memory_order_relaxed); }

    // The buffer each socket asks for, in bytes; 0 keeps the kernel's
    // default. Before start.
    void setSocketBufferBytes(int bytes) { _socketBufferBytes = bytes; }

    // The current descriptors; -1 between receive runs.
    int getRxSocket() override;
    int getTxSocket() override;

    // How long the reader's wait for a datagram lasts: base seconds plus a
    // random spread below spreadSecs (none when it is 0).
    struct SelectPeriod {
        int baseSecs;
        int spreadSecs;
    };
    static SelectPeriod selectPeriodFor(bool multicastRx, int rejoinSecs);
    // base + random modulo spread.
    static int selectSecsFor(bool multicastRx, int rejoinSecs, uint32_t random);
    // Seconds since the last join after which an idle wake-up renews the
    // membership: R + random modulo (R / 2), without spread when R / 2 is
    // below 1.
    static int rejoinAfterSecs(int rejoinSecs, uint32_t random);

    // Diagnostics for tests: the wake-up socket's port in host order (0 when
    // closed) and how often the reader's wait has returned.
    uint16_t getWakeupPort() const;
    uint64_t getReaderWakeups() const { return _readerWakeups.load(); }
    // How many items enqueue sent itself.
    uint64_t getDirectSends();
    // Whether the sender sleeps until an enqueue wakes it (the next lone item
    // may then go out from enqueue).
    bool isSenderWaiting();

private:
    // One entry of the send queue: exactly one of the two is set.
    struct QueueItem {
        IPooledPacket* packet = nullptr;
        ReferencedBuffer* buffer = nullptr;
    };

    // ---- UdpSocketConnection.cpp ------------------------------------------------------------
    // How a receive run ended: the pause before the next set-up, in ms.
    int64_t randomPauseMs() const;
    void closeSockets();
    void closeWakeupSocket();
    bool isMulticastRx() const { return _rxAddressKind == 2 || _rxAddressKind == 4; }
    bool hasTxTarget() const { return !_txAddress.empty() && _txPort > 0; }
    // errno as the failure lines print it.
    static unsigned long lastErrno();

    // ---- UdpSocketConnectionReader.cpp: on "udpSocketReader" --------------------------------
    void readerThread();
    void pauseWhileStarted(int64_t ms);
    int64_t receiveLoop();
    // Reads until the socket is empty; false when a read failed and the run
    // must end.
    bool receiveAvailable();
    // One recvmmsg and the delivery of what it read: the number read (0 when
    // none was waiting), -1 after a failed read.
    int receiveBatch();
    // The buffer for datagram i of the batch just read, or null when it is
    // dropped (empty, oversized, filtered, receive off, no buffer).
    ReferencedBuffer* takeDatagram(unsigned i);
    bool isOwnTransmission(const struct sockaddr_storage& sender);
    bool isForeignGroup(const struct sockaddr_storage& destination) const;
    void discardWakeupDatagram();

    // ---- UdpSocketConnectionSetup.cpp: on "udpSocketReader" ---------------------------------
    bool setUpReceiveRun();
    void setSocketBuffers(int fd, const char* which);

    // ---- UdpSocketConnectionMembership.cpp: on "udpSocketReader" (stop leaves after it) -----
    bool joinGroup();
    bool leaveGroup();
    bool rejoinGroup();

    // ---- UdpSocketConnectionSender.cpp ------------------------------------------------------
    // Run by the reader around each receive run.
    bool startSender();
    void stopSender();
    // On "udpSocketSender".
    void senderThread();
    // Lays out the sender's messages: one per item and destination.
    void prepareSendMessages();
    // Ends what the sender had in hand and takes up to kSendBatch items into
    // _sending, under one hold of the queue mutex; how many it took.
    size_t takeSendBatch();
    // Sends _sending[0, count); the index of the first item not sent whole to
    // every destination (the rest were not tried), or count.
    size_t sendBatch(size_t count);
    // Puts _sending[from, count) back at the front of the queue, in order.
    void putBack(size_t from, size_t count);
    static void releaseItem(const QueueItem& item);
    // Releases an item that will not be sent, and counts it.
    void discard(const QueueItem& item);
    void releaseQueuedItems();
    // Discards an item a full queue had no room for, with the rate-limited
    // overflow line.
    void discardOverflow(const QueueItem& item);
    // The bytes an item sends; false when a buffer is shorter than the
    // transmit buffer offset.
    bool itemBytes(const QueueItem& item, const uint8_t*& data, size_t& length) const;
    // On the caller's thread of enqueue (an item alone, lone) or enqueueBatch
    // (a chunk of at most kPushChunk): into the queue under one hold of the
    // mutex, the sender woken after the last; or, while nothing is queued and
    // the sender sleeps, sent from here with one sendmmsg that does not wait
    // (see the class comment for how often a burst may).
    static constexpr size_t kPushChunk = 32;
    void pushItems(const QueueItem* items, size_t count, bool lone);
    // A direct send: how many of items went out whole, from the first (the
    // rest were not sent).
    size_t sendDirectBatch(const QueueItem* items, size_t count);
    // Ends a direct send (of a chunk, or of an item alone): items
    // [sent, count) back at the front of the queue, the sender woken for them
    // and for what queued meanwhile.
    void endDirectBatch(const QueueItem* items, size_t count, size_t sent);

    // ---- Life: atomics ----------------------------------------------------------------------
    // Written by start and stop on the owner's thread, polled by the reader
    // and the sender.
    std::atomic<bool> _started{false};
    // Written by the reader, polled by the sender.
    std::atomic<bool> _senderRunning{false};
    // Set by the sender after too many failed sends, consumed by the reader.
    std::atomic<bool> _restartRequested{false};

    // ---- Addresses --------------------------------------------------------------------------
    // Set by start before the reader starts; read by the reader and sender.
    int _family = -1;
    int _rxAddressKind = 0;
    int _txAddressKind = 0;
    bool _rxBroadcast = false;
    bool _txBroadcast = false;
    struct sockaddr_storage _txSocketAddress {};
    socklen_t _txSocketAddressLength = 0;

    // ---- Sockets ----------------------------------------------------------------------------
    // The wake-up socket and its address: opened by start, closed by stop.
    Utils::SocketHandle _wakeupSocket;
    struct sockaddr_in _wakeupAddress {};

    // Reader's: opened for each receive run, closed by the reader or, once it
    // has ended, by stop. The sender uses the transmit socket only while the
    // reader keeps it open. The atomics mirror the descriptors for other
    // threads.
    Utils::SocketHandle _rxSocket;
    Utils::SocketHandle _txSocket;
    std::atomic<int> _rxFd{-1};
    std::atomic<int> _txFd{-1};

    // ---- Receive run: touched only on "udpSocketReader" -------------------------------------
    // Reader's: the interface found at the last set-up.
    std::string _nicAddressText;
    struct sockaddr_storage _ownAddress {};  // the NIC address; family field left 0
    struct ip_mreq _membership4 {};
    struct ipv6_mreq _membership6 {};
    int64_t _lastJoinMs = 0;
    int _selectSecs = 30;
    bool _bufferShortNoted = false;
    int _socketBufferBytes = kDefaultSocketBufferBytes;  // set before start

    // Reader's: what one recvmmsg reads into, laid out once by the
    // constructor: per datagram a 4096-byte buffer, the sender's address and
    // room for the packet information; then the receiver's buffers handed
    // on together.
    struct ReceiveSlots {
        std::unique_ptr<uint8_t[]> bytes;  // kReceiveBatch * kReceiveBufferBytes
        std::vector<struct mmsghdr> messages;
        std::vector<struct iovec> vectors;
        std::vector<struct sockaddr_storage> senders;
        std::unique_ptr<uint8_t[]> control;  // kReceiveBatch * kControlBytes, aligned for cmsghdr
        std::vector<ReferencedBuffer*> delivered;
    };
    static constexpr size_t kControlBytes = 128;
    ReceiveSlots _rx;

    // ---- Send queue: shared by enqueue's callers and the sender -----------------------------
    // The send queue: a ring of kMaxQueuedItems entries, guarded by _queueLock.
    std::mutex _queueLock;
    std::vector<QueueItem> _ring;  // sized once; guarded by _queueLock
    size_t _ringHead = 0;          // guarded by _queueLock
    size_t _ringCount = 0;         // guarded by _queueLock
    size_t _inHand = 0;            // guarded by _queueLock: items the sender took and has not finished
    // Guarded by _queueLock: the sender found nothing to send (or gave up
    // after a failure) and waits for _sendEvent; the next enqueue notifies it.
    // While it is busy, enqueues leave the event alone.
    bool _senderWaiting = true;
    // Guarded by _queueLock: enqueue may send an item itself (set by
    // startSender for a transmit address without additional ones, cleared by
    // stopSender, which then waits for the direct send in progress to end
    // before the transmit socket can close); one is in progress; the time of
    // the last push (steady clock) and the direct sends of its burst.
    bool _directSendAllowed = false;
    bool _directSending = false;
    int64_t _lastPushNs = 0;
    int _burstDirectSends = 0;
    uint64_t _directSends = 0;  // went out whole
    std::condition_variable _directSendEnded;  // with _queueLock
    // A chunk's direct send lays its messages out here; only the thread
    // that set _directSending touches them.
    struct mmsghdr _directMessages[kPushChunk] {};
    struct iovec _directVectors[kPushChunk] {};

    TessalSemaphore _sendEvent;  // an enqueue to a waiting sender, and the sender's start and stop
    int _sendFailures = 0;       // consecutive; sender's (start zeroes it while no sender runs)

    // ---- Sender: touched only on "udpSocketSender" ------------------------------------------
    // Sender's: the items it took, and one message per item and destination
    // (laid out by prepareSendMessages when it starts).
    std::vector<QueueItem> _sending;
    std::vector<struct mmsghdr> _txMessages;
    std::vector<struct iovec> _txVectors;
    std::vector<size_t> _txItemOf;  // the item of each message
    size_t _txDestinations = 1;

    // ---- Drops: counted on whichever thread discards ----------------------------------------
    // Datagrams discarded instead of sent, and the rate of their lines.
    std::atomic<uint64_t> _dropCount{0};
    RateLimitedCount _overflowLines{kDropLineIntervalMs};
    RateLimitedCount _sendFailureLines{kDropLineIntervalMs};

    // ---- Threads ----------------------------------------------------------------------------
    std::thread _readerThread;  // owner's
    std::thread _senderThread;  // reader's
    TessalSemaphore _readerStarted;
    TessalSemaphore _readerEnded;
    TessalSemaphore _senderStarted;
    TessalSemaphore _senderEnded;
    // Cuts the reader's pause short when stop is called.
    TessalSemaphore _pauseWake;

    // Counted by the reader, read by tests.
    std::atomic<uint64_t> _readerWakeups{0};
};
