/*
 * Keeps one process-wide SharedState, created on first use and never destroyed, and frees the
 * UrlRetriever objects queued as finished.
 */
#include "tessal/discovery/DiscoveryShared.h"

#include "tessal/transport/http/UrlRetriever.h"

namespace Discovery {

SharedState& sharedState() {
    static SharedState* state = new SharedState();
    return *state;
}

void deleteFinishedRetrieversLocked() {
    SharedState& s = sharedState();
    for (UrlRetriever* retriever : s.finishedRetrievers) {
        delete retriever;
    }
    s.finishedRetrievers.clear();
}

}  // namespace Discovery
