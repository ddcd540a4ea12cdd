#pragma once

#include <cstdint>
#include <string>

namespace ConfigurationObjects {
class EnginePolicy;
}

// The engine's values that groups read: a few engine-policy settings, the
// engine's identity and node id, its data directory and its default
// certificate and key. The host (the engine) fills them when its policy and
// identity are set and changes them only on "engineMainQ", where groups read
// them.
struct GroupHostSettings {
    // networking
    int32_t multicastRejoinSecs = 30;
    bool preventMulticastFailover = false;
    bool logRtpJitterBufferStats = false;

    // internals
    bool enableLazySpeakerClosure = false;
    int32_t rtpExpirationCheckIntervalMs = 250;
    int32_t maxTxSecs = 30;  // 0: none; above 0 it replaces a group's own limit
    // An audio group's budget of new talkers (Group::kNewTalkerBurst and
    // Group::kNewTalkersPerSecond, which are these defaults; not read from
    // the policy).
    static constexpr uint32_t kDefaultNewTalkerBurst = 256;
    static constexpr uint32_t kDefaultNewTalkersPerSecond = 128;
    uint32_t newTalkerBurst = kDefaultNewTalkerBurst;
    uint32_t newTalkersPerSecond = kDefaultNewTalkersPerSecond;

    // audio
    bool audioEnabled = true;
    int32_t internalRate = 16000;
    int32_t internalChannels = 2;
    bool muteTxOnTx = false;

    // The engine's identity, copied into a presence group's own descriptor.
    std::string identityNodeId;
    std::string identityUserId;
    std::string identityDisplayName;
    std::string identityAvatar;

    // The engine's node id as text ("{...}") and as its 16 bytes.
    std::string nodeId;
    uint8_t nodeIdBytes[16] = {};

    std::string dataDirectory;

    // PEM texts (or references); the seed of the shared IV table of groups
    // with lbCrypto, so every node of a deployment must use the same pair.
    std::string defaultCertificatePem;
    std::string defaultPrivateKeyPem;

    // The most memory one timeline event's audio may take, in units of
    // 1 000 000 bytes (the timelines' maxAudioEventMemMb, despite the name);
    // a group hands it, scaled to bytes, to its timeline with each new event.
    // Set by the engine with its timelines; 0: no limit of the event's own.
    uint64_t timelineAudioLimitMs = 0;

    // The values taken from the engine policy (networking, internals, audio,
    // data directory); identity, node id, the certificate pair and the
    // timeline limit stay as they are.
    void applyPolicy(const ConfigurationObjects::EnginePolicy& policy);
};
