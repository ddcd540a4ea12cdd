#pragma once

// The traffic statistics report of one group: its receive and transmit
// counters as they stood when the report was taken. Groups write it on request;
// the daemon reads it back for its own per-group figures.

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

class TrafficCounter : public ConfigurationObjectBase {
public:
    TrafficCounter() { clear(); }
    void clear();
    static const FieldTable<TrafficCounter>& fields();

    uint64_t packets;
    uint64_t bytes;   // bytes in those packets
    uint64_t errors;  // failures counted on that side
};

// Always writes "packets", "bytes" and "errors" as unsigned numbers.
void to_json(json& j, const TrafficCounter& o);
// A counter that is missing or not a number reads as 0.
void from_json(const json& j, TrafficCounter& o);

class GroupStats : public ConfigurationObjectBase {
public:
    GroupStats() { clear(); }
    void clear();
    static const FieldTable<GroupStats>& fields();

    // {"groupStats":{...}}; the wrapper is never indented. "{}" when the id is
    // not valid UTF-8.
    std::string serialize(int indent = -1) const;

    std::string id;
    TrafficCounter rxTraffic;
    TrafficCounter txTraffic;
};

void to_json(json& j, const GroupStats& o);
void from_json(const json& j, GroupStats& o);

}  // namespace ConfigurationObjects
