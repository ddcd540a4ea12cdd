#include "tessal/transport/udp/UdpSocketConnection.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/packets/BlobPacket.h"
#include "common/pools/BufferPool.h"
#include "common/pools/ThreadsafeObjectPool.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/PrivateNetworkForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/core/IPacketReceiver.h"

namespace {

constexpr int kPatienceMs = 30000;

bool eventually(const std::function<bool()>& condition) {
    return TimingForTests::waitUntil(condition, kPatienceMs);
}

// Keeps every event and datagram a connection reports, in order.
class RecordingReceiver : public IPacketReceiver {
public:
    struct Datagram {
        std::string bytes;
        size_t sideDataLength = 0;
        sockaddr_storage sender{};
    };

    void onPacketReceiverConnected(uint64_t) override { note('C'); }
    void onPacketReceiverConnectFailed(uint64_t) override { note('F'); }
    void onPacketReceiverDisconnected(uint64_t) override { note('D'); }

    int onPacketReceived(uint64_t id, ReferencedBuffer* buffer) override {
        Datagram d;
        d.bytes.assign(reinterpret_cast<const char*>(buffer->data().data()), buffer->data().length());
        d.sideDataLength = buffer->sideData().length();
        std::memcpy(&d.sender, buffer->sideData().data(), std::min(sizeof(d.sender), d.sideDataLength));
        {
            std::lock_guard<std::mutex> guard(_lock);
            _datagrams.push_back(d);
            _ids.push_back(id);
        }
        buffer->release();
        return 0;
    }

    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* bytes, size_t count) override {
        if (std::string(reinterpret_cast<const char*>(bytes), count) == kHold) {
            // Keeps the reader here until release(), so that what is sent
            // meanwhile waits in the socket and is read in batches.
            std::unique_lock<std::mutex> guard(_lock);
            _held = true;
            _holdCond.notify_all();
            _holdCond.wait(guard, [this] { return _released; });
        }
        return pool.allocate(bytes, count);
    }

    void onPacketsReceived(uint64_t id, ReferencedBuffer* const* buffers, size_t count) override {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _batches.push_back(count);
        }
        IPacketReceiver::onPacketsReceived(id, buffers, count);
    }

    // The datagram that holds the reader, and its release.
    static constexpr const char* kHold = "hold";
    bool waitHeld() {
        std::unique_lock<std::mutex> guard(_lock);
        return _holdCond.wait_for(guard, std::chrono::milliseconds(kPatienceMs), [this] { return _held; });
    }
    void releaseHold() {
        std::lock_guard<std::mutex> guard(_lock);
        _released = true;
        _holdCond.notify_all();
    }
    size_t largestBatch() {
        std::lock_guard<std::mutex> guard(_lock);
        return _batches.empty() ? 0 : *std::max_element(_batches.begin(), _batches.end());
    }

    std::string events() {
        std::lock_guard<std::mutex> guard(_lock);
        return _events;
    }
    size_t count(char event) {
        const std::string e = events();
        return static_cast<size_t>(std::count(e.begin(), e.end(), event));
    }
    std::vector<Datagram> datagrams() {
        std::lock_guard<std::mutex> guard(_lock);
        return _datagrams;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& d : datagrams()) {
            out.push_back(d.bytes);
        }
        return out;
    }
    std::vector<uint64_t> ids() {
        std::lock_guard<std::mutex> guard(_lock);
        return _ids;
    }

    BufferPool pool;

private:
    void note(char event) {
        std::lock_guard<std::mutex> guard(_lock);
        _events.push_back(event);
    }

    std::mutex _lock;
    std::condition_variable _holdCond;
    std::string _events;               // guarded by _lock
    std::vector<Datagram> _datagrams;  // guarded by _lock
    std::vector<uint64_t> _ids;        // guarded by _lock
    std::vector<size_t> _batches;      // guarded by _lock: datagrams per onPacketsReceived
    bool _held = false;                // guarded by _lock
    bool _released = false;            // guarded by _lock
};

sockaddr_storage socketAddress(const std::string& address, int port) {
    sockaddr_storage ss{};
    if (address.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    }
    return ss;
}

socklen_t lengthOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::string addressOf(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof(text));
    } else if (ss.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text, sizeof(text));
    }
    return text;
}

int portOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

int localPortOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return -1;
    }
    return portOf(ss);
}

int intOption(int fd, int level, int name) {
    int value = -12345;
    socklen_t len = sizeof(value);
    return getsockopt(fd, level, name, &value, &len) == 0 ? value : -12345;
}

// A UDP socket bound to address:port (port 0: the system's choice).
Utils::SocketHandle boundUdp(const std::string& address, int port = 0, bool reuse = false) {
    sockaddr_storage ss = socketAddress(address, port);
    Utils::SocketHandle s(socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (reuse) {
        Utils::setSocketReuseAddress(s.fd(), true);
    }
    EXPECT_EQ(0, bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), lengthOf(ss))) << strerror(errno);
    // Never hang the suite when nothing arrives.
    const timeval patience{kPatienceMs / 1000, 0};
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    return s;
}

// A port that was free a moment ago.
int freePort(const std::string& loopback) {
    auto s = boundUdp(loopback);
    return localPortOf(s.fd());
}

bool sendTo(int fd, const std::string& address, int port, const std::string& bytes) {
    sockaddr_storage to = socketAddress(address, port);
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), lengthOf(to)) ==
           static_cast<ssize_t>(bytes.size());
}

