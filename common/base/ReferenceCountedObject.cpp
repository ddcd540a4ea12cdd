#include "common/base/ReferenceCountedObject.h"

ReferenceCountedObject::ReferenceCountedObject() {
    _refCount.store(0, std::memory_order_seq_cst);
}

ReferenceCountedObject::~ReferenceCountedObject() = default;

void ReferenceCountedObject::addRef() {
    _refCount.fetch_add(1, std::memory_order_seq_cst);
}

void ReferenceCountedObject::release() {
    // Exactly one thread sees the transition 1 -> 0; the full ordering makes
    // every other thread's writes visible to it before it tears down.
    if (_refCount.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        onLastRelease();
    }
}

void ReferenceCountedObject::onLastRelease() {
    delete this;
}

int ReferenceCountedObject::getReferenceCount() {
    return _refCount.load(std::memory_order_seq_cst);
}
