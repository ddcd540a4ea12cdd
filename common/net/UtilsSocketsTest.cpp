/*
 * Checks the socket helpers against real loopback sockets and, for interface parsing, against a
 * hand-built ifaddrs list. Small helpers build sockaddr_storage values with the port in network
 * byte order, bind UDP sockets to ephemeral loopback ports and read integer options back. Each
 * test can then compare what a helper reports with what getsockname or getsockopt says. The log
 * tests count exact texts through LogCapture, so changing a log message in the helpers breaks
 * them. The multicast test is skipped when runInPrivateNetwork reports a failure, and the lookup
 * test reads the host's real interfaces and expects 'lo' with 127.0.0.1.
 */
#include "common/net/UtilsSockets.h"

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/PrivateNetworkForTests.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace {

// htons puts the port in network order, so results compare directly with sockaddr fields and
// getLocalPort. Text that does not parse leaves the address zero.
sockaddr_storage ipv4(const char* text, uint16_t port) {
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, text, &in->sin_addr);
    return ss;
}

sockaddr_storage ipv6(const char* text, uint16_t port) {
    sockaddr_storage ss{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    return ss;
}

// Length for bind, connect and sendto; anything not AF_INET is sized as IPv6.
socklen_t lengthOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A UDP socket bound to the given loopback address on an ephemeral port.
Utils::SocketHandle boundUdp(const char* address, int family) {
    // Port 0 lets the kernel choose the port. EXPECT rather than ASSERT, because ASSERT cannot be
    // used in a function that returns a value. The handle leaves by move, so only the caller's
    // object closes the socket.
    Utils::SocketHandle h(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(h.valid());
    sockaddr_storage ss = family == AF_INET ? ipv4(address, 0) : ipv6(address, 0);
    EXPECT_EQ(0, bind(h.fd(), reinterpret_cast<sockaddr*>(&ss), lengthOf(ss))) << strerror(errno);
    return h;
}

// value starts at -1, so a failed read also shows up as a mismatch in the caller's check.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    EXPECT_EQ(0, getsockopt(fd, level, name, &value, &len)) << strerror(errno);
    return value;
}

// Address only, no port. Families other than IPv4 and IPv6 give '', so a destination that was
// never filled in shows up as an empty string.
std::string destinationText(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof(text));
    } else if (ss.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text, sizeof(text));
    }
    return text;
}

}  // namespace

TEST(UtilsSockets, AddressLiteralsAndTypes) {
    struct Case {
        const char* text;
        int type;
        int family;
    };
    for (const auto& c : std::vector<Case>{
             {"239.255.255.250", 2, AF_INET},
             {"224.0.0.1", 2, AF_INET},
             {"240.0.0.1", 1, AF_INET},
             {"223.255.255.255", 1, AF_INET},
             {"10.0.0.1", 1, AF_INET},
             {"ff02::1", 4, AF_INET6},
             {"fe80::1", 3, AF_INET6},
             {"::1", 3, AF_INET6},
             {"::ffff:239.1.2.3", 3, AF_INET6},
             {"localhost", 0, -1},
             {"", 0, -1},
             {"10.0.0", 0, -1},
             {"10.0.0.256", 0, -1},
             {"1.2.3.4:80", 0, -1},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.type, Utils::getAddressType(c.text));
        EXPECT_EQ(c.family, Utils::getAddressFamily(c.text));
        EXPECT_EQ(c.family == AF_INET, Utils::isIpv4Address(c.text));
        EXPECT_EQ(c.family == AF_INET6, Utils::isIpv6Address(c.text));
        EXPECT_EQ(c.family != -1, Utils::isIpAddress(c.text));
    }
    EXPECT_EQ(0, Utils::getAddressType(nullptr));
    EXPECT_STREQ("127.0.0.1", Utils::getLoopbackAddress(AF_INET));
    EXPECT_STREQ("::1", Utils::getLoopbackAddress(AF_INET6));
    EXPECT_EQ(nullptr, Utils::getLoopbackAddress(AF_UNIX));
}

