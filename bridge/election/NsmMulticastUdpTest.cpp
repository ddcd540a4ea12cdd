#include "bridge/election/NsmMulticastUdp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/election/ElectionTestSupport.h"
#include "bridge/election/StateMachine.h"
#include "common/pools/BufferPool.h"
#include "common/pools/ReferencedBuffer.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/PrivateNetworkForTests.h"
#include "common/testing/TimingForTests.h"

namespace {

using ElectionTestSupport::inPrivateNetwork;
using ElectionTestSupport::makeNode;
using TestSupport::LogCapture;
using TimingForTests::sleepMs;
using TimingForTests::waitUntil;

class RecordingReceiver : public IPacketReceiver {
public:
    void onPacketReceiverConnected(uint64_t) override { connected++; }
    void onPacketReceiverConnectFailed(uint64_t) override {}
    void onPacketReceiverDisconnected(uint64_t) override {}
    int onPacketReceived(uint64_t, ReferencedBuffer* buffer) override {
        std::lock_guard<std::mutex> guard(lock);
        datagrams.emplace_back(reinterpret_cast<const char*>(buffer->data().data()), buffer->data().length());
        sideLengths.push_back(buffer->sideData().length());
        // The wire does nothing with the buffer after this call, so the receiver releases it.
        buffer->release();
        return 1;
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* bytes, size_t count) override {
        return pool.allocate(bytes, count);
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> guard(lock);
        return datagrams;
    }

    BufferPool pool;
    std::atomic<int> connected{0};
    std::mutex lock;
    std::vector<std::string> datagrams;
    std::vector<uint64_t> sideLengths;
};

// Counts the entries of /proc/self/fd, including "." and ".." and the directory's own descriptor,
// so only the difference between two counts means anything.
size_t openDescriptors() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            count++;
        }
        closedir(dir);
    }
    return count;
}

