/*
 * Keeps a mutex-guarded list of owned objects, each one deleted either by detach() or when the
 * list is emptied by detachAll() or the destructor.
 */
#include "tessal/media/rtp/Attacher.h"

#include <algorithm>

Attacher::~Attacher() {
    detachAll();
}

void Attacher::attach(Object* object) {
    if (object == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(_lock);
    // Attaching the same pointer twice keeps one entry, so it is deleted only once.
    if (std::find(_objects.begin(), _objects.end(), object) == _objects.end()) {
        _objects.push_back(object);
    }
}

bool Attacher::detach(Object* object) {
    std::lock_guard<std::mutex> guard(_lock);
    auto it = std::find(_objects.begin(), _objects.end(), object);
    if (it == _objects.end()) {
        return false;
    }
    delete *it;
    _objects.erase(it);
    return true;
}

void Attacher::detachAll() {
    std::vector<Object*> gone;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Swapping empties the list under the lock, so objects attached during the deletions below
        // stay attached.
        gone.swap(_objects);
    }
    // Deleted outside the lock: an object's destructor may use the attacher.
    for (Object* object : gone) {
        delete object;
    }
}

std::vector<Attacher::Object*> Attacher::getAttached() {
    std::lock_guard<std::mutex> guard(_lock);
    return _objects;
}
