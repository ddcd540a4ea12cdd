#pragma once

#include <atomic>
#include <cstdint>

// Base of every object whose lifetime is shared between threads and queued
// tasks. The count starts at 0: the creator takes the first reference itself.
// Whoever posts a task on the object's behalf adds a reference first and the
// task releases it when it has run (or the poster releases it at once when the
// post is refused). The release that brings the count to 0 calls
// onLastRelease() on the releasing thread, so an object may be destroyed on any
// worker, reader or timer thread.
//
// Releasing more often than adding is a caller error and is not guarded.
class ReferenceCountedObject {
public:
    ReferenceCountedObject();
    ReferenceCountedObject(const ReferenceCountedObject&) = delete;
    ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;
    virtual ~ReferenceCountedObject();

    virtual void addRef();

    // Inline, so that a call on a final class (a pooled buffer) compiles to
    // the count check and a direct call of its onLastRelease().
    virtual void release() {
        // The holder of the only reference is the last one: no other thread
        // can add a reference without holding one. Reading the count
        // (acquire: the releases before it are seen) spares the
        // read-modify-write, which costs far more, in the common case of a
        // buffer or packet held by one task.
        if (_refCount.load(std::memory_order_acquire) == 1) {
            _refCount.store(0, std::memory_order_relaxed);
            onLastRelease();
            return;
        }
        // Otherwise exactly one thread sees the transition 1 -> 0; the full
        // ordering makes every other thread's writes visible to it before it
        // tears down.
        if (_refCount.fetch_sub(1, std::memory_order_seq_cst) == 1) {
            onLastRelease();
        }
    }

    // Called once, by the release that brought the count to 0. Deletes the
    // object; a pooled buffer hands itself back to its pool instead.
    virtual void onLastRelease();

    // A snapshot; other threads may change it at any moment.
    virtual int getReferenceCount();

protected:
    // The creator's first reference on an object no other thread can reach
    // yet (count 0, not yet handed out): a plain store instead of addRef().
    void takeFirstReference() { _refCount.store(1, std::memory_order_relaxed); }

private:
    std::atomic<int32_t> _refCount;
};
