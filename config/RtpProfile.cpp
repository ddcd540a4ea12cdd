#include "config/RtpProfile.h"

#include <limits>

namespace ConfigurationObjects {

namespace {

// A profile read from an object that lacks "jitterMinMs" gets this depth, not
// the reset's.
constexpr int32_t kReadJitterMinMs = 20;

// Four times the inactivity time, held within the member's range so that a
// huge inactivity time cannot turn into a negative one.
int32_t signalledInactivityFallback(const RtpProfile& o) {
    int64_t v = static_cast<int64_t>(o.inboundProcessorInactivityMs) * 4;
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
// fallback is derived from it.
const FieldTable<RtpProfile>& RtpProfile::fields() {
    using C = RtpProfile;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("mode", &C::mode)
                                  .field("jitterMaxMs", &C::jitterMaxMs)
                                  .field("jitterMinMs", &C::jitterMinMs, kReadJitterMinMs)
                                  .field("jitterMaxFactor", &C::jitterMaxFactor)
                                  .field("jitterTrimPercentage", &C::jitterTrimPercentage)
                                  .field("jitterUnderrunReductionThresholdMs", &C::jitterUnderrunReductionThresholdMs)
                                  .field("jitterUnderrunReductionAger", &C::jitterUnderrunReductionAger)
                                  .field("latePacketSequenceRange", &C::latePacketSequenceRange)
                                  .field("latePacketTimestampRangeMs", &C::latePacketTimestampRangeMs)
                                  .field("inboundProcessorInactivityMs", &C::inboundProcessorInactivityMs)
                                  .field("jitterForceTrimAtMs", &C::jitterForceTrimAtMs)
                                  .field("rtcpPresenceTimeoutMs", &C::rtcpPresenceTimeoutMs)
                                  .field("jitterMaxExceededClipPerc", &C::jitterMaxExceededClipPerc)
                                  .field("jitterMaxExceededClipHangMs", &C::jitterMaxExceededClipHangMs)
                                  .field("zombieLifetimeMs", &C::zombieLifetimeMs)
                                  .field("jitterMaxTrimMs", &C::jitterMaxTrimMs)
                                  .fallback("signalledInboundProcessorInactivityMs",
                                            &C::signalledInboundProcessorInactivityMs, signalledInactivityFallback);
    return table;
}

}  // namespace ConfigurationObjects
