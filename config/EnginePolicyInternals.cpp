/*
 * Builds the static field tables that bind JSON keys to the members of the engine's internals
 * classes; each is built once, on the first call. The generic ConfigurationObject readers and
 * writers walk these entries, so the names here are the keys that are read and written. Leaf
 * members are bound with field, and nested objects with section, which reads them keyed under
 * their own name.
 */
#include "config/EnginePolicyInternals.h"

namespace ConfigurationObjects {

const FieldTable<TuningSettings>& TuningSettings::fields() {
    using C = TuningSettings;
    // All ten members are uint32_t, so they are written as unsigned JSON numbers, and a key
    // missing from the value leaves its member at 0.
    static const auto table = FieldTable<C>(ReadStart::overCurrent, ExampleForm::defaults)
                                  .field("maxPooledRtpMb", &C::maxPooledRtpMb)
                                  .field("maxPooledRtpObjects", &C::maxPooledRtpObjects)
                                  .field("maxActiveRtpObjects", &C::maxActiveRtpObjects)
                                  .field("maxPooledBlobMb", &C::maxPooledBlobMb)
                                  .field("maxPooledBlobObjects", &C::maxPooledBlobObjects)
                                  .field("maxActiveBlobObjects", &C::maxActiveBlobObjects)
                                  .field("maxPooledBufferMb", &C::maxPooledBufferMb)
                                  .field("maxPooledBufferObjects", &C::maxPooledBufferObjects)
                                  .field("maxActiveBufferObjects", &C::maxActiveBufferObjects)
                                  .field("maxActiveRtpProcessors", &C::maxActiveRtpProcessors);
    return table;
}

const FieldTable<ApiCallPacingLaneSettings>& ApiCallPacingLaneSettings::fields() {
    using C = ApiCallPacingLaneSettings;
    // intervalMs is signed and is written as a signed integer, while maxQueueDepth is unsigned, so
    // -1 read into it becomes 4294967295.
    static const auto table = FieldTable<C>(ReadStart::overCurrent, ExampleForm::defaults)
                                  .field("intervalMs", &C::intervalMs)
                                  .field("maxQueueDepth", &C::maxQueueDepth);
    return table;
}

const FieldTable<ApiCallPacingSettings>& ApiCallPacingSettings::fields() {
    using C = ApiCallPacingSettings;
    // With afterReset, a lane missing from the value takes the reset defaults (intervalMs 0,
    // maxQueueDepth 512), not what it held before. With ExampleForm::defaults, makeExample
    // restores those defaults and leaves the example flag clear.
    static const auto table = FieldTable<C>(ReadStart::afterReset, ExampleForm::defaults)
                                  .section("topology", &C::topology)
                                  .section("transmission", &C::transmission)
                                  .section("configuration", &C::configuration);
    return table;
}

const FieldTable<EnginePolicyInternals>& EnginePolicyInternals::fields() {
    using C = EnginePolicyInternals;
    // No ExampleForm is given, so makeExample keeps the members and sets the example flag, unlike
    // the nested tables. The sixteen entries are the sixteen top-level keys the writer emits.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .section("watchdog", &C::watchdog)
                                  .field("housekeeperIntervalMs", &C::housekeeperIntervalMs)
                                  .field("logTaskQueueStatsIntervalMs", &C::logTaskQueueStatsIntervalMs)
                                  .field("maxTxSecs", &C::maxTxSecs)
                                  .field("maxRxSecs", &C::maxRxSecs)
                                  .field("enableLazySpeakerClosure", &C::enableLazySpeakerClosure)
                                  .field("khClusterStrategy", &C::khClusterStrategy)
                                  .field("khClusterRolloverSecs", &C::khClusterRolloverSecs)
                                  .field("rtpExpirationCheckIntervalMs", &C::rtpExpirationCheckIntervalMs)
                                  .field("khConnectionTimeoutSecs", &C::khConnectionTimeoutSecs)
                                  .field("khTransactionTimeoutMs", &C::khTransactionTimeoutMs)
                                  .field("stickyTidHangSecs", &C::stickyTidHangSecs)
                                  .field("uriStreamingIntervalMs", &C::uriStreamingIntervalMs)
                                  .field("delayedMicrophoneClosureSecs", &C::delayedMicrophoneClosureSecs)
                                  .section("tuning", &C::tuning)
                                  .section("apiCallPacing", &C::apiCallPacing);
    return table;
}

}  // namespace ConfigurationObjects
