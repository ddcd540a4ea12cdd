/*
 * Gives each audio and transmit class its field table: the JSON key for every member, the order
 * they are read and written in, and how a read begins. Each fields() builds its table on the first
 * call and returns that same object from then on. AdvancedTxParams nests TxAudioUri as its
 * "audioUri" section. TxAudio adds one member with its own missing-key value and one member kept
 * out of the document.
 */
#include "config/GroupAudio.h"

namespace ConfigurationObjects {

const FieldTable<Audio>& Audio::fields() {
    // None of the ten entries has a write condition, so all ten are written, defaults included.
    static const auto table = FieldTable<Audio>(ReadStart::overCurrent)
                                  .field("enabled", &Audio::enabled)
                                  .field("inputId", &Audio::inputId)
                                  .field("inputHardwareId", &Audio::inputHardwareId)
                                  .field("inputGain", &Audio::inputGain)
                                  .field("outputId", &Audio::outputId)
                                  .field("outputHardwareId", &Audio::outputHardwareId)
                                  .field("outputGain", &Audio::outputGain)
                                  .field("outputLevelLeft", &Audio::outputLevelLeft)
                                  .field("outputLevelRight", &Audio::outputLevelRight)
                                  .field("outputMuted", &Audio::outputMuted);
    return table;
}

// `encoder` takes numbers only and has a value of its own for a missing key;
// `internalEncoder` is not carried in JSON.
const FieldTable<TxAudio>& TxAudio::fields() {
    // A constructed TxAudio has encoder 0, but a read gives 21 unless the key holds a number: "{}"
    // and {"encoder":true} both give 21, 4.9 truncates to 4, and -2 and 0 are kept. A copy written
    // and read back has internalEncoder 0.
    static const auto table = FieldTable<TxAudio>(ReadStart::afterReset)
                                  .field("enabled", &TxAudio::enabled)
                                  .number("encoder", &TxAudio::encoder, kDocumentDefaultEncoder)
                                  .field("encoderName", &TxAudio::encoderName)
                                  .field("framingMs", &TxAudio::framingMs)
                                  .field("blockCount", &TxAudio::blockCount)
                                  .field("fdx", &TxAudio::fdx)
                                  .field("noHdrExt", &TxAudio::noHdrExt)
                                  .field("hdrExtType", &TxAudio::hdrExtType)
                                  .field("maxTxSecs", &TxAudio::maxTxSecs)
                                  .field("extensionSendInterval", &TxAudio::extensionSendInterval)
                                  .field("initialHeaderBurst", &TxAudio::initialHeaderBurst)
                                  .field("trailingHeaderBurst", &TxAudio::trailingHeaderBurst)
                                  .field("startTxNotifications", &TxAudio::startTxNotifications)
                                  .field("customRtpPayloadType", &TxAudio::customRtpPayloadType)
                                  .field("resetRtpOnTx", &TxAudio::resetRtpOnTx)
                                  .field("enableSmoothing", &TxAudio::enableSmoothing)
                                  .field("dtx", &TxAudio::dtx)
                                  .field("smoothedHangTimeMs", &TxAudio::smoothedHangTimeMs)
                                  .internal(&TxAudio::internalEncoder);
    return table;
}

const FieldTable<AudioGate>& AudioGate::fields() {
    // coefficient is a double, so a written 2 comes out as 2.0 and a boolean is refused. The
    // unsigned members wrap: -1 in hangMs reads as 4294967295.
    static const auto table = FieldTable<AudioGate>(ReadStart::overCurrent)
                                  .field("enabled", &AudioGate::enabled)
                                  .field("useVad", &AudioGate::useVad)
                                  .field("hangMs", &AudioGate::hangMs)
                                  .field("windowMin", &AudioGate::windowMin)
                                  .field("windowMax", &AudioGate::windowMax)
                                  .field("coefficient", &AudioGate::coefficient);
    return table;
}

const FieldTable<TxAudioUri>& TxAudioUri::fields() {
    // With ExampleForm::unchanged, makeExample does not raise this object's flag. The table is
    // read only from an object, so "audioUri":"file.wav" leaves uri empty and repeatCount 0.
    static const auto table = FieldTable<TxAudioUri>(ReadStart::overCurrent, ExampleForm::unchanged)
                                  .field("uri", &TxAudioUri::uri)
                                  .field("repeatCount", &TxAudioUri::repeatCount);
    return table;
}

const FieldTable<AdvancedTxParams>& AdvancedTxParams::fields() {
    // ReadStart::afterReset returns every member, audioUri included, to its default before any key
    // is read, so a second read of "{}" drops a repeatCount of 3. Narrow members keep only their
    // low bits: priority 300 becomes 44, flags 70000 becomes 4464, and txId -1 becomes 4294967295.
    static const auto table =
        FieldTable<AdvancedTxParams>(ReadStart::afterReset, ExampleForm::unchanged)
            .field("flags", &AdvancedTxParams::flags)
            .field("priority", &AdvancedTxParams::priority)
            .field("subchannelTag", &AdvancedTxParams::subchannelTag)
            .field("includeNodeId", &AdvancedTxParams::includeNodeId)
            .field("alias", &AdvancedTxParams::alias)
            .field("muted", &AdvancedTxParams::muted)
            .field("txId", &AdvancedTxParams::txId)
            .section("audioUri", &AdvancedTxParams::audioUri)
            .field("aliasSpecializer", &AdvancedTxParams::aliasSpecializer)
            .field("receiverRxMuteForAliasSpecializer", &AdvancedTxParams::receiverRxMuteForAliasSpecializer)
            .field("reBegin", &AdvancedTxParams::reBegin);
    return table;
}

}  // namespace ConfigurationObjects
