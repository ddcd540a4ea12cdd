#include "tessal/media/devices/FileMicrophone.h"

#include <strings.h>

#include <chrono>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/exec/TaskExecutor.h"

namespace {
const char* const kFileMicrophoneTag = "FileMicrophone";
const char* const FILE_SCHEME = "file://";
}  // namespace

FileMicrophone::~FileMicrophone() {
    if (_running.load() || _thread.joinable() || _registered.load()) {
        FileMicrophone::stop();
    }
    closeEventGate();
}

void FileMicrophone::setFileName(const char* address) {
    _fileName = (address != nullptr) ? address : "";
    if (_fileName.size() >= 7 && strncasecmp(_fileName.c_str(), FILE_SCHEME, 7) == 0) {
        _fileName.erase(0, 7);
    }
}

void FileMicrophone::setRepeatCount(int32_t repeats) {
    if (repeats < 0) {
        _loopForever = true;
        _repeatsLeft = 0;
    } else {
        _loopForever = false;
        _repeatsLeft = repeats;
    }
}

bool FileMicrophone::start() {
    if (_running.load()) {
        return true;
    }
    if (!AudioInput::start()) {
        sendEvent(IAudioEntityNotification::neStartFailed);
        return false;
    }
    // A run that ended at the end of the file is still to be wound up: its
    // thread joined and its timer registration left, so that no tick of the
    // old run reads the resource while the new thread loads it again.
    if (_thread.joinable()) {
        _thread.join();
    }
    if (_registered.exchange(false) && _engine != nullptr) {
        _engine->unregisterFromHighResTimer(this, kTickIntervalNs);
    }
    _running = true;
    closeEventGate();
    _eventGate = std::make_shared<EventGate>();
    _eventGate->microphone = this;
    _thread = std::thread([this] { loadAndWait(); });
    return true;
}

void FileMicrophone::stop() {
    _running = false;
    if (_thread.joinable()) {
        _thread.join();
    }
    // Events the thread posted that have not run yet are dropped: nothing
    // reaches the listener after the stop's own event.
    closeEventGate();
    // Only after the join: a thread still loading may have registered after
    // the flag went down.
    if (_registered.exchange(false) && _engine != nullptr) {
        _engine->unregisterFromHighResTimer(this, kTickIntervalNs);
    }
    AudioInput::stop();
    sendEvent(IAudioEntityNotification::neStopped);
}

void FileMicrophone::loadAndWait() {
    PlatformSetThreadName("fileMicrophone");
    const auto rate = static_cast<int32_t>(_engineSamplingRate);
    const auto channels = static_cast<int32_t>(_engineChannels);
    if (!_resource.loadRiff(_fileName.c_str()) && !_resource.loadRaw(_fileName.c_str(), rate, channels)) {
        postEvent(IAudioEntityNotification::neStartFailed);
        return;
    }
    if (!_resource.resample(rate, channels)) {
        postEvent(IAudioEntityNotification::neStartFailed);
        TESSAL_LOGE(kFileMicrophoneTag, "unsupported format for '%s'", _fileName.c_str());
        return;
    }
    if (_running.load()) {
        _position = 0;
        _ticksPerDelivery = _streamingIntervalMs / 10;
        _tickCountdown = _ticksPerDelivery;
        _samplesPerDelivery = _ticksPerDelivery * 10 * (static_cast<int64_t>(channels) * rate / 1000);
        postEvent(IAudioEntityNotification::neStarted);
        if (_engine != nullptr) {
            _registered = true;
            _engine->registerForHighResTimer(this, kTickIntervalNs);
        }
        while (_running.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    TESSAL_LOGD(kFileMicrophoneTag, "ended streaming file '%s'", _fileName.c_str());
}

void FileMicrophone::onHighResTimerTick(uint64_t, uint64_t) {
    if (!_running.load()) {
        return;
    }
    if (--_tickCountdown != 0) {
        return;
    }
    _tickCountdown = _ticksPerDelivery;
    const auto count = static_cast<size_t>(_resource.getSampleCount());
    if (_position + _samplesPerDelivery > static_cast<int64_t>(count)) {
        if (_loopForever) {
            TESSAL_LOGD(kFileMicrophoneTag, "restarting infinite streaming on '%s'", _fileName.c_str());
            _position = 0;
        } else if (_repeatsLeft > 0) {
            _position = 0;
            _repeatsLeft--;
            TESSAL_LOGD(kFileMicrophoneTag, "restarting looped streaming on '%s', %d repeats left", _fileName.c_str(),
                        _repeatsLeft);
        } else {
            _running = false;
            TESSAL_LOGD(kFileMicrophoneTag, "end of file on '%s'", _fileName.c_str());
            sendEvent(IAudioEntityNotification::neEndOfFile);
            return;
        }
        // A file shorter than one block has nothing to deliver even rewound.
        if (_samplesPerDelivery > static_cast<int64_t>(count)) {
            return;
        }
    }
    notifyTargets(_resource.getSamples() + _position, static_cast<size_t>(_samplesPerDelivery));
    _position += _samplesPerDelivery;
}

void FileMicrophone::sendEvent(IAudioEntityNotification::NotificationEvent_t event) {
    if (_eventListener != nullptr) {
        _eventListener->onAudioEntityNotification(this, event);
    }
}

void FileMicrophone::closeEventGate() {
    if (_eventGate) {
        std::lock_guard<std::mutex> guard(_eventGate->lock);
        _eventGate->microphone = nullptr;
    }
    _eventGate.reset();
}

void FileMicrophone::postEvent(IAudioEntityNotification::NotificationEvent_t event) {
    TaskExecutor* executor = (_engine != nullptr) ? _engine->getMainExecutor() : nullptr;
    if (executor == nullptr) {
        sendEvent(event);
        return;
    }
    // No reference on the microphone: the gate tells the task whether the
    // run that posted it is still on, and holds the microphone's destruction
    // back while the listener is being called.
    (void)executor->submit(
        "fileMicrophoneEvent",
        [gate = _eventGate, event]() {
            std::lock_guard<std::mutex> guard(gate->lock);
            if (gate->microphone != nullptr) {
                gate->microphone->sendEvent(event);
            }
        },
        0, nullptr, -1);
}
