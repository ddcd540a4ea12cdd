/*
 * Maps traffic counters and group stats to JSON keys, and writes the stats wrapped under
 * "groupStats". Both counters nest as sections of the stats table, so each of them is read and
 * written through the counter table.
 */
#include "config/GroupStats.h"

#include "config/WrappedText.h"

namespace ConfigurationObjects {

const FieldTable<TrafficCounter>& TrafficCounter::fields() {
    using C = TrafficCounter;
    static const auto table = FieldTable<C>(ReadStart::overCurrent)
                                  .field("packets", &C::packets)
                                  .field("bytes", &C::bytes)
                                  .field("errors", &C::errors);
    return table;
}

const FieldTable<GroupStats>& GroupStats::fields() {
    using C = GroupStats;
    static const auto table = FieldTable<C>(ReadStart::overCurrent)
                                  .field("id", &C::id)
                                  .section("rxTraffic", &C::rxTraffic)
                                  .section("txTraffic", &C::txTraffic);
    return table;
}

// serializeWrapped supplies the outer key and the fallback text for an id that is not valid UTF-8.
std::string GroupStats::serialize(int indent) const {
    return serializeWrapped(*this, "groupStats", indent);
}

}  // namespace ConfigurationObjects