std::string receiveText(int fd) {
    char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Reads until the text arrives (a listener bound to the any-address also gets
// the other groups joined on this host); false when it does not come.
bool receiveUntil(int fd, const std::string& text) {
    for (;;) {
        const std::string got = receiveText(fd);
        if (got.empty()) {
            return false;
        }
        if (got == text) {
            return true;
        }
    }
}

size_t pendingBytes(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

IPooledPacket* packetOf(ThreadsafeObjectPool<BlobPacket>& pool, const std::string& bytes) {
    auto* packet = static_cast<BlobPacket*>(pool.allocate());
    packet->setData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return packet;
}

uint64_t activePackets(ThreadsafeObjectPool<BlobPacket>& pool) {
    PoolStats stats;
    pool.getStats(stats);
    return stats.activeObjects;
}

// Lines whose text ends with the given text (they begin with "{address}").
size_t linesEndingWith(TestSupport::LogCapture& log, int level, const std::string& text) {
    size_t n = 0;
    for (const auto& line : log.lines()) {
        if (line.level == level && line.text.size() >= text.size() &&
            line.text.compare(line.text.size() - text.size(), text.size(), text) == 0) {
            ++n;
        }
    }
    return n;
}

size_t linesContaining(TestSupport::LogCapture& log, int level, const std::string& text) {
    size_t n = 0;
    for (const auto& line : log.lines()) {
        if (line.level == level && line.text.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

std::unique_ptr<UdpSocketConnection> connection(IPacketReceiver* receiver, const std::string& nic,
                                                const std::string& rx, int rxPort, const std::string& tx, int txPort,
                                                uint64_t id = 7) {
    auto c = std::make_unique<UdpSocketConnection>("test", 0, receiver, id);
    c->setNicName(nic.c_str());
    c->setRxAddress(rx.c_str());
    c->setRxPort(rxPort);
    c->setTxAddress(tx.c_str());
    c->setTxPort(txPort);
    return c;
}

// Runs body in a network namespace of its own; skips when none can be made.
// Call it last in a test.
void inPrivateNetwork(const std::function<void()>& body) {
    const std::string failure = TestSupport::runInPrivateNetwork(body);
    if (!failure.empty()) {
        GTEST_SKIP() << "no private network namespace: " << failure;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Base members and defaults

TEST(UdpSocketConnection, BaseMembersAndDefaults) {
    UdpSocketConnection c("GRP:alpha", 0, nullptr, 42);
    EXPECT_EQ("udp.GRP:alpha", c.getLogTag());
    EXPECT_EQ("GRP:alpha", c.getConstructionName());
    EXPECT_EQ(42u, c.getConnectionId());
    EXPECT_EQ(":-1/:-1", c.describe());
    EXPECT_EQ(-1, c.getRxSocket());
    EXPECT_EQ(-1, c.getTxSocket());
    EXPECT_EQ(-1, c.receiveOnce(nullptr, 0));
    EXPECT_TRUE(c.isQueueEmpty());
    EXPECT_EQ(0, c.getUserTag());
    c.setUserTag(0xBEEF);
    EXPECT_EQ(0xBEEF, c.getUserTag());
    c.setName("shown");
    EXPECT_EQ("shown", c.getName());

    c.setRxAddress("239.1.2.3");
    c.setRxPort(5000);
    c.setTxAddress("239.1.2.4");
    c.setTxPort(5001);
    EXPECT_EQ("239.1.2.3:5000/239.1.2.4:5001", c.describe());

    c.addAdditionalAddress("10.0.0.9", 6000);
    c.addAdditionalAddress("::1", 6001);
    std::vector<std::pair<std::string, int>> extra{{"left over", 1}};
    c.getAdditionalAddresses(extra);
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"10.0.0.9", 6000}, {"::1", 6001}}), extra);

    struct Case {
        const char* text;
        bool own;
    };
    for (const auto& k : std::vector<Case>{{"239.1.2.4", true},
                                           {"10.0.0.9", true},
                                           {"::1", true},
                                           {"239.1.2.3", false},
                                           {"", false},
                                           {nullptr, false}}) {
        SCOPED_TRACE(k.text != nullptr ? k.text : "(null)");
        EXPECT_EQ(k.own, c.isOwnTxAddress(k.text));
    }

    UdpSocketConnection unnamed(nullptr, 1, nullptr, 0);
    EXPECT_EQ("udp.?", unnamed.getLogTag());
    EXPECT_EQ(1, unnamed.getQueueKind());
    EXPECT_EQ(255u, UdpSocketConnection(std::string(300, 'n').c_str(), 0, nullptr, 0).getLogTag().size());
}

TEST(UdpSocketConnection, SelectAndRejoinPeriods) {
    struct Case {
        bool multicast;
        int rejoinSecs;
        int selectMin, selectMax;
        int rejoinMin, rejoinMax;
    };
    for (const auto& k : std::vector<Case>{
             {true, 30, 29, 42, 30, 44},
             {true, 6, 5, 6, 6, 8},
             {true, 5, 5, 6, 5, 6},
             {true, 3, 5, 6, 3, 3},
             {true, 2, 5, 6, 2, 2},
             {true, 1, 5, 6, 1, 1},
             {true, 0, 5, 6, 0, 0},
             {false, 30, 30, 44, 30, 44},
             {false, 1, 30, 44, 1, 1},
         }) {
        SCOPED_TRACE(testing::Message() << "multicast " << k.multicast << " R " << k.rejoinSecs);
        int selectMin = 1 << 30, selectMax = -1, rejoinMin = 1 << 30, rejoinMax = -1;
        for (uint32_t random : {0u, 1u, 2u, 3u, 7u, 13u, 14u, 15u, 1000u, 0x7fffffffu, 0xffffffffu}) {
            for (uint32_t step = 0; step < 64; ++step) {
                const int s = UdpSocketConnection::selectSecsFor(k.multicast, k.rejoinSecs, random + step);
                const int r = UdpSocketConnection::rejoinAfterSecs(k.rejoinSecs, random + step);
                selectMin = std::min(selectMin, s);
                selectMax = std::max(selectMax, s);
                rejoinMin = std::min(rejoinMin, r);
                rejoinMax = std::max(rejoinMax, r);
            }
        }
        EXPECT_EQ(k.selectMin, selectMin);
        EXPECT_EQ(k.selectMax, selectMax);
        if (k.multicast) {
            EXPECT_EQ(k.rejoinMin, rejoinMin);
            EXPECT_EQ(k.rejoinMax, rejoinMax);
        }
    }
}

// ---------------------------------------------------------------------------
// Start failures

TEST(UdpSocketConnection, StartFailuresReturnFalseWithTheReason) {
    TestSupport::LogCapture log;
    struct Case {
        const char* rx;
        std::vector<std::pair<std::string, int>> additional;
        const char* tx;
        int txPort;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"", {}, "127.0.0.1", 5000, "invalid ip address family"},
        {"not-an-address", {}, "", -1, "invalid ip address family"},
        {"127.0.0.1", {{"", 5000}}, "", -1, "invalid additional TX address and/or port"},
        {"127.0.0.1", {{"127.0.0.2", 0}}, "", -1, "invalid additional TX address and/or port"},
        {"127.0.0.1", {{"127.0.0.2", 5000}, {"localhost", 5000}}, "", -1, "invalid additional TX address"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.reason);
        RecordingReceiver receiver;
        auto c = connection(&receiver, "lo", k.rx, 5000, k.tx, k.txPort);
        for (const auto& a : k.additional) {
            c->addAdditionalAddress(a.first.c_str(), a.second);
        }
        const size_t before =
            log.count(ILogger::Fatal, "udp.test", std::string("exception encountered in start() [") + k.reason + "]");
        EXPECT_FALSE(c->start());
        EXPECT_EQ(before + 1, log.count(ILogger::Fatal, "udp.test",
                                        std::string("exception encountered in start() [") + k.reason + "]"));
        EXPECT_TRUE(c->isQueueEmpty());
        EXPECT_EQ(0, c->getWakeupPort());
        EXPECT_TRUE(c->stop());
        EXPECT_EQ("", receiver.events());
    }
}

TEST(UdpSocketConnection, UnresolvableTransmitHostFailsStart) {
    // Name lookups fail at once in a namespace with no route to a name server.
    inPrivateNetwork([] {
        TestSupport::LogCapture log;
        RecordingReceiver receiver;
        auto c = connection(&receiver, "lo", "127.0.0.1", 5000, "no-such-host.invalid", 5001);
        EXPECT_FALSE(c->start());
        EXPECT_EQ(
            1u, log.count(ILogger::Fatal, "udp.test", "exception encountered in start() [invalid target ip address]"));
        EXPECT_TRUE(c->stop());
    });
}

// ---------------------------------------------------------------------------
// Unicast exchange over loopback

TEST(UdpSocketConnection, LoopbackPeersExchangeDatagramsInOrder) {
    for (const std::string loopback : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(loopback);
        TestSupport::LogCapture log;
        ThreadsafeObjectPool<BlobPacket> packets;
        RecordingReceiver receiverA, receiverB;
        const int portA = freePort(loopback);
        const int portB = freePort(loopback);
        {
            auto a = connection(&receiverA, "lo", loopback, portA, loopback, portB, 1);
            auto b = connection(&receiverB, "lo", loopback, portB, loopback, portA, 2);
            ASSERT_TRUE(a->start());
            ASSERT_TRUE(b->start());
            EXPECT_TRUE(a->start());  // already started
            ASSERT_TRUE(eventually([&] { return receiverA.count('C') == 1 && receiverB.count('C') == 1; }));

            // a hands its packets over in bursts of 40 (more than one hold
            // of the queue each), b one at a time.
            constexpr int kCount = 100;
            std::vector<IPooledPacket*> burst;
            for (int i = 0; i < kCount; ++i) {
                burst.push_back(packetOf(packets, "a" + std::to_string(i)));
                if (burst.size() == 40 || i == kCount - 1) {
                    a->enqueueBatch(burst.data(), burst.size());
                    burst.clear();
                }
                b->enqueue(packetOf(packets, "b" + std::to_string(i)));
            }
            ASSERT_TRUE(eventually(
                [&] { return receiverA.datagrams().size() == kCount && receiverB.datagrams().size() == kCount; }));
            EXPECT_TRUE(eventually([&] { return a->isQueueEmpty() && b->isQueueEmpty(); }));

            const int txPortA = localPortOf(a->getTxSocket());
            const int txPortB = localPortOf(b->getTxSocket());
            auto check = [&](RecordingReceiver& r, const std::string& prefix, int senderPort, uint64_t id) {
                const auto got = r.datagrams();
                for (int i = 0; i < kCount; ++i) {
                    EXPECT_EQ(prefix + std::to_string(i), got[i].bytes);
                    EXPECT_EQ(sizeof(sockaddr_storage), got[i].sideDataLength);
                    EXPECT_EQ(loopback, addressOf(got[i].sender));
                    EXPECT_EQ(senderPort, portOf(got[i].sender));
                }
                for (uint64_t seen : r.ids()) {
                    EXPECT_EQ(id, seen);
                }
            };
            check(receiverB, "a", txPortA, 2);
            check(receiverA, "b", txPortB, 1);

            // Longer than the receive buffer: dropped whole, never cut short.
            auto peer = boundUdp(loopback);
            ASSERT_TRUE(sendTo(peer.fd(), loopback, portA, std::string(5000, 'x')));
            ASSERT_TRUE(sendTo(peer.fd(), loopback, portA, std::string(5000, 'y')));
            ASSERT_TRUE(sendTo(peer.fd(), loopback, portA, "after"));
            ASSERT_TRUE(eventually([&] { return receiverA.datagrams().size() == kCount + 1; }));
            EXPECT_EQ("after", receiverA.datagrams().back().bytes);
            // One warning per 30 s at most.
            EXPECT_EQ(1u, linesEndingWith(log, ILogger::Warning,
                                          "dropped a datagram of 5000 bytes - the receive buffer holds 4096 (1 since "
                                          "the last report)"));

            EXPECT_EQ("C", receiverA.events());
            EXPECT_EQ("C", receiverB.events());
            EXPECT_TRUE(a->stop());
            EXPECT_TRUE(b->stop());
            // The run's end and the reader's end.
            EXPECT_EQ("CDD", receiverA.events());
            EXPECT_EQ(-1, a->getRxSocket());
        }
        EXPECT_EQ(0u, activePackets(packets));
        PoolStats stats;
        receiverA.pool.getStats(stats);
        EXPECT_EQ(0u, stats.activeObjects);
    }
}

TEST(UdpSocketConnection, EmptyDatagramKeepsTheConnection) {
    RecordingReceiver receiver;
    const int port = freePort("127.0.0.1");
    auto c = connection(&receiver, "lo", "127.0.0.1", port, "", -1);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));
    auto peer = boundUdp("127.0.0.1");
    ASSERT_TRUE(sendTo(peer.fd(), "127.0.0.1", port, ""));
    ASSERT_TRUE(sendTo(peer.fd(), "127.0.0.1", port, "next"));
    ASSERT_TRUE(eventually([&] { return receiver.datagrams().size() == 1; }));
    EXPECT_EQ("next", receiver.datagrams()[0].bytes);
    EXPECT_EQ("C", receiver.events());
    c->stop();
}

TEST(UdpSocketConnection, SocketOptionsFollowTheAddresses) {
    RecordingReceiver receiver;
    {
        // Broadcast: the receive socket on the any-address, both with SO_BROADCAST.
        const int port = freePort("127.0.0.1");
        auto c = connection(&receiver, "lo", "255.255.255.255", port, "255.255.255.255", port);
        c->setTxPriority(0);
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));
        sockaddr_storage bound{};
        socklen_t len = sizeof(bound);
        ASSERT_EQ(0, getsockname(c->getRxSocket(), reinterpret_cast<sockaddr*>(&bound), &len));
        EXPECT_EQ("0.0.0.0", addressOf(bound));
        EXPECT_EQ(port, portOf(bound));
        EXPECT_EQ(1, intOption(c->getRxSocket(), SOL_SOCKET, SO_BROADCAST));
        EXPECT_EQ(1, intOption(c->getTxSocket(), SOL_SOCKET, SO_BROADCAST));
        EXPECT_EQ(1, intOption(c->getRxSocket(), SOL_SOCKET, SO_REUSEADDR));
        EXPECT_EQ(0, intOption(c->getTxSocket(), IPPROTO_IP, IP_TOS));
        c->stop();
    }
    {
        // IPv6 unicast: the TTL is the unicast hop limit; priority 1 is class 152.
        const int port = freePort("::1");
        auto c = connection(&receiver, "lo", "::1", port, "::1", port);
        c->setTtl(7);
        c->setTxPriority(1);
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(eventually([&] { return receiver.count('C') == 2; }));
        EXPECT_EQ(7, intOption(c->getTxSocket(), IPPROTO_IPV6, IPV6_UNICAST_HOPS));
        EXPECT_EQ(152, intOption(c->getTxSocket(), IPPROTO_IPV6, IPV6_TCLASS));
        EXPECT_EQ(0, intOption(c->getRxSocket(), SOL_SOCKET, SO_BROADCAST));
        c->stop();
    }
    {
        // IPv4 unicast: IP_TTL; any other priority is TOS 184.
        const int port = freePort("127.0.0.1");
        auto c = connection(&receiver, "lo", "127.0.0.1", port, "127.0.0.1", port);
        c->setTtl(9);
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(eventually([&] { return receiver.count('C') == 3; }));
        EXPECT_EQ(9, intOption(c->getTxSocket(), IPPROTO_IP, IP_TTL));
        EXPECT_EQ(184, intOption(c->getTxSocket(), IPPROTO_IP, IP_TOS));
        // Both sockets ask for large buffers; the kernel grants up to its
        // limit and reports twice what it grants.
        auto limit = [](const char* file) {
            std::ifstream in(file);
            int value = 0;
            in >> value;
            return value;
        };
        const int rx = std::min(UdpSocketConnection::kDefaultSocketBufferBytes, limit("/proc/sys/net/core/rmem_max"));
        const int tx = std::min(UdpSocketConnection::kDefaultSocketBufferBytes, limit("/proc/sys/net/core/wmem_max"));
        for (int fd : {c->getRxSocket(), c->getTxSocket()}) {
            EXPECT_EQ(2 * rx, intOption(fd, SOL_SOCKET, SO_RCVBUF));
            EXPECT_EQ(2 * tx, intOption(fd, SOL_SOCKET, SO_SNDBUF));
        }
        c->stop();
    }
}

