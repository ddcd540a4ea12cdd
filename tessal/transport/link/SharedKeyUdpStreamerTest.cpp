// The shared-key UDP streamer against a peer socket of the test that seals
// and opens datagrams with the router's cipher: counters both ways, the
// checks on received datagrams, liveness, the bounded queue, stopping, and
// datagrams built on two threads at once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/pools/BufferPool.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/core/IPacketReceiver.h"
#include "tessal/transport/link/SharedKeyUdpStreamer.h"
#include "tessal/transport/testing/LeafForTests.h"
#include "tessal/transport/testing/TestRouterWire.h"

namespace {

using TestSupport::LogCapture;
namespace Wire = TestSupport::RouterWire;

// The streamer (through configure) and every SkusPeer cipher use this same password, so a datagram
// sealed on one side opens on the other; start() rejects a password that is not hex, as
// UnusableSettingsFailTheStart shows.
constexpr const char* kSkusPassword = "00112233445566778899AABBCCDDEEFF";
// In decimal this is 23041, the form in which the streamer's log lines print the session.
constexpr uint64_t kSkusSession = 0x5A01;

// What the streamer tells its receiver.
class SkusReceiver : public IPacketReceiver, public TestSupport::Recorder {
public:
    // Each connection callback has its own counter, so a test can check how many times each event
    // was reported, not just whether it happened.
    void onPacketReceiverConnected(uint64_t) override { bump(connected); }
    void onPacketReceiverConnectFailed(uint64_t) override { bump(connectFailed); }
    void onPacketReceiverDisconnected(uint64_t) override { bump(disconnected); }
    int onPacketReceived(uint64_t, ReferencedBuffer* buffer) override {
        {
            std::lock_guard<std::mutex> guard(_lock);
            // The bytes are copied into a string before release(), so what the test reads later
            // does not depend on the buffer after this receiver has given it up.
            _packets.emplace_back(reinterpret_cast<const char*>(buffer->data().data()),
                                  static_cast<size_t>(buffer->data().length()));
        }
        buffer->release();
        recorded();
        return 0;
    }
    // Buffers for received datagrams come from this receiver's own pool.
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* bytes, size_t count) override {
        return _pool.allocate(bytes, count);
    }
    // Returns a copy taken under the lock, so a test thread can read while the streamer's reader
    // thread is still appending.
    std::vector<std::string> packets() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _packets;
    }

    std::atomic<int> connected{0};
    std::atomic<int> connectFailed{0};
    std::atomic<int> disconnected{0};

private:
    // Every counter change also goes through recorded(), just as each received packet does.
    void bump(std::atomic<int>& counter) {
        ++counter;
        recorded();
    }
    BufferPool _pool;
    std::vector<std::string> _packets;
};

// A streamer whose clock the test sets (0: the real one) and whose queue it
// can read.
class TestStreamer : public SharedKeyUdpStreamer {
public:
    using SharedKeyUdpStreamer::queuedDatagrams;
    // The name given here shows up as the log source "udp.SKUS:", which
    // UnusableSettingsFailTheStart matches.
    TestStreamer(IPacketReceiver* receiver) : SharedKeyUdpStreamer("SKUS:", receiver, 0) {}
    std::atomic<int64_t> clock{0};

protected:
    // Any non-zero value pins the clock, so a test can start the clock at 5 ms and still use a
    // fixed clock; only 0 falls back to the real one.
    int64_t nowMs() const override {
        const int64_t fixed = clock.load();
        return fixed != 0 ? fixed : SharedKeyUdpStreamer::nowMs();
    }
};

// The router's end: a UDP socket on 127.0.0.1 and the session's cipher.
class SkusPeer {
public:
    // _port is declared before _fd, so its default of 0 is set before open() overwrites it with
    // the port that was bound.
    explicit SkusPeer(uint16_t cryptoType = 1, uint16_t ivTableBytes = 0)
        : cipher(cryptoType, kSkusPassword, ivTableBytes), _fd(open(_port)) {}
    ~SkusPeer() { ::close(_fd); }
    int port() const { return _port; }

