/*
 * Application-drained speaker. readBuffer converts between the device and engine formats around
 * readEngineFormat, which registers the read under a fresh id, posts one mixing poll with
 * pollIntoV2 and waits on _pollDone. onAudioPolled copies the poll buffer to the reader only while
 * that id is still the waiting read, then wakes it. stopDevice clears _deviceStarted and also
 * wakes a waiting reader, which then returns 0. _readLock guards the read record, the id counter
 * and the polled count that the reader and the poll share.
 */
#include "tessal/media/devices/ApplicationSpeaker.h"

#include <algorithm>
#include <cstring>

#include "common/base/Logging.h"

namespace {
const char* const kApplicationSpeakerTag = "ApplicationSpeaker";
}  // namespace

ApplicationSpeaker::~ApplicationSpeaker() {
    // Qualified call: the application hears the stop before any destroy.
    ApplicationSpeaker::stopDevice();
    if (_deviceCtlFunc != nullptr && getDeviceId() > 0 && getInstanceId() > 0) {
        (void)_deviceCtlFunc(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()),
                             AudioDeviceOperation::kDestroy, 0);
    }
}

void ApplicationSpeaker::setDeviceCtlFunc(TessalAudioDeviceCallback function) {
    TESSAL_LOGD(kApplicationSpeakerTag, "setDeviceCtlFunc");
    _deviceCtlFunc = function;
}

int16_t* ApplicationSpeaker::pollBufferFor(size_t count) {
    // Grows only. An equal or smaller request reuses the current buffer, so a stale poll and a
    // later one of the same size write into the same array.
    if (_pollBufferSize < count || !_pollBuffer) {
        if (_pollBuffer) {
            _retiredPollBuffers.push_back(std::move(_pollBuffer));
        }
        // At least 1, so a zero-sample read still gets a non-null buffer.
        _pollBufferSize = std::max<size_t>(count, 1);
        _pollBuffer = std::make_unique<int16_t[]>(_pollBufferSize);
    }
    return _pollBuffer.get();
}

int32_t ApplicationSpeaker::readBuffer(int16_t* buffer, size_t count) {
    const int64_t engineRate = getEngineSamplingRate();
    const int64_t engineChannels = getEngineChannels();
    const int32_t rate = getSamplingRate();
    const int32_t channels = getChannels();
    if (engineRate <= 0 || engineChannels <= 0 || rate <= 0 || channels <= 0 ||
        (engineRate == rate && engineChannels == channels)) {
        return readEngineFormat(buffer, count);
    }
    // The engine audio of the same duration, in whole frames.
    const size_t frames = static_cast<size_t>(static_cast<int64_t>(count / static_cast<size_t>(channels)) *
                                              engineRate / rate);
    // Example: 3200 samples of 16000 Hz stereo are 1600 frames, which are 800 frames at 8000 Hz,
    // so 800 samples of mono engine audio.
    const size_t engineCount = frames * static_cast<size_t>(engineChannels);
    // Less than one device frame's worth, such as count 1 with two channels, polls nothing.
    if (engineCount == 0) {
        return 0;
    }
    if (_engineFormatBlock.size() < engineCount) {
        _engineFormatBlock.resize(engineCount);
    }
    const int32_t polled = readEngineFormat(_engineFormatBlock.data(), engineCount);
    if (polled <= 0) {
        return polled;
    }
    if (!_readConverter) {
        _readConverter = std::make_unique<AudioUtils::Resampler>(static_cast<int32_t>(engineRate),
                                                                 static_cast<int32_t>(engineChannels), rate, channels);
    }
    return static_cast<int32_t>(
        _readConverter->process(_engineFormatBlock.data(), static_cast<size_t>(polled), buffer, count));
}

int32_t ApplicationSpeaker::readEngineFormat(int16_t* buffer, size_t count) {
    // Drops a wake left by a stopDevice that had no reader waiting, so this wait ends only for
    // this read.
    _pollDone.reset();
    if (!_starting.load() && (!_deviceStarted.load() || _faultedAtMs.load() != 0)) {
        return 0;
    }
    int16_t* pollBuffer = nullptr;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(_readLock);
        pollBuffer = pollBufferFor(count);
        // Ids start at 1, leaving 0 to mean no read waiting.
        id = ++_lastReadId;
        _read = Read{id, buffer, count};
        _polledSamples = 0;
    }
    // The read's id travels as the first context pointer and comes back to
    // onAudioPolled, which takes only the current read's poll.
    pollIntoV2(pollBuffer, count, reinterpret_cast<void*>(static_cast<uintptr_t>(id)), nullptr);
    // Ends when onAudioPolled for this id notifies, or when stopDevice does.
    _pollDone.wait();

    std::lock_guard<std::mutex> guard(_readLock);
    // Cleared under the lock, so a poll that arrives later sees id 0 and leaves this reader's
    // buffer alone.
    _read = Read{};
    if (!_deviceStarted.load()) {
        _polledSamples = 0;
        return 0;
    }
    return static_cast<int32_t>(_polledSamples);
}

void ApplicationSpeaker::onAudioPolled(size_t count, void* context1, void*) {
    std::lock_guard<std::mutex> guard(_readLock);
    const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context1));
    if (_read.id == 0 || _read.id != id) {
        // Its reader has returned: nothing of the reader's is touched.
        return;
    }
    // The whole requested count is copied; _polledSamples, capped at the read's count, tells the
    // reader how much of it is valid.
    std::memcpy(_read.buffer, _pollBuffer.get(), _read.count * sizeof(int16_t));
    _polledSamples = std::min(count, _read.count);
    _pollDone.notify();
}

bool ApplicationSpeaker::startDevice() {
    TESSAL_LOGD(kApplicationSpeakerTag, "start %d", getDeviceId());
    if (_deviceCtlFunc == nullptr) {
        return false;
    }
    AudioOutput::start();
    // Cleared whatever the answer, so reads then go by _deviceStarted alone and a refused start
    // reads as stopped.
    _starting = false;
    const int32_t answer = _deviceCtlFunc(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()),
                                          AudioDeviceOperation::kStart, 0);
    // Only an instance the application has started is read from.
    _deviceStarted = (answer == 0);
    return answer == 0;
}

void ApplicationSpeaker::stopDevice() {
    TESSAL_LOGD(kApplicationSpeakerTag, "stop %d", getDeviceId());
    // Cleared before the notify, so the woken reader sees the stop and returns 0.
    _deviceStarted = false;
    _pollDone.notify();
    if (_deviceCtlFunc != nullptr) {
        (void)_deviceCtlFunc(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()),
                             AudioDeviceOperation::kStop, 0);
    }
}