// ---------------------------------------------------------------------------
// Send queue

// The same whether packets come one at a time or in bursts.
TEST(UdpSocketConnection, QueueWithoutSenderDropsTheOldest) {
    for (const size_t burstSize : {size_t{1}, size_t{10}}) {
        SCOPED_TRACE(burstSize);
        TestSupport::LogCapture log;
        ThreadsafeObjectPool<BlobPacket> packets;
        RecordingReceiver receiver;
        {
            auto c = connection(&receiver, "lo", "127.0.0.1", freePort("127.0.0.1"), "127.0.0.1", -1);
            std::vector<IPooledPacket*> burst;
            const auto hand = [&](IPooledPacket* packet, bool last) {
                burst.push_back(packet);
                if (burst.size() < burstSize && !last) {
                    return;
                }
                if (burstSize == 1) {
                    c->enqueue(burst[0]);
                } else {
                    c->enqueueBatch(burst.data(), burst.size());
                }
                burst.clear();
            };
            // Not started: handed back at once, and counted as discarded.
            hand(packetOf(packets, "early"), true);
            EXPECT_EQ(0u, activePackets(packets));
            EXPECT_EQ(1u, c->getDropCount());

            ASSERT_TRUE(c->start());
            ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));
            for (int i = 0; i < 1030; ++i) {
                hand(packetOf(packets, "p" + std::to_string(i)), i == 1029);
            }
            // The early one and six more discarded, and counted; the first
            // overflow at once in a line, the others in the next line due (a
            // second on), not one line each.
            EXPECT_EQ(7u, c->getDropCount());
            EXPECT_EQ(1u, linesContaining(log, ILogger::Error, "queue overflowing"));
            EXPECT_EQ(1u, linesEndingWith(log, ILogger::Error,
                                          "queue overflowing - discarded 1 packets since the last report"));
            EXPECT_EQ(1024u, activePackets(packets));
            EXPECT_FALSE(c->isQueueEmpty());

            // Zero size and transmit disabled: not queued, handed back, counted.
            hand(packetOf(packets, ""), true);
            c->setTxEnabled(false);
            hand(packetOf(packets, "off"), true);
            EXPECT_EQ(1024u, activePackets(packets));
            EXPECT_EQ(9u, c->getDropCount());

            // What never went out is discarded by the stop, and counted.
            EXPECT_TRUE(c->stop());
            EXPECT_TRUE(c->isQueueEmpty());
            EXPECT_EQ(0u, activePackets(packets));
            EXPECT_EQ(9u + 1024u, c->getDropCount());
        }
        EXPECT_EQ(0u, activePackets(packets));
    }
}

