#include "config/GroupStats.h"

#include "config/WrappedText.h"

namespace ConfigurationObjects {

const FieldTable<TrafficCounter>& TrafficCounter::fields() {
    using C = TrafficCounter;
    static const auto table =
        FieldTable<C>().field("packets", &C::packets, 0).field("bytes", &C::bytes, 0).field("errors", &C::errors, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(TrafficCounter)

const FieldTable<GroupStats>& GroupStats::fields() {
    using C = GroupStats;
    static const auto table =
        FieldTable<C>().field("id", &C::id, "").section("rxTraffic", &C::rxTraffic).section("txTraffic", &C::txTraffic);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(GroupStats)

std::string GroupStats::serialize(int indent) const {
    return serializeWrapped(*this, "groupStats", indent);
}

}  // namespace ConfigurationObjects
