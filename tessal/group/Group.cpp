#include "tessal/group/Group.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoBasics.h"
#include "common/crypto/Transformer.h"
#include "common/exec/TimerManager.h"
#include "common/net/PCapper.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/media/GroupRtpHeaderExtension.h"
#include "tessal/media/IEncoder.h"
#include "tessal/media/RtpPayloadManager.h"

namespace {

constexpr const char* kTag = "Group";

// Copies text into a 16-byte field already filled with spaces, at most limit
// bytes, cut at a character boundary.
void copyIntoField(uint8_t* field, const std::string& text, size_t limit) {
    Utils::copyUtf8Truncated(reinterpret_cast<char*>(field), text.c_str(), limit + 1, false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Timer adapters
// ---------------------------------------------------------------------------

void Group::BridgingTimerNotification::onHighResTimerTick(uint64_t, uint64_t) {
    _group->pollInboundsForBridging();
}
void Group::BridgingTimerNotification::addHighResTimerRef() {
    _group->addRef();
}
void Group::BridgingTimerNotification::releaseHighResTimerRef() {
    _group->release();
}

void Group::TxSmoothingTimerNotification::onHighResTimerTick(uint64_t, uint64_t) {
    _group->serviceMultistreamTransmitter();
}
void Group::TxSmoothingTimerNotification::addHighResTimerRef() {
    _group->addRef();
}
void Group::TxSmoothingTimerNotification::releaseHighResTimerRef() {
    _group->release();
}

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

Group::Group() {
    _bridgingTimerNotification._group = this;
    _txSmoothingTimerNotification._group = this;
    _dropAllIncomingPackets = Utils::getEnvBool("TESSAL_GROUP_DROP_ALL_INCOMING", false);
}

Group::~Group() {
    if (_expiryTimer != 0 && _engine != nullptr && _engine->getTimerManager() != nullptr) {
        _engine->getTimerManager()->cancelTimer(_expiryTimer);
    }
    _expiryTimer = 0;

    if (_engine != nullptr) {
        if (_txAudioInput != nullptr) {
            _engine->releaseAudioInput(_txAudioInput);
        }
        if (_audioInput != nullptr) {
            _engine->releaseAudioInput(_audioInput);
        }
        if (_audioOutput != nullptr) {
            _engine->releaseAudioOutput(_audioOutput);
        }
    }
    _txAudioInput = nullptr;
    _audioInput = nullptr;
    _audioOutput = nullptr;

    destroyTransformers();

    // The engine released the links' uses when it deleted the group; the
    // entries are only forgotten here.
    _leaves.clear();

    releaseTimelineLinks();

    for (std::unique_ptr<PCapper>* capture : {&_rxCapture, &_txCapture}) {
        if (*capture) {
            (*capture)->close();
            capture->reset();
        }
    }

    _rxPcmPower.reset();
    _txPcmPower.reset();

    clearBridgeTransmitters();

    deleteInboundProcessors();
    for (IPooledPacket* packet : _outboundQueue) {
        packet->release();
    }
    _outboundQueue.clear();
}

void Group::addLeaf(Leaf* leaf, const char* streamText) {
    LeafEntry entry;
    entry.leaf = leaf;
    entry.streamText = streamText != nullptr ? streamText : "";
    _leaves.push_back(entry);
}

void Group::getLeaves(std::vector<Leaf*>& out) const {
    for (const LeafEntry& entry : _leaves) {
        out.push_back(entry.leaf);
    }
}

// Timelines, inbound processors and audio outputs are not part of this
// library: the group can only hold them. Until the code that drives them is
// linked in, none can be set (the host hands out no timeline and nothing
// creates processors), so finding one here is a fault worth a line.
void Group::releaseTimelineLinks() {
    if (_txTimelineEvent != nullptr || _timeline != nullptr) {
        TESSAL_LOGE(kTag, "{%p} %s timeline links left unreleased", static_cast<void*>(this), _id.c_str());
    }
    _txTimelineEvent = nullptr;
    _timeline = nullptr;
}

void Group::moveInboundsToOutput(AudioOutput*, AudioOutput*) {
    if (!_inbounds.empty()) {
        TESSAL_LOGE(kTag, "{%p} %s inbound processors cannot change their output", static_cast<void*>(this),
                    _id.c_str());
    }
}

void Group::deleteInboundProcessors() {
    if (!_inbounds.empty() || !_zombies.empty()) {
        TESSAL_LOGE(kTag, "{%p} %s inbound processors left undeleted", static_cast<void*>(this), _id.c_str());
    }
    _inbounds.clear();
    _zombies.clear();
    _lastInbound = nullptr;
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

void Group::resetRtpIdentity(TransmissionEntry& entry) {
    entry.ssrc = Crypto::randomUint32();
    entry.timestamp =
        Crypto::randomUint32() + static_cast<uint32_t>(_config.rtpProfile.latePacketTimestampRangeMs) * 8u + 1u;
    entry.sequence = static_cast<uint16_t>(Crypto::randomUint16() +
                                           static_cast<uint16_t>(_config.rtpProfile.latePacketSequenceRange) + 1u);
    entry.markerPending = 1;
    entry.resetNeeded = false;
}

size_t Group::buildHeaderExtension(uint16_t flags, uint8_t priority, uint8_t extensionFlags, uint8_t* output,
                                   const uint8_t* alias, const uint8_t* nodeId, uint16_t subchannelTag, uint32_t txId) {
    return GroupRtpHeaderExtension::build(flags, priority, extensionFlags, output, alias, nodeId, subchannelTag, txId);
}

bool Group::configure(const ConfigurationObjects::Group& config, int* result) {
    int ignored = 0;
    int& rc = result != nullptr ? *result : ignored;

    if (_dropAllIncomingPackets) {
        TESSAL_LOGW(kTag,
                    "------------->_dropAllIncomingPackets has been set to true, all incoming packets will be "
                    "dropped");
    }

    resetRtpIdentity(_txRtp);
    rc = 0;

    const GroupHostSettings& settings = _engine->getGroupHostSettings();
    _myPresence.identity.nodeId = settings.identityNodeId;
    _myPresence.identity.userId = settings.identityUserId;
    _myPresence.identity.displayName = settings.identityDisplayName;
    _myPresence.identity.avatar = settings.identityAvatar;

    _config = config;

    if (_config.appTransport.enabled && _config.appTransport.id.empty()) {
        TESSAL_LOGE(kTag, "configure: app transport id '%s' is not valid", _config.appTransport.id.c_str());
        rc = rcInvalidAppTransport;
        return false;
    }

    if (!setupCrypto()) {
        rc = rcCryptoSetupFailed;
        return false;
    }

    if (_config.txAudio.noHdrExt) {
        _config.txAudio.initialHeaderBurst = 0;
        _config.txAudio.trailingHeaderBurst = 0;
    }

    if (isAudioGroup()) {
        resetRtpIdentity(_bridgingMixingTransmissionEntry);
        _bridgingMixingTransmissionEntry.extensionFlags = 0;

        if (_config.bridgeTargetOutputDetail.mode ==
            ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMixedStream) {
            prepareMixedStreamHeaderExtension();
        }

        // The framing must be settled before the bridge encoder takes it:
        // the encoder's frame length fixes the bridged transmit timing once
        // and for all, and every later talker encoder gets the same framing.
        if (_config.txAudio.framingMs < 10 || _config.txAudio.framingMs % 10 != 0) {
            _config.txAudio.framingMs = 10;
        }

        RtpPayloadManager* payloads = _engine->getRtpPayloadManager();
        IEncoder* encoder =
            payloads != nullptr
                ? payloads->createEncoder(static_cast<uint32_t>(_config.txAudio.internalEncoder), _config.txAudio.dtx)
                : nullptr;
        if (encoder == nullptr) {
            TESSAL_LOGE(kTag, "queueToTransmitter: cannot create encoder");
            return false;
        }
        _bridgingMixingTransmissionEntry.encoder.reset(encoder);
        if (!startBridgeEncoder(encoder)) {
            TESSAL_LOGE(kTag, "configure: cannot start bridge mixing encoder");
            return false;
        }

        const bool engineAudio = settings.audioEnabled;
        if (_config.txAudio.enabled && _config.txAudio.internalEncoder != 0) {
            if (_config.audio.enabled && _config.audio.inputId >= 0 && engineAudio) {
                _audioInput = _engine->createAudioInput(_config.audio.inputId);
                if (_audioInput == nullptr) {
                    TESSAL_LOGE(kTag, "configure: cannot create an input instance for device %d",
                                _config.audio.inputId);
                    rc = rcInputFailed;
                }
            }
        }

        if (_config.audio.enabled && _config.audio.outputId >= 0 && engineAudio) {
            _audioOutput = _engine->createAudioOutput(_config.audio.outputId);
            if (_audioOutput == nullptr) {
                TESSAL_LOGE(kTag, "configure: cannot create an output instance for device %d", _config.audio.outputId);
                rc = rcOutputFailedOrAudioDisabled;
                return false;
            }
        }
    }

    if (_config.timeline.enabled) {
        _timeline = _engine->getOrCreateTimeline(_config.id.c_str(), _config.name.c_str());
        if (_timeline == nullptr) {
            TESSAL_LOGW(kTag,
                        "configure: timeline recording enabled but no timeline object available (likely disabled "
                        "in engine policy)");
        }
    } else {
        _timeline = nullptr;
    }

    if (_config.enableMulticastFailover && settings.preventMulticastFailover) {
        TESSAL_LOGW(kTag,
                    "configure: multicast failover disabled due to engine policy preventMulticastFailover setting");
        _config.enableMulticastFailover = false;
    }

    for (ConfigurationObjects::Source& source : _config.ignoreSources) {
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
        Utils::stringToUuid(_engine->getGroupHostSettings().nodeId.c_str(), entry.nodeId);
    }
    if (params.txId != 0) {
        extensionFlags |= GroupRtpHeaderExtension::kExtTxId;
    }
    if (params.aliasSpecializer != 0) {
        extensionFlags |= GroupRtpHeaderExtension::kExtAlias;
    }

    if (!params.alias.empty()) {
        extensionFlags |= GroupRtpHeaderExtension::kExtAlias;
        std::memset(entry.alias, ' ', sizeof(entry.alias));
        if (params.receiverRxMuteForAliasSpecializer) {
            flags |= GroupRtpHeaderExtension::kFlagRxMuteSpc;
            // Room for the text, its terminating zero and the specializer.
            char text[14] = {};
            Utils::copyUtf8Truncated(text, params.alias.c_str(), sizeof(text), true);
            const size_t length = std::strlen(text);
            std::memcpy(entry.alias, text, length);
            entry.alias[length] = 0;
            entry.alias[length + 1] = static_cast<uint8_t>(params.aliasSpecializer >> 8);
            entry.alias[length + 2] = static_cast<uint8_t>(params.aliasSpecializer);
        } else {
            copyIntoField(entry.alias, params.alias, 16);
        }
    }
    entry.extensionFlags = extensionFlags;
    entry.txParams.flags = flags;

    if (!params.alias.empty()) {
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
    const bool engineAudio = _engine->getGroupHostSettings().audioEnabled;

    // Both changes are checked (and both devices opened) before either is
    // applied.
    auto deviceChangeAllowed = [&]() {
        if (!isAudioGroup()) {
            TESSAL_LOGE(kTag, "reconfigure: cannot change audio device for a non-audio group");
            rc = rcNotAnAudioGroup;
            return false;
        }
        if (!_config.audio.enabled || !engineAudio) {
            TESSAL_LOGE(kTag, "reconfigure: cannot change audio device due to audio enablement");
            rc = rcOutputFailedOrAudioDisabled;
            return false;
        }
        return true;
    };

    AudioInput* newInput = nullptr;
    if (config.txAudio.enabled && config.audio.inputId >= 0) {
        if (!deviceChangeAllowed()) {
            return false;
        }
        if (_transmitting) {
            TESSAL_LOGE(kTag, "reconfigure: cannot change input device while transmitting");
            rc = rcInputFailed;
            return false;
        }
        newInput = _engine->createAudioInput(config.audio.inputId);
        if (newInput == nullptr) {
            TESSAL_LOGE(kTag, "reconfigure: cannot create an input instance for device %d", config.audio.inputId);
        }
    }

    AudioOutput* newOutput = nullptr;
    if (config.audio.outputId >= 0) {
        if (!deviceChangeAllowed()) {
            if (newInput != nullptr) {
                _engine->releaseAudioInput(newInput);
            }
            return false;
        }
        newOutput = _engine->createAudioOutput(config.audio.outputId);
        if (newOutput == nullptr) {
            TESSAL_LOGE(kTag, "reconfigure: cannot create an output instance for device %d", config.audio.outputId);
            if (newInput != nullptr) {
                _engine->releaseAudioInput(newInput);
            }
            rc = rcOutputChangeFailed;
            return false;
        }
    }

    if (newInput != nullptr) {
        if (_audioInput != nullptr) {
            _engine->releaseAudioInput(_audioInput);
        }
        _audioInput = newInput;
    }
    if (newOutput != nullptr) {
        if (_audioOutput != nullptr) {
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
    destroyTransformers();
    const std::string& password = _config.cryptoPassword;
    if (password.empty()) {
        return true;
    }
    if (!Crypto::isValidCryptoPassword(password.c_str())) {
        TESSAL_LOGE(kTag, "{%p} crypto password invalid", static_cast<void*>(this));
        return false;
    }
    std::unique_ptr<uint8_t[]> key;
    if (!Crypto::deriveKeyFromHexPassword(password.c_str(), key) || !key) {
        TESSAL_LOGE(kTag, "{%p} PBKDF2 algorithm failed", static_cast<void*>(this));
        return false;
    }
    TESSAL_LOGD(kTag, "{%p} crypto set", static_cast<void*>(this));

    // The key lives only as long as this call: the transformers keep their own.
    struct Cleanse {
        uint8_t* bytes;
        ~Cleanse() { OPENSSL_cleanse(bytes, Crypto::kDerivedKeyLength); }
    } cleanse{key.get()};

    _encryptor = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, key.get(), 256);
    if (!_encryptor || !_encryptor->isReady()) {
        TESSAL_LOGE(kTag, "{%p} newEncryptor failed", static_cast<void*>(this));
        destroyTransformers();
        return false;
    }
    _decryptor = Crypto::newDecryptor(Crypto::Transformer::cmAes256Cbc, key.get(), 256);
    if (!_decryptor || !_decryptor->isReady()) {
        TESSAL_LOGE(kTag, "{%p} newDecryptor failed", static_cast<void*>(this));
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
        TESSAL_LOGE(kTag, "{%p} createRandomBytesFromPassphrase failed", static_cast<void*>(this));
        destroyTransformers();
        return false;
    }
    _ivTable.bytes = std::move(table);
    _ivTable.length = length;
    _ivTable.set = true;
    _encryptor->setIvTable(_ivTable.bytes.get(), _ivTable.length);
    _decryptor->setIvTable(_ivTable.bytes.get(), _ivTable.length);
    return true;
}

// ---------------------------------------------------------------------------
// Bridged transmit timing and the smoothing timer
// ---------------------------------------------------------------------------

bool Group::startBridgeEncoder(IEncoder* encoder) {
    if (encoder == nullptr) {
        return false;
    }
    encoder->setFramingMs(static_cast<uint16_t>(_config.txAudio.framingMs));
    encoder->setBlockCount(static_cast<uint16_t>(_config.txAudio.blockCount));
    // Bridged PCM is queued at 8000 Hz mono.
    encoder->setSamplingRate(8000);
    encoder->setChannels(1);
    if (!encoder->start()) {
        return false;
    }
    initializeBridgeTxTiming(encoder);
    return true;
}

void Group::initializeBridgeTxTiming(IEncoder* encoder) {
    if (_bridgeTxTimingInitialized || encoder == nullptr) {
        return;
    }
    _bridgeTxTimingInitialized = true;

    double durationMs = encoder->getTxDurationMs();
    if (durationMs <= 0) {
        durationMs = _config.txAudio.framingMs;
    }
    if (durationMs <= 0) {
        _bridgePcmSamplesNeededForTransmission = 480;
        _txTimerMs = 60;
    } else {
        _txTimerMs = durationMs;
        _bridgePcmSamplesNeededForTransmission = std::max<uint64_t>(1, static_cast<uint64_t>(durationMs * 8000 / 1000));
    }

    if (!_captureInfoReceived) {
        _captureInfo.rtpPayloadType = _config.txAudio.customRtpPayloadType != -1
                                          ? static_cast<uint16_t>(_config.txAudio.customRtpPayloadType)
                                          : encoder->getRtpPayloadType();
        _captureInfo.rtpTsMultiplier = encoder->getRtpTsMultiplier();
        _captureInfo.rtpFramingSize = encoder->getFramingMs();
        _captureInfo.blockCount = encoder->getBlockCount();
    }

    TESSAL_LOGD(kTag, "{%p} initializeBridgeTxTiming: smoothingTxMs=%f, bridgePcmSamplesNeededForTransmission=%zu",
                static_cast<void*>(this), _txTimerMs, static_cast<size_t>(_bridgePcmSamplesNeededForTransmission));
}

void Group::addTxTimerUse() {
    _txTimerUses++;
    // A leaving group has stopped its timer for good.
    if (_txTimerUses == 1 && !_leaving && _txTimerRegisteredNs == 0) {
        TESSAL_LOGD(kTag, "{%p} %s starting tx timer at %f ms", static_cast<void*>(this), _id.c_str(), _txTimerMs);
        _txTimerRegisteredNs = static_cast<uint64_t>(_txTimerMs * 1000000.0);
        _engine->registerForHighResTimer(&_txSmoothingTimerNotification, _txTimerRegisteredNs);
    }
}

void Group::releaseTxTimerUse() {
    if (_txTimerUses > 0) {
        _txTimerUses--;
    }
    if (_txTimerUses == 0 || _leaving) {
        TESSAL_LOGD(kTag, "{%p} %s stopping tx timer at %f ms", static_cast<void*>(this), _id.c_str(), _txTimerMs);
        // The interval it was registered at: the capture information may
        // have changed _txTimerMs since, and a registration left behind would
        // keep the group alive.
        if (_txTimerRegisteredNs != 0 && _engine != nullptr) {
            _engine->unregisterFromHighResTimer(&_txSmoothingTimerNotification, _txTimerRegisteredNs);
        }
        _txTimerRegisteredNs = 0;
    }
}

void Group::clearBridgeTransmitters() {
    for (size_t i = 0; i < _transmitters.size(); ++i) {
        releaseTxTimerUse();
    }
    _transmitters.clear();
    _bridgeScratch.reset();
    _bridgeMixBuffer.reset();
}

// The bridging parts that feed these ticks build on the receive path and
// the transmitter entries; until then a tick has nothing to do.
void Group::pollInboundsForBridging() {}
void Group::serviceMultistreamTransmitter() {}

// ---------------------------------------------------------------------------
// Audio capture
// ---------------------------------------------------------------------------

uint32_t Group::getAudioCaptureEncoderId() {
    return static_cast<uint32_t>(_config.txAudio.internalEncoder);
}
int32_t Group::getAudioCaptureFramingMs() {
    return _config.txAudio.framingMs;
}
int32_t Group::getAudioCaptureBlockCount() {
    return _config.txAudio.blockCount;
}
uint8_t Group::getAudioCaptureEncoderOption() {
    return _config.txAudio.dtx ? 1 : 0;
}

// Capture information: only the first report of the group's lifetime counts.
void Group::onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                       uint16_t blockCount, double txDurationMs) {
    if (_captureInfoReceived) {
        return;
    }
    _captureInfoReceived = true;
    _txTimerMs = txDurationMs;
    _captureInfo.rtpTsMultiplier = rtpTsMultiplier;
    _captureInfo.rtpFramingSize = framingMs;
    _captureInfo.blockCount = blockCount;
    _captureInfo.rtpPayloadType = _config.txAudio.customRtpPayloadType != -1
                                      ? static_cast<uint16_t>(_config.txAudio.customRtpPayloadType)
                                      : rtpPayloadType;
    const GroupHostSettings& settings = _engine->getGroupHostSettings();
    const double samples =
        static_cast<double>(settings.internalRate) * txDurationMs * settings.internalChannels / 1000.0;
    _pcmSamplesNeededForTransmission = samples > 0 ? static_cast<uint64_t>(samples) : 0;
    TESSAL_LOGD(kTag,
                "onAudioCaptureProvidedInfo: rtpPayloadType=%d, rtpTsMultiplier=%d, rtpFramingSize=%d, blockCount=%d, "
                "smoothingTxMs=%f, pcmSamplesNeededForTransmission=%zu",
                _captureInfo.rtpPayloadType, _captureInfo.rtpTsMultiplier, _captureInfo.rtpFramingSize,
                _captureInfo.blockCount, _txTimerMs, static_cast<size_t>(_pcmSamplesNeededForTransmission));
}

// ---------------------------------------------------------------------------
// Paths built on top of this one
// ---------------------------------------------------------------------------
//
// Transmitting captured audio, the receive path, the link streams and file
// playback build on the group as it stands here. Until they do, a group
// refuses what reaches these entry points: nothing is encoded for it, a
// datagram is dropped (no buffer, so the transport drops it before posting
// anything), and events change nothing.

bool Group::onAudioCapturePreEncode(const int16_t*, size_t, int32_t) {
    return false;
}

void Group::onAudioCaptureEncoded(const uint8_t*, size_t, size_t, int32_t) {}

void Group::onPacketReceiverConnected(uint64_t) {}
void Group::onPacketReceiverConnectFailed(uint64_t) {}
void Group::onPacketReceiverDisconnected(uint64_t) {}

int Group::onPacketReceived(uint64_t, ReferencedBuffer* buffer) {
    if (buffer != nullptr) {
        buffer->release();
    }
    return 0;
}

ReferencedBuffer* Group::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t*, size_t) {
    return nullptr;
}

void Group::onStreamConnected(Leaf*, uint16_t) {}
void Group::onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) {}
void Group::onStreamPacketReceived(Leaf*, uint16_t, const uint8_t*, size_t) {}

void Group::onAudioEntityNotification(AudioEntity*, NotificationEvent_t) {}
