#pragma once

// The engine's inner workings: the limits of the packet and buffer pools, the
// pacing of flat-API calls, and the "internals" section of the engine policy
// that holds them with the watchdog of "engineMainQ" (config/WatchdogSettings.h).
//
// Every reader of these classes is keyed: readSection(parent, key, part) leaves
// the part untouched when the parent has no such key, and otherwise resets it
// and reads it from the value under the key. The bare from_json reads the value
// itself, every missing or unreadable member taking its default. No reader
// checks a range; the users of the values apply their own limits.

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"
#include "config/Keltohub.h"
#include "config/WatchdogSettings.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// Limits of the engine's packet and buffer pools (key "tuning"); sizes in
// mebibytes. 0 everywhere by default: the engine puts its own values in place
// of the zeros when it applies a policy.
class TuningSettings : public ConfigurationObjectBase {
public:
    uint32_t maxPooledRtpMb;
    uint32_t maxPooledRtpObjects;
    uint32_t maxActiveRtpObjects;
    uint32_t maxPooledBlobMb;
    uint32_t maxPooledBlobObjects;
    uint32_t maxActiveBlobObjects;
    uint32_t maxPooledBufferMb;
    uint32_t maxPooledBufferObjects;
    uint32_t maxActiveBufferObjects;
    uint32_t maxActiveRtpProcessors;  // 0: no limit

    TuningSettings() { clear(); }
    void clear();
    void makeExample() override { clear(); }
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<TuningSettings>& fields();
};
void to_json(json& j, const TuningSettings& o);
void from_json(const json& j, TuningSettings& o);

// One lane of the flat-API call pacer (keys "topology", "transmission",
// "configuration" of "apiCallPacing").
class ApiCallPacingLaneSettings : public ConfigurationObjectBase {
public:
    int32_t intervalMs;      // gap between two calls of the lane; 0: not paced
    uint32_t maxQueueDepth;  // calls that may wait in the lane

    ApiCallPacingLaneSettings() { clear(); }
    void clear();
    void makeExample() override { clear(); }
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<ApiCallPacingLaneSettings>& fields();
};
void to_json(json& j, const ApiCallPacingLaneSettings& o);
void from_json(const json& j, ApiCallPacingLaneSettings& o);

// The three lanes of the flat-API call pacer (key "apiCallPacing").
class ApiCallPacingSettings : public ConfigurationObjectBase {
public:
    ApiCallPacingLaneSettings topology;
    ApiCallPacingLaneSettings transmission;
    ApiCallPacingLaneSettings configuration;

    ApiCallPacingSettings() { clear(); }
    void clear();
    void makeExample() override { clear(); }
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<ApiCallPacingSettings>& fields();
};
void to_json(json& j, const ApiCallPacingSettings& o);
void from_json(const json& j, ApiCallPacingSettings& o);

// The "internals" section of the engine policy.
class EnginePolicyInternals : public ConfigurationObjectBase {
public:
    WatchdogSettings watchdog;  // the watchdog of "engineMainQ"
    int32_t housekeeperIntervalMs;
    int32_t maxTxSecs;                    // above 0 it replaces a group's own transmit limit
    int32_t maxRxSecs;                    // kept and written back; nothing applies it
    int32_t logTaskQueueStatsIntervalMs;  // 0 or below: never
    bool enableLazySpeakerClosure;
    int32_t uriStreamingIntervalMs;
    KeltohubCluster::ConnectionStrategy_t khClusterStrategy;
    int32_t khClusterRolloverSecs;
    int32_t rtpExpirationCheckIntervalMs;  // kept and written back; nothing applies it
    int32_t khConnectionTimeoutSecs;
    int32_t khTransactionTimeoutMs;
    int32_t stickyTidHangSecs;
    int32_t delayedMicrophoneClosureSecs;
    TuningSettings tuning;
    ApiCallPacingSettings apiCallPacing;

    EnginePolicyInternals() { clear(); }
    void clear();
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    static const FieldTable<EnginePolicyInternals>& fields();
};
void to_json(json& j, const EnginePolicyInternals& o);
void from_json(const json& j, EnginePolicyInternals& o);

}  // namespace ConfigurationObjects