    // One datagram within timeoutMs; false when none came.
    bool receive(std::string& bytes, int timeoutMs = 20000) {
        // A result of 0 means timeout and a negative result means error; both count as "none
        // came".
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        // A datagram longer than 4096 bytes would be cut short by recvfrom.
        char buffer[4096];
        sockaddr_storage from{};
        socklen_t length = sizeof(from);
        const ssize_t n = ::recvfrom(_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            return false;
        }
        // The source address is remembered because sendSealed and sendRaw reply to it, so the test
        // must receive a datagram before it sends one.
        _streamer = from;
        _streamerLength = length;
        bytes.assign(buffer, static_cast<size_t>(n));
        return true;
    }
    // The next datagram opened; false when none came or it did not open.
    bool receiveOpened(Wire::SkuHeader& header, std::string& payload, int timeoutMs = 20000) {
        std::string bytes;
        std::string error;
        // If nothing was received, open() is never tried; the open error text is thrown away.
        return receive(bytes, timeoutMs) &&
               cipher.open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), header, payload, error);
    }
    // Sends to where the last datagram came from.
    void sendSealed(uint8_t op, uint32_t counter, const std::string& payload, uint64_t session = kSkusSession) {
        Wire::SkuHeader header;
        header.op = op;
        header.session = session;
        header.counter = counter;
        // The counter is whatever the test passes in, so a test can send duplicates, gaps or a
        // counter that is behind.
        sendRaw(cipher.seal(header, payload));
    }
    void sendRaw(const std::string& bytes) {
        ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&_streamer), _streamerLength);
    }
    // The socket's receive buffer raised, for bursts.
    void enlargeReceiveBuffer() {
        // 8 << 20 is 8 MiB. SO_RCVBUFFORCE is the Linux option that may go past the system's
        // normal receive buffer limit.
        const int size = 8 << 20;
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    }

    Wire::SkuCipher cipher;

private:
    static int open(int& port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        return fd;
    }
    int _port = 0;
    int _fd;
    sockaddr_storage _streamer{};
    socklen_t _streamerLength = 0;
};

// The defaults match SkusPeer's defaults: cipher type 1, no IV table and the shared password.
void configure(SharedKeyUdpStreamer& s, int targetPort, const char* password = kSkusPassword, uint16_t cipher = 1,
               uint16_t ivTable = 0) {
    s.setSessionId(kSkusSession);
    s.setCipherType(cipher);
    s.setStreamingPassword(password);
    s.setIvTableSize(ivTable);
    // Local port 0 gives the streamer an ephemeral source port, which the peer learns from its
    // first receive.
    s.setLocalPort(0);
    s.setTargetHost("127.0.0.1");
    s.setTargetPort(targetPort);
    s.setPreferredAddressFamily(AF_INET);
    s.setTtl(64);
}

// checkDatagram compares the sender with the configured target, so any port other than the
// target's gives ckUnexpectedPeer.
sockaddr_storage loopbackAddress(int port) {
    sockaddr_storage storage{};
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return storage;
}

}  // namespace

