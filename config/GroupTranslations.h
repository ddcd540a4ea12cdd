#pragma once

// Priority and payload-type settings of a group: the translations applied to
// the payload types of received RTP ("inboundRtpPayloadTypeTranslations"), a
// second address pair whose received audio takes a fixed priority
// ("priorityTranslation"), and the default priorities ("defaultAudioPriority").

#include "config/ConfigurationObject.h"
#include "config/NetworkAddress.h"

#include <cstdint>
#include <vector>

namespace ConfigurationObjects {

// Received RTP of payload type `external` is handled as `tessal`; the first
// entry of a list that matches wins.
class RtpPayloadTypeTranslation : public ConfigurationObject<RtpPayloadTypeTranslation> {
public:
    uint16_t external = 0;
    uint16_t tessal = 0;

    static const FieldTable<RtpPayloadTypeTranslation>& fields();
};

// The list reader: raises the JSON library's type error when the value is not
// an array, leaving the list as it was.
void from_json(const json& j, std::vector<RtpPayloadTypeTranslation>& list);

// The payload type a received packet of `payloadType` is handled as.
uint16_t translateRtpPayloadType(const std::vector<RtpPayloadTypeTranslation>& list, uint16_t payloadType);

// "rx" and then "tx" are required in turn: reading stops at the first that is
// missing, leaving the rest at their defaults.
class GroupPriorityTranslation : public ConfigurationObject<GroupPriorityTranslation> {
public:
    NetworkAddress rx;
    NetworkAddress tx;
    // Above 0: the priority given to audio received on this address pair.
    int32_t priority = 0;

    static const FieldTable<GroupPriorityTranslation>& fields();
};

class GroupDefaultAudioPriority : public ConfigurationObject<GroupDefaultAudioPriority> {
public:
    uint8_t tx = 0;  // used by a transmission whose own priority is 0
    uint8_t rx = 0;

    static const FieldTable<GroupDefaultAudioPriority>& fields();
};

}  // namespace ConfigurationObjects
