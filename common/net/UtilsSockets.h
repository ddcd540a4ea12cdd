#pragma once

// Socket toolkit shared by the datagram transports, the router link, the
// election's multicast socket and discovery: address-literal tests, socket
// address texts, a small owning descriptor handle, datagram receive with the
// destination address, the priority/TTL/reuse/blocking options and the list of
// the host's network interfaces. Everything here is reentrant; the options
// functions log through the process-wide logger (tags "QOS" and "TTL").

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct ifaddrs;

namespace Utils {

// Owns one socket descriptor. Belongs to a single owner thread. A handle
// marked not-owned never shuts down or closes its descriptor (it wraps a
// descriptor somebody else closes).
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(int fd, bool notOwned = false) : _fd(fd), _notOwned(notOwned) {}
    ~SocketHandle();

    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    SocketHandle(SocketHandle&& other) noexcept;
    SocketHandle& operator=(SocketHandle&& other) noexcept;

    // Closes the descriptor (any descriptor >= 0: a socket gets descriptor 0
    // when standard input was closed) and forgets it and the cached port.
    // Does nothing when not-owned.
    void close();

    // As close, with a shutdown of both directions first.
    void shutdownAndClose();

    // Local port in network byte order; cached once it could be read, 0 while
    // unknown.
    uint16_t getLocalPort();

    int fd() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // Replaces the descriptor without closing the previous one.
    void setFd(int fd) {
        _fd = fd;
        _localPort = 0;
    }
    bool isNotOwned() const { return _notOwned; }
    void setNotOwned(bool notOwned) { _notOwned = notOwned; }

private:
    int _fd = -1;
    uint16_t _localPort = 0;  // network byte order, 0 while unknown
    bool _notOwned = false;
};

// One address of one interface (one record per entry of the system's
// interface-address list).
struct NicInfo {
    std::string name;          // at most 255 characters
    std::string friendlyName;  // from the interface-name table; empty when none matches
    std::string description;   // always empty on Linux
    int family = 0;            // AF_INET, AF_INET6, AF_PACKET or 0 without an address
    std::string address;       // numeric host text (IPv6 link-local with "%ifname"); IP entries only
    bool available = false;    // IFF_UP and IFF_RUNNING
    bool isLoopback = false;
    bool supportsMulticast = false;
    std::string hardwareAddress;         // "AA:BB:CC:DD:EE:FF"; empty when unknown or all zero
    std::vector<std::string> addresses;  // plain address text of an IP entry (no scope suffix)
};

// Address literals and texts.
bool isIpv4Address(const char* text);
bool isIpv6Address(const char* text);
bool isIpAddress(const char* text);
// AF_INET, AF_INET6 or -1.
int getAddressFamily(const char* text);
// 0 not a literal, 1 IPv4 unicast, 2 IPv4 multicast, 3 IPv6 unicast, 4 IPv6 multicast.
int getAddressType(const char* text);
// "127.0.0.1", "::1" or nullptr.
const char* getLoopbackAddress(int family);
// "a.b.c.d:port" for AF_INET; every other family is read as IPv6: "addr.port".
std::string socketAddressToText(const struct sockaddr_storage& address);
std::string socketAddressToText(const struct sockaddr* address);
// The connected peer's address in the same formats; empty when unreadable.
std::string getPeerAddressText(int fd);
// First half of the IPv6 address of an IPv6 socket address, for comparison.
uint64_t getIpv6AddressHigh64(const struct sockaddr_storage& address);

// Sockets.
// AF_INET, AF_INET6 or 0, from the length of the socket's local address.
int getSocketFamily(int fd);
// SO_TYPE, 0 when unreadable.
int getSocketType(int fd);

// Reads one datagram with recvmsg. Returns the recvmsg result; when it is
// above 0 the sender address (all of the storage) goes to sender and the
// packet's destination address (from the IPv4 or IPv6 packet-information
// message, port 0) to destination, each when given. destination is left as it
// was when the datagram carries no packet information.
ssize_t receiveDatagram(int fd, void* buffer, size_t size, int flags, struct sockaddr_storage* sender,
                        struct sockaddr_storage* destination);

// The destination address of a message recvmsg or recvmmsg filled in, from its
// IPv4 or IPv6 packet-information message (port 0); false, leaving
// destination as it was, when the message carries none.
bool packetDestination(const struct msghdr& msg, struct sockaddr_storage* destination);

// Differentiated-services marking from a priority class (0: none, 1: DSCP 38,
// other: DSCP 46) plus SO_PRIORITY 6. Failures are only logged; returns 0.
int setSocketTransmitPriority(int fd, int priority);
// Unicast TTL or hop limit (and the IPv6 multicast hop limit). A TTL below 1
// changes nothing and returns 0; otherwise 0 on success, -1 on failure.
int setSocketTtl(int fd, int ttl);
bool setSocketReuseAddress(int fd, bool on);
bool setBlocking(int fd, bool blocking);
// Hook for platform-specific options on a freshly created socket; nothing on Linux.
void applyPlatformSocketOptions(int fd);

// Network interfaces.
std::vector<NicInfo> getNics();
bool getFirstViableNic(NicInfo& out, int family, bool needMulticast);
bool getNicByName(const char* name, int family, NicInfo& out);
bool getFirstIpForNicByName(const char* name, int family, std::string& out);
// Whether a datagram socket of the family can be bound to the interface's
// first address (loopback when no name is given).
bool canBindOnNic(int family, const char* interfaceName);

namespace detail {
// The record-building half of getNics, over an interface-address list.
std::vector<NicInfo> nicsFromInterfaceList(const struct ifaddrs* list);
// Display name of an interface from the interface-name table; empty when no row matches.
std::string nicFriendlyName(const std::string& name);
}  // namespace detail

}  // namespace Utils