// Counters wrap past 4294967295 to 1, never to 0.
TEST(SharedKeyUdpStreamerTest, SentCountersFollowTheGivenOneAndSkipZero) {
    EXPECT_EQ(SharedKeyUdpStreamer::nextCounter(0), 1u);
    EXPECT_EQ(SharedKeyUdpStreamer::nextCounter(41), 42u);
    EXPECT_EQ(SharedKeyUdpStreamer::nextCounter(4294967295u), 1u);

    LogCapture log;
    // Starting from 100, the seven datagrams carry 101 to 107. Starting from 4294967293, they
    // carry 4294967294, 4294967295, 1, 2, 3, 4 and 5, so the wrap happens during the probes.
    for (const uint32_t last : {100u, 4294967293u}) {
        SCOPED_TRACE(last);
        SkusPeer peer;
        SkusReceiver receiver;
        TestStreamer streamer(&receiver);
        configure(streamer, peer.port());
        streamer.setTransmitCounter(last);
        ASSERT_TRUE(streamer.start());
        // The set-up's five probes, then two data datagrams.
        std::vector<uint32_t> counters;
        std::vector<uint8_t> ops;
        BufferPool pool;
        for (int i = 0; i < 7; ++i) {
            // The two data buffers are queued only after the five probes have been read, so the
            // probes' counters come first.
            if (i == 5) {
                for (const char* text : {"first", "second"}) {
                    ReferencedBuffer* b = pool.allocate(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
                    streamer.enqueue(b);
                    // The test drops its own reference right after enqueue.
                    b->release();
                }
            }
            Wire::SkuHeader header;
            std::string payload;
            ASSERT_TRUE(peer.receiveOpened(header, payload));
            EXPECT_EQ(header.session, kSkusSession);
            counters.push_back(header.counter);
            ops.push_back(header.op);
        }
        streamer.stop();
        // The expected values are rebuilt with nextCounter itself, so the wrapping case follows
        // the same rule as the plain one.
        uint32_t expected = last;
        for (size_t i = 0; i < counters.size(); ++i) {
            expected = SharedKeyUdpStreamer::nextCounter(expected);
            EXPECT_EQ(counters[i], expected) << i;
            EXPECT_EQ(ops[i], i < 5 ? Wire::soProbe : Wire::soData) << i;
        }
    }
}

TEST(SharedKeyUdpStreamerTest, ReceivedCountersMustMoveAhead) {
    struct Case {
        uint32_t counter;
        uint32_t last;
        bool taken;
        bool resync;
    };
    // A last of 0 means none yet, so any counter is taken. Equal, behind and 0 are refused. 125
    // after 100 (25 ahead) is taken with a resync, while 124 (24 ahead) is taken without one.
    // Distances are modular, so 1 after 4294967295 is one step ahead.
    const Case cases[] = {
        {500, 0, true, false},  {100, 100, false, false}, {99, 100, false, false}, {0, 100, false, false},
        {1, 4294967295u, true, false}, {125, 100, true, true}, {124, 100, true, false}, {101, 100, true, false},
        {2, 4294967295u, true, false}, {4294967295u, 1, false, false},  // that far ahead reads as behind
    };
    for (const Case& c : cases) {
        bool resync = false;
        // The resync flag is checked only for counters that are taken.
        EXPECT_EQ(SharedKeyUdpStreamer::counterAcceptable(c.counter, c.last, resync), c.taken)
            << c.counter << " after " << c.last;
        if (c.taken) {
            EXPECT_EQ(resync, c.resync) << c.counter << " after " << c.last;
        }
    }
}

TEST(SharedKeyUdpStreamerTest, DatagramsAreCheckedInOrderAndOnlyTheRightSessionMovesTheCounter) {
    LogCapture log;
    SkusReceiver receiver;
    TestStreamer streamer(&receiver);
    // Only prepare() runs, so checkDatagram runs on the test's own thread and nothing is ever
    // sent.
    constexpr int routerPort = 40000;  // never contacted: the checks run without the threads
    configure(streamer, routerPort);
    std::string failure;
    ASSERT_TRUE(streamer.prepare(failure)) << failure;
    Wire::SkuCipher cipher(1, kSkusPassword, 0);
    auto sealed = [&](uint32_t counter, uint64_t session = kSkusSession, uint8_t op = 0) {
        Wire::SkuHeader h;
        h.op = op;
        h.counter = counter;
        h.session = session;
        return cipher.seal(h, "payload");
    };
    // The bytes are passed by value, so the writable pointer handed to checkDatagram always points
    // into a fresh copy.
    auto check = [&](std::string bytes, int port = 40000) {
        SharedKeyUdpStreamer::Opened opened;
        return streamer.checkDatagram(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), loopbackAddress(port),
                                      opened);
    };
    using S = SharedKeyUdpStreamer;
    // The peer check comes before decryption and before any counter check. This rejected 7000 does
    // not count as the first datagram, since the next 7000 is still taken.
    EXPECT_EQ(check(sealed(7000), routerPort + 1), S::ckUnexpectedPeer);
    // 16 bytes fails the length check before any decryption is tried.
    EXPECT_EQ(check(sealed(7000).substr(0, 16)), S::ckTooShort);
    // Cut short of a whole cipher block, it can never open; a flipped last
    // byte would still pass the padding check one time in 256.
    std::string garbled = sealed(7000);
    garbled.pop_back();
    EXPECT_EQ(check(garbled), S::ckDecryptionFailed);
    // This 7000 sets the counter, so repeating 7000 and sending 6999 right after are refused as
    // not ahead.
    EXPECT_EQ(check(sealed(7000)), S::ckAccepted);  // the first is taken whatever its counter
    EXPECT_EQ(check(sealed(7000)), S::ckCounterRefused);
    EXPECT_EQ(check(sealed(6999)), S::ckCounterRefused);
    // A replay of another session with a counter far ahead moves nothing.
    EXPECT_EQ(check(sealed(7100, kSkusSession + 1)), S::ckWrongSession);
    // 7001 is taken only because the wrong-session 7100 left the counter at 7000.
    EXPECT_EQ(check(sealed(7001)), S::ckAccepted);
    // 7030 is 29 ahead of 7001, past the 25-step threshold in ReceivedCountersMustMoveAhead, so it
    // triggers the one resync warning.
    EXPECT_EQ(check(sealed(7030)), S::ckAccepted);
    EXPECT_EQ(log.countContaining(LogCapture::Warning, "SKU UDP ctr resync"), 1u);
    // The repeated 7000 has the line; the 6999 right behind it is held back.
    EXPECT_EQ(log.countContaining(LogCapture::Error,
                                  "duplicate/replayed or late packet ctr=7000 lastCtr=7000 (1 since the last report)"),
              1u);
    // The refused 6999 adds no second line, because duplicate reports are held back after the
    // first.
    EXPECT_EQ(log.countContaining(LogCapture::Error, "duplicate/replayed"), 1u);
    EXPECT_EQ(log.countContaining(LogCapture::Error, "does not match active session"), 1u);
    streamer.stop();

    // The clear form: 11 bytes at least, no counter.
    TestStreamer clear(&receiver);
    // An empty password selects the clear form.
    configure(clear, routerPort, "");
    ASSERT_TRUE(clear.prepare(failure)) << failure;
    // Length is checked before the version, so a version byte of 1 still gives ckTooShort at 10
    // bytes.
    std::string bytes(10, '\0');
    bytes[0] = 1;
    SharedKeyUdpStreamer::Opened opened;
    EXPECT_EQ(clear.checkDatagram(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), loopbackAddress(routerPort),
                                  opened),
              S::ckTooShort);
    // At 11 bytes the length check passes, and the version byte of 2 is refused.
    bytes.assign(11, '\0');
    bytes[0] = 2;
    EXPECT_EQ(clear.checkDatagram(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), loopbackAddress(routerPort),
                                  opened),
              S::ckBadVersion);
}

