/*
 * Wraps one encoder instance of an external codec module behind IEncoder. start checks the create,
 * destroy, start and set-framing entries, creates the instance, copies the descriptor's RTP
 * timestamp multiplier into IEncoder, sends the framing and only then starts the instance. Samples
 * and encode requests go straight to the module's entries. Every entry is looked up by offset at
 * each call. destroyInstance, shared by stop and the destructor, releases and clears the handle.
 */
#include "tessal/media/codecs/external/ExternalEncoder.h"

#include "common/base/Logging.h"
#include "tessal/media/codecs/external/ExternalCodecModuleAbi.h"
#include "tessal/media/codecs/external/IExternalCodecModule.h"

namespace {

const char* const kExternalEncoderTag = "ExternalEncoder";
const char* const kEncoderCreateText = "{\"type\":\"encoder\"}";

// Gives null for a null module, otherwise the entry ExternalCodecAbi::entry reads at that byte
// offset of the module's table.
template <typename Fn>
Fn encoderEntry(IExternalCodecModule* module, size_t offset) {
    if (module == nullptr) {
        return nullptr;
    }
    return ExternalCodecAbi::entry<Fn>(module->getFunctionTable(), module->getFunctionTableLength(), offset);
}

}  // namespace

ExternalEncoder::ExternalEncoder(IExternalCodecModule* module) : _module(module) {}

ExternalEncoder::~ExternalEncoder() {
    destroyInstance();
}

bool ExternalEncoder::start() {
    // Already started: returns true without resending the framing or calling IEncoder::start
    // again.
    if (_instance != nullptr) {
        return true;
    }
    const auto create = encoderEntry<TessalLmCreateInstanceFn>(_module, TESSAL_LM_OFFSET_CREATE_INSTANCE);
    const auto destroy = encoderEntry<TessalLmDestroyInstanceFn>(_module, TESSAL_LM_OFFSET_DESTROY_INSTANCE);
    const auto startInstance = encoderEntry<TessalLmStartInstanceFn>(_module, TESSAL_LM_OFFSET_START_INSTANCE);
    // Required as well: an instance that was never told its framing is not made.
    const auto setFraming = encoderEntry<TessalLmSetFramingMsFn>(_module, TESSAL_LM_OFFSET_SET_FRAMING_MS);
    // An instance that could not be started or destroyed is never made.
    if (create == nullptr || destroy == nullptr || startInstance == nullptr || setFraming == nullptr) {
        return false;
    }
    _instance = create(kEncoderCreateText);
    if (_instance == nullptr) {
        return false;
    }
    TESSAL_LOGD(kExternalEncoderTag, "{%p} created encoder '%s'", static_cast<void*>(this), _module->getCodecName());
    // The descriptor value is cut to 16 bits for IEncoder.
    setRtpTsMultiplier(static_cast<uint16_t>(_module->getCodecDescriptor().rtpTsMultiplier));
    // The framing must reach the instance before startInstance runs.
    setFraming(_instance, getFramingMs());
    startInstance(_instance);
    IEncoder::start();
    return true;
}

void ExternalEncoder::stop() {
    destroyInstance();
}

void ExternalEncoder::destroyInstance() {
    if (_instance == nullptr) {
        return;
    }
    TESSAL_LOGD(kExternalEncoderTag, "{%p} destroyed encoder '%s'", static_cast<void*>(this), _module->getCodecName());
    const auto destroy = encoderEntry<TessalLmDestroyInstanceFn>(_module, TESSAL_LM_OFFSET_DESTROY_INSTANCE);
    if (destroy != nullptr) {
        destroy(_instance);
    }
    // Cleared even when destroy is missing, so a repeated stop does nothing.
    _instance = nullptr;
}

void ExternalEncoder::reset() {
    if (_instance != nullptr) {
        if (const auto resetInstance =
                encoderEntry<TessalLmResetInstanceFn>(_module, TESSAL_LM_OFFSET_RESET_INSTANCE)) {
            resetInstance(_instance);
        }
    }
    // Runs with or without an instance.
    IEncoder::reset();
}

void ExternalEncoder::addSamples(const int16_t* samples, size_t count, bool voiceActive) {
    if (_instance == nullptr) {
        return;
    }
    if (const auto add = encoderEntry<TessalLmAddSamplesFn>(_module, TESSAL_LM_OFFSET_ADD_SAMPLES)) {
        // The flag crosses the module interface as an integer, 1 or 0.
        add(_instance, samples, count, voiceActive ? 1 : 0);
    }
}

uint64_t ExternalEncoder::encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    // Zeroed first so every early return leaves a count of 0; the module may overwrite it.
    if (samples != nullptr) {
        *samples = 0;
    }
    if (_instance == nullptr) {
        return 0;
    }
    const auto encodeFn = encoderEntry<TessalLmEncodeFn>(_module, TESSAL_LM_OFFSET_ENCODE);
    if (encodeFn == nullptr) {
        return 0;
    }
    // The payload length is the module's, passed through unchecked.
    return encodeFn(_instance, output, outputCapacity, samples);
}

int32_t ExternalEncoder::getNativeSamplingRate() {
    // Without a module this gives -1.
    return (_module != nullptr) ? _module->getCodecDescriptor().samplingRate : -1;
}

int32_t ExternalEncoder::getNativeChannels() {
    return (_module != nullptr) ? _module->getCodecDescriptor().channels : -1;
}
