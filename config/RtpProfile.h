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

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

class RtpProfile : public ConfigurationObject<RtpProfile> {
public:
    enum JitterMode_t : uint32_t {
        jmStandard = 0,
        jmLowLatency = 1,
        // The queue is released for playout as soon as the end of the talker's
        // transmission is signalled.
        jmReleaseOnTxEnd = 2,
    };

    JitterMode_t mode = jmStandard;
    int32_t jitterMaxMs = 10000;                        // a queue at or above it counts as overflow
    int32_t jitterMinMs = 100;                          // smallest target depth
    int32_t jitterMaxFactor = 8;                        // multiple of the target depth giving the queue's upper limit
    int32_t latePacketSequenceRange = 5;                // how far behind a packet may be and stay in the talk spurt
    int32_t latePacketTimestampRangeMs = 2000;          // the same limit in RTP time
    int32_t jitterTrimPercentage = 10;                  // sizes one trim of the queue
    int32_t jitterUnderrunReductionThresholdMs = 1500;  // playout time before recent underruns start to age
    int32_t jitterUnderrunReductionAger = 100;          // polls per underrun forgotten
    int32_t jitterForceTrimAtMs = 0;                    // depth used until an estimate exists; 0 or less: built-in
    int32_t jitterMaxTrimMs = 250;                      // most audio one trim removes; 0 or less: no limit
    int32_t jitterMaxExceededClipPerc = 10;      // excess above the upper limit that gets clipped; 0 or less: off
    int32_t jitterMaxExceededClipHangMs = 1500;  // how long the excess must last before clipping
    int32_t inboundProcessorInactivityMs = 500;  // silence after which a talker is inactive
    int32_t rtcpPresenceTimeoutMs = 45000;       // when an unrefreshed RTCP presence is forgotten
    int32_t zombieLifetimeMs = 15000;            // how long an inactive talker's state is kept for reuse
    int32_t signalledInboundProcessorInactivityMs = 2000;  // inactivity once the end of transmission is signalled

    static const FieldTable<RtpProfile>& fields();
};

}  // namespace ConfigurationObjects
