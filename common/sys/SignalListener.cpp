#include "common/sys/SignalListener.h"

#include "common/base/Logging.h"
#include "common/base/Platform.h"

#include <fcntl.h>

#include <cerrno>

namespace Sys {

namespace {
const char* const kTag = "Sys";
}

bool SignalListener::start(const std::string& name, Callback callback, void* userData) {
    stop();
    _name = name;
    _callback = std::move(callback);
    _userData = userData;

    // An existing semaphore is used with whatever count it holds.
    sem_t* semaphore = sem_open(_name.c_str(), O_CREAT, 0660, 0);
    if (semaphore == SEM_FAILED) {
        TESSAL_LOGE(kTag, "sem_open failed with errno=%d", errno);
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

    while (_running) {
        if (sem_wait(_semaphore) != 0) {
            if (errno == EINTR) {
                continue;  // a signal handler ran; keep listening
            }
            TESSAL_LOGE(kTag, "sem_wait failed with errno=%d for semaphore '%s'", errno, _name.c_str());
            break;
        }
        if (!_running) {
            break;  // the post came from stop
        }
        TESSAL_LOGD(kTag, "semaphore '%s' signalled", _name.c_str());
        _callback(_userData);
    }
}

}  // namespace Sys
