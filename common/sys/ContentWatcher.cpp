/*
 * Runs one watcher thread that polls either a file's modification time or, for a path starting
 * with "@", a command, and reports each poll's outcome to the owner's callback as a change kind.
 * start stores the settings and launches run. checkNow and stop both signal _wake to end the wait
 * between polls; stop also clears _running, waits for _stopped and joins. _running is the flag the
 * owner and the thread share, and the poll counter goes up after each poll's callback has
 * returned.
 */
#include "common/sys/ContentWatcher.h"

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsFiles.h"

#include <sys/stat.h>

#include <cerrno>

namespace {
const char* const kContentWatcherTag = "ContentWatcher";
}

void ContentWatcher::start(const std::string& path, int intervalSecs, void* context, Callback callback) {
    _path = path;
    _callback = std::move(callback);
    _intervalSecs = intervalSecs;
    _context = context;
    // Clears the semaphores so that signals left from an earlier run do not cut short the first
    // waits of this one.
    _started.reset();
    _stopped.reset();
    _wake.reset();
    // Set before the thread exists, so the loop in run sees it true at its first check.
    _running = true;
    _thread = std::thread(&ContentWatcher::run, this);
}

void ContentWatcher::stop() {
    if (!_running) {
        return;
    }
    _running = false;
    _wake.notify();
    // Waits for the notify that run gives after its loop ends. For a command in the middle of a
    // run, this can take up to kCommandTimeoutMs.
    _stopped.wait();
    if (_thread.joinable()) {
        _thread.join();
    }
}

void ContentWatcher::checkNow() {
    if (_running) {
        _wake.notify();
    }
}

void ContentWatcher::run() {
    PlatformSetThreadName("contentWatcher");
    _started.notify();
    TESSAL_LOGD(kContentWatcherTag, "started for '%s'", _path.c_str());

    // For "@echo x" the command run is "echo x". Its output is reported as kChanged at every poll,
    // whatever it printed.
    const bool commandMode = !_path.empty() && _path[0] == '@';
    // The whole modification time, nanoseconds included: two saves within one
    // second are two changes.
    struct timespec lastModified {};
    int lastStatError = 0;  // of the poll before; 0 when it found the file

    while (_running) {
        if (commandMode) {
            std::string output =
                Utils::runCommand(Logging::getLogger(), kContentWatcherTag, _path.c_str() + 1, kCommandTimeoutMs);
            _callback(this, kChanged, _context, output.c_str(), output.size());
        } else {
            struct stat st;
            if (stat(_path.c_str(), &st) != 0) {
                // Told once per failure, not at every poll of a file that
                // stays away.
                const int error = errno != 0 ? errno : EIO;
                if (error != lastStatError) {
                    lastStatError = error;
                    TESSAL_LOGW(kContentWatcherTag, "stat() failed for '%s'", _path.c_str());
                    _callback(this, kUnavailable, _context, nullptr, 0);
                }
            } else {
                lastStatError = 0;
                if (st.st_mtim.tv_sec != lastModified.tv_sec || st.st_mtim.tv_nsec != lastModified.tv_nsec) {
                    // A lastModified that is still all zero means no earlier sighting, so this one
                    // is kFirstSeen. A file whose modification time is exactly 0 equals that start
                    // value and is never reported. A file that vanishes and returns is kChanged,
                    // because a failure does not clear lastModified.
                    if (lastModified.tv_sec != 0 || lastModified.tv_nsec != 0) {
                        TESSAL_LOGD(kContentWatcherTag, "'%s' changed", _path.c_str());
                        _callback(this, kChanged, _context, nullptr, 0);
                    } else {
                        TESSAL_LOGD(kContentWatcherTag, "'%s' changed for the first time", _path.c_str());
                        _callback(this, kFirstSeen, _context, nullptr, 0);
                    }
                    lastModified = st.st_mtim;
                }
            }
        }
        // Counted after the callback, so a rise in pollCount tells a waiter that the poll's report
        // has been delivered.
        _polls.fetch_add(1);

        // Skips the wait once stop has cleared _running during this poll.
        if (!_running) {
            break;
        }
        if (_intervalSecs > 0) {
            // Widened before multiplying, so that for example 3600 s becomes 3600000 ms without
            // int overflow.
            _wake.waitFor(static_cast<uint64_t>(_intervalSecs) * 1000);
        } else {
            _wake.wait();
        }
    }

    // Lets a waiting stop return and go on to join.
    _stopped.notify();
    TESSAL_LOGD(kContentWatcherTag, "completed for '%s", _path.c_str());
}
