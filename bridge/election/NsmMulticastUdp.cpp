/*
 * Sets up and runs the election's multicast wire. start checks its arguments, opens and configures
 * a receive socket and a transmit socket, joins the group and starts a libevent loop thread. Every
 * failure after the event base exists goes through fail, which closes whatever was opened. The
 * loop thread runs onReadable and onDatagram, which read datagrams in batches into reused slots
 * and filter them before handing them to the receiver. stop wakes that loop through an event and
 * joins the thread before closing the sockets, and send uses the transmit socket under _txLock.
 */
#include "bridge/election/NsmMulticastUdp.h"

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/net/UtilsSockets.h"
#include "common/pools/ReferencedBuffer.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nsm {

namespace {

constexpr const char* kNsmUdpTag = "nsm.udp";

// libevent's locking is switched on once per process, before the first base.
void useThreadedLibevent() {
    // The static local's initialiser runs evthread_use_pthreads exactly once, thread-safely,
    // however many wires start.
    static const int result = evthread_use_pthreads();
    (void)result;
}

// True on success; callers that ignore the result treat the option as best effort.
bool setIntOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

// The socket address of an address literal of the family (an IPv6 zone
// suffix, "%eth0", is dropped); 0 when the text is no such literal.
socklen_t literalToSocketAddress(const std::string& text, int port, int family, struct sockaddr_storage& out) {
    // Zeroed first, so the fields not set below (sin_zero, flow info, scope id) are 0.
    std::memset(&out, 0, sizeof(out));
    if (family == AF_INET) {
        auto* in4 = reinterpret_cast<struct sockaddr_in*>(&out);
        if (inet_pton(AF_INET, text.c_str(), &in4->sin_addr) != 1) {
            return 0;
        }
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof(struct sockaddr_in);
    }
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&out);
    // find returns npos when there is no '%', so substr keeps the whole text; "fe80::1%eth0"
    // becomes "fe80::1".
    const std::string bare = text.substr(0, text.find('%'));
    if (inet_pton(AF_INET6, bare.c_str(), &in6->sin6_addr) != 1) {
        return 0;
    }
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(struct sockaddr_in6);
}

}  // namespace

NsmMulticastUdp::~NsmMulticastUdp() {
    stop();
}

