/*
 * Implements the speaker base: source registration, the mixing poll, the pending queue of a
 * wrapped output, the device-queue counters, and task posting. Every task goes through postOwned,
 * which tags it with this output and holds a reference until the task runs or is dropped, and
 * runStopSequence cancels those tasks before stopping the device. The first registered source
 * creates the noise suppressor when enabled and starts the device. unregisterSource only stamps a
 * time, and checkInactivity later stops the device from it. pollIntoV2 either answers from the
 * pending queue on the device's thread or posts pollInto to "engineMainQ".
 */
#include "tessal/media/audio/AudioOutput.h"

#include <algorithm>
#include <cstring>

#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/exec/TaskExecutor.h"
#include "tessal/media/processing/AudioUtils.h"
#include "tessal/media/audio/TaskReference.h"
#include "tessal/media/audio/TrackedOperation.h"

namespace {
const char* const kAudioOutputTag = "AudioOutput";
// checkInactivity compares with a strict greater-than, so a gap of exactly 5000 ms does not yet
// stop the device.
constexpr int64_t kInactivityStopMs = 5000;
}  // namespace

AudioOutput::AudioOutput() {
    _descriptor.direction = ConfigurationObjects::AudioDeviceDescriptor::dirOutput;
    _descriptor.channels = 2;
}

AudioOutput::~AudioOutput() = default;

int64_t AudioOutput::nowMs() {
    return (_engine != nullptr) ? _engine->steadyNowMs() : Utils::steadyNowMs();
}

const ConfigurationObjects::EnginePolicyAudio& AudioOutput::getEngineAudioSettings() {
    if (_engine != nullptr) {
        return _engine->getEngineAudioSettings();
    }
    static const ConfigurationObjects::EnginePolicyAudio defaults;
    return defaults;
}

// Without an executor this returns false before taking a reference, so nothing has to be released.
bool AudioOutput::postOwned(const char* name, std::function<void(AudioOutput*)> body) {
    TaskExecutor* executor = (_engine != nullptr) ? _engine->getMainExecutor() : nullptr;
    if (executor == nullptr) {
        return false;
    }
    addRef();
    // adopt takes over the reference added just above, so the lambda owns exactly one reference,
    // and destroying the callable, after running or on refusal or cancellation, gives it back.
    auto self = TaskReference<AudioOutput>::adopt(this);
    // A refused or cancelled task drops its callable, and with it the
    // reference.
    return executor->submit(
        name, [self = std::move(self), body = std::move(body)]() { body(self.get()); }, 0, this, -1);
}

bool AudioOutput::start() {
    TESSAL_TRACK_OPERATION();
    _startedAtMs = nowMs();
    _queuedSamples = 0;
    _queuedMs = 0;
    const auto& audio = getEngineAudioSettings();
    // Rate times channels is one second of samples, so the limit is half a second: 16000 Hz mono
    // gives 8000 samples, 48000 Hz stereo gives 48000.
    const int32_t limit = audio.internalRate * audio.internalChannels / 2;
    {
        // The lock is held because a device thread may be draining the queue through
        // takePendingSamples at the same time.
        std::lock_guard<std::mutex> guard(_pendingMutex);
        _pendingSamples.clear();
        // A non-positive limit becomes 0, and queuePendingSamples then keeps nothing, since every
        // count is at least the limit and the kept range is empty.
        _pendingLimit = (limit > 0) ? static_cast<size_t>(limit) : 0;
        _pendingSamples.reserve(_pendingLimit);
    }
    _faultedAtMs.store(0);
    _starting = true;
    return true;
}

void AudioOutput::stop() {
    TESSAL_TRACK_OPERATION();
    if (!_sources.empty()) {
        TESSAL_LOGW(kAudioOutputTag, "stopping an audio output device that has registered sources");
    }
    runStopSequence();
}

