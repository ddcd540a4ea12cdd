#include "tessal/group/Group.h"

#include <openssl/crypto.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/ConfigurationObjectBase.h"
#include "config/RtpEventDescriptors.h"

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoBasics.h"
#include "common/crypto/Transformer.h"
#include "common/exec/TaskExecutor.h"
#include "common/exec/TimerManager.h"
#include "common/net/TransportImpairment.h"
#include "common/net/UtilsSockets.h"
#include "common/base/UtilsFiles.h"
#include "common/net/PCapper.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/transport/IDatagramSocketConnection.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/rtp/RtpPacket.h"
#include "tessal/media/codecs/RtpPayloadManager.h"

namespace {

constexpr const char* kGroupTag = "Group";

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
    _logAllTraffic = Utils::getEnvBool("TESSAL_LOG_ALL_TRAFFIC", false);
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

    // A group deleted without leave still must not leave readers calling it.
    if (_engine != nullptr && (_connection != nullptr || _rtcpPresenceConnection != nullptr ||
                               _priorityTranslationConnection != nullptr)) {
        closeDirectConnections();
    }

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
        TESSAL_LOGE(kGroupTag, "{%p} %s timeline links left unreleased", static_cast<void*>(this), _id.c_str());
    }
    _txTimelineEvent = nullptr;
    _timeline = nullptr;
}

void Group::moveInboundsToOutput(AudioOutput*, AudioOutput*) {
    if (!_inbounds.empty()) {
        TESSAL_LOGE(kGroupTag, "{%p} %s inbound processors cannot change their output", static_cast<void*>(this),
                    _id.c_str());
    }
}