// Datagrams that wait in the socket are read and handed on in batches, in
// their order, each with its own sender; an empty or oversized one in a batch
// is dropped alone.
TEST(UdpSocketConnection, WaitingDatagramsAreReadInBatchesInOrder) {
    RecordingReceiver receiver;
    const int port = freePort("127.0.0.1");
    auto c = connection(&receiver, "lo", "127.0.0.1", port, "", -1);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));

    auto peerA = boundUdp("127.0.0.1");
    auto peerB = boundUdp("127.0.0.1");
    ASSERT_TRUE(sendTo(peerA.fd(), "127.0.0.1", port, RecordingReceiver::kHold));
    ASSERT_TRUE(receiver.waitHeld());
    std::vector<std::string> expected{RecordingReceiver::kHold};
    std::vector<int> senders{localPortOf(peerA.fd())};
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        auto& peer = (i % 3 == 0) ? peerB : peerA;
        if (i == 40) {
            ASSERT_TRUE(sendTo(peer.fd(), "127.0.0.1", port, ""));
        } else if (i == 41) {
            ASSERT_TRUE(sendTo(peer.fd(), "127.0.0.1", port, std::string(5000, 'x')));
        } else {
            const std::string text = "d" + std::to_string(i);
            ASSERT_TRUE(sendTo(peer.fd(), "127.0.0.1", port, text));
            expected.push_back(text);
            senders.push_back(localPortOf(peer.fd()));
        }
    }
    receiver.releaseHold();
    ASSERT_TRUE(eventually([&] { return receiver.datagrams().size() == expected.size(); }));
    EXPECT_EQ(expected, receiver.texts());
    const auto got = receiver.datagrams();
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(senders[i], portOf(got[i].sender)) << i;
        EXPECT_EQ(sizeof(sockaddr_storage), got[i].sideDataLength);
    }
    // The 200 waited in the socket: read a full batch at a time.
    EXPECT_EQ(UdpSocketConnection::kReceiveBatch, receiver.largestBatch());
    EXPECT_EQ("C", receiver.events());
    c->stop();
}

