// The set-up of a receive run on "udpSocketReader": the receive and transmit
// sockets with their options and buffers, the interface's address, the
// binding, the multicast interface and the first join, and the length of the
// reader's wait for datagrams.

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/Transformer.h"
#include "tessal/transport/udp/UdpSocketConnection.h"

namespace {

// A numeric address text (an IPv6 link-local one may carry "%ifname") as a
// socket address with the scope kept, port 0.
bool numericAddress(const std::string& text, int family, struct sockaddr_storage& out) {
    struct addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* result = nullptr;
    // A non-numeric text fails here instead of starting a name lookup.
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    // The zero fill leaves the bytes past ai_addrlen empty, since the copy is capped at the
    // storage size. The result list is freed only after the copy.
    std::memset(&out, 0, sizeof(out));
    std::memcpy(&out, result->ai_addr, std::min<size_t>(result->ai_addrlen, sizeof(out)));
    ::freeaddrinfo(result);
    return true;
}

bool setIntOption(int fd, int level, int name, int value) {
    // True only when setsockopt returns 0.
    return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

}  // namespace

// Each step either succeeds or logs its errno and returns false at once, so the first failing step
// ends set-up. Both descriptors are stored in _rxSocket/_txSocket and _rxFd/_txFd before any later
// step can fail. Socket options come first, then the bind, then the multicast steps, and finally
// the reader's wait length.
bool UdpSocketConnection::setUpReceiveRun() {
    const char* tag = _logTag.c_str();
    void* self = static_cast<void*>(this);

    // Descriptor 0 is a valid socket when standard input is closed.
    const int rx = ::socket(_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rx < 0) {
        TESSAL_LOGE(tag, "{%p} socket(RX) failed, errno=%lu", self, lastErrno());
        return false;
    }
    _rxSocket.setFd(rx);
    _rxFd.store(rx);
    const int tx = ::socket(_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (tx < 0) {
        TESSAL_LOGE(tag, "{%p} socket(TX) failed, errno=%lu", self, lastErrno());
        return false;
    }
    _txSocket.setFd(tx);
    _txFd.store(tx);

    // Each socket gets SO_BROADCAST only when its own flag is set.
    if (_rxBroadcast && !setIntOption(rx, SOL_SOCKET, SO_BROADCAST, 1)) {
        TESSAL_LOGE(tag, "{%p} setsockopt(SO_BROADCAST(rx)) failed, errno=%lu", self, lastErrno());
        return false;
    }
    if (_txBroadcast && !setIntOption(tx, SOL_SOCKET, SO_BROADCAST, 1)) {
        TESSAL_LOGE(tag, "{%p} setsockopt(SO_BROADCAST(tx)) failed, errno=%lu", self, lastErrno());
        return false;
    }
    // Address reuse is set on the receive socket only, so other sockets that also ask for reuse
    // can bind the same port.
    if (!Utils::setSocketReuseAddress(rx, true)) {
        TESSAL_LOGE(tag, "{%p} setsockopt(SO_REUSEADDR) failed, errno=%lu", self, lastErrno());
        return false;
    }
    // Buffer sizing never fails set-up; a shortfall is only logged.
    setSocketBuffers(rx, "RX");
    setSocketBuffers(tx, "TX");

    // A TTL of 0 or less leaves the system default on the transmit socket.
    if (_ttl > 0) {
        // Only _txAddressKind 2 or 4 selects the multicast TTL (IPv4) or multicast hop limit
        // (IPv6).
        if (_txAddressKind == 2 || _txAddressKind == 4) {
            TESSAL_LOGD(tag, "{%p} setsockopt(IP_MULTICAST_TTL %d)", self, _ttl);
            const bool ok = _family == AF_INET ? setIntOption(tx, IPPROTO_IP, IP_MULTICAST_TTL, _ttl)
                                               : setIntOption(tx, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, _ttl);
            if (!ok) {
                TESSAL_LOGE(tag, "{%p} setsockopt(IP_MULTICAST_TTL) failed, errno=%lu", self, lastErrno());
                return false;
            }
        } else {
            // An IPv6 socket gets the unicast hop limit: IP_TTL would leave it
            // unchanged.
            TESSAL_LOGD(tag, "{%p} setsockopt(IP_TTL %d)", self, _ttl);
            if (Utils::setSocketTtl(tx, _ttl) != 0) {
                TESSAL_LOGE(tag, "{%p} setsockopt(IP_TTL) failed, errno=%lu", self, lastErrno());
                return false;
            }
        }
    }

    std::string nicText;
    struct sockaddr_storage nicAddress {};
    // A missing interface and an unparsable address both log the same getFirstIpForNicByName line.
    if (!Utils::getFirstIpForNicByName(_nicName.c_str(), _family, nicText) ||
        !numericAddress(nicText, _family, nicAddress)) {
        TESSAL_LOGE(tag, "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", self,
                    LimitedLog::Quoted(_nicName).c_str(), _family, lastErrno());
        return false;
    }
    _nicAddressText = nicText;
    // _ownAddress keeps only the interface's address bytes. Its family, port and scope stay zero.
    std::memset(&_ownAddress, 0, sizeof(_ownAddress));
    if (_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&_ownAddress)->sin_addr =
            reinterpret_cast<const sockaddr_in*>(&nicAddress)->sin_addr;
    } else {
        reinterpret_cast<sockaddr_in6*>(&_ownAddress)->sin6_addr =
            reinterpret_cast<const sockaddr_in6*>(&nicAddress)->sin6_addr;
    }

    // Ports outside 0..65535 (the unset -1 among them) bind to a port the
    // system chooses.
    const uint16_t rxPort = htons((_rxPort >= 0 && _rxPort <= 65535) ? static_cast<uint16_t>(_rxPort) : 0);
    struct sockaddr_storage bindAddress {};
    socklen_t bindLength = 0;
    if (_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&bindAddress);
        in->sin_family = AF_INET;
        in->sin_port = rxPort;
        // For IPv4, _rxAddressKind 2 binds the receive address text itself. Otherwise broadcast
        // binds the any-address, and anything else binds the interface's own address.
        if (_rxAddressKind == 2) {
            ::inet_pton(AF_INET, _rxAddress.c_str(), &in->sin_addr);
        } else if (_rxBroadcast) {
            in->sin_addr.s_addr = htonl(INADDR_ANY);
        } else {
            in->sin_addr = reinterpret_cast<const sockaddr_in*>(&nicAddress)->sin_addr;
        }
        bindLength = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&bindAddress);
        // For IPv6, _rxAddressKind 4 binds the any-address. Otherwise the parsed interface address
        // is used whole.
        if (_rxAddressKind == 4) {
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_any;
        } else {
            // Copying the whole structure keeps the family and the scope id, so a link-local
            // address binds on its interface.
            std::memcpy(in6, &nicAddress, sizeof(sockaddr_in6));
        }
        // The port is set after the copy so it replaces the port 0 that numericAddress produced.
        in6->sin6_port = rxPort;
        bindLength = sizeof(sockaddr_in6);
    }
    if (::bind(rx, reinterpret_cast<sockaddr*>(&bindAddress), bindLength) != 0) {
        TESSAL_LOGE(tag, "{%p} bind(RX) failed, errno=%lu", self, lastErrno());
        return false;
    }

    if (Utils::setSocketTransmitPriority(tx, _txPriority) < 0) {
        TESSAL_LOGE(tag, "{%p} setSocketTransmitPriority failed, errno=%lu", self, lastErrno());
        return false;
    }

    // Both sockets get the same outgoing interface, and the membership structure is filled before
    // joinGroup reads it.
    if (isMulticastRx()) {
        if (_family == AF_INET) {
            // IPv4 names the interface by its address.
            const in_addr nic = reinterpret_cast<const sockaddr_in*>(&nicAddress)->sin_addr;
            if (::setsockopt(rx, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof(nic)) != 0) {
                TESSAL_LOGE(tag, "{%p} v4 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", self, lastErrno());
                return false;
            }
            if (::setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &nic, sizeof(nic)) != 0) {
                TESSAL_LOGE(tag, "{%p} v4 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", self, lastErrno());
                return false;
            }
            std::memset(&_membership4, 0, sizeof(_membership4));
            ::inet_pton(AF_INET, _rxAddress.c_str(), &_membership4.imr_multiaddr);
            _membership4.imr_interface = nic;
        } else {
            // The interface may have been named by its display name.
            Utils::NicInfo nic;
            // IPv6 names the interface by its index, which is 0 when getNicByName finds no
            // interface.
            const unsigned int index =
                Utils::getNicByName(_nicName.c_str(), AF_INET6, nic) ? ::if_nametoindex(nic.name.c_str()) : 0;
            if (!setIntOption(rx, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index))) {
                TESSAL_LOGE(tag, "{%p} v6 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", self, lastErrno());
                return false;
            }
            if (!setIntOption(tx, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index))) {
                TESSAL_LOGE(tag, "{%p} v6 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", self, lastErrno());
                return false;
            }
            std::memset(&_membership6, 0, sizeof(_membership6));
            ::inet_pton(AF_INET6, _rxAddress.c_str(), &_membership6.ipv6mr_multiaddr);
            _membership6.ipv6mr_interface = index;
        }

        // With receive disabled, no membership is taken, but the remaining options are still set.
        if (_rxEnabled.load() && !joinGroup()) {
            TESSAL_LOGE(tag, "{%p} internalJoinMcGroup() failed, errno=%lu", self, lastErrno());
            return false;
        }

        if (_family == AF_INET) {
            // The IPv4 loop option is passed as a single byte, while the IPv6 one is an int.
            const unsigned char loop = 0;
            if (::setsockopt(rx, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
                TESSAL_LOGE(tag, "{%p} v4 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu", self, lastErrno());
                return false;
            }
            // Asks the kernel to attach each datagram's destination address and arriving interface
            // as ancillary data.
            if (!setIntOption(rx, IPPROTO_IP, IP_PKTINFO, 1)) {
                TESSAL_LOGE(tag, "{%p} v4 setsockopt(IP_PKTINFO) failed, errno=%lu", self, lastErrno());
                return false;
            }
        } else {
            if (!setIntOption(rx, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0)) {
                TESSAL_LOGE(tag, "{%p} v6 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu", self, lastErrno());
                return false;
            }
            // The older-style IPv6 option for the same per-datagram address data.
            if (!setIntOption(rx, IPPROTO_IPV6, IPV6_2292PKTINFO, 1)) {
                TESSAL_LOGE(tag, "{%p} v6 setsockopt(IP_PKTINFO) failed, errno=%lu", self, lastErrno());
                return false;
            }
        }
    }

    // The join time is recorded for unicast runs too, right after any first join.
    _lastJoinMs = Utils::steadyNowMs();
    // period is used only for the logged base value; the stored wait comes from selectSecsFor
    // below.
    const SelectPeriod period = selectPeriodFor(isMulticastRx(), _multicastRejoinSecs);
    // A rejoin interval above 5 s selects the first log text, a shorter one the second, and
    // unicast the third.
    if (isMulticastRx() && _multicastRejoinSecs > 5) {
        TESSAL_LOGD(tag, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds based on multicast rejoin",
                    self, LimitedLog::Quoted(_rxAddress).c_str(), _rxPort, LimitedLog::Quoted(_txAddress).c_str(),
                    _txPort, period.baseSecs);
    } else if (isMulticastRx()) {
        TESSAL_LOGD(tag,
                    "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to multicast rejoin being "
                    "too short",
                    self, LimitedLog::Quoted(_rxAddress).c_str(), _rxPort, LimitedLog::Quoted(_txAddress).c_str(),
                    _txPort, period.baseSecs);
    } else {
        TESSAL_LOGD(tag, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to unicast operation",
                    self, LimitedLog::Quoted(_rxAddress).c_str(), _rxPort, LimitedLog::Quoted(_txAddress).c_str(),
                    _txPort, period.baseSecs);
    }
    // The random input spreads the wait over a range. Per the tests, a multicast rejoin of 30 s
    // gives 29 to 42 s, one of 5 s or less gives 5 or 6 s, and unicast gives 30 to 44 s.
    _selectSecs = selectSecsFor(isMulticastRx(), _multicastRejoinSecs, Crypto::randomUint32());
    TESSAL_LOGD(tag, "{%p} selectSecs finalized to %d seconds", self, _selectSecs);
    return true;
}

// Asks for _socketBufferBytes in both directions on the given socket. A value of 0 or less keeps
// the system's sizes.
void UdpSocketConnection::setSocketBuffers(int fd, const char* which) {
    if (_socketBufferBytes <= 0) {
        return;
    }
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        // The kernel caps the request at its limit (net.core.rmem_max and
        // wmem_max) and reports twice what it grants.
        (void)setIntOption(fd, SOL_SOCKET, option, _socketBufferBytes);
        int granted = 0;
        socklen_t length = sizeof(granted);
        // For example, asking 4000000 with a limit of 1000000 reads back 2000000. Half of that,
        // 1000000, is below the request, so it is noted.
        if (::getsockopt(fd, SOL_SOCKET, option, &granted, &length) == 0 && granted / 2 < _socketBufferBytes &&
            !_bufferShortNoted) {
            // The flag is set before logging and never cleared here, so only the first shortfall
            // of either socket or direction is logged.
            _bufferShortNoted = true;
            TESSAL_LOGD(_logTag.c_str(), "{%p} %s %s buffer of %d bytes asked, the kernel granted %d",
                        static_cast<void*>(this), which, option == SO_RCVBUF ? "receive" : "send", _socketBufferBytes,
                        granted / 2);
        }
    }
}
