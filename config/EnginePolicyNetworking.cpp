#include "config/EnginePolicyNetworking.h"

namespace ConfigurationObjects {

const FieldTable<EngineNetworkingKhUdpStreaming>& EngineNetworkingKhUdpStreaming::fields() {
    using C = EngineNetworkingKhUdpStreaming;
    static const auto table = FieldTable<C>()
                                  .field("enabled", &C::enabled, false)
                                  .field("port", &C::port, 0)
                                  .field("keepaliveIntervalSecs", &C::keepaliveIntervalSecs, 15)
                                  .field("priority", &C::priority, TxPriority_t{3})
                                  .field("ttl", &C::ttl, 64);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(EngineNetworkingKhUdpStreaming)

const FieldTable<EnginePolicyNetworking>& EnginePolicyNetworking::fields() {
    using C = EnginePolicyNetworking;
    static const auto table = FieldTable<C>()
                                  .field("defaultNic", &C::defaultNic, "")
                                  .field("multicastRejoinSecs", &C::multicastRejoinSecs, 8)
                                  .field("keltohubRtTestIntervalMs", &C::keltohubRtTestIntervalMs, 60000)
                                  .field("logRtpJitterBufferStats", &C::logRtpJitterBufferStats, false)
                                  .field("preventMulticastFailover", &C::preventMulticastFailover, false)
                                  .field("requireMulticast", &C::requireMulticast, true)
                                  .section("khUdpStreaming", &C::khUdpStreaming)
                                  .section("rtpProfile", &C::rtpProfile)
                                  .field("addressResolutionPolicy", &C::addressResolutionPolicy, arIpv6ThenIpv4);
    return table;
}

void EnginePolicyNetworking::clear() {
    fields().clear(*this);
}
void to_json(json& j, const EnginePolicyNetworking& o) {
    EnginePolicyNetworking::fields().write(j, o);
}
// A section without "rtpProfile" keeps the reset profile (jitterMinMs 100), not
// the fallbacks of a profile read without keys.
void from_json(const json& j, EnginePolicyNetworking& o) {
    o.clear();
    EnginePolicyNetworking::fields().read(j, o);
}

}  // namespace ConfigurationObjects
