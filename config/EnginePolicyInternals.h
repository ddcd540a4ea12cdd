#pragma once

// The engine's inner workings: the limits of the packet and buffer pools, the
// pacing of flat-API calls, and the "internals" section of the engine policy
// that holds them with the watchdog of "engineMainQ" (config/WatchdogSettings.h).
//
// Every reader of these classes is keyed: readSection(parent, key, section) leaves
// the section untouched when the parent has no such key, and otherwise resets it
// and reads it from the value under the key. The bare from_json reads the value
// itself, every missing or unreadable member taking its default. No reader
// checks a range; the users of the values apply their own limits.

#include "config/ConfigurationObject.h"
#include "config/Keltohub.h"
#include "config/WatchdogSettings.h"

#include <cstdint>

namespace ConfigurationObjects {

// Limits of the engine's packet and buffer pools (key "tuning"); sizes in
// mebibytes. 0 everywhere by default: the engine puts its own values in place
// of the zeros when it applies a policy.
class TuningSettings : public ConfigurationObject<TuningSettings> {
public:
    uint32_t maxPooledRtpMb = 0;
    uint32_t maxPooledRtpObjects = 0;
    uint32_t maxActiveRtpObjects = 0;
    uint32_t maxPooledBlobMb = 0;
    uint32_t maxPooledBlobObjects = 0;
    uint32_t maxActiveBlobObjects = 0;
    uint32_t maxPooledBufferMb = 0;
    uint32_t maxPooledBufferObjects = 0;
    uint32_t maxActiveBufferObjects = 0;
    uint32_t maxActiveRtpProcessors = 0;  // 0: no limit

    static const FieldTable<TuningSettings>& fields();
};

// One lane of the flat-API call pacer (keys "topology", "transmission",
// "configuration" of "apiCallPacing").
class ApiCallPacingLaneSettings : public ConfigurationObject<ApiCallPacingLaneSettings> {
public:
    int32_t intervalMs = 0;        // gap between two calls of the lane; 0: not paced
    uint32_t maxQueueDepth = 512;  // calls that may wait in the lane

    static const FieldTable<ApiCallPacingLaneSettings>& fields();
};

// The three lanes of the flat-API call pacer (key "apiCallPacing"). A lane
// missing from the value keeps the defaults of the reset.
class ApiCallPacingSettings : public ConfigurationObject<ApiCallPacingSettings> {
public:
    ApiCallPacingLaneSettings topology;
    ApiCallPacingLaneSettings transmission;
    ApiCallPacingLaneSettings configuration;

    static const FieldTable<ApiCallPacingSettings>& fields();
};

// The "internals" section of the engine policy. Its nested sections are keyed:
// one missing from the value keeps the reset's defaults rather than whatever
// the section held before.
class EnginePolicyInternals : public ConfigurationObject<EnginePolicyInternals> {
public:
    WatchdogSettings watchdog;  // the watchdog of "engineMainQ"
    int32_t housekeeperIntervalMs = 1000;
    int32_t maxTxSecs = 30;                   // above 0 it replaces a group's own transmit limit
    int32_t maxRxSecs = 0;                    // kept and written back; nothing applies it
    int32_t logTaskQueueStatsIntervalMs = 0;  // 0 or below: never
    bool enableLazySpeakerClosure = false;
    int32_t uriStreamingIntervalMs = 60;
    KeltohubCluster::ConnectionStrategy_t khClusterStrategy = KeltohubCluster::csRoundRobin;
    int32_t khClusterRolloverSecs = 10;
    int32_t rtpExpirationCheckIntervalMs = 250;  // kept and written back; nothing applies it
    int32_t khConnectionTimeoutSecs = 0;
    int32_t khTransactionTimeoutMs = 0;
    int32_t stickyTidHangSecs = 10;
    int32_t delayedMicrophoneClosureSecs = 15;
    TuningSettings tuning;
    ApiCallPacingSettings apiCallPacing;

    static const FieldTable<EnginePolicyInternals>& fields();
};

}  // namespace ConfigurationObjects
