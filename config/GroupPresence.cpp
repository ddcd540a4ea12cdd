#include "config/GroupPresence.h"

namespace ConfigurationObjects {

// `format` is handled by hand: a missing key does not give its class default.
const FieldTable<Presence>& Presence::fields() {
    static const auto table = FieldTable<Presence>()
                                  .field("intervalSecs", &Presence::intervalSecs, 30)
                                  .field("listenOnly", &Presence::listenOnly, false)
                                  .field("minIntervalSecs", &Presence::minIntervalSecs, 5)
                                  .field("reduceImmediacy", &Presence::reduceImmediacy, false);
    return table;
}

void Presence::clear() {
    fields().clear(*this);
    format = Format_t{};
}

void to_json(json& j, const Presence& o) {
    Presence::fields().write(j, o);
    j["format"] = Json::toJson(o.format);
}

void from_json(const json& j, Presence& o) {
    o.clear();
    getOptional("format", o.format, j, Presence::kDocumentDefaultFormat);
    Presence::fields().read(j, o);
}

const FieldTable<GroupTimeline>& GroupTimeline::fields() {
    static const auto table = FieldTable<GroupTimeline>()
                                  .field("enabled", &GroupTimeline::enabled, true)
                                  .field("maxAudioTimeMs", &GroupTimeline::maxAudioTimeMs, 30000)
                                  .field("recordAudio", &GroupTimeline::recordAudio, true);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(GroupTimeline)

}  // namespace ConfigurationObjects
