/*
 * Wraps one decoder instance of an external codec module behind IDecoder. start looks up the
 * create, destroy and start entries in the module's function table, creates the instance and
 * starts it. stop and the destructor both go through destroyInstance, which releases the handle
 * and clears it. Every entry is looked up by its byte offset at each call, never cached. The
 * native rate and channels come from the module's descriptor.
 */
#include "tessal/media/codecs/external/ExternalDecoder.h"

#include "common/base/Logging.h"
#include "tessal/media/codecs/external/ExternalCodecModuleAbi.h"
#include "tessal/media/codecs/external/IExternalCodecModule.h"

namespace {

const char* const kExternalDecoderTag = "ExternalDecoder";
const char* const kDecoderCreateText = "{\"type\":\"decoder\"}";

// Gives null for a null module, otherwise whatever ExternalCodecAbi::entry finds in the module's
// table at that byte offset.
template <typename Fn>
Fn decoderEntry(IExternalCodecModule* module, size_t offset) {
    if (module == nullptr) {
        return nullptr;
    }
    return ExternalCodecAbi::entry<Fn>(module->getFunctionTable(), module->getFunctionTableLength(), offset);
}

}  // namespace

ExternalDecoder::ExternalDecoder(IExternalCodecModule* module) : _module(module) {}

ExternalDecoder::~ExternalDecoder() {
    destroyInstance();
}

bool ExternalDecoder::start() {
    // A second start returns true without creating another instance or calling IDecoder::start
    // again.
    if (_instance != nullptr) {
        return true;
    }
    const auto create = decoderEntry<TessalLmCreateInstanceFn>(_module, TESSAL_LM_OFFSET_CREATE_INSTANCE);
    const auto destroy = decoderEntry<TessalLmDestroyInstanceFn>(_module, TESSAL_LM_OFFSET_DESTROY_INSTANCE);
    const auto startInstance = decoderEntry<TessalLmStartInstanceFn>(_module, TESSAL_LM_OFFSET_START_INSTANCE);
    // An instance that could not be started or destroyed is never made.
    if (create == nullptr || destroy == nullptr || startInstance == nullptr) {
        return false;
    }
    // The handle belongs to this wrapper until destroyInstance hands it to the module's destroy
    // entry.
    _instance = create(kDecoderCreateText);
    if (_instance == nullptr) {
        return false;
    }
    TESSAL_LOGD(kExternalDecoderTag, "{%p} created decoder '%s'", static_cast<void*>(this), _module->getCodecName());
    startInstance(_instance);
    // The base start's result is not used; start reports success once an instance exists.
    IDecoder::start();
    return true;
}

void ExternalDecoder::stop() {
    destroyInstance();
}

void ExternalDecoder::destroyInstance() {
    if (_instance == nullptr) {
        return;
    }
    TESSAL_LOGD(kExternalDecoderTag, "{%p} destroyed decoder '%s'", static_cast<void*>(this), _module->getCodecName());
    const auto destroy = decoderEntry<TessalLmDestroyInstanceFn>(_module, TESSAL_LM_OFFSET_DESTROY_INSTANCE);
    if (destroy != nullptr) {
        destroy(_instance);
    }
    // Cleared whether or not destroy was found, so a later stop or the destructor does nothing.
    _instance = nullptr;
}

void ExternalDecoder::reset() {
    // Without an instance, reset does nothing; unlike the encoder, no base reset follows.
    if (_instance == nullptr) {
        return;
    }
    if (const auto resetInstance = decoderEntry<TessalLmResetInstanceFn>(_module, TESSAL_LM_OFFSET_RESET_INSTANCE)) {
        resetInstance(_instance);
    }
}

int32_t ExternalDecoder::decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    // The status is set to dsOk on every call, even when 0 is returned early.
    _lastStatus = dsOk;
    if (_instance == nullptr) {
        return 0;
    }
    const auto decodeFn = decoderEntry<TessalLmDecodeFn>(_module, TESSAL_LM_OFFSET_DECODE);
    if (decodeFn == nullptr) {
        return 0;
    }
    // The module's count is returned as it is, unchecked against outputCapacity.
    return decodeFn(_instance, payload, length, output, outputCapacity);
}

int32_t ExternalDecoder::getNativeSamplingRate() {
    // Without a module this gives -1.
    return (_module != nullptr) ? _module->getCodecDescriptor().samplingRate : -1;
}

int32_t ExternalDecoder::getNativeChannels() {
    return (_module != nullptr) ? _module->getCodecDescriptor().channels : -1;
}
