#pragma once

// Two members of a group document: the talkers the group ignores
// ("ignoreSources", a list of Source) and how the group sends what a bridge
// brings to it ("bridgeTargetOutputDetail").

#include "config/ConfigurationObject.h"
#include "config/GroupAudio.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// A talker to ignore, by node id or, without one, by alias. The byte forms are
// not carried in JSON: the group fills them (prepareByteForms) in its own copy
// of the list when it takes over its settings, and compares against them.
class Source : public ConfigurationObject<Source> {
public:
    std::string nodeId;  // UUID text
    uint8_t nodeIdBytes[16] = {};
    std::string alias;
    uint8_t aliasBytes[16] = {};

    static const FieldTable<Source>& fields();

    // nodeIdBytes: the UUID parsed from nodeId (all zero when it is empty or
    // not a UUID). aliasBytes: the first 16 bytes of alias padded with spaces
    // (all zero when alias is empty).
    void prepareByteForms();

    // Whether a packet naming this node id and 16-byte alias comes from the
    // talker. An entry without a usable node id matches by alias only, and an
    // entry with neither matches nothing.
    bool matches(const uint8_t packetNodeId[16], const uint8_t packetAlias[16]) const;
};

// The "ignoreSources" list reader: raises the JSON library's type error when
// the value is not an array, leaving the list as it was.
void from_json(const json& j, std::vector<Source>& list);

// True when any entry matches (entries tried in order).
bool matchesAnySource(const std::vector<Source>& sources, const uint8_t packetNodeId[16],
                      const uint8_t packetAlias[16]);

class GroupBridgeTargetOutputDetail : public ConfigurationObject<GroupBridgeTargetOutputDetail> {
public:
    // How the group, as a bridge target, takes traffic from the other groups
    // of its bridges.
    enum BridgingOpMode_t : uint32_t {
        bomRaw = 0,          // forwarded packets sent unchanged; no queued audio
        bomMultistream = 1,  // a transmitter of its own per bridged talker
        bomMixedStream = 2,  // the talkers mixed into one stream
        bomNone = 3,         // nothing from the other groups at all
    };

    BridgingOpMode_t mode = bomRaw;
    AdvancedTxParams mixedStreamTxParams;  // header of the mixed stream

    static const FieldTable<GroupBridgeTargetOutputDetail>& fields();
};

}  // namespace ConfigurationObjects
