#include "config/GroupTranslations.h"

#include "config/ListReader.h"

namespace ConfigurationObjects {

const FieldTable<RtpPayloadTypeTranslation>& RtpPayloadTypeTranslation::fields() {
    static const auto table = FieldTable<RtpPayloadTypeTranslation>()
                                  .field("external", &RtpPayloadTypeTranslation::external, 0)
                                  .field("tessal", &RtpPayloadTypeTranslation::tessal, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(RtpPayloadTypeTranslation)

void from_json(const json& j, std::vector<RtpPayloadTypeTranslation>& list) {
    readListStrict(j, list);
}

uint16_t translateRtpPayloadType(const std::vector<RtpPayloadTypeTranslation>& list, uint16_t payloadType) {
    for (const auto& t : list) {
        if (t.external == payloadType) {
            return t.tessal;
        }
    }
    return payloadType;
}

void GroupPriorityTranslation::clear() {
    rx.clear();
    tx.clear();
    priority = 0;
}

void to_json(json& j, const GroupPriorityTranslation& o) {
    j = json::object();
    to_json(j["rx"], o.rx);
    to_json(j["tx"], o.tx);
    j["priority"] = Json::toJson(o.priority);
}

void from_json(const json& j, GroupPriorityTranslation& o) {
    o.clear();
    try {
        if (!j.is_object()) {
            return;
        }
        auto rx = j.find("rx");
        if (rx == j.end()) {
            return;
        }
        from_json(*rx, o.rx);
        auto tx = j.find("tx");
        if (tx == j.end()) {
            return;
        }
        from_json(*tx, o.tx);
        getOptional("priority", o.priority, j, 0);
    } catch (...) {
    }
}

const FieldTable<GroupDefaultAudioPriority>& GroupDefaultAudioPriority::fields() {
    static const auto table = FieldTable<GroupDefaultAudioPriority>()
                                  .field("tx", &GroupDefaultAudioPriority::tx, 0)
                                  .field("rx", &GroupDefaultAudioPriority::rx, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(GroupDefaultAudioPriority)

}  // namespace ConfigurationObjects
