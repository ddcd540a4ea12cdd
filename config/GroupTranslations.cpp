/*
 * Holds the field tables for payload-type and priority translations, the strict list reader for
 * the payload-type list, and the lookup that applies that list to a received payload type.
 */
#include "config/GroupTranslations.h"

#include "config/ListReader.h"

namespace ConfigurationObjects {

const FieldTable<RtpPayloadTypeTranslation>& RtpPayloadTypeTranslation::fields() {
    using C = RtpPayloadTypeTranslation;
    static const auto table =
        FieldTable<C>(ReadStart::overCurrent).field("external", &C::external).field("tessal", &C::tessal);
    return table;
}

void from_json(const json& j, std::vector<RtpPayloadTypeTranslation>& list) {
    readListStrict(j, list);
}

// Linear scan in which the first match wins. With {100→0}, 100 gives 0 and 101 comes back
// unchanged. An empty list returns every type as it is.
uint16_t translateRtpPayloadType(const std::vector<RtpPayloadTypeTranslation>& list, uint16_t payloadType) {
    for (const auto& t : list) {
        if (t.external == payloadType) {
            return t.tessal;
        }
    }
    return payloadType;
}

const FieldTable<GroupPriorityTranslation>& GroupPriorityTranslation::fields() {
    using C = GroupPriorityTranslation;
    // The two gates come before priority, so a document missing rx or tx also leaves priority at
    // its default.
    static const auto table =
        FieldTable<C>(ReadStart::afterReset).gate("rx", &C::rx).gate("tx", &C::tx).field("priority", &C::priority);
    return table;
}

const FieldTable<GroupDefaultAudioPriority>& GroupDefaultAudioPriority::fields() {
    using C = GroupDefaultAudioPriority;
    static const auto table =
        FieldTable<C>(ReadStart::overCurrent, ExampleForm::defaults).field("tx", &C::tx).field("rx", &C::rx);
    return table;
}

}  // namespace ConfigurationObjects
