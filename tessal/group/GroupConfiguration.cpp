// Group: configuration, reconfiguration of the audio devices, RTP identities
// and the packet crypto.
#include <openssl/crypto.h>

#include <cstring>

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoBasics.h"
#include "common/crypto/Transformer.h"
#include "tessal/group/Group.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupTimeline.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"

namespace {

constexpr const char* kGroupConfigurationTag = "Group";

// Copies text into a 16-byte field already filled with spaces, at most limit
// bytes, cut at a character boundary.
void copyIntoField(uint8_t* field, const std::string& text, size_t limit) {
    // The limit plus one is passed as the size, which leaves room for the copy routine's
    // terminator; the trailing false is the opposite of the true that fillAliasField passes when
    // it needs a zero-terminated result.
    Utils::copyUtf8Truncated(reinterpret_cast<char*>(field), text.c_str(), limit + 1, false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

void Group::resetRtpIdentity(TransmissionEntry& entry) {
    // Fresh random SSRC, timestamp and sequence give the entry a new RTP identity that receivers
    // cannot confuse with an earlier stream from this group.
    entry.ssrc = Crypto::randomUint32();
    // The random start is pushed forward by range*8+1, wrapping modulo 2^32; for example, with
    // latePacketTimestampRangeMs = 60 the offset is 481.
    entry.timestamp =
        Crypto::randomUint32() + static_cast<uint32_t>(_config.rtpProfile.latePacketTimestampRangeMs) * 8u + 1u;
    // Same idea for the 16-bit sequence, which wraps modulo 65536; with latePacketSequenceRange =
    // 100 the random value is raised by 101.
    entry.sequence = static_cast<uint16_t>(Crypto::randomUint16() +
                                           static_cast<uint16_t>(_config.rtpProfile.latePacketSequenceRange) + 1u);
    // Setting markerPending and clearing resetNeeded leaves the entry in the state of a stream
    // that has just been reset.
    entry.markerPending = 1;
    entry.resetNeeded = false;
}

// Returns true only when the alias carries a specializer, which tells the caller to add
// kFlagRxMuteSpc to the header flags.
bool Group::fillAliasField(uint8_t* field, const ConfigurationObjects::AdvancedTxParams& params) {
    // The field is space-padded, so any bytes the alias does not cover read as spaces, not zeros.
    std::memset(field, ' ', GroupRtpHeaderExtension::kFieldBytes);
    if (!params.receiverRxMuteForAliasSpecializer) {
        copyIntoField(field, params.alias, GroupRtpHeaderExtension::kFieldBytes);
        return false;
    }
    // Room for the text, its terminating zero and the specializer.
    char text[14] = {};
    // The 14-byte buffer and truncation keep at most 13 text bytes, so the zero and the two
    // specializer bytes end no later than index 15 of the 16-byte field.
    Utils::copyUtf8Truncated(text, params.alias.c_str(), sizeof(text), true);
    const size_t length = std::strlen(text);
    std::memcpy(field, text, length);
    // Layout example: alias "ops" with specializer 0x1234 gives bytes 0-2 "ops", byte 3 zero, byte
    // 4 0x12, byte 5 0x34, and spaces after.
    field[length] = 0;
    field[length + 1] = static_cast<uint8_t>(params.aliasSpecializer >> 8);
    field[length + 2] = static_cast<uint8_t>(params.aliasSpecializer);
    return true;
}

size_t Group::buildHeaderExtension(uint16_t flags, uint8_t priority, uint8_t extensionFlags, uint8_t* output,
                                   const uint8_t* alias, const uint8_t* nodeId, uint16_t subchannelTag, uint32_t txId) {
    // Thin forward to the extension builder; the returned size is what callers store as
    // headerExtensionLength.
    return GroupRtpHeaderExtension::build(flags, priority, extensionFlags, output, alias, nodeId, subchannelTag, txId);
}

bool Group::configure(const ConfigurationObjects::Group& config, int* result) {
    int ignored = 0;
    // Binding rc to either the caller's int or a local lets every later step assign a result code
    // without checking for null.
    int& rc = result != nullptr ? *result : ignored;

    if (_dropAllIncomingPackets) {
        TESSAL_LOGW(kGroupConfigurationTag,
                    "------------->_dropAllIncomingPackets has been set to true, all incoming packets will be "
                    "dropped");
    }

    // This runs before _config is replaced below, so it reads the rtpProfile ranges of the
    // configuration held at that moment.
    resetRtpIdentity(_txRtp);
    rc = 0;

    const GroupHostSettings& settings = _engine->getGroupHostSettings();
    _myPresence.identity.nodeId = settings.identityNodeId;
    _myPresence.identity.userId = settings.identityUserId;
    _myPresence.identity.displayName = settings.identityDisplayName;
    _myPresence.identity.avatar = settings.identityAvatar;

    _config = config;
    // The key is capped at 95 characters, so an id longer than 89 characters is cut.
    _impairmentKey = ("group:" + _id).substr(0, 95);

    // An enabled app transport must name an id; the log prints it only to show the empty value.
    if (_config.appTransport.enabled && _config.appTransport.id.empty()) {
        TESSAL_LOGE(kGroupConfigurationTag, "configure: app transport id '%s' is not valid", _config.appTransport.id.c_str());
        rc = rcInvalidAppTransport;
        return false;
    }

    // Crypto is set up right after _config is assigned because setupCrypto reads cryptoPassword
    // and lbCrypto from it.
    if (!setupCrypto()) {
        rc = rcCryptoSetupFailed;
        return false;
    }

    // Without a header extension there is nothing to send in the leading or trailing header
    // bursts, so both counts are zeroed.
    if (_config.txAudio.noHdrExt) {
        _config.txAudio.initialHeaderBurst = 0;
        _config.txAudio.trailingHeaderBurst = 0;
    }

    if (isAudioGroup()) {
        // The bridging/mixing entry gets its own RTP identity, separate from _txRtp.
        resetRtpIdentity(_bridgingMixingTransmissionEntry);
        _bridgingMixingTransmissionEntry.extensionFlags = 0;

        if (_config.bridgeTargetOutputDetail.mode ==
            ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMixedStream) {
            // This is done only for mixed-stream bridge output; other modes keep extensionFlags at
            // the zero set just above.
            prepareMixedStreamHeaderExtension();
        }

        // The framing must be settled before the bridge encoder takes it:
        // the encoder's frame length fixes the bridged transmit timing once
        // and for all, and every later talker encoder gets the same framing.
        if (_config.txAudio.framingMs < 10 || _config.txAudio.framingMs % 10 != 0) {
            // Values under 10 or not multiples of 10 fall back to 10: 25 becomes 10, 5 becomes 10,
            // and 40 is kept.
            _config.txAudio.framingMs = 10;
        }

        RtpPayloadManager* payloads = _engine->getRtpPayloadManager();
        IEncoder* encoder =
            payloads != nullptr
                ? payloads->createEncoder(static_cast<uint32_t>(_config.txAudio.internalEncoder), _config.txAudio.dtx)
                : nullptr;
        if (encoder == nullptr) {
            TESSAL_LOGE(kGroupConfigurationTag, "queueToTransmitter: cannot create encoder");
            return false;
        }
        // The entry takes ownership of the encoder before it is started, so it is held even if
        // starting fails.
        _bridgingMixingTransmissionEntry.encoder.reset(encoder);
        if (!startBridgeEncoder(encoder)) {
            TESSAL_LOGE(kGroupConfigurationTag, "configure: cannot start bridge mixing encoder");
            return false;
        }

        const bool engineAudio = settings.audioEnabled;
        // An input device is opened only for transmitting groups that have an internal encoder,
        // and only when both the group and the host enable audio.
        if (_config.txAudio.enabled && _config.txAudio.internalEncoder != 0) {
            if (_config.audio.enabled && _config.audio.inputId >= 0 && engineAudio) {
                _audioInput = _engine->createAudioInput(_config.audio.inputId);
                if (_audioInput == nullptr) {
                    TESSAL_LOGE(kGroupConfigurationTag, "configure: cannot create an input instance for device %d",
                                _config.audio.inputId);
                    // A missing input is not fatal: configure goes on and can return true with rc
                    // still holding rcInputFailed.
                    rc = rcInputFailed;
                }
            }
        }

        if (_config.audio.enabled && _config.audio.outputId >= 0 && engineAudio) {
            _audioOutput = _engine->createAudioOutput(_config.audio.outputId);
            if (_audioOutput == nullptr) {
                TESSAL_LOGE(kGroupConfigurationTag, "configure: cannot create an output instance for device %d",
                            _config.audio.outputId);
                // Unlike the input, a missing output device ends configuration with false.
                rc = rcOutputFailedOrAudioDisabled;
                return false;
            }
        }
    }

    // Any timeline reference from an earlier configuration is released first, so a repeated
    // configure does not keep two references.
    if (_timeline != nullptr) {
        _timeline->releaseReference();
        _timeline = nullptr;
    }
    if (_config.timeline.enabled) {
        _timeline = _engine->getOrCreateTimeline(_config.id.c_str(), _config.name.c_str());
        if (_timeline == nullptr) {
            // A null timeline is only warned about; the group works without one.
            TESSAL_LOGW(kGroupConfigurationTag,
                        "configure: timeline recording enabled but no timeline object available (likely disabled "
                        "in engine policy)");
        }
    }

    // Host policy overrides the group's request for multicast failover.
    if (_config.enableMulticastFailover && settings.preventMulticastFailover) {
        TESSAL_LOGW(kGroupConfigurationTag,
                    "configure: multicast failover disabled due to engine policy preventMulticastFailover setting");
        _config.enableMulticastFailover = false;
    }

    for (ConfigurationObjects::Source& source : _config.ignoreSources) {
        // Each ignored source converts its configured form to bytes once here, ahead of later use.
        source.prepareByteForms();
    }

    return true;
}

void Group::prepareMixedStreamHeaderExtension() {
    TransmissionEntry& entry = _bridgingMixingTransmissionEntry;
    const ConfigurationObjects::AdvancedTxParams& params = _config.bridgeTargetOutputDetail.mixedStreamTxParams;

    // The whole parameter set is kept with the entry, muted and
    // receiverRxMuteForAliasSpecializer among it.
    entry.txParams = params;
    uint16_t flags = params.flags;
    uint8_t extensionFlags = 0;
    if (params.includeNodeId) {
        extensionFlags |= GroupRtpHeaderExtension::kExtNodeId;
        // The node id comes from the host settings, not from the group configuration.
        Utils::stringToUuid(_engine->getGroupHostSettings().nodeId.c_str(), entry.nodeId);
    }
    if (params.txId != 0) {
        extensionFlags |= GroupRtpHeaderExtension::kExtTxId;
    }
    // A nonzero specializer sets kExtAlias even with an empty alias, but the extension is then not
    // built.
    if (params.aliasSpecializer != 0) {
        extensionFlags |= GroupRtpHeaderExtension::kExtAlias;
    }

    if (!params.alias.empty()) {
        extensionFlags |= GroupRtpHeaderExtension::kExtAlias;
        if (fillAliasField(entry.alias, params)) {
            flags |= GroupRtpHeaderExtension::kFlagRxMuteSpc;
        }
    }
    entry.extensionFlags = extensionFlags;
    entry.txParams.flags = flags;

    // Without an alias, headerExtensionLength is 0 whatever extension flags were computed.
    if (!params.alias.empty()) {
        // Zeroing the buffer first leaves any bytes past what the builder writes at zero.
        std::memset(entry.headerExtension, 0, sizeof(entry.headerExtension));
        entry.headerExtensionLength =
            buildHeaderExtension(flags, params.priority, extensionFlags, entry.headerExtension, entry.alias,
                                 entry.nodeId, params.subchannelTag, params.txId);
    } else {
        entry.headerExtensionLength = 0;
    }
}

bool Group::reconfigure(const ConfigurationObjects::Group& config, int* result) {
    int ignored = 0;
    int& rc = result != nullptr ? *result : ignored;
    // The check uses the current _config and host settings, not the incoming config; reconfigure
    // never copies config into _config and acts only on the device ids.
    const bool engineAudio = _engine->getGroupHostSettings().audioEnabled;

    // Both changes are checked (and both devices opened) before either is
    // applied.
    auto deviceChangeAllowed = [&]() {
        if (!isAudioGroup()) {
            TESSAL_LOGE(kGroupConfigurationTag, "reconfigure: cannot change audio device for a non-audio group");
            rc = rcNotAnAudioGroup;
            return false;
        }
        if (!_config.audio.enabled || !engineAudio) {
            TESSAL_LOGE(kGroupConfigurationTag, "reconfigure: cannot change audio device due to audio enablement");
            rc = rcOutputFailedOrAudioDisabled;
            return false;
        }
        return true;
    };

    AudioInput* newInput = nullptr;
    if (config.txAudio.enabled && config.audio.inputId >= 0) {
        // Each device change must pass the same checks; a failure sets rc inside the lambda.
        if (!deviceChangeAllowed()) {
            return false;
        }
        // The input cannot be swapped while a transmission is running.
        if (_transmitting) {
            TESSAL_LOGE(kGroupConfigurationTag, "reconfigure: cannot change input device while transmitting");
            rc = rcInputFailed;
            return false;
        }
        newInput = _engine->createAudioInput(config.audio.inputId);
        // A failed input open is only logged: newInput stays null and the current input is kept.
        if (newInput == nullptr) {
            TESSAL_LOGE(kGroupConfigurationTag, "reconfigure: cannot create an input instance for device %d", config.audio.inputId);
        }
    }

    AudioOutput* newOutput = nullptr;
    if (config.audio.outputId >= 0) {
        if (!deviceChangeAllowed()) {
            // The input opened above is released here, so a failed output change leaves the group
            // exactly as it was.
            if (newInput != nullptr) {
                _engine->releaseAudioInput(newInput);
            }
            return false;
        }
        newOutput = _engine->createAudioOutput(config.audio.outputId);
        if (newOutput == nullptr) {
            TESSAL_LOGE(kGroupConfigurationTag, "reconfigure: cannot create an output instance for device %d",
                        config.audio.outputId);
            if (newInput != nullptr) {
                _engine->releaseAudioInput(newInput);
            }
            rc = rcOutputChangeFailed;
            return false;
        }
    }

    if (newInput != nullptr) {
        // New devices are applied only after both opens are settled, and only where one was
        // actually opened.
        if (_audioInput != nullptr) {
            _engine->releaseAudioInput(_audioInput);
        }
        _audioInput = newInput;
    }
    if (newOutput != nullptr) {
        if (_audioOutput != nullptr) {
            // Inbound streams are moved to the new output before the old one is released; with no
            // previous output, they are attached to the new one from nothing.
            moveInboundsToOutput(_audioOutput, newOutput);
            _engine->releaseAudioOutput(_audioOutput);
        } else {
            moveInboundsToOutput(nullptr, newOutput);
        }
        _audioOutput = newOutput;
    }

    rc = rcReconfigured;
    return true;
}

// ---------------------------------------------------------------------------
// Crypto
// ---------------------------------------------------------------------------

void Group::destroyTransformers() {
    _encryptor.reset();
    _decryptor.reset();
}

bool Group::setupCrypto() {
    // Starting from no transformers means every false return, and the empty-password case, leaves
    // the group with none set.
    destroyTransformers();
    const std::string& password = _config.cryptoPassword;
    if (password.empty()) {
        return true;
    }
    if (!Crypto::isValidCryptoPassword(password.c_str())) {
        TESSAL_LOGE(kGroupConfigurationTag, "{%p} crypto password invalid", static_cast<void*>(this));
        return false;
    }
    std::unique_ptr<uint8_t[]> key;
    // Key derivation may also succeed without producing a key, so a null key is treated as failure
    // too.
    if (!Crypto::deriveKeyFromHexPassword(password.c_str(), key) || !key) {
        TESSAL_LOGE(kGroupConfigurationTag, "{%p} PBKDF2 algorithm failed", static_cast<void*>(this));
        return false;
    }
    TESSAL_LOGD(kGroupConfigurationTag, "{%p} crypto set", static_cast<void*>(this));

    // The key lives only as long as this call: the transformers keep their own.
    struct Cleanse {
        uint8_t* bytes;
        // The destructor wipes kDerivedKeyLength bytes of the key on every return path from here
        // on, including the failures below.
        ~Cleanse() { OPENSSL_cleanse(bytes, Crypto::kDerivedKeyLength); }
    } cleanse{key.get()};

    // AES-256-CBC with a 256-bit key; a transformer that is created but not ready counts as
    // failure.
    _encryptor = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, key.get(), 256);
    if (!_encryptor || !_encryptor->isReady()) {
        TESSAL_LOGE(kGroupConfigurationTag, "{%p} newEncryptor failed", static_cast<void*>(this));
        destroyTransformers();
        return false;
    }
    _decryptor = Crypto::newDecryptor(Crypto::Transformer::cmAes256Cbc, key.get(), 256);
    if (!_decryptor || !_decryptor->isReady()) {
        TESSAL_LOGE(kGroupConfigurationTag, "{%p} newDecryptor failed", static_cast<void*>(this));
        destroyTransformers();
        return false;
    }

    if (!_config.lbCrypto) {
        return true;
    }

    // Every node with the same password and default certificate derives the
    // same table, so a 2-byte offset can stand for the 16-byte IV.
    const size_t length = static_cast<size_t>(key[0]) + key[1] + key[2] + key[4] + 8192;
    const GroupHostSettings& settings = _engine->getGroupHostSettings();
    std::unique_ptr<uint8_t[]> table;
    if (!Crypto::createRandomBytesFromPassphrase(key.get(), Crypto::kDerivedKeyLength, length, table,
                                                 settings.defaultCertificatePem.c_str(),
                                                 settings.defaultPrivateKeyPem.c_str())) {
        TESSAL_LOGE(kGroupConfigurationTag, "{%p} createRandomBytesFromPassphrase failed", static_cast<void*>(this));
        // Dropping both transformers keeps the group from running with crypto that has no IV table
        // when lbCrypto is asked for.
        destroyTransformers();
        return false;
    }
    // _ivTable owns the bytes; both transformers receive a raw pointer to that same buffer.
    _ivTable.bytes = std::move(table);
    _ivTable.length = length;
    _ivTable.set = true;
    _encryptor->setIvTable(_ivTable.bytes.get(), _ivTable.length);
    _decryptor->setIvTable(_ivTable.bytes.get(), _ivTable.length);
    return true;
}