void AudioOutput::runStopSequence() {
    TESSAL_TRACK_OPERATION();
    // Cancel first: once the sequence has begun on "engineMainQ", no poll or
    // counter task of this output queued before it can run.
    if (_engine != nullptr && _engine->getMainExecutor() != nullptr) {
        _engine->getMainExecutor()->cancelTasksForOwner(this);
    }
    // The device is stopped only after the owned tasks are cancelled, so no queued poll reaches a
    // device that is going down.
    stopDevice();
    // A zero time makes checkInactivity do nothing until a source is removed again.
    _lastSourceGoneMs = 0;
    _startedAtMs = 0;
    clearPendingSamples();
}

void AudioOutput::mute() {
    TESSAL_LOGF(kAudioOutputTag, "cannot call mute on this device!");
}

void AudioOutput::unmute() {
    TESSAL_LOGF(kAudioOutputTag, "cannot call unmute on this device!");
}

bool AudioOutput::setVolumeLevels(int32_t, int32_t) {
    TESSAL_LOGF(kAudioOutputTag, "cannot set volume levels on this device!");
    return false;
}

void AudioOutput::onAudioPolled(size_t, void*, void*) {
    TESSAL_LOGF(kAudioOutputTag, "override onAudioPolled!");
}

void AudioOutput::checkInactivity() {
    TESSAL_TRACK_OPERATION();
    // Example: the last source went at 1000 ms; at 6000 ms the gap is 5000, which is not over the
    // limit, so the device keeps running; at 6001 ms it stops. The stop sequence then zeroes the
    // time, so the check does not stop the device twice.
    if (_lastSourceGoneMs != 0 && _sources.empty() && nowMs() - _lastSourceGoneMs > kInactivityStopMs) {
        TESSAL_LOGD(kAudioOutputTag, "stopping audio output device %d due to inactivity", _descriptor.deviceId);
        runStopSequence();
    }
}

void AudioOutput::setEchoCanceller(AudioUtils::IAcousticEchoCanceller* canceller) {
    _echoCanceller = canceller;
    if (canceller != nullptr) {
        canceller->setSpeaker(this);
    }
}

bool AudioOutput::hasSource(IAudioSource* source) const {
    return std::find(_sources.begin(), _sources.end(), source) != _sources.end();
}

void AudioOutput::registerSource(IAudioSource* source) {
    if (hasSource(source)) {
        return;
    }
    _sources.push_back(source);
    // Only the change from zero to one source starts the device, and the noise suppressor is
    // created before startDevice so that it uses the engine's rate and channels.
    if (_sources.size() == 1) {
        if (isDenoiseEnabled()) {
            createDenoiser(static_cast<int32_t>(_engineSamplingRate), static_cast<int32_t>(_engineChannels));
            TESSAL_LOGI(kAudioOutputTag, "denoising enabled for: %s", _descriptor.toString().c_str());
        }
        (void)startDevice();
    }
}

void AudioOutput::unregisterSource(IAudioSource* source) {
    auto it = std::find(_sources.begin(), _sources.end(), source);
    if (it != _sources.end()) {
        _sources.erase(it);
    }
    // The time is stamped whether or not the source was found, so each call starts a new
    // inactivity window.
    _lastSourceGoneMs = nowMs();
}

void AudioOutput::unregisterAllSources() {
    if (!_sources.empty()) {
        // The time is stamped only when there were sources, so clearing an empty list does not
        // start an inactivity window.
        _sources.clear();
        _lastSourceGoneMs = nowMs();
    }
}

void AudioOutput::restartDevice() {
    stopDevice();
    (void)startDevice();
}

