#include "config/EnginePolicyInternals.h"

namespace ConfigurationObjects {

const FieldTable<TuningSettings>& TuningSettings::fields() {
    using C = TuningSettings;
    static const auto table = FieldTable<C>()
                                  .field("maxPooledRtpMb", &C::maxPooledRtpMb, 0)
                                  .field("maxPooledRtpObjects", &C::maxPooledRtpObjects, 0)
                                  .field("maxActiveRtpObjects", &C::maxActiveRtpObjects, 0)
                                  .field("maxPooledBlobMb", &C::maxPooledBlobMb, 0)
                                  .field("maxPooledBlobObjects", &C::maxPooledBlobObjects, 0)
                                  .field("maxActiveBlobObjects", &C::maxActiveBlobObjects, 0)
                                  .field("maxPooledBufferMb", &C::maxPooledBufferMb, 0)
                                  .field("maxPooledBufferObjects", &C::maxPooledBufferObjects, 0)
                                  .field("maxActiveBufferObjects", &C::maxActiveBufferObjects, 0)
                                  .field("maxActiveRtpProcessors", &C::maxActiveRtpProcessors, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(TuningSettings)

const FieldTable<ApiCallPacingLaneSettings>& ApiCallPacingLaneSettings::fields() {
    using C = ApiCallPacingLaneSettings;
    static const auto table =
        FieldTable<C>().field("intervalMs", &C::intervalMs, 0).field("maxQueueDepth", &C::maxQueueDepth, 512);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(ApiCallPacingLaneSettings)

const FieldTable<ApiCallPacingSettings>& ApiCallPacingSettings::fields() {
    using C = ApiCallPacingSettings;
    static const auto table = FieldTable<C>()
                                  .section("topology", &C::topology)
                                  .section("transmission", &C::transmission)
                                  .section("configuration", &C::configuration);
    return table;
}

void ApiCallPacingSettings::clear() {
    fields().clear(*this);
}
void to_json(json& j, const ApiCallPacingSettings& o) {
    ApiCallPacingSettings::fields().write(j, o);
}
// A lane missing from the value keeps the defaults of the reset.
void from_json(const json& j, ApiCallPacingSettings& o) {
    o.clear();
    ApiCallPacingSettings::fields().read(j, o);
}

const FieldTable<EnginePolicyInternals>& EnginePolicyInternals::fields() {
    using C = EnginePolicyInternals;
    static const auto table = FieldTable<C>()
                                  .section("watchdog", &C::watchdog)
                                  .field("housekeeperIntervalMs", &C::housekeeperIntervalMs, 1000)
                                  .field("logTaskQueueStatsIntervalMs", &C::logTaskQueueStatsIntervalMs, 0)
                                  .field("maxTxSecs", &C::maxTxSecs, 30)
                                  .field("maxRxSecs", &C::maxRxSecs, 0)
                                  .field("enableLazySpeakerClosure", &C::enableLazySpeakerClosure, false)
                                  .field("khClusterStrategy", &C::khClusterStrategy, KeltohubCluster::csRoundRobin)
                                  .field("khClusterRolloverSecs", &C::khClusterRolloverSecs, 10)
                                  .field("rtpExpirationCheckIntervalMs", &C::rtpExpirationCheckIntervalMs, 250)
                                  .field("khConnectionTimeoutSecs", &C::khConnectionTimeoutSecs, 0)
                                  .field("khTransactionTimeoutMs", &C::khTransactionTimeoutMs, 0)
                                  .field("stickyTidHangSecs", &C::stickyTidHangSecs, 10)
                                  .field("uriStreamingIntervalMs", &C::uriStreamingIntervalMs, 60)
                                  .field("delayedMicrophoneClosureSecs", &C::delayedMicrophoneClosureSecs, 15)
                                  .section("tuning", &C::tuning)
                                  .section("apiCallPacing", &C::apiCallPacing);
    return table;
}

void EnginePolicyInternals::clear() {
    fields().clear(*this);
}
void to_json(json& j, const EnginePolicyInternals& o) {
    EnginePolicyInternals::fields().write(j, o);
}
// The nested parts are keyed: one missing from the value keeps the reset's
// defaults rather than whatever the section held before.
void from_json(const json& j, EnginePolicyInternals& o) {
    o.clear();
    EnginePolicyInternals::fields().read(j, o);
}

}  // namespace ConfigurationObjects