// IPv6 texts end in '.port', not ':port'. The all-ones address with port 65535 is the longest text
// the formatter can produce. a and b differ only in the low half; c differs in the fourth group,
// which lies in the high 64 bits.
TEST(UtilsSockets, SocketAddressTexts) {
    EXPECT_EQ("10.0.0.1:5000", Utils::socketAddressToText(ipv4("10.0.0.1", 5000)));
    EXPECT_EQ("::1.5000", Utils::socketAddressToText(ipv6("::1", 5000)));
    EXPECT_EQ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff.65535",
              Utils::socketAddressToText(ipv6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535)));

    const auto a = ipv6("2001:db8:1:2::7", 1);
    const auto b = ipv6("2001:db8:1:2::9", 2);
    const auto c = ipv6("2001:db8:1:3::7", 1);
    EXPECT_EQ(Utils::getIpv6AddressHigh64(a), Utils::getIpv6AddressHigh64(b));
    EXPECT_NE(Utils::getIpv6AddressHigh64(a), Utils::getIpv6AddressHigh64(c));
}

// v4 is bound but not connected, so it has no peer and its text is empty. Connecting a UDP client
// to v6's bound address gives the client a peer, which prints as '::1.' plus the port in host
// order.
TEST(UtilsSockets, SocketFamilyTypeAndPeerText) {
    auto v4 = boundUdp("127.0.0.1", AF_INET);
    auto v6 = boundUdp("::1", AF_INET6);
    Utils::SocketHandle tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(AF_INET, Utils::getSocketFamily(v4.fd()));
    EXPECT_EQ(AF_INET6, Utils::getSocketFamily(v6.fd()));
    EXPECT_EQ(0, Utils::getSocketFamily(-1));
    EXPECT_EQ(SOCK_DGRAM, Utils::getSocketType(v4.fd()));
    EXPECT_EQ(SOCK_STREAM, Utils::getSocketType(tcp.fd()));
    EXPECT_EQ(0, Utils::getSocketType(-1));

    EXPECT_EQ("", Utils::getPeerAddressText(v4.fd()));
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    ASSERT_EQ(0, getsockname(v6.fd(), reinterpret_cast<sockaddr*>(&peer), &len));
    Utils::SocketHandle client(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(0, connect(client.fd(), reinterpret_cast<sockaddr*>(&peer), len));
    EXPECT_EQ("::1." + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)),
              Utils::getPeerAddressText(client.fd()));
}

TEST(UtilsSockets, HandleClosesOwnedDescriptorsOnly) {
    // Owned: close forgets the descriptor and the port and really closes it.
    auto owned = boundUdp("127.0.0.1", AF_INET);
    const int fd = owned.fd();
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len));
    // getLocalPort returns sin_port unconverted, so both sides are in network order.
    EXPECT_EQ(local.sin_port, owned.getLocalPort());
    owned.close();
    EXPECT_EQ(-1, owned.fd());
    // After close the cached port is 0 and fd is -1, so getLocalPort has nothing to query.
    EXPECT_EQ(0, owned.getLocalPort());
    // F_GETFD on a descriptor that is not open returns -1, which shows close really released it.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));

    // Not owned: close, shutdownAndClose and destruction leave it open.
    const int raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw, 0);
    {
        // Destroyed at the end of this block. The fcntl below shows that neither the explicit
        // calls nor the destructor closed raw.
        Utils::SocketHandle borrowed(raw, true);
        borrowed.close();
        borrowed.shutdownAndClose();
        EXPECT_EQ(raw, borrowed.fd());
    }
    EXPECT_NE(-1, fcntl(raw, F_GETFD));
    close(raw);

    // Moving hands the descriptor over; only the new owner closes it.
    auto first = boundUdp("127.0.0.1", AF_INET);
    const int moved = first.fd();
    // The moved-from handle holds -1, so its close below does nothing and the descriptor stays
    // open until second shuts it down.
    Utils::SocketHandle second(std::move(first));
    EXPECT_EQ(-1, first.fd());
    first.close();
    EXPECT_NE(-1, fcntl(moved, F_GETFD));
    second.shutdownAndClose();
    EXPECT_EQ(-1, fcntl(moved, F_GETFD));
}

TEST(UtilsSockets, HandleClosesDescriptorZero) {
    // A socket opened while standard input is closed gets descriptor 0; the
    // handle must still close it rather than leak it.
    const int savedStdin = dup(0);
    // savedStdin keeps the real standard input so it can be put back afterwards.
    ASSERT_GE(savedStdin, 0);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    // dup2 places the socket at descriptor 0 and s is then closed, so 0 is the only remaining
    // reference.
    ASSERT_EQ(0, dup2(s, 0));
    close(s);
    {
        Utils::SocketHandle h(0);
        h.close();
        EXPECT_EQ(-1, h.fd());
    }
    // Read before the restore, because dup2 reopens descriptor 0. The expectation comes after the
    // restore, so standard input is back even when it fails.
    const bool closed = fcntl(0, F_GETFD) == -1;
    ASSERT_EQ(0, dup2(savedStdin, 0));
    close(savedStdin);
    EXPECT_TRUE(closed);
}

