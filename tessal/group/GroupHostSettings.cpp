/*
 * Copies the networking, internals and audio values and the data directory from an engine policy
 * into the group host settings. The new-talker budget, identity, node id, certificate pair and
 * timeline limit keep whatever they held before.
 */
#include "tessal/group/GroupHostSettings.h"

#include "config/EnginePolicy.h"

void GroupHostSettings::applyPolicy(const ConfigurationObjects::EnginePolicy& policy) {
    multicastRejoinSecs = policy.networking.multicastRejoinSecs;
    preventMulticastFailover = policy.networking.preventMulticastFailover;
    logRtpJitterBufferStats = policy.networking.logRtpJitterBufferStats;
    enableLazySpeakerClosure = policy.internals.enableLazySpeakerClosure;
    rtpExpirationCheckIntervalMs = policy.internals.rtpExpirationCheckIntervalMs;
    maxTxSecs = policy.internals.maxTxSecs;
    audioEnabled = policy.audio.enabled;
    internalRate = policy.audio.internalRate;
    internalChannels = policy.audio.internalChannels;
    muteTxOnTx = policy.audio.muteTxOnTx;
    dataDirectory = policy.dataDirectory;
}
