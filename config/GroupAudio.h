#pragma once

// How a group uses local audio and how it transmits: its audio devices
// ("audio"), the transmit codec and packet cadence ("txAudio"), the input gate
// ("gateIn"), and the parameters of one transmission (`AdvancedTxParams`, also
// the parameter text of an advanced begin-transmit and the mixed-stream
// parameters of a bridge target).
//
// Every reader starts from the class defaults and never fails: a missing key or
// a value of an unacceptable type gives the member its missing-key value, which
// is the class default except where a member says otherwise.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

class Audio : public ConfigurationObject<Audio> {
public:
    bool enabled = true;
    int32_t inputId = 0;  // audio device registry id; negative for no input
    // When set, the engine picks the registered input with this hardware id
    // and puts its id into inputId when it creates the group.
    std::string inputHardwareId;
    int32_t inputGain = 0;
    int32_t outputId = 0;  // negative for no output
    std::string outputHardwareId;
    int32_t outputGain = 0;
    int32_t outputLevelLeft = 100;  // percent
    int32_t outputLevelRight = 100;
    bool outputMuted = false;

    static const FieldTable<Audio>& fields();
};

class TxAudio : public ConfigurationObject<TxAudio> {
public:
    // The codec table's id of the Opus 8 kHz codec: what a "txAudio" document
    // without a usable "encoder" asks for.
    static constexpr int32_t kDocumentDefaultEncoder = 21;

    enum HeaderExtensionType_t : uint32_t {};

    bool enabled = true;
    // Transmit codec as an id of the codec table. A number only when read (a
    // boolean is refused); written as a signed number.
    int32_t encoder = 0;
    std::string encoderName;  // used when `encoder` names no codec
    int32_t framingMs = 60;
    int32_t blockCount = 0;  // frames per RTP payload
    bool fdx = false;
    bool noHdrExt = false;
    HeaderExtensionType_t hdrExtType{};
    int32_t maxTxSecs = 0;
    int32_t extensionSendInterval = 10;
    int32_t initialHeaderBurst = 5;
    int32_t trailingHeaderBurst = 5;
    int32_t startTxNotifications = 5;
    int32_t customRtpPayloadType = -1;  // -1: the codec's own payload type
    // Not carried in JSON: the internal codec id the engine resolves from
    // `encoder` or `encoderName` when it creates the group.
    int32_t internalEncoder = 0;
    bool resetRtpOnTx = true;
    bool enableSmoothing = true;
    bool dtx = false;
    int32_t smoothedHangTimeMs = 0;

    static const FieldTable<TxAudio>& fields();
};

class AudioGate : public ConfigurationObject<AudioGate> {
public:
    bool enabled = false;
    bool useVad = false;
    uint32_t hangMs = 1500;
    uint32_t windowMin = 25;
    uint32_t windowMax = 125;
    double coefficient = 1.75;

    static const FieldTable<AudioGate>& fields();
};

// An audio source sent instead of the audio input. Travels only as the
// "audioUri" member of AdvancedTxParams.
class TxAudioUri : public ConfigurationObject<TxAudioUri> {
public:
    std::string uri;
    int32_t repeatCount = 0;

    static const FieldTable<TxAudioUri>& fields();
};

class AdvancedTxParams : public ConfigurationObject<AdvancedTxParams> {
public:
    uint16_t flags = 0;
    uint8_t priority = 0;  // 0: the group's default transmit priority
    uint16_t subchannelTag = 0;
    bool includeNodeId = false;
    std::string alias;  // at most 16 bytes of it travel in the header extension
    bool muted = false;
    uint32_t txId = 0;
    TxAudioUri audioUri;
    uint16_t aliasSpecializer = 0;
    // Needs a non-zero aliasSpecializer and a non-empty alias to mean anything.
    bool receiverRxMuteForAliasSpecializer = false;
    bool reBegin = false;  // update the transmission in progress

    static const FieldTable<AdvancedTxParams>& fields();
};

}  // namespace ConfigurationObjects