TEST(UtilsSockets, ReceiveReportsLoopbackDestination) {
    struct Case {
        int family;
        const char* address;
        int level;
        int option;
    };
    // Covers IPv4 packet information and both IPv6 option numbers, since packetDestination accepts
    // either control-message type.
    for (const auto& c : std::vector<Case>{{AF_INET, "127.0.0.1", IPPROTO_IP, IP_PKTINFO},
                                           {AF_INET6, "::1", IPPROTO_IPV6, IPV6_2292PKTINFO},
                                           {AF_INET6, "::1", IPPROTO_IPV6, IPV6_RECVPKTINFO}}) {
        SCOPED_TRACE(std::string(c.address) + " option " + std::to_string(c.option));
        auto rx = boundUdp(c.address, c.family);
        const int on = 1;
        ASSERT_EQ(0, setsockopt(rx.fd(), c.level, c.option, &on, sizeof(on)));
        auto tx = boundUdp(c.address, c.family);

        sockaddr_storage to = c.family == AF_INET ? ipv4(c.address, 0) : ipv6(c.address, 0);
        reinterpret_cast<sockaddr_in*>(&to)->sin_port = rx.getLocalPort();  // same offset for both families
        ASSERT_EQ(5, sendto(tx.fd(), "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), lengthOf(to)));

        char buffer[64];
        sockaddr_storage sender{};
        sockaddr_storage destination{};
        // Both sockets sit on the same loopback address, so the destination must be that address
        // with port 0. The sender port must equal tx's local port, both in network order.
        ASSERT_EQ(5, Utils::receiveDatagram(rx.fd(), buffer, sizeof(buffer), 0, &sender, &destination));
        EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));
        EXPECT_EQ(c.family, destination.ss_family);
        EXPECT_EQ(c.address, destinationText(destination));
        EXPECT_EQ(0, reinterpret_cast<sockaddr_in*>(&destination)->sin_port);
        EXPECT_EQ(c.family, sender.ss_family);
        EXPECT_EQ(tx.getLocalPort(), reinterpret_cast<sockaddr_in*>(&sender)->sin_port);
    }
}

// No packet-information option is enabled on rx, so the pre-filled IPv6 destination must survive
// the read.
TEST(UtilsSockets, ReceiveWithoutPacketInfoLeavesDestinationAlone) {
    auto rx = boundUdp("127.0.0.1", AF_INET);
    auto tx = boundUdp("127.0.0.1", AF_INET);
    sockaddr_storage to = ipv4("127.0.0.1", 0);
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = rx.getLocalPort();
    ASSERT_EQ(3, sendto(tx.fd(), "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), lengthOf(to)));

    char buffer[8];
    sockaddr_storage destination = ipv6("2001:db8::1", 7);
    ASSERT_EQ(3, Utils::receiveDatagram(rx.fd(), buffer, sizeof(buffer), 0, nullptr, &destination));
    EXPECT_EQ(AF_INET6, destination.ss_family);
    EXPECT_EQ("2001:db8::1", destinationText(destination));

    // Nothing waiting: the error comes back and the outputs stay untouched.
    sockaddr_storage sender = ipv4("10.9.8.7", 1);
    // MSG_DONTWAIT on an empty queue makes recvmsg return -1. sender is checked by its address,
    // which must still be 10.9.8.7.
    EXPECT_EQ(-1, Utils::receiveDatagram(rx.fd(), buffer, sizeof(buffer), MSG_DONTWAIT, &sender, &destination));
    EXPECT_EQ("10.9.8.7", destinationText(sender));
}

// Sends one datagram to an IPv4 group over loopback and returns the
// destination receiveDatagram reports for it.
std::string multicastDestination(const char* group) {
    auto rx = boundUdp("0.0.0.0", AF_INET);
    const timeval patience{5, 0};  // never hang the suite when nothing arrives
    EXPECT_EQ(0, setsockopt(rx.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience)));
    const int on = 1;
    EXPECT_EQ(0, setsockopt(rx.fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)));
    // Joins the group on the loopback interface. The sender below sends through that interface
    // with loopback delivery on, so the datagram reaches rx on the same host.
    ip_mreq mreq{};
    inet_pton(AF_INET, group, &mreq.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
    EXPECT_EQ(0, setsockopt(rx.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq))) << strerror(errno);

    auto tx = boundUdp("127.0.0.1", AF_INET);
    EXPECT_EQ(0, setsockopt(tx.fd(), IPPROTO_IP, IP_MULTICAST_IF, &mreq.imr_interface, sizeof(in_addr)));
    EXPECT_EQ(0, setsockopt(tx.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on)));
    sockaddr_storage to = ipv4(group, 0);
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = rx.getLocalPort();
    EXPECT_EQ(4, sendto(tx.fd(), "mcst", 4, 0, reinterpret_cast<sockaddr*>(&to), lengthOf(to))) << strerror(errno);

    char buffer[16];
    sockaddr_storage destination{};
    EXPECT_EQ(4, Utils::receiveDatagram(rx.fd(), buffer, sizeof(buffer), 0, nullptr, &destination)) << strerror(errno);
    EXPECT_EQ(AF_INET, destination.ss_family);
    return destinationText(destination);
}

