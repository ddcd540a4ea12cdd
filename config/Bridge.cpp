#include "config/Bridge.h"

#include "config/ListReader.h"

#include <utility>

namespace ConfigurationObjects {

const FieldTable<Bridge>& Bridge::fields() {
    using C = Bridge;
    static const auto table = FieldTable<C>()
                                  .field("id", &C::id, "")
                                  .field("name", &C::name, "")
                                  .keep("groups", &C::groups, {})
                                  .field("enabled", &C::enabled, true)
                                  .field("active", &C::active, true);
    return table;
}

void Bridge::clear() {
    fields().clear(*this);
}

void to_json(json& j, const Bridge& o) {
    Bridge::fields().write(j, o);
}

void from_json(const json& j, Bridge& o) {
    o.clear();
    Bridge::fields().read(j, o);
}

bool BridgingConfiguration::deserialize(const char* text) {
    json doc;
    if (!parseJsonText(text, doc)) {
        return false;
    }
    std::vector<Bridge> newBridges;
    std::vector<Group> newGroups;
    try {
        if (doc.is_object()) {
            if (auto it = doc.find("bridges"); it != doc.end()) {
                readListStrict(*it, newBridges);
            }
            if (auto it = doc.find("groups"); it != doc.end()) {
                from_json(*it, newGroups);
            }
        }
    } catch (...) {
        return false;
    }
    bridges = std::move(newBridges);
    groups = std::move(newGroups);
    return true;
}

}  // namespace ConfigurationObjects
