/*
 * Builds the field table that reads and writes one bridge, and reads a bridging configuration
 * document into its bridges and groups. Both lists are read into locals, so they are replaced only
 * once the whole document has been read.
 */
#include "config/Bridge.h"

#include "config/ListReader.h"

#include <utility>

namespace ConfigurationObjects {

const FieldTable<Bridge>& Bridge::fields() {
    using C = Bridge;
    // Each read starts from a reset bridge, so members missing from the text take their defaults;
    // "groups" is kept only when it is an array of strings.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("id", &C::id)
                                  .field("name", &C::name)
                                  .keep("groups", &C::groups)
                                  .field("enabled", &C::enabled)
                                  .field("active", &C::active);
    return table;
}

bool BridgingConfiguration::deserialize(const char* text) {
    json doc;
    if (!parseJsonText(text, doc)) {
        return false;
    }
    std::vector<Bridge> newBridges;
    std::vector<Group> newGroups;
    // readListStrict and the Group reader signal an unreadable list by throwing; catching here
    // turns that into false with both members untouched.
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
    // Reached only when both lists were read, so the two are always replaced together.
    bridges = std::move(newBridges);
    groups = std::move(newGroups);
    return true;
}

}  // namespace ConfigurationObjects
