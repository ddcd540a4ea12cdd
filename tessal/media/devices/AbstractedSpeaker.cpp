/*
 * Wraps one real output device and feeds it from the engine's timer. setInner holds a reference on
 * the wrapped device. startDevice sizes the staging buffer, starts this output, registers as the
 * wrapped device's source and joins the 100 ms timer. Each tick polls this wrapper's own sources
 * into the staging buffer and queues the mix into the wrapped device unless that device is
 * faulted; a fault older than 500 ms triggers a restart first. stopDevice leaves and stops the
 * wrapped device, then leaves the timer.
 */
#include "tessal/media/devices/AbstractedSpeaker.h"

#include "common/base/Logging.h"

namespace {
const char* const kAbstractedSpeakerTag = "AbsSpk";
}  // namespace

AbstractedSpeaker::~AbstractedSpeaker() {
    // The qualified call runs this class's stopDevice directly, since virtual dispatch is not
    // wanted in a destructor.
    AbstractedSpeaker::stopDevice();
    if (_inner != nullptr) {
        _inner->release();
        _inner = nullptr;
    }
}

void AbstractedSpeaker::setInner(AudioOutput* inner) {
    // The old device is released before the new one is taken, so at most one reference is held.
    if (_inner != nullptr) {
        _inner->release();
    }
    _inner = inner;
    if (_inner != nullptr) {
        _inner->addRef();
        _inner->setFedByWrapper(true);
    }
}

bool AbstractedSpeaker::startDevice() {
    if (_running) {
        return true;
    }
    TESSAL_LOGD(kAbstractedSpeakerTag, "{%p} startDevice", static_cast<void*>(this));
    const auto& audio = getEngineAudioSettings();
    // For example, 8000 Hz mono gives 800 samples per tick, and 48000 Hz stereo gives 9600.
    const int32_t perTick = audio.internalRate * audio.internalChannels / 10;
    _samplesPerTick = (perTick > 0) ? static_cast<size_t>(perTick) : 0;
    // Sized from the format, so formats above 16000 Hz stereo get whole ticks
    // too.
    if (_stagingBuffer.size() < _samplesPerTick) {
        _stagingBuffer.resize(_samplesPerTick);
    }
    AudioOutput::start();
    _running = true;
    if (_inner != nullptr) {
        _inner->registerSource(this);
        // A no-op for a running device; a device whose first start failed is
        // tried once more at once.
        (void)_inner->startDevice();
    }
    _starting = false;
    if (_engine != nullptr) {
        _engine->registerForHighResTimer(this, kTickIntervalNs);
    }
    return true;
}

void AbstractedSpeaker::stopDevice() {
    if (_inner != nullptr) {
        // This runs even when the wrapper is not running, so a wrapped device is always left and
        // stopped.
        _inner->unregisterSource(this);
        _inner->stop();
    }
    if (!_running) {
        return;
    }
    TESSAL_LOGD(kAbstractedSpeakerTag, "{%p} stopDevice", static_cast<void*>(this));
    _running = false;
    if (_engine != nullptr) {
        _engine->unregisterFromHighResTimer(this, kTickIntervalNs);
    }
}

void AbstractedSpeaker::onHighResTimerTick(uint64_t, uint64_t) {
    if (!_running) {
        TESSAL_LOGD(kAbstractedSpeakerTag, "{%p} not running", static_cast<void*>(this));
        return;
    }
    // The sources are polled at the engine clock whatever the wrapped device
    // is doing.
    const size_t n = pollInto(_stagingBuffer.data(), _samplesPerTick, nullptr, nullptr);
    if (_inner == nullptr) {
        return;
    }
    const int64_t faultedAt = _inner->getFaultedAtMs();
    // For example, with a fault at 1000 a tick at 1500 does not restart (500 is not more than
    // 500), but a tick at 1600 does.
    if (faultedAt != 0 && nowMs() - faultedAt > kRestartAfterFaultMs) {
        TESSAL_LOGD(kAbstractedSpeakerTag, "{%p} faulted, restarting", static_cast<void*>(this));
        _inner->restartDevice();
    }
    // The fault time is read again because restartDevice may have cleared it, so a tick whose
    // restart succeeds still queues its audio.
    if (n > 0 && _inner->getFaultedAtMs() == 0) {
        _inner->queuePendingSamples(_stagingBuffer.data(), n);
    }
}
