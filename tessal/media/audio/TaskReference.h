#pragma once

#include <utility>

#include "common/base/ReferenceCountedObject.h"

// One reference on a ReferenceCountedObject, held by a posted task's callable.
// Adopting takes over a reference the poster already holds; copying adds one;
// destruction releases. Because the executor destroys the callable of a task
// that has run, that was cancelled, or whose post was refused, the reference
// goes in every case without further code at the post.
template <typename T>
class TaskReference {
public:
    // Takes over one reference the caller already added (or null).
    static TaskReference adopt(T* object) { return TaskReference(object); }

    TaskReference(const TaskReference& other) : _object(other._object) {
        if (_object != nullptr) {
            _object->addRef();
        }
    }
    TaskReference(TaskReference&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
    TaskReference& operator=(const TaskReference&) = delete;
    TaskReference& operator=(TaskReference&&) = delete;
    ~TaskReference() {
        if (_object != nullptr) {
            _object->release();
        }
    }

    T* get() const { return _object; }
    T* operator->() const { return _object; }

private:
    explicit TaskReference(T* object) : _object(object) {}

    T* _object;
};
