/*
 * Wraps Linux socket calls in small helpers: tests and text for address literals, an owning
 * descriptor handle, a recvmsg-based datagram read that also recovers the packet's destination
 * address, option setters that log their outcome, and a snapshot of the host's interfaces. The
 * interface path runs getifaddrs, then detail::nicsFromInterfaceList builds one NicInfo per list
 * entry, copies missing hardware addresses from records of the same name and attaches display
 * names from the prefix table. The lookup functions filter a fresh snapshot on every call.
 * receiveDatagram and packetDestination share the control-message walk, so a recvmmsg caller can
 * use the second alone.
 */
#include "common/net/UtilsSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/base/Logging.h"

namespace Utils {

namespace {

// Room for the ancillary messages recvmsg may return with a datagram. packetDestination needs only
// the packet-information one, and messages that do not fit are cut off (MSG_CTRUNC) rather than
// failing the read.
constexpr size_t kControlAreaBytes = 1024;

// One row of the interface-name table: a name starting with prefix is shown as friendlyName
// followed by the rest of the name.
struct FriendlyNameRow {
    const char* prefix;
    const char* friendlyName;
};

// Searched in order, first match wins: the longer prefixes that would
// otherwise be caught by a shorter row come first ("rmnet_data" before
// "rmnet", "swlan" before "wlan").
constexpr FriendlyNameRow kFriendlyNames[] = {
    {"rmnet_data", "Bridge"},
    {"rmnet_ipa", "rmnet_ipa"},
    {"bridge", "Bridge"},
    {"ip_vti", "ip_vti"},
    {"ip6tnl", "ip6tnl"},
    {"vmnet", "Virtual Net"},
    {"dummy", "Dummy Interface"},
    {"rmnet", "Cellular/USB"},
    {"swlan", "Secure Wireless LAN"},
    {"wlan", "Wi-Fi"},
    {"plip", "PLIP"},
    {"awdl", "AirDrop"},
    {"utun", "PLIP"},
    {"epdg", "ePDG"},
    {"p2p", "Peer-to-Peer"},
    {"ppp", "PPP"},
    {"eth", "Ethernet"},
    {"ens", "Ethernet"},
    {"tun", "Tunnel"},
    {"stf", "Six-to-Four"},
    {"gif", "Generic Tunnel"},
    {"EHC", "Enhanced Host Controller"},
    {"XHC", "Extended Host Controller"},
    {"lo", "Local Loopback"},
    {"en", "Ethernet"},
    {"tr", "Token Ring"},
    {"sl", "SLIP"},
    {"ax", "AX.25"},
    {"fw", "Firewire"},
    {"zt", "ZeroTier One"},
};

// Copies a C string, treating null as empty, and cuts it to maxChars characters. The NicInfo
// fields use it to keep their 255- and 127-character limits.
std::string truncated(const char* text, size_t maxChars) {
    std::string s(text ? text : "");
    if (s.size() > maxChars) {
        s.resize(maxChars);
    }
    return s;
}

// Shared body of SocketHandle::close and shutdownAndClose. Descriptor 0 counts as open, so only
// negative values are skipped. fd and port are reset even when nothing was open, so a second call
// does nothing.
void closeDescriptor(int& fd, uint16_t& port, bool shutdownFirst) {
    if (fd >= 0) {
        if (shutdownFirst) {
            ::shutdown(fd, SHUT_RDWR);
        }
        ::close(fd);
    }
    fd = -1;
    port = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// SocketHandle

SocketHandle::~SocketHandle() {
    // Destruction goes through close, so a not-owned handle leaves its descriptor open and an
    // owned one closes it.
    close();
}

// The source gives up its descriptor, port and not-owned mark, so its own destructor or close
// later finds -1 and does nothing.
SocketHandle::SocketHandle(SocketHandle&& other) noexcept
    : _fd(other._fd), _localPort(other._localPort), _notOwned(other._notOwned) {
    other._fd = -1;
    other._localPort = 0;
    other._notOwned = false;
}

// First closes what this handle held, subject to its own not-owned mark, then takes over the
// other's state. The self check keeps h = std::move(h) from closing the descriptor it is about to
// keep.
SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
        close();
        _fd = other._fd;
        _localPort = other._localPort;
        _notOwned = other._notOwned;
        other._fd = -1;
        other._localPort = 0;
        other._notOwned = false;
    }
    return *this;
}

void SocketHandle::close() {
    // A not-owned handle keeps both its descriptor and its cached port as they are.
    if (_notOwned) {
        return;
    }
    closeDescriptor(_fd, _localPort, false);
}

void SocketHandle::shutdownAndClose() {
    if (_notOwned) {
        return;
    }
    // shutdown acts on the socket itself, so other descriptors that share it also see both
    // directions end. close alone only drops this descriptor.
    closeDescriptor(_fd, _localPort, true);
}

// Reads the local address once with getsockname and keeps sin_port or sin6_port unconverted, in
// network byte order. 0 means unknown and is also what an unbound socket reports, so an unbound
// socket is asked again on each call and a later bind is picked up.
uint16_t SocketHandle::getLocalPort() {
    if (_localPort != 0) {
        return _localPort;
    }
    struct sockaddr_storage ss {};
    socklen_t len = sizeof(ss);
    if (_fd >= 0 && ::getsockname(_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET) {
            _localPort = reinterpret_cast<const sockaddr_in*>(&ss)->sin_port;
        } else if (ss.ss_family == AF_INET6) {
            _localPort = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port;
        }
    }
    return _localPort;
}

// ---------------------------------------------------------------------------
// Address literals and texts

bool isIpv4Address(const char* text) {
    struct in_addr a {};
    return text != nullptr && ::inet_pton(AF_INET, text, &a) == 1;
}

bool isIpv6Address(const char* text) {
    struct in6_addr a {};
    return text != nullptr && ::inet_pton(AF_INET6, text, &a) == 1;
}

bool isIpAddress(const char* text) {
    return isIpv4Address(text) || isIpv6Address(text);
}

int getAddressFamily(const char* text) {
    if (isIpv4Address(text)) {
        return AF_INET;
    }
    if (isIpv6Address(text)) {
        return AF_INET6;
    }
    return -1;
}

int getAddressType(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    struct in_addr a4 {};
    if (::inet_pton(AF_INET, text, &a4) == 1) {
        const uint8_t first = reinterpret_cast<const uint8_t*>(&a4.s_addr)[0];
        return (first >= 224 && first <= 239) ? 2 : 1;
    }
    struct in6_addr a6 {};
    if (::inet_pton(AF_INET6, text, &a6) == 1) {
        return a6.s6_addr[0] == 0xFF ? 4 : 3;
    }
    return 0;
}

const char* getLoopbackAddress(int family) {
    if (family == AF_INET) {
        return "127.0.0.1";
    }
    if (family == AF_INET6) {
        return "::1";
    }
    return nullptr;
}

// Prints the address with inet_ntop and the port after ntohs. Any family other than AF_INET is
// read as sockaddr_in6, and IPv6 puts '.' before the port, e.g. '::1.5000'. The longest IPv6 text
// is 45 characters, so with '.' and five port digits the result reaches 51, within out.
std::string socketAddressToText(const struct sockaddr* address) {
    if (address == nullptr) {
        return std::string();
    }
    char host[INET6_ADDRSTRLEN] = {0};
    char out[62] = {0};  // at most 61 characters
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        std::snprintf(out, sizeof(out), "%s:%d", host, static_cast<int>(ntohs(in->sin_port)));
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        std::snprintf(out, sizeof(out), "%s.%d", host, static_cast<int>(ntohs(in6->sin6_port)));
    }
    return out;
}