TEST(UdpSocketConnection, ReferencedBuffersSendAfterTheOffset) {
    RecordingReceiver receiver;
    BufferPool buffers;
    const int port = freePort("127.0.0.1");
    auto sink = boundUdp("127.0.0.1");
    const int sinkPort = localPortOf(sink.fd());
    auto extra = boundUdp("127.0.0.1");
    {
        UdpSocketConnection c("refs", 1, &receiver, 3);
        c.setNicName("lo");
        c.setRxAddress("127.0.0.1");
        c.setRxPort(port);
        c.setTxAddress("127.0.0.1");
        c.setTxPort(sinkPort);
        c.addAdditionalAddress("127.0.0.1", localPortOf(extra.fd()));
        c.setTxBufferOffset(4);
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));

        const std::string bytes = "HDR:payload";
        ReferencedBuffer* buffer = buffers.allocate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        c.enqueue(buffer);
        EXPECT_EQ("payload", receiveText(sink.fd()));
        EXPECT_EQ("payload", receiveText(extra.fd()));
        // The caller's own reference is still there.
        EXPECT_TRUE(eventually([&] { return buffer->getReferenceCount() == 1; }));
        buffer->release();
        c.stop();
    }
    PoolStats stats;
    buffers.getStats(stats);
    EXPECT_EQ(0u, stats.activeObjects);
}

TEST(UdpSocketConnection, TenSendFailuresRestartTheConnection) {
    TestSupport::LogCapture log;
    ThreadsafeObjectPool<BlobPacket> packets;
    RecordingReceiver receiver;
    const int port = freePort("127.0.0.1");
    {
        auto c = connection(&receiver, "lo", "127.0.0.1", port, "127.0.0.1", freePort("127.0.0.1"));
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));

        // The reader is held inside a wake-up (handing on a datagram) while
        // the failures happen, so it is surely in its loop when the restart
        // is asked for, whatever the machine's load.
        auto peer = boundUdp("127.0.0.1");
        ASSERT_TRUE(sendTo(peer.fd(), "127.0.0.1", port, RecordingReceiver::kHold));
        ASSERT_TRUE(receiver.waitHeld());

        // Longer than any UDP datagram: every sendto fails with EMSGSIZE.
        // Each counts as discarded; the lines come once a second at most.
        const std::string tooLong(70000, 'z');
        for (uint64_t i = 1; i <= 10; ++i) {
            c->enqueue(packetOf(packets, tooLong));
            ASSERT_TRUE(eventually([&] { return c->getDropCount() == i; }));
        }
        const size_t failureLines = linesContaining(log, ILogger::Warning, "internalSend[2-IPooledPacket] failed (");
        EXPECT_LE(1u, failureLines);
        EXPECT_GE(10u, failureLines);
        ASSERT_TRUE(eventually([&] {
            return linesEndingWith(log, ILogger::Warning, "send failures exceeded limit - scheduling object restart") ==
                   1;
        }));
        EXPECT_EQ("C", receiver.events());

        // The reader acts when that wake-up ends: disconnected, then
        // connected again with no pause, the datagram it held handed on.
        receiver.releaseHold();
        ASSERT_TRUE(eventually([&] { return receiver.events() == "CDC"; }));
        EXPECT_EQ(1u, linesEndingWith(log, ILogger::Info, "restart has been requested - exiting read loop"));
        EXPECT_EQ(0u, linesEndingWith(log, ILogger::Debug, "before connection"));
        EXPECT_EQ(std::vector<std::string>{RecordingReceiver::kHold}, receiver.texts());
        // The new socket receives.
        ASSERT_TRUE(sendTo(peer.fd(), "127.0.0.1", port, "after"));
        ASSERT_TRUE(eventually([&] { return receiver.texts().size() == 2; }));
        EXPECT_EQ("after", receiver.texts()[1]);
        c->stop();
    }
    EXPECT_EQ(0u, activePackets(packets));
}

// Datagrams queued while the receive port cannot be bound go out together
// once it can, in order, to the transmit address and then the additional one;
// a datagram that cannot be sent is discarded and counted, and those behind
// it go out at the next attempt.
TEST(UdpSocketConnection, QueuedDatagramsGoOutInBatchesAndAFailureStopsTheBatch) {
    ThreadsafeObjectPool<BlobPacket> packets;
    RecordingReceiver receiver;
    auto sink = boundUdp("127.0.0.1");
    auto extra = boundUdp("127.0.0.1");
    const int port = freePort("127.0.0.1");
    {
        // Bound without address reuse: the connection's bind fails until it goes.
        auto blocker = std::make_unique<Utils::SocketHandle>(boundUdp("127.0.0.1", port));
        auto c = connection(&receiver, "lo", "127.0.0.1", port, "127.0.0.1", localPortOf(sink.fd()));
        c->addAdditionalAddress("127.0.0.1", localPortOf(extra.fd()));
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(eventually([&] { return receiver.count('F') >= 1; }));

        std::vector<std::string> first, rest;
        for (int i = 0; i < 100; ++i) {
            const std::string text = "s" + std::to_string(i);
            (i < 50 ? first : rest).push_back(text);
            c->enqueue(packetOf(packets, text));
            if (i == 49) {
                c->enqueue(packetOf(packets, std::string(70000, 'z')));  // EMSGSIZE
            }
        }
        blocker.reset();
        ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));
        for (int fd : {sink.fd(), extra.fd()}) {
            for (const std::string& text : first) {
                ASSERT_EQ(text, receiveText(fd));
            }
        }
        ASSERT_TRUE(eventually([&] { return c->getDropCount() == 1; }));
        c->enqueue(packetOf(packets, "kick"));
        rest.push_back("kick");
        for (int fd : {sink.fd(), extra.fd()}) {
            for (const std::string& text : rest) {
                ASSERT_EQ(text, receiveText(fd));
            }
        }
        EXPECT_TRUE(eventually([&] { return c->isQueueEmpty(); }));
        EXPECT_EQ(1u, c->getDropCount());
        c->stop();
    }
    EXPECT_EQ(0u, activePackets(packets));
}

