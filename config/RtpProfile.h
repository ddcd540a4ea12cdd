#pragma once

// The jitter-buffer profile: the engine-wide one under the networking section
// of the engine policy, and a group's own under its "rtpProfile". Every
// received talker's jitter buffer keeps a copy of its group's profile.
//
// A reset and a read without a key do not always agree: a reset profile has a
// minimum depth of 100 ms, a profile read from an object that lacks
// "jitterMinMs" gets 20 ms; a read without "signalledInboundProcessorInactivityMs"
// gets four times the inactivity time read in the same pass. Times are in
// milliseconds; no value is range-checked here.

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

class RtpProfile : public ConfigurationObjectBase {
public:
    enum JitterMode_t : uint32_t {
        jmStandard = 0,
        jmLowLatency = 1,
        // The queue is released for playout as soon as the end of the talker's
        // transmission is signalled.
        jmReleaseOnTxEnd = 2,
    };

    JitterMode_t mode;
    int32_t jitterMaxMs;                            // a queue at or above it counts as overflow
    int32_t jitterMinMs;                            // smallest target depth
    int32_t jitterMaxFactor;                        // multiple of the target depth giving the queue's upper limit
    int32_t latePacketSequenceRange;                // how far behind a packet may be and stay in the talk spurt
    int32_t latePacketTimestampRangeMs;             // the same limit in RTP time
    int32_t jitterTrimPercentage;                   // sizes one trim of the queue
    int32_t jitterUnderrunReductionThresholdMs;     // playout time before recent underruns start to age
    int32_t jitterUnderrunReductionAger;            // polls per underrun forgotten
    int32_t jitterForceTrimAtMs;                    // depth used until an estimate exists; 0 or less: built-in
    int32_t jitterMaxTrimMs;                        // most audio one trim removes; 0 or less: no limit
    int32_t jitterMaxExceededClipPerc;              // excess above the upper limit that gets clipped; 0 or less: off
    int32_t jitterMaxExceededClipHangMs;            // how long the excess must last before clipping
    int32_t inboundProcessorInactivityMs;           // silence after which a talker is inactive
    int32_t rtcpPresenceTimeoutMs;                  // when an unrefreshed RTCP presence is forgotten
    int32_t zombieLifetimeMs;                       // how long an inactive talker's state is kept for reuse
    int32_t signalledInboundProcessorInactivityMs;  // inactivity once the end of transmission is signalled

    RtpProfile() { clear(); }
    void clear();
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }
    // The members read by table, with the defaults of a read that lacks them.
    static const FieldTable<RtpProfile>& fields();
};
void to_json(json& j, const RtpProfile& o);
void from_json(const json& j, RtpProfile& o);

}  // namespace ConfigurationObjects