size_t AudioOutput::pollInto(int16_t* out, size_t count, void* context1, void* context2) {
    TESSAL_TRACK_OPERATION();
    // Zeroing first makes a poll with no sources return silence of the full count.
    std::memset(out, 0, count * sizeof(int16_t));
    bool muted = false;
    int32_t left = 0;
    int32_t right = 0;
    int32_t gain = 0;
    size_t maxDelivered = 0;
    bool first = true;
    for (IAudioSource* source : _sources) {
        (void)source->getSourceMixParameters(muted, left, right, gain);
        size_t n = 0;
        // At full volume with no gain the source writes into out itself; the third argument is
        // false only for the first source.
        if (!muted && left == 100 && right == 100 && gain == 0) {
            // Full volume: straight into the device's buffer, no copy.
            n = source->pollSourceAudio(out, count, !first);
        } else {
            // The mix buffer gets twice the count it needs and keeps its size, so most polls do
            // not allocate.
            if (_mixBuffer.capacity() < 2 * count) {
                _mixBuffer.append(nullptr, 2 * count);
            }
            int16_t* block = _mixBuffer.data();
            n = source->pollSourceAudio(block, count, false);
            n = std::min(n, count);
            // A muted source is still polled, so its audio is consumed, but nothing of it reaches
            // out.
            if (n > 0 && !muted) {
                if (gain != 0) {
                    AudioUtils::applyGainPercent(block, n, 1, gain);
                }
                if (left != 100 || right != 100) {
                    // For stereo the levels take n / 2 frames of two interleaved channels;
                    // otherwise n mono samples.
                    if (_engineChannels == 2) {
                        AudioUtils::applyLeftRightLevels(block, n / 2, 2, left, right);
                    } else {
                        AudioUtils::applyLeftRightLevels(block, n, 1, left, right);
                    }
                }
                if (first) {
                    std::memcpy(out, block, n * sizeof(int16_t));
                } else {
                    AudioUtils::mixSamples(block, out, n);
                }
            }
        }
        n = std::min(n, count);
        maxDelivered = std::max(maxDelivered, n);
        // A short first source leaves the tail past n zeroed, so the sources after it mix into
        // silence.
        if (first && n < count) {
            std::memset(out + n, 0, (count - n) * sizeof(int16_t));
        }
        first = false;
    }

    // The power meter and the raw dump see the full count before the tail is cleared and before
    // noise suppression and gain control.
    addPowerSamples(out, count);
    if (_rawFile != nullptr) {
        (void)std::fwrite(out, sizeof(int16_t), count, _rawFile);
    }
    // Example: count 320 with sources delivering 200 and 100 gives a maximum of 200, so samples
    // 200 to 319 are zeroed.
    if (maxDelivered < count) {
        std::memset(out + maxDelivered, 0, (count - maxDelivered) * sizeof(int16_t));
    }
    if (_denoiser) {
        (void)_denoiser->process(out, count);
    }
    size_t result = count;
    if (_agc) {
        _agc->process(out, count);
        // With gain control the result is what it has ready, which can be fewer than count.
        result = _agc->read(out, count);
    }
    onAudioPolled(result, context1, context2);
    return result;
}

void AudioOutput::pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2) {
    TESSAL_TRACK_OPERATION();
    if (_fedByWrapper) {
        const size_t n = takePendingSamples(buffer, count);
        // Example: count 480 with 100 samples queued copies 100, zeroes the other 380 and reports
        // 100; an empty queue reports silence with the full 480.
        if (n > 0) {
            std::memset(buffer + n, 0, (count - n) * sizeof(int16_t));
            onAudioPolled(n, context1, context2);
        } else {
            std::memset(buffer, 0, count * sizeof(int16_t));
            onAudioPolled(count, context1, context2);
        }
        return;
    }
    // Only the raw buffer pointer is captured, so the device must keep the buffer valid until
    // onAudioPolled is called.
    const bool posted = postOwned("pollIntoV2", [buffer, count, context1, context2](AudioOutput* self) {
        (void)self->pollInto(buffer, count, context1, context2);
    });
    if (!posted) {
        TESSAL_LOGE(kAudioOutputTag, "pollIntoV2 submission failure");
        std::memset(buffer, 0, count * sizeof(int16_t));
        onAudioPolled(count, context1, context2);
    }
}

