/*
 * Runs name lookups on a detached worker thread and lets Utils::resolveAddress poll them with a
 * time limit. create() starts run() on the worker. run() calls getaddrinfo, keeps the addresses of
 * the requested families under the mutex, sets the final state and drops the worker's reference.
 * resolveAddress first tries the text as an address literal and starts a resolver only when that
 * fails. It turns the chosen address into text and back into a zero-filled socket address with the
 * caller's port.
 */
#include "common/net/AsyncAddressResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/net/UtilsSockets.h"

namespace {

// Incremented by each constructor and decremented by each destructor, so it counts resolvers
// created but not yet deleted.
std::atomic<int> gLiveResolvers{0};

// The first poll happens at once and a sleep comes only between polls, so 251 polls take 250 x 10
// ms.
constexpr int kPollAttempts = 251;  // 250 sleeps of 10 ms: 2.5 seconds
constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

AsyncAddressResolver::AsyncAddressResolver(const std::string& hostName, const std::vector<int>& families)
    : _hostName(hostName), _families(families) {
    gLiveResolvers.fetch_add(1);
}

AsyncAddressResolver::~AsyncAddressResolver() {
    gLiveResolvers.fetch_sub(1);
}

int AsyncAddressResolver::liveInstances() {
    return gLiveResolvers.load();
}

AsyncAddressResolver* AsyncAddressResolver::create(const std::string& hostName, const std::vector<int>& families) {
    auto* resolver = new AsyncAddressResolver(hostName, families);
    try {
        // The worker gets the raw pointer; its reference, one of the two the counter starts with,
        // keeps the object alive until run() releases it.
        resolver->_worker = std::thread(&AsyncAddressResolver::run, resolver);
        resolver->_worker.detach();
    } catch (const std::system_error&) {
        // No thread: the lookup fails at once and the worker's reference goes
        // with it, so the caller still sees a final state.
        {
            std::lock_guard<std::mutex> guard(resolver->_lock);
            // Set before the release below, so the caller's reference points at an object already
            // in its final state.
            resolver->_state = Failed;
        }
        resolver->releaseReference();
    }
    return resolver;
}

void AsyncAddressResolver::addReference() {
    _references.fetch_add(1);
}

void AsyncAddressResolver::releaseReference() {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    if (_references.fetch_sub(1) == 1) {
        delete this;
    }
}

int AsyncAddressResolver::getState() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _state;
}

std::vector<struct sockaddr_storage> AsyncAddressResolver::getResults() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _results;
}

void AsyncAddressResolver::run(AsyncAddressResolver* self) {
    // Named for itself: a new thread takes its creator's name, and a lookup
    // that outlives the router link's reader would pass for that reader.
    PlatformSetThreadName("addrResolver");
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo* list = nullptr;
    if (::getaddrinfo(self->_hostName.c_str(), nullptr, &hints, &list) == 0) {
        // The outer loop runs over the requested families, so results are grouped in the caller's
        // order: {AF_INET6, AF_INET} lists every IPv6 address before any IPv4 one. An empty family
        // list keeps nothing and ends Failed.
        for (const int family : self->_families) {
            for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
                if (ai->ai_addr == nullptr || ai->ai_family != family) {
                    continue;
                }
                // Only the size of the family's own structure is copied. Other families get 0 and
                // are skipped, as are entries whose address is shorter than that size.
                const size_t len = family == AF_INET    ? sizeof(sockaddr_in)
                                   : family == AF_INET6 ? sizeof(sockaddr_in6)
                                                        : 0;
                if (len == 0 || ai->ai_addrlen < len) {
                    continue;
                }
                struct sockaddr_storage ss {};
                std::memcpy(&ss, ai->ai_addr, len);
                reinterpret_cast<sockaddr_in*>(&ss)->sin_port = 0;  // same offset for both families
                // Each address is added under the lock on its own, so getResults() during the
                // lookup may return a partial list.
                std::lock_guard<std::mutex> guard(self->_lock);
                self->_results.push_back(ss);
            }
        }
        ::freeaddrinfo(list);
    }
    {
        std::lock_guard<std::mutex> guard(self->_lock);
        // A lookup that fails in getaddrinfo and one that found no address of a requested family
        // both end Failed.
        self->_state = self->_results.empty() ? Failed : Resolved;
    }
    // Last use of self: if the caller has already released, this deletes the object.
    self->releaseReference();
}

namespace Utils {

int resolveAddress(const char* address, uint16_t port, struct sockaddr_storage* out, int family) {
    const std::string text = address != nullptr ? address : "";
    // Address literals are at most 45 characters; a host name is looked up
    // whole (DNS names run to 253 characters, so it must not be cut).
    char literal[INET6_ADDRSTRLEN] = {0};
    int resultFamily = -1;
    // Only text that fits with its terminator (at most 45 characters) is copied into the
    // zero-filled buffer and tested as a literal; longer text keeps resultFamily at -1 and goes to
    // the lookup whole.
    if (text.size() < sizeof(literal)) {
        std::memcpy(literal, text.c_str(), text.size());
        resultFamily = getAddressFamily(literal);
    }

    if (resultFamily == -1 && !text.empty()) {
        std::vector<int> families;
        // Any other family value means both, IPv4 first, so with family 0 the first match below
        // prefers IPv4.
        if (family == AF_INET || family == AF_INET6) {
            families.push_back(family);
        } else {
            families = {AF_INET, AF_INET6};
        }
        AsyncAddressResolver* resolver = AsyncAddressResolver::create(text, families);
        std::vector<struct sockaddr_storage> results;
        for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
            const int state = resolver->getState();
            if (state == AsyncAddressResolver::Resolved) {
                results = resolver->getResults();
                break;
            }
            if (state == AsyncAddressResolver::Failed) {
                break;
            }
            if (attempt + 1 < kPollAttempts) {
                std::this_thread::sleep_for(kPollInterval);
            }
        }
        // Released whatever the state: a lookup still pending finishes on the worker, which then
        // deletes the resolver.
        resolver->releaseReference();

        for (const auto& ss : results) {
            // Only the first address of an accepted family is used; family 0 accepts both.
            if ((ss.ss_family == AF_INET || ss.ss_family == AF_INET6) && (family == 0 || ss.ss_family == family)) {
                const void* raw =
                    ss.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
                // The address is written back as text into literal, so the code below builds the
                // socket address from text whether it came from a literal or a lookup. A failed
                // conversion leaves resultFamily at -1.
                if (::inet_ntop(ss.ss_family, raw, literal, sizeof(literal)) != nullptr) {
                    resultFamily = ss.ss_family;
                }
                break;
            }
        }
    }

    // The whole structure is zeroed first, so fields the caller's buffer held, such as sin_zero or
    // the IPv6 flow and scope fields, come out as zero.
    if (out != nullptr && resultFamily == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        std::memset(in, 0, sizeof(*in));
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        ::inet_pton(AF_INET, literal, &in->sin_addr);
        return static_cast<int>(sizeof(sockaddr_in));
    }
    if (out != nullptr && resultFamily == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
        std::memset(in6, 0, sizeof(*in6));
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, literal, &in6->sin6_addr);
        return static_cast<int>(sizeof(sockaddr_in6));
    }
    // Reached for empty or null text, a failed or timed-out lookup, or a null out.
    TESSAL_LOGE("IP", "failed to resolve address '%s'", LimitedLog::Quoted(text).c_str());
    return -1;
}

}  // namespace Utils