// Datagrams that come alone or the first few of a burst go out from enqueue
// itself (only to a transmit address without additional ones), the rest from
// the sender: either way each poster's datagrams arrive whole and in their
// order at every address, and nothing stays queued or unreleased.
TEST(UdpSocketConnection, DatagramsAloneOrInBurstsGoOutInOrder) {
    struct Case {
        int posters;
        bool additional;
    };
    for (const Case& c : std::vector<Case>{{1, false}, {3, false}, {3, true}}) {
        SCOPED_TRACE(std::to_string(c.posters) + (c.additional ? " posters, an additional address" : " posters"));
        constexpr int kPerPoster = 200;
        const size_t total = static_cast<size_t>(c.posters * kPerPoster);
        ThreadsafeObjectPool<BlobPacket> packets;
        RecordingReceiver receiver;
        auto sink = boundUdp("127.0.0.1");
        auto extra = boundUdp("127.0.0.1");
        // Room for every datagram, however slowly the test reads.
        for (int fd : {sink.fd(), extra.fd()}) {
            const int room = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
        }
        {
            auto connectionUnderTest =
                connection(&receiver, "lo", "127.0.0.1", freePort("127.0.0.1"), "127.0.0.1", localPortOf(sink.fd()));
            UdpSocketConnection& u = *connectionUnderTest;
            if (c.additional) {
                u.addAdditionalAddress("127.0.0.1", localPortOf(extra.fd()));
            }
            ASSERT_TRUE(u.start());
            ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));

            // Read while they are sent: a socket buffer holds only so many.
            auto readAll = [total](int fd) {
                std::vector<std::string> got;
                while (got.size() < total) {
                    std::string text = receiveText(fd);
                    if (text.empty()) {
                        break;  // nothing for the whole patience
                    }
                    got.push_back(std::move(text));
                }
                return got;
            };
            auto atSink = std::async(std::launch::async, readAll, sink.fd());
            auto atExtra = std::async(std::launch::async, readAll, c.additional ? extra.fd() : -1);
            std::vector<std::thread> posters;
            for (int p = 0; p < c.posters; ++p) {
                posters.emplace_back([&, p] {
                    for (int k = 0; k < kPerPoster; ++k) {
                        u.enqueue(packetOf(packets, std::to_string(p) + ":" + std::to_string(k)));
                        // Bursts of one, three and nine, each after a pause
                        // longer than the gap that ends a burst.
                        if (k % 13 == 0 || k % 13 == 3 || k % 13 == 12) {
                            std::this_thread::sleep_for(
                                std::chrono::nanoseconds(2 * UdpSocketConnection::kDirectSendGapNanos));
                        }
                    }
                });
            }
            for (auto& t : posters) {
                t.join();
            }
            std::vector<std::vector<std::string>> arrivals{atSink.get()};
            if (c.additional) {
                arrivals.push_back(atExtra.get());
            }
            for (const auto& got : arrivals) {
                ASSERT_EQ(total, got.size()) << u.getDropCount() << " discarded";
                std::vector<int> next(static_cast<size_t>(c.posters), 0);
                for (const std::string& text : got) {
                    const size_t colon = text.find(':');
                    ASSERT_NE(std::string::npos, colon) << text;
                    const int p = std::stoi(text.substr(0, colon));
                    EXPECT_EQ(std::to_string(next[static_cast<size_t>(p)]++), text.substr(colon + 1)) << text;
                }
            }
            ASSERT_TRUE(eventually([&] { return u.isQueueEmpty(); }));

            // With nothing queued, the sender asleep and the last enqueue
            // long enough ago, the next item goes from enqueue itself, unless
            // there are more addresses than one.
            ASSERT_TRUE(eventually([&] { return u.isSenderWaiting(); }));
            const uint64_t directBefore = u.getDirectSends();
            // A gap longer than a burst's: the elapsed time is the condition.
            std::this_thread::sleep_for(std::chrono::nanoseconds(2 * UdpSocketConnection::kDirectSendGapNanos));
            u.enqueue(packetOf(packets, "alone"));
            EXPECT_EQ("alone", receiveText(sink.fd()));
            if (c.additional) {
                EXPECT_EQ("alone", receiveText(extra.fd()));
                EXPECT_EQ(0u, u.getDirectSends());
            } else {
                EXPECT_TRUE(eventually([&] { return u.getDirectSends() == directBefore + 1; }));
            }
            EXPECT_TRUE(eventually([&] { return u.isQueueEmpty(); }));

            // A tick's packets handed over together: the first chunk of a
            // burst goes out from enqueueBatch itself, the next one (closer
            // than the gap) through the sender, all in order.
            ASSERT_TRUE(eventually([&] { return u.isSenderWaiting(); }));
            const uint64_t batchBefore = u.getDirectSends();
            // A gap longer than a burst's, as above: the elapsed time is the
            // condition, nothing else is waited for.
            std::this_thread::sleep_for(std::chrono::nanoseconds(2 * UdpSocketConnection::kDirectSendGapNanos));
            std::vector<IPooledPacket*> tick;
            for (int i = 0; i < 40; ++i) {
                tick.push_back(packetOf(packets, "t" + std::to_string(i)));
            }
            u.enqueueBatch(tick.data(), 10);
            u.enqueueBatch(tick.data() + 10, 30);
            for (int fd : c.additional ? std::vector<int>{sink.fd(), extra.fd()} : std::vector<int>{sink.fd()}) {
                for (int i = 0; i < 40; ++i) {
                    EXPECT_EQ("t" + std::to_string(i), receiveText(fd));
                }
            }
            EXPECT_TRUE(eventually([&] { return u.isQueueEmpty(); }));
            if (c.additional) {
                EXPECT_EQ(0u, u.getDirectSends());
            } else {
                // Unless the second call came after the gap, on a machine
                // slow enough, and went out directly as well.
                const uint64_t direct = u.getDirectSends() - batchBefore;
                EXPECT_TRUE(direct == 10 || direct == 40) << direct;
            }
            EXPECT_EQ(0u, u.getDropCount());
            u.stop();
        }
        EXPECT_EQ(0u, activePackets(packets));
    }
}

// ---------------------------------------------------------------------------
// Stopping