void AudioOutput::applyQueuedCount(int64_t samples) {
    if (samples < 1) {
        _queuedSamples = 0;
        _queuedMs = 0;
        return;
    }
    _queuedSamples = static_cast<int32_t>(samples);
    // A device format below 1000 Hz or without channels has no millisecond
    // measure; rather than divide by zero it reports 0 ms.
    const int32_t samplesPerMs = (_descriptor.samplingRate / 1000) * _descriptor.channels;
    _queuedMs = (samplesPerMs > 0) ? _queuedSamples / samplesPerMs : 0;
}

void AudioOutput::setQueuedSampleCountNow(int32_t samples) {
    applyQueuedCount(samples);
}

void AudioOutput::setQueuedSampleCount(int32_t samples) {
    (void)postOwned("setQueuedSampleCount", [samples](AudioOutput* self) { self->applyQueuedCount(samples); });
}

void AudioOutput::onBufferSubmitted(size_t samples) {
    (void)postOwned("onBufferSubmitted", [samples](AudioOutput* self) {
        // The sum uses the counter as it stands when the task runs and is done in 64 bits; a
        // result below 1 zeroes both counters.
        self->applyQueuedCount(static_cast<int64_t>(self->_queuedSamples) + static_cast<int64_t>(samples));
    });
}

void AudioOutput::onBufferReturned(size_t samples) {
    (void)postOwned("onBufferReturned", [samples](AudioOutput* self) {
        self->applyQueuedCount(static_cast<int64_t>(self->_queuedSamples) - static_cast<int64_t>(samples));
    });
}

void AudioOutput::requestAsyncDeviceRestart() {
    (void)postOwned("requestAsyncDeviceRestart", [](AudioOutput* self) {
        // Whether restarts are enabled is checked when the task runs, not when it is posted.
        if (self->isRestartEnabled()) {
            self->stopDevice();
            (void)self->startDevice();
        }
    });
}

void AudioOutput::queuePendingSamples(const int16_t* samples, size_t count) {
    TESSAL_TRACK_OPERATION();
    if (samples == nullptr || count == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(_pendingMutex);
    // Example with a limit of 8000: a block of 10000 replaces the whole queue with its last 8000
    // samples.
    if (count >= _pendingLimit) {
        // Only the newest samples of the block fit.
        _pendingSamples.assign(samples + (count - _pendingLimit), samples + count);
        return;
    }
    const size_t total = _pendingSamples.size() + count;
    // Example with a limit of 8000: 7000 queued plus 2000 new makes 9000, so the oldest 1000 are
    // dropped before appending, leaving 8000.
    if (total > _pendingLimit) {
        _pendingSamples.erase(_pendingSamples.begin(),
                              _pendingSamples.begin() + static_cast<std::ptrdiff_t>(total - _pendingLimit));
    }
    _pendingSamples.insert(_pendingSamples.end(), samples, samples + count);
}

size_t AudioOutput::takePendingSamples(int16_t* destination, size_t count) {
    TESSAL_TRACK_OPERATION();
    std::lock_guard<std::mutex> guard(_pendingMutex);
    // Returns 0 on an empty queue, leaving the destination untouched; the caller zeroes it.
    const size_t n = std::min(count, _pendingSamples.size());
    if (n > 0) {
        std::memcpy(destination, _pendingSamples.data(), n * sizeof(int16_t));
        _pendingSamples.erase(_pendingSamples.begin(), _pendingSamples.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return n;
}

void AudioOutput::clearPendingSamples() {
    std::lock_guard<std::mutex> guard(_pendingMutex);
    _pendingSamples.clear();
}

size_t AudioOutput::getPendingSampleCount() {
    std::lock_guard<std::mutex> guard(_pendingMutex);
    return _pendingSamples.size();
}