TEST(SharedKeyUdpStreamerTest, ThePeersAnswersMakeItLiveAndItsDataReachesTheReceiver) {
    LogCapture log;
    SkusPeer peer(3, 4096);  // ChaCha20 with an IV table
    SkusReceiver receiver;
    TestStreamer streamer(&receiver);
    configure(streamer, peer.port(), kSkusPassword, 3, 4096);
    ASSERT_TRUE(streamer.start());
    Wire::SkuHeader header;
    std::string payload;
    ASSERT_TRUE(peer.receiveOpened(header, payload));
    ASSERT_EQ(header.op, Wire::soProbe);
    // The answer echoes the probe's payload under counter 9000, which the streamer takes as its
    // first received counter.
    peer.sendSealed(Wire::soProbeResponse, 9000, payload);
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.connected.load() == 1; }));
    EXPECT_TRUE(streamer.isLive());
    EXPECT_NE(streamer.getLastReceiveMs(), 0);

    // A probe from the peer is refused with an error line. The data datagram that follows with
    // counter 9002 is still delivered.
    peer.sendSealed(Wire::soProbe, 9001, payload);  // the router never probes
    peer.sendSealed(Wire::soData, 9002, "router message");
    ASSERT_TRUE(receiver.waitFor([&] { return !receiver.packets().empty(); }));
    EXPECT_EQ(receiver.packets()[0], "router message");
    // The op number logged here is Wire::soProbe, and the session is printed in decimal.
    EXPECT_EQ(log.countContaining(LogCapture::Error, "invalid op 1 from session=23041"), 1u);
    streamer.stop();
    // The end of the run is reported once.
    EXPECT_EQ(receiver.disconnected.load(), 1);
    EXPECT_EQ(receiver.connected.load(), 1);
    EXPECT_EQ(receiver.connectFailed.load(), 0);
}

