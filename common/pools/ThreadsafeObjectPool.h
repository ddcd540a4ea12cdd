#pragma once

#include "common/pools/IObjectPool.h"
#include "common/pools/PoolCore.h"

// A pool of T (an IPooledObject with a default constructor) usable from any
// thread. Objects given back are reset (resetForReuse, once, as the pool
// keeps them) and kept on a LIFO stack, so the most recently used
// (cache-warm) one is handed out next, unless the byte limit (or, without
// one, the count limit) says to free them. Limits, counters and stacks are
// the PoolCore's: allocate and release are on the packet path and go through
// the calling thread's own cache, taking no lock shared by the threads unless
// that cache must be refilled, spilled, or given more of the limits
// (PoolCore.h says why the limits still hold).
template <typename T>
class ThreadsafeObjectPool : public PoolImpl<IObjectPool> {
public:
    ThreadsafeObjectPool() : PoolImpl(kHooks) {}

    void clear() override { _core.clear(); }

    IPooledObject* allocate() override {
        PoolCore::Outcome_t outcome;
        auto* object = static_cast<IPooledObject*>(_core.take(outcome));
        if (outcome == PoolCore::ocDenied) {
            return nullptr;
        }
        if (outcome == PoolCore::ocMiss) {
            object = new T();
            object->setPool(this);
            object->resetForReuse();
        }
        // A reused object was reset when the pool kept it.
        return object;
    }

    void release(IPooledObject* object) override {
        if (object != nullptr) {
            _core.giveBack(object, kHooks);
        }
    }

private:
    static void destroyObject(void* object) { delete static_cast<IPooledObject*>(object); }
    static uint64_t footprintOf(void* object) { return static_cast<IPooledObject*>(object)->getFootprintBytes(); }
    static void resetObject(void* object) { static_cast<IPooledObject*>(object)->resetForReuse(); }
    static constexpr PoolCore::ObjectHooks kHooks{&destroyObject, &footprintOf, &resetObject};
};