// Whether a connection's reader thread sleeps in its wait for datagrams, as
// the kernel sees it: its wait channel is a poll (or, where wait channels are
// hidden, it sleeps). Only one connection may run while this is asked.
bool readerSleepsInItsWait() {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        const auto read = [&](const char* name) {
            std::ifstream in(task.path() / name);
            std::string text;
            std::getline(in, text);
            return text;
        };
        if (read("comm") != "udpSocketReader") {
            continue;
        }
        const std::string channel = read("wchan");
        if (channel.find("poll") != std::string::npos) {
            return true;
        }
        const std::string stat = read("stat");
        const size_t end = stat.rfind(')');
        if ((channel.empty() || channel == "0") && end != std::string::npos && end + 2 < stat.size() &&
            stat[end + 2] == 'S') {
            return true;
        }
    }
    return false;
}

TEST(UdpSocketConnection, StopWakesTheReader) {
    TestSupport::LogCapture log;
    {
        UdpSocketConnection never("never", 0, nullptr, 0);
        EXPECT_TRUE(never.stop());
    }
    {
        // From the wait for datagrams (a wait of 30 s or more).
        RecordingReceiver receiver;
        auto c = connection(&receiver, "lo", "127.0.0.1", freePort("127.0.0.1"), "", -1);
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));
        // A stop before the reader's first wait ends it without waking it.
        ASSERT_TRUE(eventually(readerSleepsInItsWait));
        EXPECT_TRUE(c->stop());
        EXPECT_EQ(1u, linesEndingWith(log, ILogger::Debug, "not running - exiting read loop"));
        EXPECT_EQ(1u, log.count(ILogger::Debug, "udp.test", "sent kill packet"));
        // The run's end and the reader's end.
        EXPECT_EQ("CDD", receiver.events());
        // Stopped connections start again.
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(eventually([&] { return receiver.count('C') == 2; }));
        EXPECT_TRUE(c->stop());
    }
    {
        // From the pause after failed set-ups: an interface that does not exist.
        TestSupport::LogCapture log;
        RecordingReceiver receiver;
        auto c = connection(&receiver, "no-such-nic0", "127.0.0.1", freePort("127.0.0.1"), "", -1);
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(eventually([&] { return receiver.count('F') >= 1; }));
        EXPECT_LE(1u, linesContaining(log, ILogger::Error, "getFirstIpForNicByName('no-such-nic0', 2) failed, errno="));
        EXPECT_TRUE(c->stop());
        const std::string events = receiver.events();
        EXPECT_EQ(std::string::npos, events.find('C'));
        EXPECT_EQ('D', events.back());
        EXPECT_EQ(1u, static_cast<size_t>(std::count(events.begin(), events.end(), 'D')));
        // Every attempt failed, and none was made after the stop.
        EXPECT_EQ(receiver.count('F'), linesEndingWith(log, ILogger::Debug, "trying connection"));
    }
}

TEST(UdpSocketConnection, StrayWakeupDatagramLeavesTheReaderIdle) {
    RecordingReceiver receiver;
    const int port = freePort("127.0.0.1");
    auto c = connection(&receiver, "lo", "127.0.0.1", port, "", -1);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));
    ASSERT_NE(0, c->getWakeupPort());

    const uint64_t before = c->getReaderWakeups();
    auto stranger = boundUdp("127.0.0.1");
    ASSERT_TRUE(sendTo(stranger.fd(), "127.0.0.1", c->getWakeupPort(), "poke"));
    ASSERT_TRUE(eventually([&] { return c->getReaderWakeups() > before; }));
    ASSERT_TRUE(sendTo(stranger.fd(), "127.0.0.1", port, "real"));
    ASSERT_TRUE(eventually([&] { return receiver.datagrams().size() == 1; }));
    // One wake-up for each datagram: the stray one was read, not left to
    // wake the reader over and over.
    EXPECT_EQ(before + 2, c->getReaderWakeups());
    EXPECT_EQ("C", receiver.events());
    c->stop();
}

// ---------------------------------------------------------------------------
// Multicast, in a network namespace of the test's own

namespace {

struct MulticastSetup {
    std::string nic;
    std::string group;
    std::string otherGroup;
    std::string sourceAddress;  // the NIC's address
};

// Joins group on the interface from a socket bound to the any-address and port.
Utils::SocketHandle joinedListener(const MulticastSetup& s, const std::string& group, int port) {
    const bool v6 = group.find(':') != std::string::npos;
    auto sock = boundUdp(v6 ? "::" : "0.0.0.0", port, true);
    if (v6) {
        ipv6_mreq m{};
        inet_pton(AF_INET6, group.c_str(), &m.ipv6mr_multiaddr);
        m.ipv6mr_interface = if_nametoindex(s.nic.c_str());
        EXPECT_EQ(0, setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof(m))) << strerror(errno);
    } else {
        ip_mreq m{};
        inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr);
        inet_pton(AF_INET, s.sourceAddress.c_str(), &m.imr_interface);
        EXPECT_EQ(0, setsockopt(sock.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m))) << strerror(errno);
    }
    return sock;
}

// Sends to groups from the NIC's address on a port of its own.
Utils::SocketHandle multicastSender(const MulticastSetup& s) {
    auto sock = boundUdp(s.sourceAddress);
    if (s.group.find(':') != std::string::npos) {
        const int index = static_cast<int>(if_nametoindex(s.nic.c_str()));
        EXPECT_EQ(0, setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)));
    } else {
        in_addr a{};
        inet_pton(AF_INET, s.sourceAddress.c_str(), &a);
        EXPECT_EQ(0, setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)));
    }
    return sock;
}

// Whether a datagram to the group from the NIC's address reaches a member.
// A link just made carries IPv6 only once the kernel has taken note of its
// carrier, on a worker of its own: until then a send finds no route
// (ENETUNREACH), and on a loaded machine that can last a while.
bool multicastReachesAMember(const MulticastSetup& s) {
    const int port = freePort(s.sourceAddress);
    auto member = joinedListener(s, s.group, port);
    auto sender = multicastSender(s);
    return TimingForTests::waitUntil(
        [&] {
            sendTo(sender.fd(), s.group, port, "probe");
            pollfd p{member.fd(), POLLIN, 0};
            return ::poll(&p, 1, 50) == 1;
        },
        30000);
}

