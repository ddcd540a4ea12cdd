#include "common/sys/SignalListener.h"

#include "common/base/Logging.h"
#include "common/base/Platform.h"

#include <fcntl.h>

#include <cerrno>
#include <ctime>

namespace Sys {

namespace {
const char* const kSignalListenerTag = "Sys";
constexpr long kNsPerSecond = 1000000000L;
constexpr long kRecheckIntervalNs = 200000000L;  // 200 ms
}

bool SignalListener::start(const std::string& name, Callback callback, void* userData) {
    stop();
    _name = name;
    _callback = std::move(callback);
    _userData = userData;

    // An existing semaphore is used with whatever count it holds.
    sem_t* semaphore = sem_open(_name.c_str(), O_CREAT, 0660, 0);
    if (semaphore == SEM_FAILED) {
        TESSAL_LOGE(kSignalListenerTag, "sem_open failed with errno=%d", errno);
        return false;
    }
    _semaphore = semaphore;
    _running = true;
    _thread = std::thread(&SignalListener::run, this);
    return true;
}

void SignalListener::stop() {
    if (_running) {
        _running = false;
        sem_post(_semaphore);
    }
    if (_thread.joinable()) {
        _thread.join();
    }
    if (_semaphore != nullptr) {
        sem_close(_semaphore);
        sem_unlink(_name.c_str());
        _semaphore = nullptr;
    }
}

void SignalListener::run() {
    // Most names make this longer than the system allows; the thread then
    // keeps its creator's name.
    std::string threadName = "sigListener:" + _name;
    PlatformSetThreadName(threadName.c_str());

    // The wait has a time-out so that the thread sees stop even when another
    // process listening on the same name took the post meant to wake it.
    while (_running) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += kRecheckIntervalNs;
        if (deadline.tv_nsec >= kNsPerSecond) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= kNsPerSecond;
        }
        if (sem_timedwait(_semaphore, &deadline) != 0) {
            if (errno == EINTR || errno == ETIMEDOUT) {
                continue;  // a signal handler ran, or time to look at _running again
            }
            TESSAL_LOGE(kSignalListenerTag, "sem_wait failed with errno=%d for semaphore '%s'", errno, _name.c_str());
            break;
        }
        if (!_running) {
            break;  // the post came from stop
        }
        TESSAL_LOGD(kSignalListenerTag, "semaphore '%s' signalled", _name.c_str());
        _callback(_userData);
    }
}

}  // namespace Sys
