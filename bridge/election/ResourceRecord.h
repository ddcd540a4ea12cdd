#pragma once

// A resource's local election state and the record an election node keeps
// for each resource registered with it (StateMachine.h).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace nsm {

enum class State : int32_t { NONE = 0, IDLE = 1, GOING_ACTIVE = 2, ACTIVE = 3 };

// "NONE", "IDLE", "GOING_ACTIVE", "ACTIVE"; "?" for any other value.
const char* stateName(State state);

// nextEvaluation value of a resource that is not scheduled.
inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

struct ResourceRecord {
    std::string id;
    int32_t priority = 0;  // never below 0
    State state = State::NONE;
    int32_t token = 0;                  // announced while competing or active; 0 when idle
    std::string owner;                  // the peer holding it as far as known; empty when none or this node
    int64_t nextEvaluation = kNever;    // steady-clock nanoseconds of its next step
    int32_t stunSecs = 0;               // added to the next hold-off after a denied activation
    bool txSuspended = false;           // out of the election: neither announced nor evaluated
    int64_t unhealthySinceMs = 0;       // steady ms; start of an active-health grace, 0 when none
    int64_t healthCooldownUntilMs = 0;  // steady ms; end of an active-health release cooldown, 0 when none

    // The peer the resource last yielded to, set and refreshed only by a
    // packet it yields to; cleared by that peer's departure, by activate,
    // when the resource starts competing, on release and when the wire is
    // reopened. While it is set, a claim of lower priority does not bring an
    // IDLE resource forward: it competes once the peer has been silent for
    // the hold-off (or departs). Unlike `owner` it is not reported.
    std::string yieldedTo;
    // While GOING_ACTIVE: when a state packet listing it so was first sent
    // in this round of its claim (steady nanoseconds; none until then; a
    // packet that was not sent counts for nothing). A claim of lower
    // priority promotes the resource only one transmit period plus the
    // going-active delay after that announcement, when a competing peer of
    // higher priority would have been heard and a holder of lower priority
    // would have given up.
    std::optional<int64_t> goingActiveAnnouncedAt;
    // A claim of lower priority was heard before that announcement (one that
    // brought the resource forward included): the promotion it allows is
    // due once the announcement is made. Cleared when the resource yields,
    // or leaves GOING_ACTIVE or ACTIVE.
    bool lowerClaimHeard = false;

    // Forgets whom the resource followed and what it heard of lower claims
    // (activate, release, leaving or reopening the wire).
    void clearElectionMarks() {
        yieldedTo.clear();
        goingActiveAnnouncedAt.reset();
        lowerClaimHeard = false;
    }
};

}  // namespace nsm
