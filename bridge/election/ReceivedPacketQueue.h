#pragma once

// The received packets that wait for the election's evaluation, filled by
// the receiving thread and taken by the evaluation on "nsmTe" (StateMachine).
// They wait as the election packet's bytes, checked whole (scanPacket) but
// decoded only when taken: a packet replaced meanwhile costs no decoding.
//
// Only state and departure packets of other nodes that name a resource of
// the node are offered (StateMachine leaves out the rest). Per sender
// node id ("i") at most one state packet waits, and up to
// kMaxDeparturesPerSender departures: a newer state replaces a waiting one;
// a departure is never replaced by a later state. A sender's state is
// evaluated before its departures, which came later or announce what the
// state no longer holds.
//
// At most kMaxWaitingSenders senders wait. What a packet says ranks before
// who sent it: a sender that has a departure or an urgent state waiting (a
// state that can make this node yield: GOING_ACTIVE or ACTIVE for one of its
// resources at a priority not below its own, as the caller judges) ranks
// above one that has not; a full queue lets a sender in by displacing a
// waiting sender of a lower rank, and it evaluates the senders of the higher
// rank first. Within a rank, seniority decides: each sender id has one, when
// it was first heard, remembered for up to kMaxKnownSenders ids; a full queue
// lets a sender in only by displacing a waiting sender of its rank first
// heard later than it, and the table of known ids makes room by forgetting
// one not heard within the hold-off, else the one first heard last. So a
// flood of invented ids claiming lower priorities never keeps out a peer
// that could make this node yield, or its departure, however late that peer
// was first heard; and among packets of one rank, senders heard within the
// hold-off before the flood are never displaced by it, from the queue or
// from the table, while the flood only displaces its own. A node idle in the
// election sends nothing: once silent for longer than the hold-off it is
// forgotten when room is needed and counts as new within its rank.
//
// Offers report when the queue turned from empty to waiting, so that the
// caller posts one evaluation task for all that waits; any thread may offer,
// take and clear (one mutex).

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nsm {

class ReceivedPacketQueue {
public:
    static constexpr size_t kMaxWaitingSenders = 64;
    static constexpr size_t kMaxKnownSenders = 256;
    static constexpr size_t kMaxDeparturesPerSender = 16;

    // The hold-off in milliseconds (at least 1): known ids heard within it
    // are forgotten last.
    void setHoldOffMs(int64_t holdOffMs);

    // Offers a packet (its bytes) of the sender, a departure when departure
    // is set, an urgent state when urgent is set, heard at nowMs. True when
    // the caller must post the evaluation task: the packet waits and nothing
    // waited since the last take. A packet that finds no room is dropped.
    bool offer(std::string_view sender, std::string packet, bool departure, bool urgent, int64_t nowMs);

    // Everything that waits, the senders of the higher rank first, each rank
    // in the order its senders came (each sender's state before its
    // departures); the queue is left empty.
    std::vector<std::string> take();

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
    // A known id. The maps are keyed by views of the id held in the entry
    // (list nodes do not move).
    struct Known {
        std::string sender;
        uint64_t seniority = 0;  // _nextSeniority when first heard
        int64_t lastHeardMs = 0;
    };
    struct Waiting {
        std::string sender;
        uint64_t seniority = 0;
        std::string state;  // empty: none
        bool urgentState = false;
        std::vector<std::string> departures;

        bool ranksHigh() const { return urgentState || !departures.empty(); }
    };

    // The seniority of the sender, entering it when new. _lock held.
    uint64_t hear(std::string_view sender, int64_t nowMs);

    std::mutex _lock;
    int64_t _holdOffMs = 3000;
    std::list<Known> _recency;  // most recently heard first
    std::unordered_map<std::string_view, std::list<Known>::iterator> _known;
    std::map<uint64_t, std::list<Known>::iterator> _bySeniority;
    uint64_t _nextSeniority = 0;
    std::list<Waiting> _waiting;  // in the order the senders came
    std::unordered_map<std::string_view, std::list<Waiting>::iterator> _waitingBySender;
    bool _posted = false;  // an evaluation task is posted and has not taken yet
    uint64_t _dropped = 0;
};

}  // namespace nsm
