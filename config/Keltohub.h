#pragma once

#include <cstdint>

namespace ConfigurationObjects {

class KeltohubCluster {
public:
    // How a link to a cluster of routers picks among the cluster's entries, an
    // earlier entry having the higher priority. Carried in JSON as its number
    // and stored unchecked; the link treats any value above csStayOnCurrent as
    // csStayOnCurrent.
    enum ConnectionStrategy_t : uint32_t {
        // Moves on to the next entry (after the last, back to the first) each
        // time the rollover time passes without a connection.
        csRoundRobin = 0,
        // As csRoundRobin; while on an entry other than the first, also probes
        // the entries before it and switches to the first of them that answers.
        csRoundRobinFailback = 1,
        // Stays with the entry it has: no moving on and no switching back.
        csStayOnCurrent = 2,
    };
};

}  // namespace ConfigurationObjects