std::string socketAddressToText(const struct sockaddr_storage& address) {
    return socketAddressToText(reinterpret_cast<const sockaddr*>(&address));
}

// Only a connected socket has a peer. An unconnected UDP socket makes getpeername fail and gives
// an empty string, as does a negative fd.
std::string getPeerAddressText(int fd) {
    struct sockaddr_storage ss {};
    socklen_t len = sizeof(ss);
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return std::string();
    }
    return socketAddressToText(ss);
}

// Copies the first eight address bytes as they lie in memory, so the value depends on host byte
// order and only suits equality tests: 2001:db8:1:2::7 and 2001:db8:1:2::9 match, 2001:db8:1:3::7
// does not. The caller must pass an IPv6 address, because the family is not checked.
uint64_t getIpv6AddressHigh64(const struct sockaddr_storage& address) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    uint64_t high = 0;
    std::memcpy(&high, in6->sin6_addr.s6_addr, sizeof(high));
    return high;
}

// ---------------------------------------------------------------------------
// Sockets

int getSocketFamily(int fd) {
    struct sockaddr_storage ss {};
    socklen_t len = sizeof(ss);
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return 0;
    }
    if (len == sizeof(sockaddr_in)) {
        return AF_INET;
    }
    if (len == sizeof(sockaddr_in6)) {
        return AF_INET6;
    }
    return 0;
}

