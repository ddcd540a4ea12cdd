#include "config/GroupAudio.h"

namespace ConfigurationObjects {

namespace {

// A signed 32-bit member that takes JSON numbers only (booleans refused).
enum class NumberOnly32 : int32_t {};

int32_t readNumberOnly(const json& j, const char* key, int32_t missing) {
    NumberOnly32 v{};
    getOptional(key, v, j, NumberOnly32{missing});
    return static_cast<int32_t>(v);
}

}  // namespace

const FieldTable<Audio>& Audio::fields() {
    static const auto table = FieldTable<Audio>()
                                  .field("enabled", &Audio::enabled, true)
                                  .field("inputId", &Audio::inputId, 0)
                                  .field("inputHardwareId", &Audio::inputHardwareId, "")
                                  .field("inputGain", &Audio::inputGain, 0)
                                  .field("outputId", &Audio::outputId, 0)
                                  .field("outputHardwareId", &Audio::outputHardwareId, "")
                                  .field("outputGain", &Audio::outputGain, 0)
                                  .field("outputLevelLeft", &Audio::outputLevelLeft, 100)
                                  .field("outputLevelRight", &Audio::outputLevelRight, 100)
                                  .field("outputMuted", &Audio::outputMuted, false);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(Audio)

// `encoder` and `internalEncoder` are handled by hand: the first has a
// different value for a missing key than its class default and is written
// signed, the second is not carried in JSON.
const FieldTable<TxAudio>& TxAudio::fields() {
    static const auto table = FieldTable<TxAudio>()
                                  .field("enabled", &TxAudio::enabled, true)
                                  .field("encoderName", &TxAudio::encoderName, "")
                                  .field("framingMs", &TxAudio::framingMs, 60)
                                  .field("blockCount", &TxAudio::blockCount, 0)
                                  .field("fdx", &TxAudio::fdx, false)
                                  .field("noHdrExt", &TxAudio::noHdrExt, false)
                                  .field("hdrExtType", &TxAudio::hdrExtType, HeaderExtensionType_t{})
                                  .field("maxTxSecs", &TxAudio::maxTxSecs, 0)
                                  .field("extensionSendInterval", &TxAudio::extensionSendInterval, 10)
                                  .field("initialHeaderBurst", &TxAudio::initialHeaderBurst, 5)
                                  .field("trailingHeaderBurst", &TxAudio::trailingHeaderBurst, 5)
                                  .field("startTxNotifications", &TxAudio::startTxNotifications, 5)
                                  .field("customRtpPayloadType", &TxAudio::customRtpPayloadType, -1)
                                  .field("resetRtpOnTx", &TxAudio::resetRtpOnTx, true)
                                  .field("enableSmoothing", &TxAudio::enableSmoothing, true)
                                  .field("dtx", &TxAudio::dtx, false)
                                  .field("smoothedHangTimeMs", &TxAudio::smoothedHangTimeMs, 0);
    return table;
}

void TxAudio::clear() {
    fields().clear(*this);
    encoder = 0;
    internalEncoder = 0;
}

void to_json(json& j, const TxAudio& o) {
    TxAudio::fields().write(j, o);
    j["encoder"] = static_cast<int64_t>(o.encoder);
}

void from_json(const json& j, TxAudio& o) {
    o.clear();
    TxAudio::fields().read(j, o);
    o.encoder = readNumberOnly(j, "encoder", TxAudio::kDocumentDefaultEncoder);
}

const FieldTable<AudioGate>& AudioGate::fields() {
    static const auto table = FieldTable<AudioGate>()
                                  .field("enabled", &AudioGate::enabled, false)
                                  .field("useVad", &AudioGate::useVad, false)
                                  .field("hangMs", &AudioGate::hangMs, 1500)
                                  .field("windowMin", &AudioGate::windowMin, 25)
                                  .field("windowMax", &AudioGate::windowMax, 125)
                                  .field("coefficient", &AudioGate::coefficient, 1.75);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(AudioGate)

const FieldTable<TxAudioUri>& TxAudioUri::fields() {
    static const auto table =
        FieldTable<TxAudioUri>().field("uri", &TxAudioUri::uri, "").field("repeatCount", &TxAudioUri::repeatCount, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(TxAudioUri)

const FieldTable<AdvancedTxParams>& AdvancedTxParams::fields() {
    static const auto table =
        FieldTable<AdvancedTxParams>()
            .field("flags", &AdvancedTxParams::flags, 0)
            .field("priority", &AdvancedTxParams::priority, 0)
            .field("subchannelTag", &AdvancedTxParams::subchannelTag, 0)
            .field("includeNodeId", &AdvancedTxParams::includeNodeId, false)
            .field("alias", &AdvancedTxParams::alias, "")
            .field("muted", &AdvancedTxParams::muted, false)
            .field("txId", &AdvancedTxParams::txId, 0)
            .section("audioUri", &AdvancedTxParams::audioUri)
            .field("aliasSpecializer", &AdvancedTxParams::aliasSpecializer, 0)
            .field("receiverRxMuteForAliasSpecializer", &AdvancedTxParams::receiverRxMuteForAliasSpecializer, false)
            .field("reBegin", &AdvancedTxParams::reBegin, false);
    return table;
}

void AdvancedTxParams::clear() {
    fields().clear(*this);
}

void to_json(json& j, const AdvancedTxParams& o) {
    AdvancedTxParams::fields().write(j, o);
}

void from_json(const json& j, AdvancedTxParams& o) {
    o.clear();
    AdvancedTxParams::fields().read(j, o);
}

}  // namespace ConfigurationObjects
