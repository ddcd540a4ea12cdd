#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/pools/IObjectPool.h"

// A pool of T (an IPooledObject with a default constructor) usable from any
// thread. Objects given back are kept on a LIFO stack, so the most recently
// used (cache-warm) one is handed out next, unless the byte limit (or, without
// one, the count limit) says to free them. New objects are constructed outside
// the lock.
template <typename T>
class ThreadsafeObjectPool : public IObjectPool {
public:
    ThreadsafeObjectPool() = default;
    ~ThreadsafeObjectPool() override { deleteHeld(); }

    std::string getStatsText() override {
        std::lock_guard<std::mutex> guard(_lock);
        return formatStatsText();
    }

    void setMaxPooledBytes(uint64_t value) override {
        std::lock_guard<std::mutex> guard(_lock);
        _maxPooledBytes = value;
    }

    void setMaxPooledObjects(uint64_t value) override {
        std::lock_guard<std::mutex> guard(_lock);
        _maxPooledObjects = value;
    }

    void setMaxActiveObjects(uint64_t value) override {
        std::lock_guard<std::mutex> guard(_lock);
        _maxActiveObjects = value;
    }

    void getStats(PoolStats& stats) override {
        std::lock_guard<std::mutex> guard(_lock);
        fillStats(stats);
    }

    void performHousekeeping() override {}

    void clear() override { deleteHeld(); }

    IPooledObject* allocate() override {
        IPooledObject* object = nullptr;
        {
            std::unique_lock<std::mutex> guard(_lock);
            if (activeLimitReached()) {
                _denials++;
                return nullptr;
            }
            if (!_held.empty()) {
                object = _held.back();
                _held.pop_back();
                _pooledObjects--;
                _pooledBytes -= object->getFootprintBytes();
                _allocations++;
                _hits++;
            } else {
                guard.unlock();
                object = new T();
                guard.lock();
                object->setPool(this);
                _allocations++;
                _misses++;
            }
        }
        object->resetForReuse();
        return object;
    }

    void release(IPooledObject* object) override {
        if (object == nullptr) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(_lock);
            _releases++;
            if (!mustFreeOnRelease(object->getFootprintBytes())) {
                object->resetForReuse();
                // Measured again: the reset may change what the object holds.
                _pooledBytes += object->getFootprintBytes();
                _pooledObjects++;
                _held.push_back(object);
                return;
            }
        }
        delete object;
    }

private:
    void deleteHeld() {
        std::vector<IPooledObject*> held;
        {
            std::lock_guard<std::mutex> guard(_lock);
            held.swap(_held);
            _pooledObjects = 0;
            _pooledBytes = 0;
        }
        for (IPooledObject* object : held) {
            delete object;
        }
    }

    std::mutex _lock;
    std::vector<IPooledObject*> _held;  // guarded by _lock; the back is the top
};
