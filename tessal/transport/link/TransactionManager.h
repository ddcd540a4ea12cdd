#pragma once

#include <cstdint>
#include <map>
#include <mutex>

// The requests a router link has sent and still waits to hear back about. A
// request gets a fresh 32-bit id, carried in the message header and echoed by
// the answer; the answer ends the transaction, and one whose deadline passes
// first is reported once to its callback.
//
// Every operation may be called from any thread and holds _lock for all of its
// work (the link calls them all from its executor, "leafQ"). Callbacks run
// with _lock held: a callback must not call back into the manager.
class TransactionManager {
public:
    // Called on expiry with the transaction's id and the context given to
    // begin().
    using TimeoutCallback = void (*)(uint32_t id, void* context);

    TransactionManager() = default;
    TransactionManager(const TransactionManager&) = delete;
    TransactionManager& operator=(const TransactionManager&) = delete;
    // Discards what is pending without calling anything.
    virtual ~TransactionManager() = default;

    // A new id, one past the last one handed out and past every pending one;
    // never 0, which on the wire means "no transaction" (after 4294967295 the
    // ids go on at 1). The transaction expires at the first housekeeping pass
    // at or after now + timeoutMs.
    uint32_t begin(TimeoutCallback callback, void* context, uint32_t timeoutMs);

    // Forgets the transaction without calling its callback; an id that is not
    // pending is ignored.
    void end(uint32_t id);

    // Forgets every transaction without calling anything.
    void clear();

    // Calls the callback of every transaction whose deadline has come, in
    // rising id order, and forgets them.
    void performHouseKeeping();

protected:
    // Where the id sequence goes on from: lets a test reach the wrap of the
    // 32-bit ids without four billion transactions.
    void setLastId(uint32_t id) {
        std::lock_guard<std::mutex> guard(_lock);
        _lastId = id;
    }

private:
    struct Transaction {
        TimeoutCallback callback;
        void* context;        // not owned
        uint64_t deadlineMs;  // Utils::steadyNowMs at begin + the time-out
    };

    std::mutex _lock;
    uint32_t _lastId = 0;                      // guarded by _lock
    std::map<uint32_t, Transaction> _pending;  // guarded by _lock; by id
};
