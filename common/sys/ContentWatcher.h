#pragma once

// Watches one source of configuration text on a thread named "contentWatcher"
// and calls its owner back. The source is a file, whose modification time is
// polled, or a command (a path beginning with "@"), which is run at every poll
// and whose standard output is handed over.
//
// The callback runs on the watcher thread and should only hand the work on
// (post a task). Start and stop belong to the owner's thread.

#include "common/base/TessalSemaphore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

class ContentWatcher {
public:
    // Change kinds given to the callback.
    static constexpr int kFirstSeen = 0;  // the file was seen for the first time
    static constexpr int kChanged = 1;    // its modification time changed, or a command ran
    // The file cannot be looked at (it is missing, for one); given once when
    // that starts or its reason changes, not at every poll.
    static constexpr int kUnavailable = 2;

    // (watcher, change kind, context, text, length). The text is the command's
    // output (empty when it failed, printed nothing or ran out of time); for a
    // file it is null with length 0 and the owner reads the file itself.
    using Callback =
        std::function<void(ContentWatcher* watcher, int changeKind, void* context, const char* text, size_t length)>;

    // Time-out of one run of a command.
    static constexpr int kCommandTimeoutMs = 15000;

    ContentWatcher() = default;
    ContentWatcher(const ContentWatcher&) = delete;
    ContentWatcher& operator=(const ContentWatcher&) = delete;
    ~ContentWatcher() { stop(); }

    // Starts watching: the first poll happens at once, then every interval
    // seconds; with an interval of 0 or less only when woken by checkNow. The
    // callback must be set. Must not be called while the watcher runs.
    void start(const std::string& path, int intervalSecs, void* context, Callback callback);

    // Returns once the thread has finished its current poll (for a command,
    // up to the command's time-out).
    void stop();

    // Makes the next poll happen at once.
    void checkNow();

    // Polls made so far (each counted once its callback, if any, returned).
    uint64_t pollCount() const { return _polls.load(); }

private:
    void run();

    std::string _path;  // "@" followed by a command line, or a file path
    void* _context = nullptr;
    int _intervalSecs = 0;
    std::atomic<bool> _running{false};  // written by the owner, read by the thread
    std::atomic<uint64_t> _polls{0};    // written by the thread
    Callback _callback;
    std::thread _thread;
    TessalSemaphore _started;
    TessalSemaphore _stopped;
    TessalSemaphore _wake;  // ends the wait between polls early
};
