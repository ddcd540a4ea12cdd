#pragma once

// Waits on a named POSIX semaphore on a thread named "sigListener:<name>" and
// calls its owner back once for every post, by any process. Posts that arrive
// while the callback runs are counted by the semaphore and delivered one after
// another. The semaphore is created when missing and its name removed from the
// system at stop.
//
// The callback runs on the listening thread. Start and stop belong to the
// owner's thread.

#include <semaphore.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace Sys {

class SignalListener {
public:
    using Callback = std::function<void(void* userData)>;

    SignalListener() = default;
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;
    ~SignalListener() { stop(); }

    // Stops a previous listener first, then opens (or creates, mode 0660,
    // count 0) the semaphore and starts listening. False when it cannot be
    // opened.
    bool start(const std::string& name, Callback callback, void* userData);

    // Ends the listening thread, closes the semaphore and unlinks its name.
    // Nothing on a listener that never started. Returns within a fraction of
    // a second even when another process listening on the same name takes the
    // wake-up post.
    void stop();

private:
    void run();

    Callback _callback;
    void* _userData = nullptr;
    std::string _name;
    std::thread _thread;
    std::atomic<bool> _running{false};  // written by the owner, read by the thread
    sem_t* _semaphore = nullptr;
};

}  // namespace Sys
