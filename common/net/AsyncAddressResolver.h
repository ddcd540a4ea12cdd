#pragma once

// Resolves a host name on a short-lived thread of its own, so that a caller
// can wait in short steps and give up after its own time-out without being
// stuck inside the system resolver.
//
// Lifetime: create() hands out a resolver with two references, one for the
// caller and one for the worker; each releases its own when done, whatever
// the outcome, and the last release deletes it. A caller that stops waiting
// just releases; the lookup is not cancelled and the worker cleans up.
//
// The state moves once, from Pending to Resolved (at least one address kept)
// or Failed, and never back. Callers poll it; nothing is signalled. The state
// and the results are guarded by an internal mutex.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AsyncAddressResolver {
public:
    enum State_t { Pending = 0, Resolved = 1, Failed = 2 };

    // Starts the lookup of hostName; results are kept for the requested
    // families only, in the order of families, then in the order the system
    // returned them. Each result is a zero-filled storage holding one IPv4 or
    // IPv6 address with port 0.
    static AsyncAddressResolver* create(const std::string& hostName, const std::vector<int>& families);

    virtual void addReference();
    virtual void releaseReference();

    int getState() const;
    // A copy of the results (complete once the state is Resolved).
    std::vector<struct sockaddr_storage> getResults() const;

    // Resolvers not yet deleted in this process; for leak checks.
    static int liveInstances();

protected:
    AsyncAddressResolver(const std::string& hostName, const std::vector<int>& families);
    virtual ~AsyncAddressResolver();

private:
    static void run(AsyncAddressResolver* self);

    std::string _hostName;
    std::vector<struct sockaddr_storage> _results;  // guarded by _lock
    mutable std::mutex _lock;
    int _state = Pending;  // guarded by _lock
    std::thread _worker;   // detached at once, so empty afterwards
    std::atomic<int32_t> _references{2};
    std::vector<int> _families;
};

namespace Utils {

// Turns an address text and a port into a socket address: 16 for an IPv4
// result, 28 for an IPv6 result, -1 (logged) when nothing could be resolved.
// A literal is taken as it is; a name is looked up for at most 2.5 seconds.
// family is AF_INET or AF_INET6 to take only that family from a lookup, 0 for
// either (IPv4 preferred).
int resolveAddress(const char* address, uint16_t port, struct sockaddr_storage* out, int family);

}  // namespace Utils
