/*
 * Keeps the link's outstanding requests in an id-ordered map under one mutex: begin() issues an id
 * and a deadline, end() and clear() drop entries silently, and performHouseKeeping() reports and
 * drops the overdue ones.
 */
#include "tessal/transport/link/TransactionManager.h"

#include "common/base/UtilsTime.h"

uint32_t TransactionManager::begin(TimeoutCallback callback, void* context, uint32_t timeoutMs) {
    std::lock_guard<std::mutex> guard(_lock);
    // Skips 0 and every pending id; with the last id at 4 and 5 pending, the loop tries 5, then
    // issues 6.
    do {
        ++_lastId;
        if (_lastId == 0) {
            _lastId = 1;
        }
    } while (_pending.count(_lastId) != 0);
    const uint64_t deadline = static_cast<uint64_t>(Utils::steadyNowMs()) + timeoutMs;
    _pending[_lastId] = Transaction{callback, context, deadline};
    return _lastId;
}

void TransactionManager::end(uint32_t id) {
    std::lock_guard<std::mutex> guard(_lock);
    _pending.erase(id);
}

void TransactionManager::clear() {
    std::lock_guard<std::mutex> guard(_lock);
    _pending.clear();
}

void TransactionManager::performHouseKeeping() {
    std::lock_guard<std::mutex> guard(_lock);
    if (_pending.empty()) {
        return;
    }
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (now >= it->second.deadlineMs) {
            if (it->second.callback != nullptr) {
                it->second.callback(it->first, it->second.context);
            }
            // erase returns the next entry, so the walk goes on past the removed one.
            it = _pending.erase(it);
        } else {
            ++it;
        }
    }
}
