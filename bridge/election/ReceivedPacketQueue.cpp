/*
 * Keeps the packets that wait for evaluation, one entry per sender, together with a bounded table
 * of sender ids that each carry a seniority. offer() first enters or refreshes the sender through
 * hear(). It then finds the sender's waiting entry, or makes room for one by displacing the
 * lowest-ranked entry, and stores the packet in it. take() swaps the whole waiting list out under
 * the mutex and orders the packets outside it. hear() expects _lock to be held already.
 */
#include "bridge/election/ReceivedPacketQueue.h"

namespace nsm {

void ReceivedPacketQueue::setHoldOffMs(int64_t holdOffMs) {
    std::lock_guard<std::mutex> guard(_lock);
    // A zero or negative hold-off is stored as 1 ms.
    _holdOffMs = holdOffMs < 1 ? 1 : holdOffMs;
}

// A known id keeps its seniority, gets its last-heard time refreshed and moves to the front of
// _recency. Only a new id gets a fresh seniority.
uint64_t ReceivedPacketQueue::hear(std::string_view sender, int64_t nowMs) {
    auto it = _known.find(sender);
    if (it != _known.end()) {
        it->second->lastHeardMs = nowMs;
        _recency.splice(_recency.begin(), _recency, it->second);
        return it->second->seniority;
    }
    if (_known.size() >= kMaxKnownSenders) {
        // Not heard within the hold-off: the least recently heard goes; else
        // the one first heard last.
        auto victim = std::prev(_recency.end());
        // With a hold-off of 3000, a victim last heard at 100 and nowMs 2000, the age is 1900,
        // which is not above 3000. The newest id in _bySeniority is forgotten instead.
        if (nowMs - victim->lastHeardMs <= _holdOffMs) {
            victim = std::prev(_bySeniority.end())->second;
        }
        // The maps are erased before the list node, because their keys are views into the node's
        // string.
        _known.erase(victim->sender);
        _bySeniority.erase(victim->seniority);
        _recency.erase(victim);
    }
    // The counter is pre-incremented, so the first id ever heard gets seniority 1.
    _recency.push_front(Known{std::string(sender), ++_nextSeniority, nowMs});
    const auto entry = _recency.begin();
    _known.emplace(entry->sender, entry);
    _bySeniority.emplace(entry->seniority, entry);
    return entry->seniority;
}

bool ReceivedPacketQueue::offer(std::string_view sender, std::string packet, bool departure, bool urgent,
                                int64_t nowMs) {
    std::lock_guard<std::mutex> guard(_lock);
    // The sender is entered or refreshed even when its packet is dropped below.
    const uint64_t seniority = hear(sender, nowMs);
    auto found = _waitingBySender.find(sender);
    if (found == _waitingBySender.end()) {
        if (_waiting.size() >= kMaxWaitingSenders) {
            // Room only by displacing the waiting sender that ranks last: of
            // the lower rank, else first heard last. It must rank below this
            // packet, or in its rank have been first heard later than this
            // sender.
            const bool ranksHigh = departure || urgent;
            // The scan finds the entry that ranks last: low rank over high, and within a rank the
            // highest seniority. Ties keep the earliest entry in the list.
            auto last = _waiting.begin();
            for (auto w = _waiting.begin(); w != _waiting.end(); ++w) {
                const bool lower = !w->ranksHigh() && last->ranksHigh();
                const bool sameRank = w->ranksHigh() == last->ranksHigh();
                if (lower || (sameRank && w->seniority > last->seniority)) {
                    last = w;
                }
            }
            // When the ranks differ, a high-ranked newcomer displaces a low-ranked entry and never
            // the reverse. Within a rank it displaces only an entry with a larger seniority than
            // its own.
            const bool displaces = ranksHigh != last->ranksHigh() ? ranksHigh : last->seniority > seniority;
            if (!displaces) {
                _dropped++;
                return false;
            }
            _waitingBySender.erase(last->sender);
            _waiting.erase(last);
            // A displaced sender's packets count as dropped.
            _dropped++;
        }
        _waiting.push_back(Waiting{std::string(sender), seniority, {}, false, {}});
        // The map key views the string held in the list node, which does not move.
        found = _waitingBySender.emplace(_waiting.back().sender, std::prev(_waiting.end())).first;
    }
    Waiting& waiting = *found->second;
    if (!departure) {
        // The newest state stands for the sender's view, urgent or not.
        waiting.state = std::move(packet);
        waiting.urgentState = urgent;
    } else if (waiting.departures.size() < kMaxDeparturesPerSender) {
        waiting.departures.push_back(std::move(packet));
    } else {
        _dropped++;
    }
    // Only the first packet since the last take or postRefused returns true, so at most one task
    // is requested.
    if (_posted) {
        return false;
    }
    _posted = true;
    return true;
}

std::vector<std::string> ReceivedPacketQueue::take() {
    std::list<Waiting> taken;
    {
        std::lock_guard<std::mutex> guard(_lock);
        taken.swap(_waiting);
        _waitingBySender.clear();
        _posted = false;
    }
    std::vector<std::string> packets;
    packets.reserve(taken.size());
    // Two passes: high-ranked senders first, then low. Each pass keeps arrival order.
    for (const bool high : {true, false}) {
        for (auto& waiting : taken) {
            if (waiting.ranksHigh() != high) {
                continue;
            }
            // An empty state means none is waiting; the sender's departures still follow.
            if (!waiting.state.empty()) {
                packets.push_back(std::move(waiting.state));
            }
            for (auto& departure : waiting.departures) {
                packets.push_back(std::move(departure));
            }
        }
    }
    return packets;
}

void ReceivedPacketQueue::postRefused() {
    std::lock_guard<std::mutex> guard(_lock);
    _posted = false;
}

// The seniority counter is not reset, so ids heard after a clear get higher values than any given
// before it.
void ReceivedPacketQueue::clear() {
    std::lock_guard<std::mutex> guard(_lock);
    _waitingBySender.clear();
    _waiting.clear();
    _known.clear();
    _bySeniority.clear();
    _recency.clear();
    _posted = false;
    _dropped = 0;
}

size_t ReceivedPacketQueue::waitingSenders() {
    std::lock_guard<std::mutex> guard(_lock);
    return _waiting.size();
}

size_t ReceivedPacketQueue::knownSenders() {
    std::lock_guard<std::mutex> guard(_lock);
    return _known.size();
}

uint64_t ReceivedPacketQueue::dropped() {
    std::lock_guard<std::mutex> guard(_lock);
    return _dropped;
}

}  // namespace nsm
