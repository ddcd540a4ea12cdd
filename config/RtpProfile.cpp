#include "config/RtpProfile.h"

#include <limits>

namespace ConfigurationObjects {

namespace {

constexpr int32_t kResetJitterMinMs = 100;
constexpr int32_t kResetSignalledInactivityMs = 2000;

// Four times the inactivity time, held within the member's range so that a
// huge inactivity time cannot turn into a negative one.
int32_t signalledInactivityFallback(int32_t inactivityMs) {
    int64_t v = static_cast<int64_t>(inactivityMs) * 4;
    if (v > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (v < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(v);
}

}  // namespace

// inboundProcessorInactivityMs comes before the signalled inactivity, whose
// fallback is derived from it in from_json.
const FieldTable<RtpProfile>& RtpProfile::fields() {
    using C = RtpProfile;
    static const auto table =
        FieldTable<C>()
            .field("mode", &C::mode, jmStandard)
            .field("jitterMaxMs", &C::jitterMaxMs, 10000)
            .field("jitterMinMs", &C::jitterMinMs, 20)
            .field("jitterMaxFactor", &C::jitterMaxFactor, 8)
            .field("jitterTrimPercentage", &C::jitterTrimPercentage, 10)
            .field("jitterUnderrunReductionThresholdMs", &C::jitterUnderrunReductionThresholdMs, 1500)
            .field("jitterUnderrunReductionAger", &C::jitterUnderrunReductionAger, 100)
            .field("latePacketSequenceRange", &C::latePacketSequenceRange, 5)
            .field("latePacketTimestampRangeMs", &C::latePacketTimestampRangeMs, 2000)
            .field("inboundProcessorInactivityMs", &C::inboundProcessorInactivityMs, 500)
            .field("jitterForceTrimAtMs", &C::jitterForceTrimAtMs, 0)
            .field("rtcpPresenceTimeoutMs", &C::rtcpPresenceTimeoutMs, 45000)
            .field("jitterMaxExceededClipPerc", &C::jitterMaxExceededClipPerc, 10)
            .field("jitterMaxExceededClipHangMs", &C::jitterMaxExceededClipHangMs, 1500)
            .field("zombieLifetimeMs", &C::zombieLifetimeMs, 15000)
            .field("jitterMaxTrimMs", &C::jitterMaxTrimMs, 250);
    return table;
}

void RtpProfile::clear() {
    fields().clear(*this);
    jitterMinMs = kResetJitterMinMs;
    signalledInboundProcessorInactivityMs = kResetSignalledInactivityMs;
}

void to_json(json& j, const RtpProfile& o) {
    RtpProfile::fields().write(j, o);
    j["signalledInboundProcessorInactivityMs"] = Json::toJson(o.signalledInboundProcessorInactivityMs);
}

void from_json(const json& j, RtpProfile& o) {
    o.clear();
    RtpProfile::fields().read(j, o);
    getOptional("signalledInboundProcessorInactivityMs", o.signalledInboundProcessorInactivityMs, j,
                signalledInactivityFallback(o.inboundProcessorInactivityMs));
}

}  // namespace ConfigurationObjects
