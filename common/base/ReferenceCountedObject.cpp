/*
 * Out-of-line members of the reference count: the count starts at 0, addRef and the snapshot read
 * use sequentially consistent atomics, and the default last release deletes the object.
 */
#include "common/base/ReferenceCountedObject.h"

ReferenceCountedObject::ReferenceCountedObject() {
    _refCount.store(0, std::memory_order_seq_cst);
}

ReferenceCountedObject::~ReferenceCountedObject() = default;

void ReferenceCountedObject::addRef() {
    _refCount.fetch_add(1, std::memory_order_seq_cst);
}

void ReferenceCountedObject::onLastRelease() {
    delete this;
}

int ReferenceCountedObject::getReferenceCount() {
    return _refCount.load(std::memory_order_seq_cst);
}
