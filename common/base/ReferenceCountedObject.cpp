#include "common/base/ReferenceCountedObject.h"

ReferenceCountedObject::ReferenceCountedObject() {
    _refCount.store(0, std::memory_order_seq_cst);
}

ReferenceCountedObject::~ReferenceCountedObject() = default;

void ReferenceCountedObject::addRef() {
    _refCount.fetch_add(1, std::memory_order_seq_cst);
}

void ReferenceCountedObject::release() {
    // The holder of the only reference is the last one: no other thread can
    // add a reference without holding one. Reading the count (acquire: the
    // releases before it are seen) spares the read-modify-write, which costs
    // far more, in the common case of a buffer or packet held by one task.
    if (_refCount.load(std::memory_order_acquire) == 1) {
        _refCount.store(0, std::memory_order_relaxed);
        onLastRelease();
        return;
    }
    // Otherwise exactly one thread sees the transition 1 -> 0; the full
    // ordering makes every other thread's writes visible to it before it tears
    // down.
    if (_refCount.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        onLastRelease();
    }
}

void ReferenceCountedObject::takeFirstReference() {
    _refCount.store(1, std::memory_order_relaxed);
}

void ReferenceCountedObject::onLastRelease() {
    delete this;
}

int ReferenceCountedObject::getReferenceCount() {
    return _refCount.load(std::memory_order_seq_cst);
}
