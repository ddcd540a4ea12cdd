/*
 * Runs a hardware-free speaker. startDevice registers with the engine's high-resolution timer at
 * 100 ms, and each tick while running polls 800 samples into a stack buffer and discards them.
 * _running keeps start and stop from registering or unregistering twice. All of this happens on
 * the engine's main queue.
 */
#include "tessal/media/devices/NullSpeaker.h"

#include "common/base/Logging.h"

namespace {
const char* const kNullSpeakerTag = "NullSpk";
}  // namespace

NullSpeaker::~NullSpeaker() {
    if (_running) {
        NullSpeaker::stopDevice();
    }
}

bool NullSpeaker::startDevice() {
    if (_running) {
        return true;
    }
    TESSAL_LOGD(kNullSpeakerTag, "{%p} startDevice", static_cast<void*>(this));
    AudioOutput::start();
    _running = true;
    // Without an engine the speaker reports running but never ticks.
    if (_engine != nullptr) {
        _engine->registerForHighResTimer(this, kTickIntervalNs);
    }
    return true;
}

void NullSpeaker::stopDevice() {
    if (!_running) {
        return;
    }
    TESSAL_LOGD(kNullSpeakerTag, "{%p} stopDevice", static_cast<void*>(this));
    _running = false;
    if (_engine != nullptr) {
        _engine->unregisterFromHighResTimer(this, kTickIntervalNs);
    }
}

void NullSpeaker::onHighResTimerTick(uint64_t, uint64_t) {
    // A tick arriving after stopDevice polls nothing.
    if (!_running) {
        return;
    }
    // On the stack: nothing is allocated per tick.
    int16_t scratch[kSamplesPerTick];
    (void)pollInto(scratch, kSamplesPerTick, nullptr, nullptr);
}