bool NsmMulticastUdp::start(const std::string& interfaceName, const std::string& address, int port, int ttl,
                            int priority, int rejoinSecs, IPacketReceiver* receiver, uint64_t connectionId) {
    // A second start changes nothing and keeps the first configuration; its arguments are not
    // compared.
    if (isRunning()) {
        return true;
    }
    // Checked before anything is allocated, so this failure needs no cleanup, and it logs at error
    // level rather than fatal.
    if (receiver == nullptr || address.empty() || port <= 0 || port > 65535) {
        TESSAL_LOGE(kNsmUdpTag, "NsmMulticastUdp::start: invalid arguments");
        return false;
    }
    _receiver = receiver;
    _connectionId = connectionId;
    _interfaceName = interfaceName;
    _address = address;
    _port = port;
    _rejoinSecs = (rejoinSecs < 1) ? kDefaultRejoinSecs : rejoinSecs;

    useThreadedLibevent();
    _base = event_base_new();
    // Also returns directly, because nothing else is open yet.
    if (_base == nullptr) {
        TESSAL_LOGE(kNsmUdpTag, "event_base_new failed");
        _receiver = nullptr;
        return false;
    }

    _family = Utils::getAddressFamily(address.c_str());
    if (_family != AF_INET && _family != AF_INET6) {
        return fail("invalid ip address family");
    }
    const int type = Utils::getAddressType(address.c_str());
    // Only address types 2 and 4 pass; any other type gets the multicast error.
    if (type != 2 && type != 4) {
        return fail("nsm requires a multicast address");
    }
    _destinationLength = literalToSocketAddress(address, port, _family, _destination);
    if (_destinationLength == 0) {
        return fail("invalid multicast destination");
    }

    // Only the receive socket is non-blocking, because the loop reads it with MSG_DONTWAIT; sendto
    // on the transmit socket may block.
    _rxFd = socket(_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_rxFd < 0) {
        TESSAL_LOGE(kNsmUdpTag, "socket(RX) failed, errno=%lu", static_cast<unsigned long>(errno));
        return fail("socket() failed");
    }
    _txFd = socket(_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_txFd < 0) {
        TESSAL_LOGE(kNsmUdpTag, "socket(TX) failed, errno=%lu", static_cast<unsigned long>(errno));
        return fail("socket() failed");
    }
    if (!setIntOption(_rxFd, SOL_SOCKET, SO_REUSEADDR, 1)) {
        return fail("setsockopt(SO_REUSEADDR) failed");
    }
    // Result ignored; of the two reuse options only SO_REUSEADDR must succeed.
    setIntOption(_rxFd, SOL_SOCKET, SO_REUSEPORT, 1);
    // Room for a burst: a loop thread kept from running for a moment under a
    // flood still finds the peers' datagrams queued rather than dropped. As
    // much as the system allows (net.core.rmem_max), the result ignored.
    setIntOption(_rxFd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(kReceiveSocketBufferBytes));

    // A TTL or hop count below 1 is raised to 1, so 0 becomes 1.
    const int hops = (ttl < 1) ? 1 : ttl;
    if (_family == AF_INET ? !setIntOption(_txFd, IPPROTO_IP, IP_MULTICAST_TTL, hops)
                           : !setIntOption(_txFd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops)) {
        return fail("setsockopt(multicast ttl) failed");
    }

    // An empty name means the first interface that can carry multicast.
    std::string nicName = interfaceName;
    if (nicName.empty()) {
        Utils::NicInfo nic;
        // When no interface qualifies, nicName stays empty and is passed to the lookup below as it
        // is.
        if (Utils::getFirstViableNic(nic, _family, true)) {
            nicName = nic.name;
        }
    }
    if (!Utils::getFirstIpForNicByName(nicName.c_str(), _family, _interfaceAddressText)) {
        TESSAL_LOGE(kNsmUdpTag, "getFirstIpForNicByName('%s', %d) failed", nicName.c_str(), _family);
        return fail("getFirstIpForNicByName() failed");
    }
    // This address, with port 0, is what onDatagram compares sender addresses with.
    if (literalToSocketAddress(_interfaceAddressText, 0, _family, _interfaceAddress) == 0) {
        TESSAL_LOGE(kNsmUdpTag, "getFirstIpForNicByName('%s', %d) failed", nicName.c_str(), _family);
        return fail("getFirstIpForNicByName() failed");
    }
    // Used only by the IPv6 branch, both as the multicast interface and as the membership's
    // interface.
    const unsigned interfaceIndex = if_nametoindex(nicName.c_str());

    struct sockaddr_storage bindAddress {};
    socklen_t bindLength;
    if (_family == AF_INET) {
        // Bound to the group, the socket hears only that group's datagrams.
        std::memcpy(&bindAddress, &_destination, sizeof(struct sockaddr_in));
        bindLength = sizeof(struct sockaddr_in);
    } else {
        // IPv6 binds to the wildcard address with the group's port, so datagrams for other groups
        // on that port are left to the destination check in onDatagram.
        auto* any6 = reinterpret_cast<struct sockaddr_in6*>(&bindAddress);
        any6->sin6_family = AF_INET6;
        any6->sin6_addr = in6addr_any;
        any6->sin6_port = htons(static_cast<uint16_t>(port));
        bindLength = sizeof(struct sockaddr_in6);
    }
    if (bind(_rxFd, reinterpret_cast<struct sockaddr*>(&bindAddress), bindLength) != 0) {
        TESSAL_LOGE(kNsmUdpTag, "bind(RX) failed, errno=%lu", static_cast<unsigned long>(errno));
        return fail("bind() failed");
    }

    Utils::setSocketTransmitPriority(_txFd, priority);
    Utils::setSocketTransmitPriority(_rxFd, priority);

    if (_family == AF_INET) {
        const struct in_addr local = reinterpret_cast<struct sockaddr_in*>(&_interfaceAddress)->sin_addr;
        if (setsockopt(_rxFd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) != 0) {
            return fail("setsockopt(IP_MULTICAST_IF.RX) failed");
        }
        if (setsockopt(_txFd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) != 0) {
            return fail("setsockopt(IP_MULTICAST_IF.TX) failed");
        }
        // Stored, so that the rejoin timer and closeAll leave and join with the same values.
        _membership4.imr_multiaddr = reinterpret_cast<struct sockaddr_in*>(&_destination)->sin_addr;
        _membership4.imr_interface = local;
    } else {
        if (!setIntOption(_rxFd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(interfaceIndex))) {
            return fail("setsockopt(IPV6_MULTICAST_IF.RX) failed");
        }
        if (!setIntOption(_txFd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(interfaceIndex))) {
            return fail("setsockopt(IPV6_MULTICAST_IF.TX) failed");
        }
        _membership6.ipv6mr_multiaddr = reinterpret_cast<struct sockaddr_in6*>(&_destination)->sin6_addr;
        _membership6.ipv6mr_interface = interfaceIndex;
    }
    if (!joinMulticastGroup()) {
        return fail("setsockopt(IP_ADD_MEMBERSHIP) failed");
    }
    if (_family == AF_INET) {
        setIntOption(_rxFd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
        setIntOption(_txFd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
        // Makes the receive socket deliver each datagram's destination in control data, which
        // onReadable passes to Utils::packetDestination for the group check.
        setIntOption(_rxFd, IPPROTO_IP, IP_PKTINFO, 1);
    } else {
        setIntOption(_rxFd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
        setIntOption(_txFd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
        // Same as IP_PKTINFO, for IPv6.
        setIntOption(_rxFd, IPPROTO_IPV6, IPV6_2292PKTINFO, 1);
    }

    // The transmit socket gets its port now rather than at the first send,
    // so the loop knows from the start which datagrams are this node's own.
    struct sockaddr_storage txLocal {};
    // A zeroed address of the family binds to the wildcard address with port 0, so the system
    // picks the port and getsockname reads it back.
    txLocal.ss_family = static_cast<sa_family_t>(_family);
    const socklen_t txLength = (_family == AF_INET) ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    socklen_t nameLength = sizeof(txLocal);
    if (bind(_txFd, reinterpret_cast<struct sockaddr*>(&txLocal), txLength) != 0 ||
        getsockname(_txFd, reinterpret_cast<struct sockaddr*>(&txLocal), &nameLength) != 0) {
        TESSAL_LOGE(kNsmUdpTag, "bind(TX) failed, errno=%lu", static_cast<unsigned long>(errno));
        return fail("bind() failed");
    }
    // Kept in network byte order, because onDatagram compares it with the raw port of each sender.
    _txPort = (_family == AF_INET) ? reinterpret_cast<struct sockaddr_in*>(&txLocal)->sin_port
                                   : reinterpret_cast<struct sockaddr_in6*>(&txLocal)->sin6_port;

    _readEvent = event_new(_base, _rxFd, EV_READ | EV_PERSIST, &NsmMulticastUdp::readableCallback, this);
    if (_readEvent == nullptr) {
        return fail("event_new(read) failed");
    }
    // No descriptor: a persistent timer only.
    _rejoinEvent = event_new(_base, -1, EV_TIMEOUT | EV_PERSIST, &NsmMulticastUdp::rejoinCallback, this);
    if (_rejoinEvent == nullptr) {
        return fail("event_new(rejoin) failed");
    }
    // No descriptor and no flags: it fires only when stop activates it.
    _stopEvent = event_new(_base, -1, 0, &NsmMulticastUdp::stopCallback, this);
    if (_stopEvent == nullptr) {
        return fail("event_new(stop) failed");
    }
    // For example, rejoinSecs 30 gives 30 s and 1 gives 5 s; start has already turned 0 or below
    // into 30.
    const int rejoinPeriod = (_rejoinSecs < 2) ? 5 : _rejoinSecs;
    struct timeval period {};
    period.tv_sec = rejoinPeriod;
    if (event_add(_rejoinEvent, &period) != 0) {
        return fail("event_add(rejoin) failed");
    }
    if (event_add(_readEvent, nullptr) != 0) {
        return fail("event_add(read) failed");
    }

    // Set before the thread starts, so onReadable's isRunning check passes from the first event.
    _running.store(true, std::memory_order_release);
    _loop = std::thread(&NsmMulticastUdp::loopMain, this);
    // Told only once the loop thread runs; after any failure above, the receiver is never told.
    _receiver->onPacketReceiverConnected(_connectionId);
    TESSAL_LOGD(kNsmUdpTag, "libevent multicast RX %s:%d (rejoin %ds)", address.c_str(), port, rejoinPeriod);
    return true;
}

bool NsmMulticastUdp::fail(const char* message) {
    // Every failure past the argument and base checks logs at fatal level.
    TESSAL_LOGF(kNsmUdpTag, "NsmMulticastUdp::start: %s", message);
    closeAll();
    _running.store(false, std::memory_order_release);
    _receiver = nullptr;
    return false;
}

void NsmMulticastUdp::closeAll() {
    // Events are freed first, then their base, then the sockets they watched.
    for (struct event** e : {&_readEvent, &_rejoinEvent, &_stopEvent}) {
        if (*e != nullptr) {
            event_free(*e);
            *e = nullptr;
        }
    }
    if (_base != nullptr) {
        event_base_free(_base);
        _base = nullptr;
    }
    if (_rxFd >= 0) {
        // Leaving the group needs the receive socket still open, so it comes before close; its
        // result is ignored.
        leaveMulticastGroup();
        ::close(_rxFd);
        _rxFd = -1;
    }
    if (_txFd >= 0) {
        ::close(_txFd);
        _txFd = -1;
    }
}

void NsmMulticastUdp::stop() {
    if (!isRunning()) {
        return;
    }
    // Cleared first, so onReadable stops handing datagrams on even within a batch.
    _running.store(false, std::memory_order_release);
    // Breaking the loop from inside it: a break requested from here before
    // the thread has entered its loop would be forgotten, an active event is
    // not.
    event_active(_stopEvent, EV_READ, 0);
    // The sockets close only after the join, so the loop thread never works on a closed
    // descriptor.
    if (_loop.joinable()) {
        _loop.join();
    }
    closeAll();
    _receiver = nullptr;
}

bool NsmMulticastUdp::send(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length == 0 || !isRunning()) {
        return false;
    }
    // Serialises concurrent senders on the single transmit socket.
    std::lock_guard<std::mutex> guard(_txLock);
    if (_txFd < 0 || _destinationLength == 0) {
        return false;
    }
    const ssize_t sent =
        sendto(_txFd, bytes, length, 0, reinterpret_cast<const struct sockaddr*>(&_destination), _destinationLength);
    // A short or failed sendto counts as failure; nothing is retried.
    return sent == static_cast<ssize_t>(length);
}

bool NsmMulticastUdp::joinMulticastGroup() {
    if (_rxFd < 0) {
        return false;
    }
    if (_family == AF_INET) {
        return setsockopt(_rxFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &_membership4, sizeof(_membership4)) == 0;
    }
    return setsockopt(_rxFd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &_membership6, sizeof(_membership6)) == 0;
}

bool NsmMulticastUdp::leaveMulticastGroup() {
    if (_rxFd < 0) {
        return false;
    }
    if (_family == AF_INET) {
        return setsockopt(_rxFd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &_membership4, sizeof(_membership4)) == 0;
    }
    return setsockopt(_rxFd, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &_membership6, sizeof(_membership6)) == 0;
}

void NsmMulticastUdp::rejoinMulticastGroup() {
    if (!isRunning()) {
        return;
    }
    // Results ignored: a failed rejoin waits for the next period.
    leaveMulticastGroup();
    joinMulticastGroup();
}

void NsmMulticastUdp::loopMain() {
    PlatformSetThreadName("nsm-udp-ev");
    // Returns when stopCallback breaks the loop; the events stay allocated until closeAll frees
    // them.
    event_base_dispatch(_base);
}

void NsmMulticastUdp::readableCallback(int /*fd*/, short /*what*/, void* self) {
    static_cast<NsmMulticastUdp*>(self)->onReadable();
}

void NsmMulticastUdp::rejoinCallback(int /*fd*/, short /*what*/, void* self) {
    static_cast<NsmMulticastUdp*>(self)->rejoinMulticastGroup();
}

void NsmMulticastUdp::stopCallback(int /*fd*/, short /*what*/, void* self) {
    // Runs on the loop thread, so the loop it breaks is the one running.
    event_base_loopbreak(static_cast<NsmMulticastUdp*>(self)->_base);
}

void NsmMulticastUdp::onReadable() {
    if (!isRunning() || _receiver == nullptr) {
        return;
    }
    // Allocated on the first read and reused by every later batch: 32 slots of about 4.4 KiB each
    // (4096 bytes, a sockaddr_storage, 256 control bytes), kept off the stack.
    if (!_rxSlots) {
        _rxSlots = std::make_unique<ReceiveSlot[]>(kReadBatch);
    }
    struct mmsghdr messages[kReadBatch];
    struct iovec parts[kReadBatch];
    // Every header is filled again for each batch, because recvmmsg overwrites the name and
    // control lengths.
    std::memset(messages, 0, sizeof(messages));
    for (size_t i = 0; i < kReadBatch; i++) {
        parts[i].iov_base = _rxSlots[i].bytes;
        parts[i].iov_len = kReceiveBufferBytes;
        struct msghdr& header = messages[i].msg_hdr;
        std::memset(&_rxSlots[i].sender, 0, sizeof(_rxSlots[i].sender));
        header.msg_name = &_rxSlots[i].sender;
        header.msg_namelen = sizeof(_rxSlots[i].sender);
        header.msg_iov = &parts[i];
        header.msg_iovlen = 1;
        header.msg_control = _rxSlots[i].control;
        header.msg_controllen = sizeof(_rxSlots[i].control);
    }
    // Gives -1 when nothing is queued or on error, and then the loop below runs zero times.
    const int received = ::recvmmsg(_rxFd, messages, kReadBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < received && isRunning(); i++) {
        const size_t length = messages[i].msg_len;
        if (length == 0) {
            continue;
        }
        struct sockaddr_storage destination {};
        (void)Utils::packetDestination(messages[i].msg_hdr, &destination);
        onDatagram(_rxSlots[i].bytes, length, _rxSlots[i].sender, destination);
    }
}

void NsmMulticastUdp::onDatagram(const uint8_t* bytes, size_t length, const struct sockaddr_storage& sender,
                                 const struct sockaddr_storage& destination) {
    if (_family == AF_INET) {
        const auto& from = *reinterpret_cast<const struct sockaddr_in*>(&sender);
        const auto& local = *reinterpret_cast<const struct sockaddr_in*>(&_interfaceAddress);
        // Own datagram: the sender's address is the interface address and its port is the transmit
        // socket's port; another socket on the same host has another port.
        if (from.sin_addr.s_addr == local.sin_addr.s_addr && from.sin_port == _txPort) {
            return;
        }
        const auto& to = *reinterpret_cast<const struct sockaddr_in*>(&destination);
        const auto& group = *reinterpret_cast<const struct sockaddr_in*>(&_destination);
        if (to.sin_addr.s_addr != group.sin_addr.s_addr) {
            return;
        }
    } else {
        const auto& from = *reinterpret_cast<const struct sockaddr_in6*>(&sender);
        const auto& local = *reinterpret_cast<const struct sockaddr_in6*>(&_interfaceAddress);
        // Compares only bytes 8 to 15 of the address, so fd00:77::1 and fe80::1 (both ending in
        // ::1) match.
        if (std::memcmp(from.sin6_addr.s6_addr + 8, local.sin6_addr.s6_addr + 8, 8) == 0 && from.sin6_port == _txPort) {
            return;
        }
        const auto& to = *reinterpret_cast<const struct sockaddr_in6*>(&destination);
        const auto& group = *reinterpret_cast<const struct sockaddr_in6*>(&_destination);
        if (std::memcmp(to.sin6_addr.s6_addr, group.sin6_addr.s6_addr, 16) != 0) {
            return;
        }
    }
    // A null buffer drops the datagram.
    ReferencedBuffer* buffer = _receiver->onPacketReceiverAllocateReferencedBuffer(_connectionId, bytes, length);
    if (buffer == nullptr) {
        return;
    }
    // The whole sockaddr_storage of the sender goes into the side data, so its length is
    // sizeof(sockaddr_storage) for both families.
    buffer->sideData().append(reinterpret_cast<const uint8_t*>(&sender), sizeof(sender));
    // The wire does nothing more with the buffer after this call.
    _receiver->onPacketReceived(_connectionId, buffer);
}

}  // namespace nsm