int getSocketType(int fd) {
    int type = 0;
    socklen_t len = sizeof(type);
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        return 0;
    }
    return type;
}

// Builds a one-buffer msghdr with room for the sender's address and for ancillary data. One
// recvmsg then yields the payload, the sender and the local address the datagram was sent to.
// Nothing is written to sender or destination when recvmsg returns 0 or an error.
ssize_t receiveDatagram(int fd, void* buffer, size_t size, int flags, struct sockaddr_storage* sender,
                        struct sockaddr_storage* destination) {
    struct sockaddr_storage from {};
    // alignas makes the buffer fit for the CMSG_* macros, which read it as cmsghdr.
    alignas(struct cmsghdr) unsigned char control[kControlAreaBytes];
    struct iovec iov {};
    iov.iov_base = buffer;
    iov.iov_len = size;
    struct msghdr msg {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    const ssize_t n = ::recvmsg(fd, &msg, flags);
    if (n <= 0) {
        return n;
    }
    if (sender != nullptr) {
        // The whole storage is copied, including bytes past msg_namelen, which are zero because
        // from was value-initialised.
        std::memcpy(sender, &from, sizeof(from));
    }
    // The bool result is dropped: when no packet-information message came, destination keeps
    // whatever the caller put there.
    if (destination != nullptr) {
        (void)packetDestination(msg, destination);
    }
    return n;
}

// Walks the control messages and stops at the first IPv4 or IPv6 packet-information one long
// enough to hold its structure; shorter ones are passed over. The destination is rebuilt from zero
// with port 0, since packet information carries only the address. ipi_addr is the header's
// destination, so a multicast datagram reports its group address.
bool packetDestination(const struct msghdr& msg, struct sockaddr_storage* destination) {
    if (msg.msg_control == nullptr) {
        return false;
    }
    // CMSG_NXTHDR takes a non-const header but only reads it.
    auto* header = const_cast<struct msghdr*>(&msg);
    for (struct cmsghdr* c = CMSG_FIRSTHDR(header); c != nullptr; c = CMSG_NXTHDR(header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
            struct in_pktinfo info;
            // memcpy rather than a cast, because CMSG_DATA need not be aligned for in_pktinfo.
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            std::memset(destination, 0, sizeof(*destination));
            auto* in = reinterpret_cast<sockaddr_in*>(destination);
            in->sin_family = AF_INET;
            in->sin_port = 0;
            in->sin_addr = info.ipi_addr;
            return true;
        }
        // Our IPv6 sockets ask for packet information in the RFC 2292
        // numbering; a socket that asked with IPV6_RECVPKTINFO gets the same
        // structure under the newer type, so both are taken.
        if (c->cmsg_level == IPPROTO_IPV6 && (c->cmsg_type == IPV6_2292PKTINFO || c->cmsg_type == IPV6_PKTINFO) &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
            struct in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            std::memset(destination, 0, sizeof(*destination));
            auto* in6 = reinterpret_cast<sockaddr_in6*>(destination);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = 0;
            in6->sin6_flowinfo = 0;
            in6->sin6_scope_id = 0;
            in6->sin6_addr = info.ipi6_addr;
            return true;
        }
    }
    return false;
}

// Maps the class to a DSCP value and writes it into the top six bits of the traffic byte: DSCP 38
// gives 38 x 4 = 152, DSCP 46 gives 184, and class 0 gives 0. Any class other than 0 or 1,
// negative ones included, gets the 46 default. Each setsockopt result is only logged, and the
// function returns 0 regardless.
int setSocketTransmitPriority(int fd, int priority) {
    int dscp = 46;
    int tos = 184;
    if (priority == 0) {
        dscp = 0;
        tos = 0;
    } else if (priority == 1) {
        dscp = 38;
        tos = 152;
    }

    // A socket whose family cannot be read (negative fd, failed getsockname) takes the IPv6
    // branch. Its calls there fail and are logged at debug level.
    if (getSocketFamily(fd) == AF_INET) {
        const int rc = ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
        if (rc == 0) {
            TESSAL_LOGD("QOS", "[IP_TOS] set ip tos to %d", tos);
        } else {
            TESSAL_LOGD("QOS", "[IP_TOS] setsockopt setting ip tos to %d failed with error, rc=%d", tos, rc);
        }
    } else {
        int rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
        if (rc == 0) {
            TESSAL_LOGD("QOS", "[IPV6_TCLASS] set ip tos to %d", tos);
        } else {
            TESSAL_LOGD("QOS", "[IPV6_TCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", tos, rc);
        }
        // dscp * 4 equals tos for every class, so this passes the same number as IPV6_TCLASS.
        const int recvTclass = dscp * 4;
        rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &recvTclass, sizeof(recvTclass));
        if (rc == 0) {
            TESSAL_LOGD("QOS", "[IPV6_RECVTCLASS] set ip tos to %d", recvTclass);
        } else {
            TESSAL_LOGD("QOS", "[IPV6_RECVTCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", recvTclass,
                        rc);
        }
    }

    // Set for both families. Its failure is the only one in this function logged as a warning.
    const int socketPriority = 6;
    const int rc = ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &socketPriority, sizeof(socketPriority));
    if (rc == 0) {
        TESSAL_LOGD("QOS", "[SO_PRIORITY] set socket priority to %d", socketPriority);
    } else {
        TESSAL_LOGW("QOS", "[SO_PRIORITY] setting socket priority to %d failed with error, rc=%d", socketPriority, rc);
    }
    return 0;
}