// Also on a clock that starts a moment after boot (a machine started just
// before): the stamps' "none yet" holds nothing back.
TEST(SharedKeyUdpStreamerTest, SilenceBeyondAQuarterIntervalOfGraceClearsLiveness) {
    LogCapture log;
    struct Case {
        int64_t start;
        int64_t silence;
    };
    // A 60 s interval plus a quarter of it as grace gives 75000 ms, so 75000 ms of silence keeps
    // liveness and 75001 ms clears it. A start of 5 checks a clock that begins near zero.
    for (const Case& c : std::vector<Case>{{10'000'000, 75000}, {10'000'000, 75001}, {5, 75000}, {5, 75001}}) {
        const int64_t start = c.start;
        const int64_t silence = c.silence;
        SCOPED_TRACE(std::to_string(start) + " + " + std::to_string(silence));
        SkusPeer peer;
        SkusReceiver receiver;
        TestStreamer streamer(&receiver);
        configure(streamer, peer.port());
        // This interval sets both the probe due time (60000 ms) and the silence limit (75000 ms).
        streamer.setKeepaliveIntervalSecs(60);
        streamer.clock = start;
        ASSERT_TRUE(streamer.start());
        Wire::SkuHeader header;
        std::string payload;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(peer.receiveOpened(header, payload));
        }
        // Data makes it live; its hand-over to the receiver is the last
        // step of the reader's handling.
        peer.sendSealed(Wire::soData, 1, "data");
        ASSERT_TRUE(receiver.waitFor([&] { return !receiver.packets().empty(); }));
        ASSERT_TRUE(streamer.isLive());

        // An interval has not passed: nothing.
        streamer.clock = start + 59999;
        streamer.performHouseKeeping();
        streamer.clock = start + silence;
        streamer.performHouseKeeping();
        ASSERT_TRUE(peer.receiveOpened(header, payload));
        EXPECT_EQ(header.op, Wire::soProbe);
        // The five set-up probes used counters 1 to 5. The peer's data counter of 1 has no effect
        // on the streamer's own transmit counter.
        EXPECT_EQ(header.counter, 6u);  // one probe, the sixth datagram
        EXPECT_EQ(streamer.isLive(), silence <= 75000);
        streamer.stop();
    }
    // Only the two 75001 cases log the warning, one each.
    EXPECT_EQ(log.countContaining(LogCapture::Warning, "no RX for 75001 ms (>75000 ms incl. grace)"), 2u);
}

