#pragma once

// The decoded packets that wait for the election's evaluation, filled by the
// receiving thread and taken by the evaluation on "nsmTe" (StateMachine).
//
// Only state and departure packets of other nodes are offered. Per sender
// node id ("i") at most one state packet and one departure wait: a newer
// state replaces a waiting one; a departure joins a waiting departure (their
// entries are added together, up to kMaxDepartureEntries) and is never
// replaced by a later state. A sender's state is evaluated before its
// departure, which came later or announces what the state no longer holds.
//
// At most kMaxWaitingSenders senders wait. Each sender id has a seniority,
// when it was first heard, remembered for up to kMaxKnownSenders ids: a full
// queue lets a sender in only by displacing a waiting sender first heard
// later than it, and the table of known ids makes room by forgetting one not
// heard within the hold-off, else the one first heard last. Senders heard
// before a flood of invented ids are therefore never displaced by them, from
// the queue or from the table, while the flood only displaces its own.
//
// Offers report when the queue turned from empty to waiting, so that the
// caller posts one evaluation task for all that waits; any thread may offer,
// take and clear (one mutex).

#include "config/ConfigurationObjectBase.h"

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nsm {

class ReceivedPacketQueue {
public:
    using json = ConfigurationObjects::json;

    static constexpr size_t kMaxWaitingSenders = 64;
    static constexpr size_t kMaxKnownSenders = 256;
    static constexpr size_t kMaxDepartureEntries = 1024;

    // The hold-off in milliseconds (at least 1): known ids heard within it
    // are forgotten last.
    void setHoldOffMs(int64_t holdOffMs);

    // Offers a decoded packet (the form of Part 13.102, with "i" and "r") of
    // the sender, a departure when departure is set, heard at nowMs. True when
    // the caller must post the evaluation task: the packet waits and nothing
    // waited since the last take. A packet that finds no room is dropped.
    bool offer(const std::string& sender, json packet, bool departure, int64_t nowMs);

    // Everything that waits, in the order the senders came (each sender's
    // state before its departure); the queue is left empty.
    std::vector<json> take();

    // The posting of the evaluation task failed: the next offer tries again
    // (what waits stays for the next take).
    void postRefused();

    // Forgets what waits and every known id.
    void clear();

    size_t waitingSenders();
    size_t knownSenders();
    // Packets dropped for want of room since the last clear.
    uint64_t dropped();

private:
    struct Known {
        uint64_t seniority = 0;  // _nextSeniority when first heard
        int64_t lastHeardMs = 0;
        std::list<std::string>::iterator recency;  // in _recency
    };
    struct Waiting {
        std::string sender;
        uint64_t seniority = 0;
        std::optional<json> state;
        std::optional<json> departure;
    };

    // The seniority of the sender, entering it when new. _lock held.
    uint64_t hear(const std::string& sender, int64_t nowMs);

    std::mutex _lock;
    int64_t _holdOffMs = 3000;
    std::unordered_map<std::string, Known> _known;
    std::list<std::string> _recency;               // most recently heard first
    std::map<uint64_t, std::string> _bySeniority;  // seniority -> sender
    uint64_t _nextSeniority = 0;
    std::list<Waiting> _waiting;  // in the order the senders came
    std::unordered_map<std::string, std::list<Waiting>::iterator> _waitingBySender;
    bool _posted = false;  // an evaluation task is posted and has not taken yet
    uint64_t _dropped = 0;
};

}  // namespace nsm
