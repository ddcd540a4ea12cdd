/*
 * Builds the static field tables, each once on first use, that bind JSON keys to the members of
 * the networking section and its UDP streaming subsection. The generic readers and writers walk
 * these entries.
 */
#include "config/EnginePolicyNetworking.h"

namespace ConfigurationObjects {

const FieldTable<EngineNetworkingKhUdpStreaming>& EngineNetworkingKhUdpStreaming::fields() {
    using C = EngineNetworkingKhUdpStreaming;
    // With ExampleForm::unchanged, makeExample leaves every member as it is and does not set the
    // example flag.
    static const auto table = FieldTable<C>(ReadStart::overCurrent, ExampleForm::unchanged)
                                  .field("enabled", &C::enabled)
                                  .field("port", &C::port)
                                  .field("keepaliveIntervalSecs", &C::keepaliveIntervalSecs)
                                  .field("priority", &C::priority)
                                  .field("ttl", &C::ttl);
    return table;
}

const FieldTable<EnginePolicyNetworking>& EnginePolicyNetworking::fields() {
    using C = EnginePolicyNetworking;
    // With afterReset, even the bare reader starts from the defaults, and a value without
    // rtpProfile keeps the reset profile. The nine entries are the nine keys the writer emits.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("defaultNic", &C::defaultNic)
                                  .field("multicastRejoinSecs", &C::multicastRejoinSecs)
                                  .field("keltohubRtTestIntervalMs", &C::keltohubRtTestIntervalMs)
                                  .field("logRtpJitterBufferStats", &C::logRtpJitterBufferStats)
                                  .field("preventMulticastFailover", &C::preventMulticastFailover)
                                  .field("requireMulticast", &C::requireMulticast)
                                  .section("khUdpStreaming", &C::khUdpStreaming)
                                  .section("rtpProfile", &C::rtpProfile)
                                  .field("addressResolutionPolicy", &C::addressResolutionPolicy);
    return table;
}

}  // namespace ConfigurationObjects