// A datagram socket of the test on the loopback group.
int groupSocket(int port, sockaddr_in& group) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    group = sockaddr_in{};
    group.sin_family = AF_INET;
    group.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ElectionTestSupport::kGroup, &group.sin_addr);
    // Bound to the group address like the wire's IPv4 receive socket, sharing the port through
    // SO_REUSEADDR.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&group), sizeof(group)), 0);
    ip_mreq membership{};
    membership.imr_multiaddr = group.sin_addr;
    inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface, sizeof(membership.imr_interface));
    // 200 ms: recv returns -1 when nothing arrives, which the wait loops and the loss check rely
    // on.
    timeval timeout{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

TEST(NsmMulticastUdpTest, StartRefusesWhatCannotCarryTheWire) {
    inPrivateNetwork([] {
        struct Case {
            const char* interfaceName;
            const char* address;
            int port;
            std::vector<std::string> lines;
        };
        // Each case stops at a different step of start: the port, the address type, the family,
        // and the interface lookup ("nope0"), whose log line shows family 2, AF_INET.
        const std::vector<Case> cases = {
            {"lo", "239.1.2.3", 0, {"E/nsm.udp: NsmMulticastUdp::start: invalid arguments"}},
            {"lo", "10.0.0.1", 18513, {"F/nsm.udp: NsmMulticastUdp::start: nsm requires a multicast address"}},
            {"lo", "not-an-address", 18513, {"F/nsm.udp: NsmMulticastUdp::start: invalid ip address family"}},
            {"nope0",
             "239.1.2.3",
             18513,
             {"E/nsm.udp: getFirstIpForNicByName('nope0', 2) failed",
              "F/nsm.udp: NsmMulticastUdp::start: getFirstIpForNicByName() failed"}},
        };
        RecordingReceiver receiver;
        for (const auto& c : cases) {
            LogCapture log;
            // Counted for each case, so a descriptor left open by any failing path shows up as a
            // difference.
            const size_t descriptors = openDescriptors();
            nsm::NsmMulticastUdp wire;
            EXPECT_FALSE(wire.start(c.interfaceName, c.address, c.port, 1, 3, 10, &receiver, 0)) << c.address;
            EXPECT_FALSE(wire.isRunning());
            EXPECT_EQ(openDescriptors(), descriptors) << c.address;
            for (const auto& line : c.lines) {
                EXPECT_TRUE(log.contains(line)) << line;
            }
        }
        // No failed start called onPacketReceiverConnected.
        EXPECT_EQ(receiver.connected.load(), 0);

        // The machine's start fails with it, leaving nothing running.
        auto node = makeNode("n", {{"r", 1}});
        // A unicast address makes the wire's start fail inside machine.start.
        node.stateMachine.networking.address = "10.0.0.1";
        nsm::StateMachine machine;
        ASSERT_TRUE(ElectionTestSupport::setUp(machine, node));
        LogCapture log;
        EXPECT_FALSE(machine.start());
        EXPECT_FALSE(machine.isRunning());
        EXPECT_TRUE(log.contains("E/nsm: failed to start libevent multicast UDP for nsm"));
    });
}

TEST(NsmMulticastUdpTest, DeliversOthersDatagramsButNotItsOwn) {
    inPrivateNetwork([] {
        RecordingReceiver receiver;
        nsm::NsmMulticastUdp wire;
        ASSERT_TRUE(wire.start("lo", ElectionTestSupport::kGroup, 18513, 1, 3, 10, &receiver, 7));
        EXPECT_EQ(receiver.connected.load(), 1);
        EXPECT_EQ(wire.getInterfaceAddress(), "127.0.0.1");
        sockaddr_in group{};
        const int other = groupSocket(18513, group);

        const std::string own = "own datagram";
        ASSERT_TRUE(wire.send(reinterpret_cast<const uint8_t*>(own.data()), own.size()));
        char buffer[64];
        const ssize_t heard = ::recv(other, buffer, sizeof(buffer), 0);  // it does reach the group
        EXPECT_EQ(std::string(buffer, heard > 0 ? static_cast<size_t>(heard) : 0), own);

        const std::string foreign = "another process";
        ::sendto(other, foreign.data(), foreign.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
        ASSERT_TRUE(waitUntil([&] { return !receiver.received().empty(); }));
        // The own datagram was sent first, so 200 ms more after the first delivery gives it time
        // to appear if the filter let it through.
        sleepMs(200);
        EXPECT_EQ(receiver.received(), std::vector<std::string>{foreign});
        {
            std::lock_guard<std::mutex> guard(receiver.lock);
            // The sender's address fills sizeof(sockaddr_storage) bytes of side data.
            EXPECT_EQ(receiver.sideLengths[0], sizeof(sockaddr_storage));
        }
        ::close(other);
        wire.stop();
        // After stop, send refuses because the wire is no longer running.
        EXPECT_FALSE(wire.send(reinterpret_cast<const uint8_t*>(own.data()), own.size()));
    });
}

TEST(NsmMulticastUdpTest, Ipv6GroupOnAVethPair) {
    inPrivateNetwork([] {
        // IPv6 multicast does not loop over lo: one end of a veth pair with a
        // single address (no link-local one) carries the group.
        if (std::system("ip link add nsmv0 type veth peer name nsmv1 && ip link set nsmv0 addrgenmode none && "
                        "ip link set nsmv1 up && ip link set nsmv0 up && "
                        "ip -6 addr add fd00:77::1/64 dev nsmv0 nodad 2> /dev/null") != 0) {
            GTEST_SKIP() << "cannot make a veth pair with ip(8)";
        }
        RecordingReceiver receiver;
        nsm::NsmMulticastUdp wire;
        ASSERT_TRUE(wire.start("nsmv0", "ff15::77", 18513, 1, 3, 10, &receiver, 0));
        EXPECT_EQ(wire.getInterfaceAddress(), "fd00:77::1");

        // This socket also sends from fd00:77::1, only from another port, so the port alone tells
        // the wire's own datagram from this one.
        const int other = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int index = static_cast<int>(if_nametoindex("nsmv0"));
        ::setsockopt(other, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
        sockaddr_in6 group{};
        group.sin6_family = AF_INET6;
        group.sin6_port = htons(18513);
        inet_pton(AF_INET6, "ff15::77", &group.sin6_addr);

        const std::string own = "own datagram";
        ASSERT_TRUE(wire.send(reinterpret_cast<const uint8_t*>(own.data()), own.size()));
        const std::string foreign = "another process";
        ASSERT_EQ(::sendto(other, foreign.data(), foreign.size(), 0, reinterpret_cast<sockaddr*>(&group),
                           sizeof(group)),
                  static_cast<ssize_t>(foreign.size()));
        ASSERT_TRUE(waitUntil([&] { return !receiver.received().empty(); }));
        sleepMs(200);
        // Only the foreign datagram arrives, although its sender address matches the wire's
        // interface identifier.
        EXPECT_EQ(receiver.received(), std::vector<std::string>{foreign});
        ::close(other);
    });
}

TEST(NsmMulticastUdpTest, OversendAndTransmitLoss) {
    inPrivateNetwork([] {
        auto copies = makeNode("copies", {{"r", 1}}, 18521);
        // Two extra copies, three transmissions in all, as the burst check below expects.
        copies.stateMachine.networking.txOversend = 2;
        auto lossy = makeNode("lossy", {{"r", 1}}, 18522);
        // Every transmission is dropped before sending.
        lossy.stateMachine.networking.txImpairment.lossPercentage = 100;
        nsm::StateMachine copier;
        nsm::StateMachine loser;
        ASSERT_TRUE(ElectionTestSupport::setUp(copier, copies));
        ASSERT_TRUE(ElectionTestSupport::setUp(loser, lossy));
        sockaddr_in group{};
        // Both listeners join the same group address on their own node's port; the second call
        // writes group again.
        const int copyListener = groupSocket(18521, group);
        const int lossListener = groupSocket(18522, group);
        ASSERT_TRUE(copier.start());
        ASSERT_TRUE(loser.start());
        ASSERT_TRUE(copier.activate("r"));
        ASSERT_TRUE(loser.activate("r"));

        // Each state packet goes out three times.
        std::vector<std::string> burst;
        char buffer[512];
        ASSERT_TRUE(waitUntil(
            [&] {
                // Times out after 200 ms, so each call of the predicate returns within that time.
                const ssize_t n = ::recv(copyListener, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    burst.emplace_back(buffer, static_cast<size_t>(n));
                }
                return burst.size() >= 3;
            },
            10000));
        EXPECT_EQ(burst[0], burst[1]);
        EXPECT_EQ(burst[1], burst[2]);
        // Between two bursts the count holds whole bursts (read during one,
        // it holds part of it).
        EXPECT_TRUE(waitUntil([&] { return copier.getBytesSent() % (3 * burst[0].size()) == 0; }, 10000));

        // With every transmission lost nothing is sent, and the watchdog
        // (5 s) still sees the transmit timer at work.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(6000);
        while (std::chrono::steady_clock::now() < until) {
            // A timed-out recv returns -1, so any positive length means a lost transmission was
            // sent.
            EXPECT_LE(::recv(lossListener, buffer, sizeof(buffer), 0), 0);
        }
        // Lost transmissions add nothing to the byte count.
        EXPECT_EQ(loser.getBytesSent(), 0u);
        EXPECT_TRUE(loser.isRunning());
        ::close(copyListener);
        ::close(lossListener);
    });
}

}  // namespace