TEST(UtilsSockets, ReceiveReportsMulticastGroupAsDestination) {
    std::string v4;
    // A non-empty text from runInPrivateNetwork counts as a failure, and the test is then skipped
    // rather than failed.
    const std::string failure = TestSupport::runInPrivateNetwork([&] { v4 = multicastDestination("239.1.2.3"); });
    if (!failure.empty()) {
        GTEST_SKIP() << "no private network namespace: " << failure;
    }
    EXPECT_EQ("239.1.2.3", v4);
}

TEST(UtilsSockets, TransmitPriorityMarksTheSocket) {
    struct Case {
        int priority;
        int tos;
    };
    // Class 0 clears the byte, class 1 gives 152, and every other class (2, 7 and -3 alike) gives
    // 184. SO_PRIORITY must read back 6 on both families.
    for (const auto& c : std::vector<Case>{{0, 0}, {1, 152}, {2, 184}, {7, 184}, {-3, 184}}) {
        SCOPED_TRACE(c.priority);
        auto v4 = boundUdp("127.0.0.1", AF_INET);
        EXPECT_EQ(0, Utils::setSocketTransmitPriority(v4.fd(), c.priority));
        EXPECT_EQ(c.tos, intOption(v4.fd(), IPPROTO_IP, IP_TOS));
        EXPECT_EQ(6, intOption(v4.fd(), SOL_SOCKET, SO_PRIORITY));

        auto v6 = boundUdp("::1", AF_INET6);
        EXPECT_EQ(0, Utils::setSocketTransmitPriority(v6.fd(), c.priority));
        EXPECT_EQ(c.tos, intOption(v6.fd(), IPPROTO_IPV6, IPV6_TCLASS));
        EXPECT_EQ(6, intOption(v6.fd(), SOL_SOCKET, SO_PRIORITY));
    }
    // Every option call fails; the result is still 0.
    EXPECT_EQ(0, Utils::setSocketTransmitPriority(-1, 7));
}

TEST(UtilsSockets, TransmitPriorityLogLines) {
    // Counts exact log lines, so each text here must match a format string in
    // setSocketTransmitPriority.
    TestSupport::LogCapture log;
    auto v4 = boundUdp("127.0.0.1", AF_INET);
    Utils::setSocketTransmitPriority(v4.fd(), 7);
    EXPECT_EQ(1u, log.count(ILogger::Debug, "QOS", "[IP_TOS] set ip tos to 184"));
    EXPECT_EQ(1u, log.count(ILogger::Debug, "QOS", "[SO_PRIORITY] set socket priority to 6"));

    auto v6 = boundUdp("::1", AF_INET6);
    Utils::setSocketTransmitPriority(v6.fd(), 1);
    EXPECT_EQ(1u, log.count(ILogger::Debug, "QOS", "[IPV6_TCLASS] set ip tos to 152"));
    EXPECT_EQ(1u, log.count(ILogger::Debug, "QOS", "[IPV6_RECVTCLASS] set ip tos to 152"));

    // An unreadable family takes the IPv6 branch; only SO_PRIORITY fails loudly.
    Utils::setSocketTransmitPriority(-1, 0);
    // With fd -1, getSocketFamily gives 0 and the IPv6 branch runs. Its two failures log at debug
    // level, SO_PRIORITY logs a warning, and rc is setsockopt's -1.
    EXPECT_EQ(
        1u, log.count(ILogger::Debug, "QOS", "[IPV6_TCLASS] setsockopt setting ip tos to 0 failed with error, rc=-1"));
    EXPECT_EQ(1u, log.count(ILogger::Debug, "QOS",
                            "[IPV6_RECVTCLASS] setsockopt setting ip tos to 0 failed with error, rc=-1"));
    EXPECT_EQ(
        1u, log.count(ILogger::Warning, "QOS", "[SO_PRIORITY] setting socket priority to 6 failed with error, rc=-1"));
}

