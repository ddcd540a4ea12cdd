#pragma once

#include <mutex>
#include <vector>

// Keeps objects that live as long as their holder: attach() hands one over,
// detach() deletes it early, and the holder's destruction deletes the rest.
// Every operation takes the attacher's lock; any thread.
class Attacher {
public:
    // What can be attached: anything deletable through this base.
    class Object {
    public:
        virtual ~Object() = default;
    };

    Attacher() = default;
    Attacher(const Attacher&) = delete;
    Attacher& operator=(const Attacher&) = delete;
    // Deletes every attached object.
    virtual ~Attacher();

    // Takes ownership unless the object is attached already (or null).
    virtual void attach(Object* object);
    // Deletes the object when it is attached; false when it is not.
    virtual bool detach(Object* object);
    virtual void detachAll();
    // A copy of the list as it stands.
    virtual std::vector<Object*> getAttached();

private:
    std::mutex _lock;
    std::vector<Object*> _objects;  // owned; guarded by _lock
};
