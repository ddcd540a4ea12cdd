#include "bridge/election/ReceivedPacketQueue.h"

namespace nsm {

void ReceivedPacketQueue::setHoldOffMs(int64_t holdOffMs) {
    std::lock_guard<std::mutex> guard(_lock);
    _holdOffMs = holdOffMs < 1 ? 1 : holdOffMs;
}

uint64_t ReceivedPacketQueue::hear(const std::string& sender, int64_t nowMs) {
    auto it = _known.find(sender);
    if (it != _known.end()) {
        it->second.lastHeardMs = nowMs;
        _recency.splice(_recency.begin(), _recency, it->second.recency);
        return it->second.seniority;
    }
    if (_known.size() >= kMaxKnownSenders) {
        // Not heard within the hold-off: the least recently heard goes; else
        // the one first heard last.
        auto victim = _known.find(_recency.back());
        if (nowMs - victim->second.lastHeardMs <= _holdOffMs) {
            victim = _known.find(std::prev(_bySeniority.end())->second);
        }
        _recency.erase(victim->second.recency);
        _bySeniority.erase(victim->second.seniority);
        _known.erase(victim);
    }
    Known known;
    known.seniority = ++_nextSeniority;
    known.lastHeardMs = nowMs;
    _recency.push_front(sender);
    known.recency = _recency.begin();
    _bySeniority.emplace(known.seniority, sender);
    _known.emplace(sender, known);
    return known.seniority;
}

bool ReceivedPacketQueue::offer(const std::string& sender, json packet, bool departure, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(_lock);
    const uint64_t seniority = hear(sender, nowMs);
    auto found = _waitingBySender.find(sender);
    if (found == _waitingBySender.end()) {
        if (_waiting.size() >= kMaxWaitingSenders) {
            // Room only by displacing the waiting sender first heard last,
            // when that was later than this one.
            auto youngest = _waiting.begin();
            for (auto w = _waiting.begin(); w != _waiting.end(); ++w) {
                if (w->seniority > youngest->seniority) {
                    youngest = w;
                }
            }
            if (youngest->seniority <= seniority) {
                _dropped++;
                return false;
            }
            _waitingBySender.erase(youngest->sender);
            _waiting.erase(youngest);
            _dropped++;
        }
        Waiting waiting;
        waiting.sender = sender;
        waiting.seniority = seniority;
        _waiting.push_back(std::move(waiting));
        found = _waitingBySender.emplace(sender, std::prev(_waiting.end())).first;
    }
    Waiting& waiting = *found->second;
    if (!departure) {
        waiting.state = std::move(packet);
    } else if (!waiting.departure) {
        waiting.departure = std::move(packet);
    } else {
        // Departures add up: each names resources the sender gave up.
        json& entries = (*waiting.departure)["r"];
        const auto more = packet.find("r");
        if (entries.is_array() && more != packet.end() && more->is_array()) {
            for (auto& entry : *more) {
                if (entries.size() >= kMaxDepartureEntries) {
                    break;
                }
                entries.push_back(std::move(entry));
            }
        }
    }
    if (_posted) {
        return false;
    }
    _posted = true;
    return true;
}

std::vector<ReceivedPacketQueue::json> ReceivedPacketQueue::take() {
    std::list<Waiting> taken;
    {
        std::lock_guard<std::mutex> guard(_lock);
        taken.swap(_waiting);
        _waitingBySender.clear();
        _posted = false;
    }
    std::vector<json> packets;
    packets.reserve(taken.size());
    for (auto& waiting : taken) {
        if (waiting.state) {
            packets.push_back(std::move(*waiting.state));
        }
        if (waiting.departure) {
            packets.push_back(std::move(*waiting.departure));
        }
    }
    return packets;
}

void ReceivedPacketQueue::postRefused() {
    std::lock_guard<std::mutex> guard(_lock);
    _posted = false;
}

void ReceivedPacketQueue::clear() {
    std::lock_guard<std::mutex> guard(_lock);
    _waiting.clear();
    _waitingBySender.clear();
    _known.clear();
    _recency.clear();
    _bySeniority.clear();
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
