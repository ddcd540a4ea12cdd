// The UDP connection's multicast membership on the receive socket: join,
// leave and renew, on "udpSocketReader" (stop leaves once the reader has
// ended).

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/base/Logging.h"
#include "tessal/transport/udp/UdpSocketConnection.h"

// Adds the receive socket to the multicast group held in _membership4 or _membership6, chosen by
// _family; it returns true only when setsockopt succeeds, so on failure errno is left for the
// caller to report.
bool UdpSocketConnection::joinGroup() {
    if (!isMulticastRx()) {
        TESSAL_LOGF(_logTag.c_str(), "call to internalJoinMcGroup on non-multicast RX!");
        return false;
    }
    if (_family == AF_INET) {
        return ::setsockopt(_rxSocket.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &_membership4, sizeof(_membership4)) == 0;
    }
    return ::setsockopt(_rxSocket.fd(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &_membership6, sizeof(_membership6)) == 0;
}

// Drops the membership joinGroup added, using the same per-family structure; it returns false on a
// non-multicast receiver or a failed setsockopt.
bool UdpSocketConnection::leaveGroup() {
    if (!isMulticastRx()) {
        TESSAL_LOGF(_logTag.c_str(), "call to internalLeaveMcGroup on non-multicast RX!");
        return false;
    }
    if (_family == AF_INET) {
        return ::setsockopt(_rxSocket.fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &_membership4, sizeof(_membership4)) == 0;
    }
    return ::setsockopt(_rxSocket.fd(), IPPROTO_IPV6, IPV6_LEAVE_GROUP, &_membership6, sizeof(_membership6)) == 0;
}

bool UdpSocketConnection::rejoinGroup() {
    if (!isMulticastRx()) {
        TESSAL_LOGF(_logTag.c_str(), "call to internalRejoinMcGroup on non-multicast RX!");
        return false;
    }
    // Datagrams are dropped while receive is disabled, so the renewal is skipped and counted as
    // success rather than ending the receive run.
    if (!_rxEnabled.load()) {
        return true;
    }
    (void)leaveGroup();
    // Only the join decides the result: a failed leave does not stop the renewal.
    return joinGroup();
}