void Group::deleteInboundProcessors() {
    if (!_inbounds.empty() || !_zombies.empty()) {
        TESSAL_LOGE(kGroupTag, "{%p} %s inbound processors left undeleted", static_cast<void*>(this), _id.c_str());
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
        TESSAL_LOGW(kGroupTag,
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
    _impairmentKey = ("group:" + _id).substr(0, 95);

    if (_config.appTransport.enabled && _config.appTransport.id.empty()) {
        TESSAL_LOGE(kGroupTag, "configure: app transport id '%s' is not valid", _config.appTransport.id.c_str());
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
            TESSAL_LOGE(kGroupTag, "queueToTransmitter: cannot create encoder");
            return false;
        }
        _bridgingMixingTransmissionEntry.encoder.reset(encoder);
        if (!startBridgeEncoder(encoder)) {
            TESSAL_LOGE(kGroupTag, "configure: cannot start bridge mixing encoder");
            return false;
        }

        const bool engineAudio = settings.audioEnabled;
        if (_config.txAudio.enabled && _config.txAudio.internalEncoder != 0) {
            if (_config.audio.enabled && _config.audio.inputId >= 0 && engineAudio) {
                _audioInput = _engine->createAudioInput(_config.audio.inputId);
                if (_audioInput == nullptr) {
                    TESSAL_LOGE(kGroupTag, "configure: cannot create an input instance for device %d",
                                _config.audio.inputId);
                    rc = rcInputFailed;
                }
            }
        }

        if (_config.audio.enabled && _config.audio.outputId >= 0 && engineAudio) {
            _audioOutput = _engine->createAudioOutput(_config.audio.outputId);
            if (_audioOutput == nullptr) {
                TESSAL_LOGE(kGroupTag, "configure: cannot create an output instance for device %d",
                            _config.audio.outputId);
                rc = rcOutputFailedOrAudioDisabled;
                return false;
            }
        }
    }

    if (_config.timeline.enabled) {
        _timeline = _engine->getOrCreateTimeline(_config.id.c_str(), _config.name.c_str());
        if (_timeline == nullptr) {
            TESSAL_LOGW(kGroupTag,
                        "configure: timeline recording enabled but no timeline object available (likely disabled "
                        "in engine policy)");
        }
    } else {
        _timeline = nullptr;
    }

    if (_config.enableMulticastFailover && settings.preventMulticastFailover) {
        TESSAL_LOGW(kGroupTag,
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
            TESSAL_LOGE(kGroupTag, "reconfigure: cannot change audio device for a non-audio group");
            rc = rcNotAnAudioGroup;
            return false;
        }
        if (!_config.audio.enabled || !engineAudio) {
            TESSAL_LOGE(kGroupTag, "reconfigure: cannot change audio device due to audio enablement");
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
            TESSAL_LOGE(kGroupTag, "reconfigure: cannot change input device while transmitting");
            rc = rcInputFailed;
            return false;
        }
        newInput = _engine->createAudioInput(config.audio.inputId);
        if (newInput == nullptr) {
            TESSAL_LOGE(kGroupTag, "reconfigure: cannot create an input instance for device %d", config.audio.inputId);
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
            TESSAL_LOGE(kGroupTag, "reconfigure: cannot create an output instance for device %d",
                        config.audio.outputId);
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
        TESSAL_LOGE(kGroupTag, "{%p} crypto password invalid", static_cast<void*>(this));
        return false;
    }
    std::unique_ptr<uint8_t[]> key;
    if (!Crypto::deriveKeyFromHexPassword(password.c_str(), key) || !key) {
        TESSAL_LOGE(kGroupTag, "{%p} PBKDF2 algorithm failed", static_cast<void*>(this));
        return false;
    }
    TESSAL_LOGD(kGroupTag, "{%p} crypto set", static_cast<void*>(this));

    // The key lives only as long as this call: the transformers keep their own.
    struct Cleanse {
        uint8_t* bytes;
        ~Cleanse() { OPENSSL_cleanse(bytes, Crypto::kDerivedKeyLength); }
    } cleanse{key.get()};

    _encryptor = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, key.get(), 256);
    if (!_encryptor || !_encryptor->isReady()) {
        TESSAL_LOGE(kGroupTag, "{%p} newEncryptor failed", static_cast<void*>(this));
        destroyTransformers();
        return false;
    }
    _decryptor = Crypto::newDecryptor(Crypto::Transformer::cmAes256Cbc, key.get(), 256);
    if (!_decryptor || !_decryptor->isReady()) {
        TESSAL_LOGE(kGroupTag, "{%p} newDecryptor failed", static_cast<void*>(this));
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
        TESSAL_LOGE(kGroupTag, "{%p} createRandomBytesFromPassphrase failed", static_cast<void*>(this));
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

    TESSAL_LOGD(kGroupTag, "{%p} initializeBridgeTxTiming: smoothingTxMs=%f, bridgePcmSamplesNeededForTransmission=%zu",
                static_cast<void*>(this), _txTimerMs, static_cast<size_t>(_bridgePcmSamplesNeededForTransmission));
}

void Group::addTxTimerUse() {
    _txTimerUses++;
    // A leaving group has stopped its timer for good.
    if (_txTimerUses == 1 && !_leaving && _txTimerRegisteredNs == 0) {
        TESSAL_LOGD(kGroupTag, "{%p} %s starting tx timer at %f ms", static_cast<void*>(this), _id.c_str(), _txTimerMs);
        _txTimerRegisteredNs = static_cast<uint64_t>(_txTimerMs * 1000000.0);
        _engine->registerForHighResTimer(&_txSmoothingTimerNotification, _txTimerRegisteredNs);
    }
}

void Group::releaseTxTimerUse() {
    if (_txTimerUses > 0) {
        _txTimerUses--;
    }
    if (_txTimerUses == 0 || _leaving) {
        TESSAL_LOGD(kGroupTag, "{%p} %s stopping tx timer at %f ms", static_cast<void*>(this), _id.c_str(), _txTimerMs);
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
    TESSAL_LOGD(kGroupTag,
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

void Group::onStreamConnected(Leaf*, uint16_t) {}
void Group::onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) {}

void Group::onAudioEntityNotification(AudioEntity*, NotificationEvent_t) {}

// ---------------------------------------------------------------------------
// Join and leave
// ---------------------------------------------------------------------------

namespace {

// The stand-in for "no transport at all".
bool isBlackhole(const ConfigurationObjects::GroupAppTransport& appTransport) {
    return appTransport.enabled && strcasecmp(appTransport.id.c_str(), "blackhole") == 0;
}

// A text that, written into a path below our capture directory, stays a
// single file-name part there.
bool isSafePathPart(const std::string& text, bool mayBeEmpty) {
    if (text.empty()) {
        return mayBeEmpty;
    }
    if (text == "." || text == "..") {
        return false;
    }
    return text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

constexpr const char* kRangerMarker = "275RR";
constexpr size_t kRangerMarkerBytes = 5;
constexpr uint64_t kErrorReportIntervalMs = 30000;

uint64_t nowMs() {
    return static_cast<uint64_t>(Utils::steadyNowMs());
}

}  // namespace

bool Group::join() {
    IGroupNotifications* sink = _engine->getGroupNotifications();
    if (_joined) {
        sink->onGroupJoined(_id.c_str(), "");
        return true;
    }

    _joined = true;
    _leaving = false;
    _rxActive = false;
    _highestRxPriority = 0;
    _rxStartedAt = 0;
    _lastInbound = nullptr;
    _directState = 0;
    _streamState = 0;
    _currentPath = 0;
    _multicastFailoverDueAt = 0;
    _lastPresenceSentAt = 0;
    _nextPresenceDueAt = 0;
    _presenceAnnounced = false;
    _lastStatsLogAt = 0;
    _lastTalkersJson.clear();
    _jitterHints = JitterHints();
    _health.clear();
    _lastHealthReportAt = 0;
    _lastInboundTxId = 0;
    _lastInboundTxIdAt = 0;
    _txRtp.txStartedAt = 0;
    _txRtp.lastTxEndedAt = 0;
    _lastTxAt = 0;
    _rxTraffic.clear();
    _txTraffic.clear();
    _txTimerUses = 0;

    // The capture files first: the readers started below write to them.
    openCaptures();

    bool primaryFailed = false;
    if (_leaves.empty()) {
        _attachMode = 1;
        _primaryStartFailed = false;
        openDirectConnections();
        primaryFailed = _primaryStartFailed || (_connection == nullptr && !isBlackhole(_config.appTransport));
    } else {
        _attachMode = 2;
        for (LeafEntry& entry : _leaves) {
            _engine->acquireLeaf(entry.leaf);
            // Streams on router links are registered by the link layer,
            // which this build does not carry.
            TESSAL_LOGW(kGroupTag, "{%p} %s cannot register a router link stream: router links are not available",
                        static_cast<void*>(this), _id.c_str());
            entry.streamId = 0;
        }
        if (_config.enableMulticastFailover) {
            const uint64_t inMs = static_cast<uint64_t>(std::max(0, _config.multicastFailoverSecs)) * 1000;
            _multicastFailoverDueAt = nowMs() + inMs;
            TESSAL_LOGD(kGroupTag, "{%p} join - multicast failover scheduled in %lu ms", static_cast<void*>(this),
                        static_cast<unsigned long>(inMs));
        }
    }

    _currentPath = 0;
    sink->onGroupJoined(_id.c_str(), "");
    // The group reports its own failure: without a primary connection the
    // engine would otherwise never hear that nothing can flow.
    if (primaryFailed) {
        _directState = 0;
        sink->onGroupConnectFailed(_id.c_str(), directConnectionDetail().c_str());
    }
    _engine->updatePresenceForGroup(_id.c_str());
    if (!_config.blockAdvertising) {
        _engine->advertiseGroup(_id.c_str(), static_cast<int32_t>(_config.type), _config.rx.address.c_str(),
                                _config.rx.port, _config.tx.address.c_str(), _config.tx.port);
    }
    return true;
}

void Group::openDirectConnections() {
    if (isBlackhole(_config.appTransport)) {
        return;
    }
    const std::string name = "GRP:" + _id;
    const int rejoinSecs = _engine->getGroupHostSettings().multicastRejoinSecs;

    IDatagramSocketConnection* primary =
        _engine->createDatagramSocketConnection(_config.appTransport.id.c_str(), name.c_str(), 0, this, 0);
    if (primary == nullptr) {
        TESSAL_LOGE(kGroupTag, "cannot create direct datagram socket connection for '%s'",
                    _config.appTransport.id.c_str());
        return;
    }
    primary->setMulticastRejoinSecs(rejoinSecs);
    primary->setNicName(_config.interfaceName.c_str());
    primary->setRxAddress(_config.rx.address.c_str());
    primary->setRxPort(_config.rx.port);
    primary->setTxAddress(_config.tx.address.c_str());
    primary->setTxPort(_config.tx.port);
    primary->setTxPriority(static_cast<int>(_config.txOptions.priority));
    primary->setTtl(_config.txOptions.ttl);
    _connection = primary;
    _txConnection = primary;
    if (!primary->start()) {
        // The connection stays: leave destroys it like any other. Nothing
        // flows through it, so the group reports the failure itself.
        TESSAL_LOGE(kGroupTag, "{%p} %s cannot start direct datagram socket connection", static_cast<void*>(this),
                    _id.c_str());
        _primaryStartFailed = true;
    }

    if (_config.appTransport.enabled) {
        return;
    }
    if (Utils::isIpAddress(_config.rtcpPresenceRx.address.c_str())) {
        IDatagramSocketConnection* c =
            _engine->createDatagramSocketConnection(nullptr, name.c_str(), 0, this, 1);
        if (c != nullptr) {
            c->setMulticastRejoinSecs(rejoinSecs);
            c->setNicName(_config.interfaceName.c_str());
            c->setRxAddress(_config.rtcpPresenceRx.address.c_str());
            c->setRxPort(_config.rtcpPresenceRx.port);
            _rtcpPresenceConnection = c;
            c->start();
        }
    }
    if (Utils::isIpAddress(_config.priorityTranslation.rx.address.c_str())) {
        IDatagramSocketConnection* c =
            _engine->createDatagramSocketConnection(nullptr, name.c_str(), 0, this, 2);
        if (c != nullptr) {
            c->setMulticastRejoinSecs(rejoinSecs);
            c->setNicName(_config.interfaceName.c_str());
            c->setRxAddress(_config.priorityTranslation.rx.address.c_str());
            c->setRxPort(_config.priorityTranslation.rx.port);
            c->setTxAddress(_config.priorityTranslation.tx.address.c_str());
            c->setTxPort(_config.priorityTranslation.tx.port);
            _priorityTranslationConnection = c;
            c->start();
        }
    }
}

void Group::closeDirectConnections() {
    // Destroying stops each reader, so no event of these connections is
    // posted after this.
    _engine->destroyDatagramSocketConnection(_priorityTranslationConnection);
    _engine->destroyDatagramSocketConnection(_rtcpPresenceConnection);
    _engine->destroyDatagramSocketConnection(_connection);
    _priorityTranslationConnection = nullptr;
    _rtcpPresenceConnection = nullptr;
    _connection = nullptr;
    _txConnection = nullptr;
    _connectionGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void Group::closeLinkStreams() {
    for (LeafEntry& entry : _leaves) {
        entry.streamId = 0;
        _engine->releaseLeaf(entry.leaf);
    }
}

bool Group::leave(bool notify) {
    IGroupNotifications* sink = _engine->getGroupNotifications();
    _leaving = true;
    releaseTxTimerUse();
    if (_expiryTimer != 0 && _engine->getTimerManager() != nullptr) {
        _engine->getTimerManager()->cancelTimer(_expiryTimer);
        _expiryTimer = 0;
    }
    _engine->unadvertiseGroup(_id.c_str());

    if (!_joined) {
        if (notify) {
            sink->onGroupLeft(_id.c_str(), "");
        }
        _engine->updatePresenceForGroup(_id.c_str());
        return true;
    }

    if (_config.type == ConfigurationObjects::Group::gtPresence) {
        sendPresence();
        if (!waitForOutboundFlush(50)) {
            TESSAL_LOGW(kGroupTag, "{%p} leave exceeded wait time of %lu milliseconds waiting for outbound flush",
                        static_cast<void*>(this), 50UL);
        }
    }

    _joined = false;
    _directState = 0;
    _streamState = 0;

    closeDirectConnections();
    closeLinkStreams();

    if (_config.type == ConfigurationObjects::Group::gtPresence) {
        for (const auto& [nodeId, node] : _discoveredNodes) {
            sink->onGroupNodeUndiscovered(_id.c_str(), node.descriptor.c_str(), "");
        }
        _discoveredNodes.clear();
    }

    deleteInboundProcessors();

    if (notify) {
        sink->onGroupLeft(_id.c_str(), "");
        sink->onGroupDisconnected(_id.c_str(), directConnectionDetail().c_str());
    }
    _engine->updatePresenceForGroup(_id.c_str());

    for (IPooledPacket* packet : _outboundQueue) {
        packet->release();
    }
    _outboundQueue.clear();

    // After the connections: their readers wrote to the files until now.
    closeCaptures();
    return true;
}

bool Group::waitForOutboundFlush(uint64_t ms) {
    const uint64_t started = nowMs();
    for (;;) {
        // Link streams: none is registered in this build.
        const bool directFlushed = _connection == nullptr || _connection->isQueueEmpty();
        if (directFlushed) {
            return true;
        }
        if (nowMs() - started >= ms) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Group::openCaptures() {
    if (!_config.rxCapture.enabled && !_config.txCapture.enabled) {
        return;
    }
    // The id and the prefixes come from outside and end up in a path the
    // daemon (often root) writes: each must stay one name in our directory.
    if (!isSafePathPart(_id, false)) {
        TESSAL_LOGE(kGroupTag, "{%p} group id '%s' cannot name a capture directory; no packet capture",
                    static_cast<void*>(this), _id.c_str());
        return;
    }
    std::string directory = _engine->getGroupHostSettings().dataDirectory + "/capture/" + _id;
    Utils::resolveDirectory(directory, "");

    struct Side {
        const ConfigurationObjects::PacketCapturer& settings;
        std::unique_ptr<PCapper>& capture;
        const char* suffix;
        bool rx;
    };
    for (const Side& side : {Side{_config.rxCapture, _rxCapture, "rx.pcap", true},
                             Side{_config.txCapture, _txCapture, "tx.pcap", false}}) {
        if (!side.settings.enabled) {
            continue;
        }
        if (!isSafePathPart(side.settings.filePrefix, true)) {
            TESSAL_LOGE(kGroupTag, "{%p} capture prefix '%s' cannot be part of a file name; no %s packet capture",
                        static_cast<void*>(this), side.settings.filePrefix.c_str(), side.rx ? "rx" : "tx");
            continue;
        }
        const std::string file = directory + "/" + side.settings.filePrefix + side.suffix;
        auto capture = std::make_unique<PCapper>();
        if (capture->open(file, true, side.settings.maxMb)) {
            if (side.rx) {
                TESSAL_LOGI(kGroupTag, "{%p} capturing rx to '%s'", static_cast<void*>(this), file.c_str());
            } else {
                TESSAL_LOGI(kGroupTag, "{%p} capturing tx to '%s'", static_cast<void*>(this), file.c_str());
            }
            side.capture = std::move(capture);
        } else {
            if (side.rx) {
                TESSAL_LOGE(kGroupTag, "cannot open rx packet capture file '%s'", file.c_str());
            } else {
                TESSAL_LOGE(kGroupTag, "cannot open tx packet capture file '%s'", file.c_str());
            }
            capture->close();
        }
    }
}

void Group::closeCaptures() {
    for (std::unique_ptr<PCapper>* capture : {&_rxCapture, &_txCapture}) {
        if (*capture) {
            (*capture)->close();
            capture->reset();
        }
    }
}

// ---------------------------------------------------------------------------
// Direct connection events
// ---------------------------------------------------------------------------

void Group::onPacketReceiverConnected(uint64_t connectionId) {
    TESSAL_LOGD(kGroupTag, "{%p} packet receiver is connected, ctx=%p", static_cast<void*>(this),
                reinterpret_cast<void*>(connectionId));
    postConnectionEvent(connectionId, ceConnected);
}

void Group::onPacketReceiverConnectFailed(uint64_t connectionId) {
    TESSAL_LOGW(kGroupTag, "{%p} packet receiver connection failed, ctx=%p", static_cast<void*>(this),
                reinterpret_cast<void*>(connectionId));
    postConnectionEvent(connectionId, ceConnectFailed);
}

void Group::onPacketReceiverDisconnected(uint64_t connectionId) {
    TESSAL_LOGD(kGroupTag, "{%p} packet receiver disconnected, ctx=%p", static_cast<void*>(this),
                reinterpret_cast<void*>(connectionId));
    postConnectionEvent(connectionId, ceDisconnected);
}

void Group::postConnectionEvent(uint64_t connectionId, ConnectionEvent_t event) {
    if (connectionId != 0 || _executor == nullptr) {
        return;
    }
    static constexpr const char* kNames[] = {"onPacketReceiverConnected", "onPacketReceiverConnectFailed",
                                             "onPacketReceiverDisconnected"};
    const uint64_t generation = _connectionGeneration.load(std::memory_order_acquire);
    addRef();
    if (!_executor->submit(kNames[event], [this, event, generation]() {
            onConnectionEventTask(event, generation);
            release();
        })) {
        release();
    }
}

void Group::onConnectionEventTask(ConnectionEvent_t event, uint64_t generation) {
    // The last events of a connection that leave (or a failover) already
    // closed: that connection's state is gone, and so is its news.
    if (!_joined || _leaving || generation != _connectionGeneration.load(std::memory_order_acquire) ||
        _connection == nullptr) {
        return;
    }
    IGroupNotifications* sink = _engine->getGroupNotifications();
    switch (event) {
        case ceConnected:
            if (_config.enableMulticastFailover && _streamState == 2) {
                closeDirectConnections();
                return;
            }
            _directState = 2;
            _currentPath = 1;
            sink->onGroupConnected(_id.c_str(), directConnectionDetail().c_str());
            _engine->updatePresenceForGroup(_id.c_str());
            if (_config.type == ConfigurationObjects::Group::gtPresence) {
                if (_config.presence.reduceImmediacy) {
                    bringPresenceForward();
                } else {
                    sendPresence();
                }
            }
            break;
        case ceConnectFailed:
            _directState = 0;
            sink->onGroupConnectFailed(_id.c_str(), directConnectionDetail().c_str());
            _engine->updatePresenceForGroup(_id.c_str());
            break;
        case ceDisconnected:
            _directState = 0;
            if (_currentPath == 1) {
                sink->onGroupDisconnected(_id.c_str(), directConnectionDetail().c_str());
            }
            _engine->updatePresenceForGroup(_id.c_str());
            _lastPresenceSentAt = 0;
            _nextPresenceDueAt = 0;
            _presenceAnnounced = false;
            break;
    }
}

std::string Group::directConnectionDetail() const {
    ConfigurationObjects::GroupConnectionDetail detail;
    detail.id = _id;
    detail.connectionType = ConfigurationObjects::GroupConnectionDetail::ctDirectDatagram;
    detail.peer = _connection != nullptr ? _connection->describe() : std::string();
    detail.asFailover = _attachMode == 2;
    return detail.serialize();
}

void Group::sendPresence() {
    TESSAL_LOGD(kGroupTag, "{%p} %s presence send refused: presence announcements are not available in this build",
                static_cast<void*>(this), _id.c_str());
}

void Group::bringPresenceForward() {
    TESSAL_LOGD(kGroupTag, "{%p} %s presence send refused: presence announcements are not available in this build",
                static_cast<void*>(this), _id.c_str());
}

// ---------------------------------------------------------------------------
// Receive path
// ---------------------------------------------------------------------------

ReferencedBuffer* Group::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* bytes, size_t count) {
    return _engine->allocateInboundPacketBuffer(bytes, count);
}

void Group::onStreamPacketReceived(Leaf*, uint16_t, const uint8_t* bytes, size_t size) {
    ReferencedBuffer* buffer = _engine->allocateInboundPacketBuffer(bytes, size);
    if (buffer != nullptr) {
        onPacketReceived(0, buffer);
    }
}

int Group::onPacketReceived(uint64_t connectionId, ReferencedBuffer* buffer) {
    if (buffer == nullptr) {
        return 1;
    }
    if (_dropAllIncomingPackets) {
        buffer->release();
        return 1;
    }

    const int32_t loss = Utils::getImpairmentLossPercentage(_config.rxImpairment.lossPercentage, 0,
                                                            _impairmentKey.c_str());
    if (loss > 0 && static_cast<int32_t>(Crypto::randomUint32() % 100) < loss) {
        TESSAL_LOGW(kGroupTag, "enforced rx loss impairment - dropping packet");
        buffer->release();
        return 1;
    }
    const int32_t jitter = Utils::getImpairmentJitterMs(_config.rxImpairment.jitterMs, 0, _impairmentKey.c_str());
    if (jitter > 0) {
        const uint32_t delay = Crypto::randomUint32() % static_cast<uint32_t>(jitter);
        if (delay != 0) {
            TESSAL_LOGW(kGroupTag, "enforced rx jitter impairment - delay for %ums", delay);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
    }

    const uint8_t* bytes = buffer->data().data();
    const size_t size = static_cast<size_t>(buffer->data().length());
    if (_rxCapture) {
        _rxCapture->writePacket(bytes, size);
    }
    if (bytes == nullptr || size == 0) {
        buffer->release();
        TESSAL_LOGW(kGroupTag, "{%p} no data in inbound packet", static_cast<void*>(this));
        return 1;
    }
    if (size == kRangerMarkerBytes && std::memcmp(bytes, kRangerMarker, kRangerMarkerBytes) == 0) {
        buffer->release();
        TESSAL_LOGD(kGroupTag, "{%p} not processing inbound ranger packet", static_cast<void*>(this));
        return 1;
    }

    addRef();
    if (_executor == nullptr || !_executor->submit("onPacketReceived", [this, connectionId, buffer]() {
            processReceivedPacket(connectionId, buffer);
            buffer->release();
            release();
        })) {
        buffer->release();
        release();
    }
    return 1;
}

void Group::processReceivedPacket(uint64_t connectionId, ReferencedBuffer* buffer) {
    (void)connectionId;
    const uint64_t now = nowMs();
    const uint8_t* bytes = buffer->data().data();
    size_t size = static_cast<size_t>(buffer->data().length());
    const size_t receivedSize = size;

    _rxTraffic.packets++;
    _rxTraffic.bytes += size;
    const bool forwarding = !_bridgeTargets.empty();

    const bool pathConnected = (_currentPath == 1 && _directState == 2) || (_currentPath == 2 && _streamState == 2);
    if (_leaving || !_joined || !pathConnected) {
        TESSAL_LOGD(kGroupTag, "{%p} packet received but we're not processing it", static_cast<void*>(this));
        return;
    }

    if (_decryptor) {
        const size_t needed = size + 32;
        if (_decryptBuffer.capacity() < needed) {
            _decryptBuffer.assign(nullptr, needed);
        }
        const size_t clear = _decryptor->transform(bytes, size, 0, _decryptBuffer.data());
        if (clear == 0) {
            applyReceiveResult(rrDecryptionFailed, receivedSize, now);
            return;
        }
        bytes = _decryptBuffer.data();
        size = clear;
    }

    if (_logAllTraffic) {
        logPacket("RX", bytes, size);
    }

    int result = rrHandled;
    bool forward = false;
    switch (_config.type) {
        case ConfigurationObjects::Group::gtRaw:
            if (!_config.disablePacketEvents) {
                _engine->getGroupNotifications()->onGroupRawReceived(_id.c_str(), bytes, size, "");
            }
            forward = forwarding;
            break;
        case ConfigurationObjects::Group::gtPresence:
            if (forwarding) {
                forward = true;
            } else if (!processAsBlob(bytes, size)) {
                result = processPresencePacket(bytes, size, now);
            }
            break;
        case ConfigurationObjects::Group::gtAudio:
            // RTP handling belongs to the audio receive path, which this
            // build does not carry: the packet ends here.
            return;
        default:
            TESSAL_LOGF(kGroupTag, "received a packet but don't know what type of group this is");
            return;
    }

    if (result != rrHandled) {
        applyReceiveResult(result, receivedSize, now);
        return;
    }
    if (forward) {
        forwardToBridgeTargets(bytes, size);
    }
}

int Group::processPresencePacket(const uint8_t* bytes, size_t size, uint64_t now) {
    const std::string text(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
    ConfigurationObjects::PresenceDescriptor descriptor;
    if (!descriptor.deserialize(text.c_str())) {
        TESSAL_LOGW(kGroupTag, "not a valid presence descriptor - %zu bytes", size);
        return rrPresenceUnreadable;
    }
    IGroupNotifications* sink = _engine->getGroupNotifications();
    const std::string& nodeId = descriptor.identity.nodeId;
    if (descriptor.nextUpdate > descriptor.ts) {
        const uint64_t staleAt =
            now + static_cast<uint64_t>(1.5 * static_cast<double>(descriptor.nextUpdate - descriptor.ts) * 1000.0);
        auto it = _discoveredNodes.find(nodeId);
        if (it == _discoveredNodes.end()) {
            TESSAL_LOGD(kGroupTag, "new node: staleVal=%lu", static_cast<unsigned long>(staleAt));
            _discoveredNodes[nodeId] = DiscoveredNode{staleAt, text};
            sink->onGroupNodeDiscovered(_id.c_str(), text.c_str(), "");
        } else {
            TESSAL_LOGD(kGroupTag, "rediscovered node: staleVal=%lu", static_cast<unsigned long>(staleAt));
            it->second = DiscoveredNode{staleAt, text};
            sink->onGroupNodeRediscovered(_id.c_str(), text.c_str(), "");
        }
    } else {
        auto it = _discoveredNodes.find(nodeId);
        if (it != _discoveredNodes.end()) {
            TESSAL_LOGD(kGroupTag, "node indicated departure");
            const std::string stored = it->second.descriptor;
            _discoveredNodes.erase(it);
            sink->onGroupNodeUndiscovered(_id.c_str(), stored.c_str(), "");
        }
    }
    if (descriptor.announceOnReceive) {
        if (now < _nextPresenceDueAt) {
            bringPresenceForward();
        } else {
            TESSAL_LOGD(kGroupTag, "node asked for us to announce ourselves, but we just sent one - ignoring");
        }
    }
    return rrHandled;
}

void Group::applyReceiveResult(int result, size_t size, uint64_t now) {
    struct Entry {
        uint64_t ConfigurationObjects::GroupHealthReport::*counter;
        const char* text;
    };
    using H = ConfigurationObjects::GroupHealthReport;
    Entry entry{nullptr, nullptr};
    switch (result) {
        case 1: entry = {&H::notRtpErrors, "{%p} not RTP"}; break;
        case 3: entry = {&H::decryptionErrors, "{%p} failed to decrypt inbound packet of %zu bytes"}; break;
        case 6: entry = {&H::unsupportDecoderErrors, "{%p} cannot locate decoder for payload type %u"}; break;
        case 7: entry = {&H::decoderFailures, "{%p} cannot decode payload"}; break;
        case 8: entry = {&H::inboundRtpPacketAllocationFailures, "{%p} cannot allocate RTP packet"}; break;
        case 9: entry = {&H::inboundRtpPacketLoadFailures, "{%p} cannot load RTP packet"}; break;
        case 10: entry = {&H::decoderStartFailures, "{%p} cannot start decoder"}; break;
        case 11: entry = {&H::latePacketsDiscarded, "{%p} late packet discarded"}; break;
        case 12: entry = {&H::jitterBufferInsertionFailures, "{%p} jitter buffer insertion failure"}; break;
        case 13: entry = {&H::presenceDeserializationFailures, "{%p} failed to deserialize presence data"}; break;
        case 14:
        case 15: entry = {&H::generalErrors, "{%p} general error"}; break;
        case 17:
            entry = {&H::inboundRtpProcessorAllocationFailures, "{%p} cannot allocate RTP processor"};
            break;
        default: return;  // 0, 2, 4, 5, 16 and anything unknown count nothing
    }
    _health.*entry.counter += 1;
    // The time first, so that the report below carries it.
    _health.lastErrorTs = now;
    if (_lastHealthReportAt != 0 && now - _lastHealthReportAt < kErrorReportIntervalMs) {
        return;
    }
    if (result == 3) {
        TESSAL_LOGE(kGroupTag, entry.text, static_cast<void*>(this), size);
    } else if (result == 6) {
        TESSAL_LOGE(kGroupTag, entry.text, static_cast<void*>(this), 0u);
    } else {
        TESSAL_LOGE(kGroupTag, entry.text, static_cast<void*>(this));
    }
    _lastHealthReportAt = now;
    reportHealth();
}

void Group::forwardToBridgeTargets(const uint8_t* bytes, size_t size) {
    for (Group* target : _bridgeTargets) {
        if (target->_config.bridgeTargetOutputDetail.mode == ConfigurationObjects::GroupBridgeTargetOutputDetail::bomNone) {
            continue;
        }
        target->sendRaw(bytes, size);
    }
}

void Group::logPacket(const char* direction, const uint8_t* bytes, size_t size) {
    const void* self = static_cast<const void*>(this);
    if (size >= 12 && bytes[0] >= 0x80 && bytes[0] <= 0xBF) {
        const size_t csrcs = bytes[0] & 0x0F;
        const bool extension = (bytes[0] & 0x10) != 0;
        size_t header = 12 + 4 * csrcs;
        bool complete = size >= header;
        uint16_t profile = 0;
        size_t words = 0;
        if (complete && extension) {
            complete = size >= header + 4;
            if (complete) {
                profile = static_cast<uint16_t>((bytes[header] << 8) | bytes[header + 1]);
                words = static_cast<size_t>((bytes[header + 2] << 8) | bytes[header + 3]);
                complete = size >= header + 4 + 4 * words;
            }
        }
        if (complete) {
            if (extension) {
                header += 4 + 4 * words;
            }
            const uint32_t ssrc = (uint32_t(bytes[8]) << 24) | (uint32_t(bytes[9]) << 16) | (uint32_t(bytes[10]) << 8) |
                                  bytes[11];
            const uint32_t ts = (uint32_t(bytes[4]) << 24) | (uint32_t(bytes[5]) << 16) | (uint32_t(bytes[6]) << 8) |
                                bytes[7];
            const unsigned seq = (unsigned(bytes[2]) << 8) | bytes[3];
            TESSAL_LOGD(kGroupTag, "{%p} %s %s size=%zu ssrc=%u seq=%u ts=%u pt=%u marker=%d payload=%zu%s", self,
                        _id.c_str(), direction, size, ssrc, seq, ts, static_cast<unsigned>(bytes[1] & 0x7F),
                        (bytes[1] & 0x80) != 0 ? 1 : 0, size - header, extension ? " hdrExt" : "");
            GroupRtpHeaderExtension::Info d;
            if (extension && profile == 0x0778 && GroupRtpHeaderExtension::readFromPacket(bytes, size, d)) {
                const uint16_t f = d.flags;
                const uint8_t x = d.extensionFlags;
                char alias[17] = {};
                std::memcpy(alias, d.alias, 16);
                TESSAL_LOGD(kGroupTag,
                            "{%p} %s %s tessalHdrExt flags=0x%04X [%s%s%s%s%s%s%s] priority=%u xtnFlags=0x%02X "
                            "[%s%s%s%s] alias='%s' nodeId=%s subTag=0x%04X txId=0x%08X aliasSpc=%s spc=%u",
                            self, _id.c_str(), direction, f, (f & 0x0001) ? "emergency " : "",
                            (f & 0x0002) ? "end " : "", (f & 0x0004) ? "auto " : "", (f & 0x0008) ? "stickyTid " : "",
                            (f & 0x0010) ? "tidInvalidated " : "", (f & 0x0020) ? "rxMuteSpc " : "",
                            (f & 0x0040) ? "start " : "", static_cast<unsigned>(d.priority), x,
                            (x & 0x01) ? "alias " : "", (x & 0x02) ? "nodeId " : "", (x & 0x04) ? "subTag " : "",
                            (x & 0x08) ? "txId " : "", alias, Utils::bytesToHex(d.nodeId, 16).c_str(), d.subchannelTag,
                            d.txId, d.hasSpecializer ? "true" : "false",
                            static_cast<unsigned>(d.hasSpecializer ? d.specializer : 0));
            }
            return;
        }
    }
    TESSAL_LOGD(kGroupTag, "{%p} %s %s size=%zu (non-RTP/blob)", self, _id.c_str(), direction, size);
}

// ---------------------------------------------------------------------------
// Send path
// ---------------------------------------------------------------------------

void Group::sendPacket(IPooledPacket* packet, bool media, bool allowRanger) {
    if (packet == nullptr) {
        return;
    }
    const int32_t loss =
        Utils::getImpairmentLossPercentage(_config.txImpairment.lossPercentage, 1, _impairmentKey.c_str());
    if (loss > 0 && static_cast<int32_t>(Crypto::randomUint32() % 100) < loss) {
        TESSAL_LOGW(kGroupTag, "enforced tx loss impairment - dropping packet");
        packet->release();
        return;
    }
    const int32_t jitter = Utils::getImpairmentJitterMs(_config.txImpairment.jitterMs, 1, _impairmentKey.c_str());
    if (jitter > 0) {
        const uint32_t delay = Crypto::randomUint32() % static_cast<uint32_t>(jitter);
        if (delay != 0) {
            TESSAL_LOGW(kGroupTag, "enforced tx jitter impairment - delay for %ums", delay);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
    }

    const uint64_t now = nowMs();
    const ConfigurationObjects::RangerPackets& ranger = _config.rangerPackets;
    if (allowRanger && ranger.count > 0 && ranger.hangTimerSecs > 0 &&
        now - _lastTxAt >= static_cast<uint64_t>(ranger.hangTimerSecs) * 1000) {
        TESSAL_LOGI(kGroupTag, "sending %d ranger packets", ranger.count);
        IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
        for (int32_t i = 0; i < ranger.count; ++i) {
            IPooledPacket* marker = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkBlob)
                                                         : nullptr;
            if (marker == nullptr) {
                TESSAL_LOGF(kGroupTag, "cannot allocate ranger blob packet");
                break;
            }
            marker->setData(reinterpret_cast<const uint8_t*>(kRangerMarker), kRangerMarkerBytes);
            sendPacket(marker, media, false);
        }
    }

    _txTraffic.packets++;
    _txTraffic.bytes += packet->getSize();
    if (_logAllTraffic) {
        logPacket("TX", packet->getData(), packet->getSize());
    }
    if (_txCapture) {
        _txCapture->writePacket(packet->getData(), packet->getSize());
    }

    if (_txConnection != nullptr) {
        _txConnection->enqueue(packet);
    } else {
        // Router-link streams are registered by the link layer, absent in
        // this build: every entry has stream id 0.
        for (size_t i = 0; i < _leaves.size(); ++i) {
            TESSAL_LOGW(kGroupTag, "cannot send media, stream token = 0");
        }
        packet->release();
    }
    (void)media;
    _lastTxAt = now;
}

void Group::sendOrQueue(IPooledPacket* packet, bool media, bool smoothingAllowed, bool allowRanger) {
    if (_txTimerMs > 0 && smoothingAllowed && _config.txAudio.enableSmoothing) {
        _outboundQueue.push_back(packet);
        return;
    }
    sendPacket(packet, media, allowRanger);
}

void Group::flushOutboundQueue() {
    int count = 0;
    while (!_outboundQueue.empty()) {
        IPooledPacket* packet = _outboundQueue.front();
        _outboundQueue.pop_front();
        sendPacket(packet, true, false);
        count++;
    }
    TESSAL_LOGD(kGroupTag, "{%p} %s flushed %d packets to the network", static_cast<void*>(this), _id.c_str(), count);
}

void Group::countEncryptionFailure() {
    _health.encryptionErrors++;
    _txTraffic.errors++;
}

std::string Group::sendEventDetail(const char* jsonParams) {
    nlohmann::json detail;
    if (jsonParams == nullptr || *jsonParams == '\0') {
        detail["params"] = nullptr;
    } else if (!ConfigurationObjects::jsonNestingWithinLimit(jsonParams, std::strlen(jsonParams))) {
        // Writing such a value would recurse once per level: refused whole.
        TESSAL_LOGW(kGroupTag, "Failed to parse pszJsonParams as JSON: %s", "nested too deeply");
        detail["params"] = nlohmann::json::object();
    } else {
        try {
            detail["params"] = nlohmann::json::parse(jsonParams);
        } catch (const std::exception& e) {
            TESSAL_LOGW(kGroupTag, "Failed to parse pszJsonParams as JSON: %s", e.what());
            detail["params"] = nlohmann::json::object();
        }
    }
    return detail.dump();
}

bool Group::sendRaw(const uint8_t* bytes, size_t size) {
    return sendRaw(bytes, size, nullptr, false, true);
}

bool Group::sendRaw(const uint8_t* bytes, size_t size, const char* jsonParams, bool freeAfter, bool force) {
    struct FreeAfter {
        const uint8_t* bytes;
        bool free;
        ~FreeAfter() {
            if (free) {
                delete[] bytes;
            }
        }
    } freeing{bytes, freeAfter};

    IGroupNotifications* sink = _engine->getGroupNotifications();
    const bool events = !_config.disablePacketEvents;
    // The forced form without parameters runs for every forwarded packet:
    // its detail is a constant.
    static const std::string kNoParams = "{\"params\":null}";
    const std::string detail = (jsonParams == nullptr || *jsonParams == '\0') ? kNoParams : sendEventDetail(jsonParams);

    if (!force && _config.type != ConfigurationObjects::Group::gtRaw) {
        TESSAL_LOGE(kGroupTag, "failed to send raw  - not a raw group");
        if (events) {
            sink->onGroupRawSendFailed(_id.c_str(), detail.c_str());
        }
        return false;
    }
    IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
    IPooledPacket* packet =
        allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkBlob) : nullptr;
    if (packet == nullptr) {
        TESSAL_LOGF(kGroupTag, "cannot allocate outbound packet");
        if (events) {
            sink->onGroupRawSendFailed(_id.c_str(), detail.c_str());
        }
        return true;
    }
    packet->setData(bytes, size);
    if (_encryptor && !packet->encryptInto(_encryptor.get(), _encryptScratch)) {
        TESSAL_LOGE(kGroupTag, "encryption failure");
        countEncryptionFailure();
        if (events) {
            sink->onGroupRawSendFailed(_id.c_str(), detail.c_str());
        }
        packet->release();
        return true;
    }
    if (events) {
        sink->onGroupRawSent(_id.c_str(), detail.c_str());
    }
    sendOrQueue(packet, false, false, false);
    return true;
}

// ---------------------------------------------------------------------------
// Bridging
// ---------------------------------------------------------------------------

void Group::addBridgeTarget(Group* target) {
    if (target == nullptr) {
        return;
    }
    _bridgeTargets.push_back(target);
    if (isAudioGroup()) {
        // Audio bridging (processors, bridge timer ticks) builds on the
        // audio receive path; the timer is registered so the group's
        // lifetime is what the engine expects.
        _engine->registerForHighResTimer(&_bridgingTimerNotification, kBridgingTimerIntervalNs);
    }
}

void Group::clearBridgeTargets() {
    if (isAudioGroup()) {
        _engine->unregisterFromHighResTimer(&_bridgingTimerNotification, kBridgingTimerIntervalNs);
    }
    _bridgeTargets.clear();
    deleteInboundProcessors();
    notifyRxSpeakersChanged();
    _rxStartedAt = 0;
    _highestRxPriority = 0;
    if (_rxActive) {
        _rxActive = false;
        _engine->getGroupNotifications()->onGroupRxEnded(_id.c_str(), "");
    }
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

void Group::reportHealth() {
    _health.id = _id;
    const std::string text = _health.serialize();
    _engine->getGroupNotifications()->onGroupHealthReport(_id.c_str(), text.c_str(), "");
}

void Group::reportStats() {
    ConfigurationObjects::GroupStats stats;
    stats.id = _id;
    stats.rxTraffic = _rxTraffic;
    stats.txTraffic = _txTraffic;
    const std::string text = stats.serialize();
    _engine->getGroupNotifications()->onGroupStatsReport(_id.c_str(), text.c_str(), "");
}

// Talkers come from the inbound processors, which the audio receive path
// creates; without any there is no list.
void Group::notifyRxSpeakersChanged() {
    if (!_inbounds.empty()) {
        TESSAL_LOGE(kGroupTag, "{%p} %s inbound processors cannot be listed", static_cast<void*>(this), _id.c_str());
    }
    if (!_lastTalkersJson.empty()) {
        _lastTalkersJson.clear();
        _engine->getGroupNotifications()->onGroupRxSpeakersChanged(_id.c_str(), nullptr, "");
    }
}

// ---------------------------------------------------------------------------
// Blob and RTP application data
// ---------------------------------------------------------------------------

namespace {

constexpr size_t kBlobHeaderBytes = 35;
constexpr uint16_t kBlobExtensionProfile = 0x0779;
constexpr size_t kBlobExtensionWords = 9;

// Frees caller bytes handed over with freeAfter on every path.
struct FreeAfterReturn {
    const uint8_t* bytes;
    bool free;
    ~FreeAfterReturn() {
        if (free) {
            delete[] bytes;
        }
    }
};

uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t read32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void rtpHeaderFromPacket(const uint8_t* bytes, ConfigurationObjects::RtpHeader& header) {
    header.pt = bytes[1] & 0x7F;
    header.marker = (bytes[1] & 0x80) != 0;
    header.seq = read16(bytes + 2);
    header.ts = read32(bytes + 4);
    header.ssrc = read32(bytes + 8);
}

}  // namespace

bool Group::sendBlob(const uint8_t* bytes, size_t size, const char* blobInfoJson, bool freeAfter, bool quiet) {
    FreeAfterReturn freeing{bytes, freeAfter};
    IGroupNotifications* sink = _engine->getGroupNotifications();
    const bool events = !quiet && !_config.disablePacketEvents;
    const std::string detail = sendEventDetail(blobInfoJson);
    auto failed = [&]() {
        if (events) {
            sink->onGroupBlobSendFailed(_id.c_str(), detail.c_str());
        }
    };

    const bool audio = isAudioGroup();
    if (!audio && _config.type != ConfigurationObjects::Group::gtPresence) {
        TESSAL_LOGE(kGroupTag, "failed to send blob  - not an audio or presence group");
        failed();
        return false;
    }

    ConfigurationObjects::BlobInfo info;
    if (blobInfoJson != nullptr && *blobInfoJson != '\0') {
        info.deserialize(blobInfoJson);
    }

    uint8_t header[kBlobHeaderBytes] = {};
    header[0] = 1;
    header[1] = 0;
    header[2] = static_cast<uint8_t>(info.payloadType & 0xFF);
    Utils::stringToUuid(_engine->getGroupHostSettings().nodeId.c_str(), header + 3);
    Utils::uuidToNetworkOrder(header + 3);
    if (!info.target.empty()) {
        if (Utils::stringToUuid(info.target.c_str(), header + 19)) {
            Utils::uuidToNetworkOrder(header + 19);
        } else {
            std::memset(header + 19, 0, 16);
        }
    }

    if (info.txnTimeoutSecs > 0) {
        if (info.target.empty()) {
            TESSAL_LOGE(kGroupTag, "failed to send blob - transaction in effect but no target");
            failed();
            return true;
        }
        if (info.txnId.empty()) {
            TESSAL_LOGE(kGroupTag, "failed to send blob - transaction in effect but no transaction ID");
            failed();
            return true;
        }
    }

    IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
    IPooledPacket* packet = nullptr;
    if (audio) {
        if (info.rtpHeader.pt < 0) {
            TESSAL_LOGE(kGroupTag, "invalid payload type");
            failed();
            return true;
        }
        packet = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkRtp) : nullptr;
        if (packet == nullptr) {
            TESSAL_LOGF(kGroupTag, "cannot allocate outbound rtp packet");
            failed();
            return true;
        }
        auto* rtp = static_cast<RtpPacket*>(packet);
        if (!rtp->setPayload(kBlobHeaderBytes, bytes, size)) {
            TESSAL_LOGE(kGroupTag, "blob buildSkeleton failure");
            packet->release();
            failed();
            return true;
        }
        if (!rtp->writeHeader(static_cast<uint32_t>(info.rtpHeader.pt), info.rtpHeader.marker ? 1 : 0,
                              info.rtpHeader.ssrc, info.rtpHeader.seq, info.rtpHeader.ts, header, kBlobHeaderBytes,
                              kBlobExtensionProfile)) {
            TESSAL_LOGE(kGroupTag, "blob buildHeader failure");
            packet->release();
            failed();
            return true;
        }
    } else {
        packet = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkBlob) : nullptr;
        if (packet == nullptr) {
            TESSAL_LOGF(kGroupTag, "cannot allocate outbound blob packet");
            failed();
            return true;
        }
        _blobScratch.assign(header, kBlobHeaderBytes);
        if (size > 0 && bytes != nullptr) {
            _blobScratch.append(bytes, size);
        }
        packet->setData(_blobScratch.data(), static_cast<size_t>(_blobScratch.length()));
    }

    if (_encryptor && !packet->encryptInto(_encryptor.get(), _encryptScratch)) {
        TESSAL_LOGE(kGroupTag, "encryption failure");
        countEncryptionFailure();
        packet->release();
        failed();
        return true;
    }
    if (events) {
        sink->onGroupBlobSent(_id.c_str(), detail.c_str());
    }
    sendOrQueue(packet, audio, false, true);
    return true;
}

bool Group::sendRtp(const uint8_t* payload, size_t size, const char* rtpHeaderJson, bool freeAfter) {
    FreeAfterReturn freeing{payload, freeAfter};
    IGroupNotifications* sink = _engine->getGroupNotifications();
    const bool events = !_config.disablePacketEvents;
    const std::string detail = sendEventDetail(rtpHeaderJson);
    auto failed = [&]() {
        if (events) {
            sink->onGroupRtpSendFailed(_id.c_str(), detail.c_str());
        }
    };

    if (!isAudioGroup()) {
        TESSAL_LOGE(kGroupTag, "failed to send rtp - not an audio group");
        failed();
        return false;
    }
    ConfigurationObjects::RtpHeader header;
    if (rtpHeaderJson == nullptr || *rtpHeaderJson == '\0' || !header.deserialize(rtpHeaderJson)) {
        TESSAL_LOGE(kGroupTag, "failed to send rtp - cannot deserialize json");
        failed();
        return false;
    }
    if (header.pt < 0) {
        TESSAL_LOGE(kGroupTag, "invalid payload type");
        failed();
        return true;
    }
    IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
    IPooledPacket* packet =
        allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkRtp) : nullptr;
    if (packet == nullptr) {
        TESSAL_LOGF(kGroupTag, "cannot allocate outbound rtp packet");
        failed();
        return true;
    }
    auto* rtp = static_cast<RtpPacket*>(packet);
    if (!rtp->setPayload(0, payload, size)) {
        TESSAL_LOGE(kGroupTag, "send rtp buildSkeleton failure");
        packet->release();
        failed();
        return true;
    }
    if (!rtp->writeHeader(static_cast<uint32_t>(header.pt), header.marker ? 1 : 0, header.ssrc, header.seq, header.ts,
                          nullptr, 0, 0)) {
        TESSAL_LOGE(kGroupTag, "send rtp buildHeader failure");
        packet->release();
        failed();
        return true;
    }
    if (_encryptor && !packet->encryptInto(_encryptor.get(), _encryptScratch)) {
        TESSAL_LOGE(kGroupTag, "encryption failure");
        countEncryptionFailure();
        packet->release();
        failed();
        return true;
    }
    if (events) {
        sink->onGroupRtpSent(_id.c_str(), detail.c_str());
    }
    sendOrQueue(packet, true, false, true);
    return true;
}

bool Group::registerRtpHandler(uint16_t payloadType) {
    if (!isAudioGroup()) {
        TESSAL_LOGW(kGroupTag, "failed to register payload id - not an audio group");
        return false;
    }
    _rtpHandlers.insert(payloadType);
    return true;
}

bool Group::unregisterRtpHandler(uint16_t payloadType) {
    if (!isAudioGroup()) {
        TESSAL_LOGW(kGroupTag, "failed to unregister payload id - not an audio group");
        return false;
    }
    _rtpHandlers.erase(payloadType);
    return true;
}

bool Group::processAsRegisteredRtp(const uint8_t* bytes, size_t size) {
    if (_rtpHandlers.empty() || size < 12 || _rtpHandlers.count(bytes[1] & 0x7F) == 0) {
        return false;
    }
    const size_t headerLength = RtpPacket::computeHeaderLength(bytes, size);
    if (headerLength == 0 || headerLength > size) {
        return false;
    }
    ConfigurationObjects::RtpHeader header;
    rtpHeaderFromPacket(bytes, header);
    std::string text = header.serialize();
    if (text.empty()) {
        text = "{}";
    }
    _engine->getGroupNotifications()->onGroupRtpReceived(_id.c_str(), text.c_str(), bytes + headerLength,
                                                         size - headerLength, "");
    return true;
}

bool Group::processAsBlob(const uint8_t* bytes, size_t size) {
    const uint8_t* header = nullptr;
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    if (isAudioGroup()) {
        if (size < 12 || (bytes[0] & 0x10) == 0) {
            return false;
        }
        const size_t extensionAt = 12 + 4 * static_cast<size_t>(bytes[0] & 0x0F);
        if (size < extensionAt + 4) {
            return false;
        }
        if (read16(bytes + extensionAt) != kBlobExtensionProfile || read16(bytes + extensionAt + 2) != kBlobExtensionWords) {
            return false;
        }
        const size_t payloadAt = extensionAt + 4 + 4 * kBlobExtensionWords;
        if (size < payloadAt || bytes[extensionAt + 4] != 1) {
            return false;
        }
        header = bytes + extensionAt + 4;
        payload = bytes + payloadAt;
        payloadLength = size - payloadAt;
    } else if (_config.type == ConfigurationObjects::Group::gtPresence) {
        if (size < kBlobHeaderBytes) {
            return false;
        }
        header = bytes;
        payload = bytes + kBlobHeaderBytes;
        payloadLength = size - kBlobHeaderBytes;
    } else {
        return false;
    }

    if (payloadLength == 0) {
        TESSAL_LOGW(kGroupTag, "{%p} no blob bytes in processAsBlob", static_cast<void*>(this));
        return true;
    }
    if (header[0] != 1) {
        return false;
    }

    uint8_t source[16];
    uint8_t target[16];
    std::memcpy(source, header + 3, 16);
    std::memcpy(target, header + 19, 16);
    Utils::uuidFromNetworkOrder(source);
    Utils::uuidFromNetworkOrder(target);
    static const uint8_t kZero[16] = {};
    if (std::memcmp(target, kZero, 16) != 0 &&
        std::memcmp(target, _engine->getGroupHostSettings().nodeIdBytes, 16) != 0) {
        return true;  // addressed to another node
    }

    ConfigurationObjects::BlobInfo info;
    info.size = payloadLength;
    info.payloadType = header[2];
    if (!Utils::uuidToString(source, info.source)) {
        TESSAL_LOGW(kGroupTag, "{%p} invalid source node in processAsBlob", static_cast<void*>(this));
        return false;
    }
    if (!Utils::uuidToString(target, info.target)) {
        TESSAL_LOGW(kGroupTag, "{%p} invalid target node in processAsBlob", static_cast<void*>(this));
        return false;
    }
    if (isAudioGroup()) {
        rtpHeaderFromPacket(bytes, info.rtpHeader);
    }
    std::string text = info.serialize();
    if (text.empty()) {
        text = "{}";
    }
    _engine->getGroupNotifications()->onGroupBlobReceived(_id.c_str(), text.c_str(), payload, payloadLength, "");
    return true;
}

// ---------------------------------------------------------------------------
// Presence items the engine maintains
// ---------------------------------------------------------------------------

bool Group::hasPresenceGroupAffinity(const char* presenceGroupId) const {
    if (_config.presenceGroupAffinities.empty()) {
        return true;
    }
    if (presenceGroupId == nullptr) {
        return false;
    }
    for (const std::string& id : _config.presenceGroupAffinities) {
        if (strcasecmp(id.c_str(), presenceGroupId) == 0) {
            return true;
        }
    }
    return false;
}

void Group::updatePresenceDescriptorGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item) {
    auto& items = _myPresence.groupAliases;
    auto it = std::find_if(items.begin(), items.end(),
                           [&item](const auto& existing) { return existing.groupId == item.groupId; });
    if (it != items.end()) {
        it->groupId = item.groupId;
        it->alias = item.alias;
        it->status = item.status;
    } else {
        items.push_back(item);
    }
    if (!_config.presence.reduceImmediacy) {
        bringPresenceForward();
    }
}

void Group::removePresenceDescriptorGroupItem(const char* groupId) {
    auto& items = _myPresence.groupAliases;
    const std::string id = groupId != nullptr ? groupId : "";
    auto it = std::find_if(items.begin(), items.end(), [&id](const auto& existing) { return existing.groupId == id; });
    if (it != items.end()) {
        items.erase(it);
    }
    bringPresenceForward();
}

bool Group::isActiveTransportConnected() const {
    return (_currentPath == 1 && _directState == 2) || (_currentPath == 2 && _streamState == 2);
}

// ---------------------------------------------------------------------------
// Controls whose work is not in this build yet
// ---------------------------------------------------------------------------

bool Group::refuseControl(const char* operation) const {
    TESSAL_LOGW(kGroupTag, "{%p} %s: %s is not available in this build", static_cast<const void*>(this), _id.c_str(),
                operation);
    return false;
}

bool Group::beginTx(uint8_t, uint16_t) { return refuseControl("beginTx"); }
bool Group::beginTxAdvanced(const char*, bool) { return refuseControl("beginTxAdvanced"); }
bool Group::endTx(int) { return refuseControl("endTx"); }
bool Group::setRxTag(int16_t) { return refuseControl("setRxTag"); }
bool Group::setRxVolume(int32_t, int32_t) { return refuseControl("setRxVolume"); }
bool Group::muteRx() { return refuseControl("muteRx"); }
bool Group::unmuteRx() { return refuseControl("unmuteRx"); }
bool Group::muteTx() { return refuseControl("muteTx"); }
bool Group::unmuteTx() { return refuseControl("unmuteTx"); }
bool Group::setRules(const char*) { return refuseControl("setRules"); }
void Group::notifyInboundRtpProcessorDrained(uint32_t) { refuseControl("notifyInboundRtpProcessorDrained"); }
void Group::requestTimelineReport(const char*) { refuseControl("requestTimelineReport"); }
void Group::addTimelineEvent(const char*, const uint8_t*, size_t) { refuseControl("addTimelineEvent"); }
void Group::updateTimelineEvent(const char*, const uint8_t*, size_t) { refuseControl("updateTimelineEvent"); }
void Group::deleteTimelineEvent(const char*) { refuseControl("deleteTimelineEvent"); }
bool Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor&, bool) {
    return refuseControl("updatePresenceDescriptor");
}
