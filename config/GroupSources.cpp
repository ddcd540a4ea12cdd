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

const FieldTable<Source>& Source::fields() {
    static const auto table =
        FieldTable<Source>().field("nodeId", &Source::nodeId, "").field("alias", &Source::alias, "");
    return table;
}

void Source::clear() {
    fields().clear(*this);
    std::memset(nodeIdBytes, 0, sizeof(nodeIdBytes));
    std::memset(aliasBytes, 0, sizeof(aliasBytes));
}

void to_json(json& j, const Source& o) {
    Source::fields().write(j, o);
}

void from_json(const json& j, Source& o) {
    o.clear();
    Source::fields().read(j, o);
}

void Source::prepareByteForms() {
    std::memset(nodeIdBytes, 0, sizeof(nodeIdBytes));
    if (!nodeId.empty()) {
        parseUuidText(nodeId.c_str(), nodeIdBytes);  // zeroes the bytes when it fails
    }
    std::memset(aliasBytes, 0, sizeof(aliasBytes));
    if (!alias.empty()) {
        std::memset(aliasBytes, ' ', sizeof(aliasBytes));
        std::memcpy(aliasBytes, alias.data(), std::min(alias.size(), sizeof(aliasBytes)));
    }
}

bool Source::matches(const uint8_t packetNodeId[16], const uint8_t packetAlias[16]) const {
    if (allZero(nodeIdBytes)) {
        return aliasBytes[0] != 0 && std::memcmp(aliasBytes, packetAlias, 16) == 0;
    }
    return std::memcmp(nodeIdBytes, packetNodeId, 16) == 0;
}

void from_json(const json& j, std::vector<Source>& list) {
    readListStrict(j, list);
}

bool matchesAnySource(const std::vector<Source>& sources, const uint8_t packetNodeId[16],
                      const uint8_t packetAlias[16]) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const Source& s) { return s.matches(packetNodeId, packetAlias); });
}

const FieldTable<GroupBridgeTargetOutputDetail>& GroupBridgeTargetOutputDetail::fields() {
    static const auto table = FieldTable<GroupBridgeTargetOutputDetail>()
                                  .field("mode", &GroupBridgeTargetOutputDetail::mode, bomRaw)
                                  .section("mixedStreamTxParams", &GroupBridgeTargetOutputDetail::mixedStreamTxParams);
    return table;
}

void GroupBridgeTargetOutputDetail::clear() {
    fields().clear(*this);
}

void to_json(json& j, const GroupBridgeTargetOutputDetail& o) {
    GroupBridgeTargetOutputDetail::fields().write(j, o);
}

void from_json(const json& j, GroupBridgeTargetOutputDetail& o) {
    o.clear();
    GroupBridgeTargetOutputDetail::fields().read(j, o);
}

}  // namespace ConfigurationObjects