// A TTL below 1 returns 0 before the socket is touched. The kernel rejects values above 255, so
// 300 on IPv4 or 256 on IPv6 gives -1. A socket that getSocketFamily reports as neither IPv4 nor
// IPv6 gives -1 and logs nothing.
int setSocketTtl(int fd, int ttl) {
    if (ttl < 1) {
        return 0;
    }
    const int family = getSocketFamily(fd);
    if (family == AF_INET) {
        const int rc = ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
        if (rc == 0) {
            TESSAL_LOGD("TTL", "[IP_TTL] set socket ttl to %d", ttl);
        } else {
            TESSAL_LOGW("TTL", "[IP_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
        }
        return rc == 0 ? 0 : -1;
    }
    if (family == AF_INET6) {
        // IPV6_HOPLIMIT is ancillary data, not a socket option; the hop
        // limits of outgoing unicast and multicast packets are these two.
        int rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
        if (rc == 0) {
            // Tried only once the unicast hop limit was accepted, so on failure rc comes from the
            // first call that failed.
            rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl));
        }
        if (rc == 0) {
            TESSAL_LOGD("TTL", "[IPV6_HOPLIMIT] set socket ttl to %d", ttl);
        } else if (getSocketType(fd) != SOCK_STREAM) {
            TESSAL_LOGW("TTL", "[IPV6_HOPLIMIT] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
        }
        return rc == 0 ? 0 : -1;
    }
    return -1;
}

