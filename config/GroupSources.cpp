/*
 * Reads a group's ignore-source list and matches incoming packets against it. A Source's text
 * members come from JSON, but matches() compares only the byte forms. Because of that,
 * prepareByteForms must run after reading and before any call to matches(). The file also holds
 * the field table for the bridge target output member.
 */
#include "config/GroupSources.h"

#include "config/ListReader.h"
#include "config/UuidText.h"

#include <algorithm>
#include <cstring>

namespace ConfigurationObjects {

namespace {

bool allZero(const uint8_t bytes[16]) {
    return std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; });
}

}  // namespace

// The byte forms are reset with the texts; they are filled only by
// prepareByteForms.
const FieldTable<Source>& Source::fields() {
    // nodeIdBytes and aliasBytes are registered as internal, so they are kept out of the JSON
    // keys.
    static const auto table = FieldTable<Source>(ReadStart::afterReset, ExampleForm::unchanged)
                                  .field("nodeId", &Source::nodeId)
                                  .field("alias", &Source::alias)
                                  .internal(&Source::nodeIdBytes)
                                  .internal(&Source::aliasBytes);
    return table;
}

void Source::prepareByteForms() {
    std::memset(nodeIdBytes, 0, sizeof(nodeIdBytes));
    if (!nodeId.empty()) {
        parseUuidText(nodeId.c_str(), nodeIdBytes);  // zeroes the bytes when it fails
    }
    std::memset(aliasBytes, 0, sizeof(aliasBytes));
    if (!alias.empty()) {
        // Padding with spaces lets the alias be compared whole; for example "A1" becomes 'A', '1'
        // and 14 spaces, and an alias longer than 16 bytes is cut.
        std::memset(aliasBytes, ' ', sizeof(aliasBytes));
        std::memcpy(aliasBytes, alias.data(), std::min(alias.size(), sizeof(aliasBytes)));
    }
}

bool Source::matches(const uint8_t packetNodeId[16], const uint8_t packetAlias[16]) const {
    // When no node id was parsed, the alias decides; an empty alias leaves aliasBytes[0] at 0, so
    // the entry matches nothing.
    if (allZero(nodeIdBytes)) {
        return aliasBytes[0] != 0 && std::memcmp(aliasBytes, packetAlias, 16) == 0;
    }
    // A parsed node id alone decides the match; the alias is then ignored.
    return std::memcmp(nodeIdBytes, packetNodeId, 16) == 0;
}

void from_json(const json& j, std::vector<Source>& list) {
    readListStrict(j, list);
}

bool matchesAnySource(const std::vector<Source>& sources, const uint8_t packetNodeId[16],
                      const uint8_t packetAlias[16]) {
    // Stops at the first matching entry; an empty list matches nothing.
    return std::any_of(sources.begin(), sources.end(),
                       [&](const Source& s) { return s.matches(packetNodeId, packetAlias); });
}

const FieldTable<GroupBridgeTargetOutputDetail>& GroupBridgeTargetOutputDetail::fields() {
    using C = GroupBridgeTargetOutputDetail;
    static const auto table = FieldTable<C>(ReadStart::afterReset, ExampleForm::defaults)
                                  .field("mode", &C::mode)
                                  .section("mixedStreamTxParams", &C::mixedStreamTxParams);
    return table;
}

}  // namespace ConfigurationObjects