TEST(UtilsSockets, TtlAndHopLimits) {
    auto v4 = boundUdp("127.0.0.1", AF_INET);
    const int defaultTtl = intOption(v4.fd(), IPPROTO_IP, IP_TTL);
    // 0 and -4 must leave the kernel's default TTL in place. 300 and later 256 are above the 255
    // the kernel accepts and fail, and fd -1 has no family and fails too.
    EXPECT_EQ(0, Utils::setSocketTtl(v4.fd(), 0));
    EXPECT_EQ(0, Utils::setSocketTtl(v4.fd(), -4));
    EXPECT_EQ(defaultTtl, intOption(v4.fd(), IPPROTO_IP, IP_TTL));
    EXPECT_EQ(0, Utils::setSocketTtl(v4.fd(), 5));
    EXPECT_EQ(5, intOption(v4.fd(), IPPROTO_IP, IP_TTL));
    EXPECT_EQ(-1, Utils::setSocketTtl(v4.fd(), 300));

    auto v6 = boundUdp("::1", AF_INET6);
    EXPECT_EQ(0, Utils::setSocketTtl(v6.fd(), 9));
    EXPECT_EQ(9, intOption(v6.fd(), IPPROTO_IPV6, IPV6_UNICAST_HOPS));
    EXPECT_EQ(9, intOption(v6.fd(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS));
    EXPECT_EQ(-1, Utils::setSocketTtl(v6.fd(), 256));

    EXPECT_EQ(-1, Utils::setSocketTtl(-1, 5));
}

TEST(UtilsSockets, TtlLogLines) {
    TestSupport::LogCapture log;
    auto v4 = boundUdp("127.0.0.1", AF_INET);
    Utils::setSocketTtl(v4.fd(), 5);
    Utils::setSocketTtl(v4.fd(), 300);
    EXPECT_EQ(1u, log.count(ILogger::Debug, "TTL", "[IP_TTL] set socket ttl to 5"));
    EXPECT_EQ(1u, log.count(ILogger::Warning, "TTL", "[IP_TTL] setting socket ttl to 300 failed with error, rc=-1"));

    auto v6 = boundUdp("::1", AF_INET6);
    Utils::setSocketTtl(v6.fd(), 9);
    Utils::setSocketTtl(v6.fd(), 256);
    EXPECT_EQ(1u, log.count(ILogger::Debug, "TTL", "[IPV6_HOPLIMIT] set socket ttl to 9"));
    EXPECT_EQ(1u,
              log.count(ILogger::Warning, "TTL", "[IPV6_HOPLIMIT] setting socket ttl to 256 failed with error, rc=-1"));

    // A stream socket fails silently.
    const size_t before = log.lines().size();
    // The 256 call on a stream socket fails with neither a warning nor a success line, so the
    // captured line count does not change.
    Utils::SocketHandle tcp(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(-1, Utils::setSocketTtl(tcp.fd(), 256));
    EXPECT_EQ(before, log.lines().size());
}

TEST(UtilsSockets, ReuseAndBlockingOptions) {
    auto s = boundUdp("127.0.0.1", AF_INET);
    // Reuse is read back through getsockopt. Blocking is checked on the whole flag word, so only
    // O_NONBLOCK may change. 1000000 is a non-negative descriptor that is not open, so its failure
    // comes from fcntl rather than from the negative check.
    EXPECT_TRUE(Utils::setSocketReuseAddress(s.fd(), true));
    EXPECT_EQ(1, intOption(s.fd(), SOL_SOCKET, SO_REUSEADDR));
    EXPECT_TRUE(Utils::setSocketReuseAddress(s.fd(), false));
    EXPECT_EQ(0, intOption(s.fd(), SOL_SOCKET, SO_REUSEADDR));
    EXPECT_FALSE(Utils::setSocketReuseAddress(-1, true));

    const int before = fcntl(s.fd(), F_GETFL);
    EXPECT_TRUE(Utils::setBlocking(s.fd(), false));
    EXPECT_EQ(before | O_NONBLOCK, fcntl(s.fd(), F_GETFL));
    EXPECT_TRUE(Utils::setBlocking(s.fd(), true));
    EXPECT_EQ(before & ~O_NONBLOCK, fcntl(s.fd(), F_GETFL));
    EXPECT_FALSE(Utils::setBlocking(-1, true));
    EXPECT_FALSE(Utils::setBlocking(1000000, true));
}

TEST(UtilsSockets, FriendlyNames) {
    struct Case {
        const char* name;
        const char* friendly;
    };
    // Table order matters: 'rmnet_data0' must hit 'rmnet_data', 'swlan0' must hit 'swlan' and
    // 'eth0' must hit 'eth' before the shorter rows. 'docker0', 'l' and '' match no row.
    for (const auto& c : std::vector<Case>{
             {"eth0", "Ethernet 0"},
             {"enp3s0", "Ethernet p3s0"},
             {"ens33", "Ethernet 33"},
             {"lo", "Local Loopback"},
             {"rmnet_data0", "Bridge 0"},
             {"rmnet0", "Cellular/USB 0"},
             {"utun3", "PLIP 3"},
             {"tun0", "Tunnel 0"},
             {"swlan0", "Secure Wireless LAN 0"},
             {"wlan0", "Wi-Fi 0"},
             {"docker0", ""},
             {"l", ""},
             {"", ""},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.friendly, Utils::detail::nicFriendlyName(c.name));
    }
}

TEST(UtilsSockets, NicRecordsFromInterfaceList) {
    // lo (link-layer all zero, IPv4, a scoped link-local IPv6) and eth0
    // (link-layer, IPv4, IPv6, and a record without an address), built as the
    // system would hand them over.
    sockaddr_ll loLink{};
    loLink.sll_family = AF_PACKET;
    sockaddr_ll ethLink{};
    ethLink.sll_family = AF_PACKET;
    ethLink.sll_halen = 6;
    const unsigned char mac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x0b};
    std::memcpy(ethLink.sll_addr, mac, 6);
    sockaddr_storage lo4 = ipv4("127.0.0.1", 0);
    sockaddr_storage eth4 = ipv4("10.1.2.3", 0);
    sockaddr_storage eth6 = ipv6("2001:db8::5", 0);
    sockaddr_storage loLinkLocal = ipv6("fe80::1", 0);
    // Giving the link-local address lo's scope makes getnameinfo append '%lo', as the last
    // expected row checks.
    reinterpret_cast<sockaddr_in6*>(&loLinkLocal)->sin6_scope_id = if_nametoindex("lo");

    const unsigned up = IFF_UP | IFF_RUNNING;
    char loName[] = "lo";
    char ethName[] = "eth0";
    // e[] is a linked list built by aggregate initialisation in ifaddrs field order: next, name,
    // flags, address, netmask, the broadcast/destination union and data.
    ifaddrs e[7]{};
    e[0] = {&e[1], loName, up | IFF_LOOPBACK, reinterpret_cast<sockaddr*>(&loLink), nullptr, {}, nullptr};
    // An eth0 record with no address. Its family stays 0, yet it must still get the hardware
    // address from e[5], which comes later in the list.
    e[1] = {&e[2], ethName, up | IFF_MULTICAST, nullptr, nullptr, {}, nullptr};
    e[2] = {&e[3], loName, up | IFF_LOOPBACK, reinterpret_cast<sockaddr*>(&lo4), nullptr, {}, nullptr};
    e[3] = {&e[4], ethName, up | IFF_MULTICAST, reinterpret_cast<sockaddr*>(&eth4), nullptr, {}, nullptr};
    e[4] = {&e[5], ethName, up | IFF_MULTICAST, reinterpret_cast<sockaddr*>(&eth6), nullptr, {}, nullptr};
    e[5] = {&e[6], ethName, up | IFF_MULTICAST, reinterpret_cast<sockaddr*>(&ethLink), nullptr, {}, nullptr};
    e[6] = {nullptr, loName, up | IFF_LOOPBACK, reinterpret_cast<sockaddr*>(&loLinkLocal), nullptr, {}, nullptr};

    const auto nics = Utils::detail::nicsFromInterfaceList(e);
    // One record per list entry, with the list order kept.
    ASSERT_EQ(7u, nics.size());
    struct Expect {
        const char* name;
        int family;
        const char* address;
        const char* plain;
        const char* friendly;
        const char* hw;
        bool loopback;
    };
    const Expect expected[] = {
        {"lo", AF_PACKET, "", "", "Local Loopback", "", true},
        {"eth0", 0, "", "", "Ethernet 0", "02:42:AC:11:00:0B", false},
        {"lo", AF_INET, "127.0.0.1", "127.0.0.1", "Local Loopback", "", true},
        {"eth0", AF_INET, "10.1.2.3", "10.1.2.3", "Ethernet 0", "02:42:AC:11:00:0B", false},
        {"eth0", AF_INET6, "2001:db8::5", "2001:db8::5", "Ethernet 0", "02:42:AC:11:00:0B", false},
        {"eth0", AF_PACKET, "", "", "Ethernet 0", "02:42:AC:11:00:0B", false},
        {"lo", AF_INET6, "fe80::1%lo", "fe80::1", "Local Loopback", "", true},
    };
    for (size_t i = 0; i < nics.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].name, nics[i].name);
        EXPECT_EQ(expected[i].family, nics[i].family);
        EXPECT_EQ(expected[i].address, nics[i].address);
        EXPECT_EQ(expected[i].friendly, nics[i].friendlyName);
        EXPECT_EQ(expected[i].hw, nics[i].hardwareAddress);
        EXPECT_EQ(expected[i].loopback, nics[i].isLoopback);
        EXPECT_TRUE(nics[i].available);
        // Only eth0's flags include IFF_MULTICAST, so multicast support is the inverse of loopback
        // here.
        EXPECT_EQ(!expected[i].loopback, nics[i].supportsMulticast);
        EXPECT_TRUE(nics[i].description.empty());
        if (*expected[i].plain != '\0') {
            EXPECT_EQ(std::vector<std::string>{expected[i].plain}, nics[i].addresses);
        } else {
            EXPECT_TRUE(nics[i].addresses.empty());
        }
    }
}

