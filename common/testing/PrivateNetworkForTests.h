#pragma once

// Test helper: runs code inside a network namespace of its own, where the only
// interface is loopback (brought up, multicast on). Nothing sent there can
// leave the namespace, so tests may send multicast or let name lookups fail
// against an unreachable name server without touching any real network.
//
// The namespace belongs to one thread made for the purpose; sockets and
// threads created by the body stay in it. Needs CAP_SYS_ADMIN; callers skip
// when the namespace cannot be made.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace TestSupport {

inline bool bringUpLoopbackWithMulticast() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

// Runs body in a fresh namespace. Returns the empty text when it ran, else
// why the namespace could not be made (body did not run).
inline std::string runInPrivateNetwork(const std::function<void()>& body) {
    std::string failure;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        if (!bringUpLoopbackWithMulticast()) {
            failure = std::string("cannot bring up lo: ") + std::strerror(errno);
            return;
        }
        body();
    });
    t.join();
    return failure;
}

}  // namespace TestSupport