void checkMulticastFilters(const MulticastSetup& s) {
    SCOPED_TRACE(s.group);
    ASSERT_TRUE(multicastReachesAMember(s)) << "the link never carried multicast";
    ThreadsafeObjectPool<BlobPacket> packets;
    const int port = freePort(s.sourceAddress);
    auto observer = joinedListener(s, s.group, port);
    auto otherGroupMember = joinedListener(s, s.otherGroup, port);
    auto sender = multicastSender(s);
    {
        RecordingReceiver receiver;
        auto c = connection(&receiver, s.nic, s.group, port, s.group, port);
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));

        // Our own datagram comes back through the loop and is dropped.
        c->enqueue(packetOf(packets, "own"));
        EXPECT_TRUE(receiveUntil(observer.fd(), "own"));
        // From another socket of this host: delivered, and after the own one
        // in the reader's order.
        ASSERT_TRUE(sendTo(sender.fd(), s.group, port, "other"));
        ASSERT_TRUE(eventually([&] { return receiver.datagrams().size() == 1; }));
        EXPECT_EQ("other", receiver.datagrams()[0].bytes);
        EXPECT_EQ(s.sourceAddress, addressOf(receiver.datagrams()[0].sender));

        // Another group on the same port: dropped.
        ASSERT_TRUE(sendTo(sender.fd(), s.otherGroup, port, "foreign"));
        EXPECT_TRUE(receiveUntil(otherGroupMember.fd(), "foreign"));
        ASSERT_TRUE(sendTo(sender.fd(), s.group, port, "other2"));
        ASSERT_TRUE(eventually([&] { return receiver.datagrams().size() == 2; }));
        EXPECT_EQ((std::vector<std::string>{"other", "other2"}), receiver.texts());

        // The same filters inside one batch: own and foreign datagrams wait
        // in the socket among others while the reader is held.
        ASSERT_TRUE(sendTo(sender.fd(), s.group, port, RecordingReceiver::kHold));
        ASSERT_TRUE(receiver.waitHeld());
        ASSERT_TRUE(sendTo(sender.fd(), s.group, port, "b1"));
        c->enqueue(packetOf(packets, "own2"));
        EXPECT_TRUE(receiveUntil(observer.fd(), "own2"));
        ASSERT_TRUE(sendTo(sender.fd(), s.otherGroup, port, "foreign2"));
        EXPECT_TRUE(receiveUntil(otherGroupMember.fd(), "foreign2"));
        ASSERT_TRUE(sendTo(sender.fd(), s.group, port, "b2"));
        EXPECT_TRUE(receiveUntil(observer.fd(), "b2"));
        receiver.releaseHold();
        ASSERT_TRUE(eventually([&] { return receiver.datagrams().size() == 5; }));
        EXPECT_EQ((std::vector<std::string>{"other", "other2", RecordingReceiver::kHold, "b1", "b2"}),
                  receiver.texts());
        EXPECT_LE(2u, receiver.largestBatch());
        EXPECT_EQ("C", receiver.events());
        c->stop();
    }
    {
        // Receive disabled: no membership of its own, datagrams read and dropped.
        RecordingReceiver receiver;
        auto c = connection(&receiver, s.nic, s.group, port, s.group, port);
        c->setRxEnabled(false);
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(eventually([&] { return receiver.count('C') == 1; }));
        const uint64_t before = c->getReaderWakeups();
        ASSERT_TRUE(sendTo(sender.fd(), s.group, port, "ignored"));
        EXPECT_TRUE(receiveUntil(observer.fd(), "ignored"));
        ASSERT_TRUE(eventually([&] { return c->getReaderWakeups() > before && pendingBytes(c->getRxSocket()) == 0; }));
        EXPECT_TRUE(receiver.datagrams().empty());
        c->stop();
    }
    EXPECT_EQ(0u, activePackets(packets));
}

// An IPv6 link of the namespace's own: loopback cannot carry IPv6 multicast.
std::string makeIpv6Link() {
    const int rc = std::system(
        "ip link add tvx0 type veth peer name tvx1 && ip link set tvx0 addrgenmode none && "
        "ip link set tvx1 addrgenmode none && ip addr add fd00:77::1/64 dev tvx0 nodad && "
        "ip link set tvx0 up && ip link set tvx1 up >/dev/null 2>&1");
    return rc == 0 ? std::string() : "cannot make a veth link with 'ip' (status " + std::to_string(rc) + ")";
}

}  // namespace

TEST(UdpSocketConnection, MulticastFiltersOwnAndForeignDatagrams) {
    std::string ipv6Problem;
    const std::string failure = TestSupport::runInPrivateNetwork([&] {
        checkMulticastFilters({"lo", "239.1.2.3", "239.1.2.4", "127.0.0.1"});
        ipv6Problem = makeIpv6Link();
        if (ipv6Problem.empty()) {
            checkMulticastFilters({"tvx0", "ff15::77:1", "ff15::77:2", "fd00:77::1"});
        }
    });
    if (!failure.empty()) {
        GTEST_SKIP() << "no private network namespace: " << failure;
    }
    if (!ipv6Problem.empty()) {
        GTEST_SKIP() << "IPv6 multicast not tested: " << ipv6Problem;
    }
}

TEST(UdpSocketConnection, ShortRejoinIntervalsRenewMembershipWhenIdle) {
    inPrivateNetwork([] {
        TestSupport::LogCapture log;
        RecordingReceiver r0, r1;
        const int port = freePort("127.0.0.1");
        auto c0 = connection(&r0, "lo", "239.1.3.1", port, "", -1);
        auto c1 = connection(&r1, "lo", "239.1.3.2", port, "", -1);
        c0->setMulticastRejoinSecs(0);
        c1->setMulticastRejoinSecs(1);
        ASSERT_TRUE(c0->start());
        ASSERT_TRUE(c1->start());
        ASSERT_TRUE(eventually([&] { return r0.count('C') == 1 && r1.count('C') == 1; }));
        // Each idle wake-up (5 or 6 s) renews the membership.
        ASSERT_TRUE(eventually([&] { return c0->getReaderWakeups() >= 1 && c1->getReaderWakeups() >= 1; }));
        auto sender = boundUdp("127.0.0.1");
        in_addr lo{};
        inet_pton(AF_INET, "127.0.0.1", &lo);
        ASSERT_EQ(0, setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo)));
        ASSERT_TRUE(sendTo(sender.fd(), "239.1.3.1", port, "g1"));
        ASSERT_TRUE(sendTo(sender.fd(), "239.1.3.2", port, "g2"));
        ASSERT_TRUE(eventually([&] { return r0.datagrams().size() == 1 && r1.datagrams().size() == 1; }));
        EXPECT_EQ("g1", r0.datagrams()[0].bytes);
        EXPECT_EQ("g2", r1.datagrams()[0].bytes);
        EXPECT_EQ("C", r0.events());
        EXPECT_EQ("C", r1.events());
        EXPECT_EQ(0u, linesContaining(log, ILogger::Warning, "internalRejoinMcGroup() failed"));
        c0->stop();
        c1->stop();
    });
}