TEST(UtilsSockets, LoopbackLookupsAndBinding) {
    const auto nics = Utils::getNics();
    ASSERT_FALSE(nics.empty());

    Utils::NicInfo byFriendly;
    ASSERT_TRUE(Utils::getNicByName("Local Loopback", AF_INET, byFriendly));
    EXPECT_EQ("lo", byFriendly.name);
    EXPECT_TRUE(byFriendly.isLoopback);

    std::string ip = "unchanged";
    EXPECT_TRUE(Utils::getFirstIpForNicByName("lo", AF_INET, ip));
    EXPECT_EQ("127.0.0.1", ip);
    ip = "unchanged";
    EXPECT_TRUE(Utils::getFirstIpForNicByName("Local Loopback", AF_INET, ip));
    EXPECT_EQ("127.0.0.1", ip);
    ip = "unchanged";
    // A failed lookup leaves out untouched.
    EXPECT_FALSE(Utils::getFirstIpForNicByName("no-such-nic9", AF_INET, ip));
    EXPECT_EQ("unchanged", ip);
    Utils::NicInfo none;
    EXPECT_FALSE(Utils::getNicByName("no-such-nic9", AF_INET, none));

    // Null and '' both fall back to 127.0.0.1. An unknown name fails before any socket is made.
    EXPECT_TRUE(Utils::canBindOnNic(AF_INET, nullptr));
    EXPECT_TRUE(Utils::canBindOnNic(AF_INET, ""));
    EXPECT_TRUE(Utils::canBindOnNic(AF_INET, "lo"));
    EXPECT_FALSE(Utils::canBindOnNic(AF_INET, "no-such-nic9"));

    // The loopback interface is never the first viable one.
    Utils::NicInfo viable;
    // The host may have no other running IPv4 interface, so the result is checked only when one is
    // found.
    if (Utils::getFirstViableNic(viable, AF_INET, false)) {
        EXPECT_FALSE(viable.isLoopback);
        EXPECT_TRUE(viable.available);
    }
}