TEST(SharedKeyUdpStreamerTest, TheQueueKeepsTheNewest1024) {
    LogCapture log;
    SkusReceiver receiver;
    TestStreamer streamer(&receiver);
    // With port 0, an empty password and no host, nothing takes from the queue, so all 1025
    // buffers stay in it.
    configure(streamer, 0, "");  // no target: no sender takes from the queue
    streamer.setTargetHost("");
    ASSERT_TRUE(streamer.start());
    BufferPool pool;
    for (int i = 0; i < 1025; ++i) {
        const std::string text = std::to_string(i);
        ReferencedBuffer* b = pool.allocate(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        streamer.enqueue(b);
        b->release();
    }
    const auto queued = streamer.queuedDatagrams();
    ASSERT_EQ(queued.size(), 1024u);
    // Of 0 to 1024, the oldest ("0") is the one discarded. kClearHeaderLength strips the clear
    // header that each queued datagram already carries.
    EXPECT_EQ(queued.front().substr(SharedKeyUdpStreamer::kClearHeaderLength), "1");
    EXPECT_EQ(queued.back().substr(SharedKeyUdpStreamer::kClearHeaderLength), "1024");
    // One overflow discards one buffer and gives one warning.
    EXPECT_EQ(log.countContaining(LogCapture::Warning, "queue overflowing - discarding a packet"), 1u);
    EXPECT_FALSE(streamer.isQueueEmpty());
    streamer.stop();
    // stop() drops whatever was still queued.
    EXPECT_TRUE(streamer.isQueueEmpty());
}

TEST(SharedKeyUdpStreamerTest, StopEndsTheReadersWait) {
    SkusPeer peer;
    SkusReceiver receiver;
    TestStreamer streamer(&receiver);
    configure(streamer, peer.port());
    ASSERT_TRUE(streamer.start());
    std::string bytes;
    // Receiving the first probe shows that start() has finished its set-up and the reader is
    // running.
    ASSERT_TRUE(peer.receive(bytes));  // the reader is set up and waiting
    EXPECT_TRUE(streamer.stop());
    EXPECT_FALSE(streamer.isRunning());
    // A second stop() on a stopped streamer also returns true.
    EXPECT_TRUE(streamer.stop());
}

TEST(SharedKeyUdpStreamerTest, UnusableSettingsFailTheStart) {
    struct Case {
        const char* password;
        uint16_t cipher;
        const char* failure;
    };
    const Case cases[] = {
        {"not hex at all", 1, "crypto password invalid"},
        {kSkusPassword, 0, "crypto type invalid"},
        {kSkusPassword, 5, "crypto type invalid"},
    };
    // Each bad setting makes start() return false, leaves the streamer not running, and logs
    // exactly one Fatal line naming the reason.
    for (const Case& c : cases) {
        LogCapture log;
        SkusReceiver receiver;
        TestStreamer streamer(&receiver);
        configure(streamer, 40000, c.password, c.cipher);
        EXPECT_FALSE(streamer.start());
        EXPECT_FALSE(streamer.isRunning());
        EXPECT_EQ(log.count(LogCapture::Fatal, "udp.SKUS:", std::string("exception encountered in start() [") +
                                                               c.failure + "]"),
                  1u);
    }
}

TEST(SharedKeyUdpStreamerTest, DatagramsBuiltOnTwoThreadsAtOnceAllOpen) {
    SkusPeer peer;
    peer.enlargeReceiveBuffer();
    SkusReceiver receiver;
    TestStreamer streamer(&receiver);
    configure(streamer, peer.port());
    ASSERT_TRUE(streamer.start());

    // Stream data at full rate on one thread, probe bursts (as every set-up
    // of the reader sends) on another.
    constexpr int kData = 3000;
    constexpr int kProbes = 300;
    // The reader stops only after a silent 200 ms receive with done set, so datagrams still in the
    // socket after the queue drains are still counted.
    std::atomic<bool> done{false};
    std::thread data([&] {
        BufferPool pool;
        const std::string text(172, 'd');
        for (int i = 0; i < kData; ++i) {
            ReferencedBuffer* b = pool.allocate(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            streamer.enqueue(b);
            b->release();
        }
    });
    std::thread probes([&] {
        for (int i = 0; i < kProbes; ++i) {
            streamer.sendKeepaliveProbe();
        }
    });
    size_t received = 0;
    size_t failed = 0;
    std::set<uint32_t> counters;
    // received, failed and counters are touched only by this thread and read after its join, so
    // they need no lock.
    std::thread reader([&] {
        std::string bytes;
        for (;;) {
            if (!peer.receive(bytes, 200)) {
                if (done.load()) {
                    break;
                }
                continue;
            }
            Wire::SkuHeader header;
            std::string payload;
            std::string error;
            ++received;
            if (peer.cipher.open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), header, payload,
                                 error)) {
                // A counter that went out twice would collapse into one set entry, making the set
                // smaller than received.
                counters.insert(header.counter);
            } else {
                ++failed;
            }
        }
    });
    data.join();
    probes.join();
    // This waits up to 20 s for the queue to drain before the reader is told to finish.
    TimingForTests::waitUntil([&] { return streamer.isQueueEmpty(); }, 20000);
    done = true;
    reader.join();
    streamer.stop();
    EXPECT_GT(received, 0u);
    EXPECT_EQ(failed, 0u);
    // Datagrams the socket dropped under the burst do not matter here; the test needs at least
    // one, and all received ones must open with distinct counters.
    EXPECT_EQ(counters.size(), received);  // no counter went out twice
}
