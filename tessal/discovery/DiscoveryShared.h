#pragma once

// What every discovery manager of the process shares with the HTTP fetches it
// starts: one recursive lock, the set of fetches still running and the list of
// finished ones, and the platform's service-browsing requests.
//
// The lock guards the managers' tables (each manager's housekeeping, readers
// and result handlers take it) and the two retriever lists, which fetch worker
// threads touch when they complete. A finished retriever is never deleted on
// its own worker thread: the next housekeeping pass of a manager deletes it.
//
// The flat API's global state hands out the same lock; this object lives in the
// discovery layer so that discovery needs nothing above it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

class UrlRetriever;

namespace Discovery {

// Asks the platform to begin or end browsing for a service type (DNS-SD).
using ServiceBrowseRequest = void (*)(const char* serviceType, uint64_t context);

struct SharedState {
    std::recursive_mutex lock;
    std::set<UrlRetriever*> activeRetrievers;      // guarded by lock
    std::vector<UrlRetriever*> finishedRetrievers;  // guarded by lock; deleted by housekeeping

    // Installed by the library once at initialisation; null: no platform
    // browser, the request is only noted at debug level.
    std::atomic<ServiceBrowseRequest> beginServiceDiscovery{nullptr};
    std::atomic<ServiceBrowseRequest> endServiceDiscovery{nullptr};
};

// Built on first use and never destroyed: fetch threads may still complete
// while the process exits.
SharedState& sharedState();

// Deletes every finished retriever and empties the list; lock held by the
// caller.
void deleteFinishedRetrieversLocked();

}  // namespace Discovery
