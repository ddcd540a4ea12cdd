/*
 * Reads timeline query parameters through a field table and then patches the three 64-bit numeric
 * members, so that a boolean counts as 0 or 1 for them as it does for the 32-bit ones.
 */
#include "config/TimelineQueryParameters.h"

namespace ConfigurationObjects {

const FieldTable<TimelineQueryParameters>& TimelineQueryParameters::fields() {
    using T = TimelineQueryParameters;
    static const auto table = FieldTable<T>(ReadStart::afterReset)
                                  .field("maxCount", &T::maxCount)
                                  .field("mostRecentFirst", &T::mostRecentFirst, false)
                                  .field("startedOnOrAfter", &T::startedOnOrAfter)
                                  .field("endedOnOrBefore", &T::endedOnOrBefore)
                                  .field("onlyDirection", &T::onlyDirection)
                                  .field("onlyType", &T::onlyType)
                                  .field("onlyCommitted", &T::onlyCommitted)
                                  .field("onlyAlias", &T::onlyAlias)
                                  .field("onlyNodeId", &T::onlyNodeId)
                                  .field("onlyTxId", &T::onlyTxId)
                                  .field("sql", &T::sql);
    return table;
}

// The 64-bit members take a boolean as 0 or 1 too, as the 32-bit ones do.
void TimelineQueryParameters::readJson(const json& j, TimelineQueryParameters& o) {
    // The table runs first; the patch must follow it, because otherwise the table's pass would
    // overwrite the patched values.
    fields().read(j, o);
    // A non-object has no keys to patch.
    if (!j.is_object()) {
        return;
    }
    auto asNumber = [&j](const char* key, auto& member) {
        auto it = j.find(key);
        if (it != j.end() && it->is_boolean()) {
            // true becomes 1 and false becomes 0; a value that is not a boolean keeps what the
            // table read.
            member = it->template get<bool>() ? 1 : 0;
        }
    };
    asNumber("maxCount", o.maxCount);
    asNumber("startedOnOrAfter", o.startedOnOrAfter);
    asNumber("endedOnOrBefore", o.endedOnOrBefore);
}

}  // namespace ConfigurationObjects
