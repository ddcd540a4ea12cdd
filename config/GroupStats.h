#pragma once

// The traffic statistics report of one group: its receive and transmit
// counters as they stood when the report was taken. Groups write it on request;
// the daemon reads it back for its own per-group figures.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// Always written as unsigned numbers; a counter that is missing or not a
// number reads as 0.
class TrafficCounter : public ConfigurationObject<TrafficCounter> {
public:
    static const FieldTable<TrafficCounter>& fields();

    uint64_t packets = 0;
    uint64_t bytes = 0;   // bytes in those packets
    uint64_t errors = 0;  // failures counted on that side
};

class GroupStats : public ConfigurationObject<GroupStats> {
public:
    static const FieldTable<GroupStats>& fields();

    // {"groupStats":{...}}; the wrapper is never indented. "{}" when the id is
    // not valid UTF-8.
    std::string serialize(int indent = -1) const;

    std::string id;
    TrafficCounter rxTraffic;
    TrafficCounter txTraffic;
};

}  // namespace ConfigurationObjects