// True when setsockopt accepts the value; a negative fd fails.
bool setSocketReuseAddress(int fd, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) == 0;
}

// Reads the status flags and flips only O_NONBLOCK, keeping the rest. A negative fd returns false
// early; a non-negative descriptor that is not open fails at F_GETFL.
bool setBlocking(int fd, bool blocking) {
    if (fd < 0) {
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags == -1) {
        return false;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Does nothing here; callers may still call it on every new socket.
void applyPlatformSocketOptions(int /*fd*/) {}

// ---------------------------------------------------------------------------
// Network interfaces

namespace detail {

// Walks the table in order and takes the first prefix that starts the name; a name shorter than
// the prefix never matches. An exact match gives the friendly name alone ('lo' to 'Local
// Loopback'). Otherwise the rest of the name follows after a space: 'enp3s0' reaches the 'en' row
// and becomes 'Ethernet p3s0', while 'eth0' stops at the earlier 'eth' row and becomes 'Ethernet
// 0'. No match, as for 'docker0' or '', gives an empty string.
std::string nicFriendlyName(const std::string& name) {
    for (const auto& row : kFriendlyNames) {
        const size_t len = std::strlen(row.prefix);
        if (name.compare(0, len, row.prefix) == 0 && name.size() >= len) {
            if (name.size() == len) {
                return truncated(row.friendlyName, 255);
            }
            return truncated((std::string(row.friendlyName) + " " + name.substr(len)).c_str(), 255);
        }
    }
    return std::string();
}

// First pass: one NicInfo per named list entry, in list order, so an interface with several
// addresses yields several records. The flags give availability (IFF_UP and IFF_RUNNING together),
// loopback and multicast. The address family decides whether IP address text or a link-layer
// address is read; an entry without an address keeps family 0 and empty address fields.
std::vector<NicInfo> nicsFromInterfaceList(const struct ifaddrs* list) {
    std::vector<NicInfo> nics;
    for (const struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_name == nullptr) {
            continue;
        }
        NicInfo nic;
        nic.name = truncated(ifa->ifa_name, 255);
        nic.available = (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING);
        nic.isLoopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        nic.supportsMulticast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
        nic.family = ifa->ifa_addr != nullptr ? ifa->ifa_addr->sa_family : 0;

        if (nic.family == AF_INET || nic.family == AF_INET6) {
            const socklen_t len = nic.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            char host[NI_MAXHOST] = {0};
            // getnameinfo with NI_NUMERICHOST appends '%ifname' to a scoped link-local IPv6
            // address, so fe80::1 with lo's scope gives 'fe80::1%lo'. inet_ntop below gives the
            // plain 'fe80::1' for addresses.
            if (::getnameinfo(ifa->ifa_addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0) {
                nic.address = truncated(host, 127);
            }
            char plain[INET6_ADDRSTRLEN] = {0};
            const void* raw =
                nic.family == AF_INET
                    ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr)
                    : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
            if (::inet_ntop(nic.family, raw, plain, sizeof(plain)) != nullptr) {
                nic.addresses.emplace_back(plain);
            }
        } else if (nic.family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            const unsigned char* b = ll->sll_addr;
            // Prints six bytes as upper-case hex pairs. An all-zero address, as loopback reports,
            // leaves hardwareAddress empty.
            if (b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) {
                char hw[18];
                std::snprintf(hw, sizeof(hw), "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
                nic.hardwareAddress = hw;
            }
        }
        nics.push_back(std::move(nic));
    }

    // The IP records of an interface carry its link-layer address.
    for (auto& nic : nics) {
        // Second pass: a record without a hardware address takes the first one found on any record
        // of the same name, before or after it in the list. So eth0's IPv4, IPv6 and address-less
        // records all carry the link-layer text, while loopback records stay empty because none
        // has one.
        if (!nic.hardwareAddress.empty()) {
            continue;
        }
        for (const auto& other : nics) {
            if (other.name == nic.name && !other.hardwareAddress.empty()) {
                nic.hardwareAddress = other.hardwareAddress;
                break;
            }
        }
    }
    // Friendly names are added last, from each record's name alone.
    for (auto& nic : nics) {
        nic.friendlyName = nicFriendlyName(nic.name);
    }
    return nics;
}

}  // namespace detail

// Every field is copied into std::string before freeifaddrs releases the list. A getifaddrs
// failure gives an empty vector.
std::vector<NicInfo> getNics() {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    std::vector<NicInfo> nics = detail::nicsFromInterfaceList(list);
    ::freeifaddrs(list);
    return nics;
}

// Takes a fresh snapshot on each call and returns the first record, in list order, of the family
// that is up and running, not loopback and, when asked, multicast-capable. out is written only on
// success.
bool getFirstViableNic(NicInfo& out, int family, bool needMulticast) {
    for (const auto& nic : getNics()) {
        if (nic.family == family && nic.available && !nic.isLoopback && (!needMulticast || nic.supportsMulticast)) {
            out = nic;
            return true;
        }
    }
    return false;
}

// Matches either the kernel name or the friendly name, so 'Local Loopback' finds 'lo'. The first
// record of the wanted family wins, and out is left alone when none matches.
bool getNicByName(const char* name, int family, NicInfo& out) {
    if (name == nullptr) {
        return false;
    }
    for (const auto& nic : getNics()) {
        if (nic.family == family && (nic.name == name || nic.friendlyName == name)) {
            out = nic;
            return true;
        }
    }
    return false;
}

// Like getNicByName, but also needs a non-empty address, so link-layer and address-less records
// are skipped. The copied text may carry a '%ifname' scope.
bool getFirstIpForNicByName(const char* name, int family, std::string& out) {
    if (name == nullptr) {
        return false;
    }
    for (const auto& nic : getNics()) {
        if (nic.family == family && (nic.name == name || nic.friendlyName == name) && !nic.address.empty()) {
            out = nic.address;
            return true;
        }
    }
    return false;
}

// A null or empty name tests the family's loopback address. A named interface without an address
// of that family, or a family with no loopback text, fails before any socket is made. The probe
// socket is closed at once, so true only means a bind worked at that moment.
bool canBindOnNic(int family, const char* interfaceName) {
    std::string ip;
    if (interfaceName != nullptr && interfaceName[0] != '\0') {
        if (!getFirstIpForNicByName(interfaceName, family, ip)) {
            return false;
        }
    } else {
        const char* loopback = getLoopbackAddress(family);
        if (loopback == nullptr) {
            return false;
        }
        ip = loopback;
    }

    // The numeric parser keeps the "%ifname" scope of a link-local address.
    struct addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    struct addrinfo* res = nullptr;
    // Port '0' asks for an ephemeral port, so the probe does not need any fixed port to be free.
    // AI_NUMERICHOST keeps the lookup away from name resolution.
    if (::getaddrinfo(ip.c_str(), "0", &hints, &res) != 0 || res == nullptr) {
        return false;
    }
    bool bound = false;
    // SOCK_CLOEXEC keeps the probe out of any program started by exec in the meantime. res is
    // freed whatever the bind result.
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        bound = ::bind(fd, res->ai_addr, res->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return bound;
}

}  // namespace Utils
