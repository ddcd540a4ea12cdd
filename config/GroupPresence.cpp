/*
 * Builds the field tables that read a group's "presence" and "timeline" documents. Each key maps
 * to the member of the same name. Only "format" has a fallback value.
 */
#include "config/GroupPresence.h"

namespace ConfigurationObjects {

// A document without a usable "format" gets kDocumentDefaultFormat, not the
// class default.
const FieldTable<Presence>& Presence::fields() {
    // The third argument to field() is the value "format" takes when the key is missing or
    // unusable.
    static const auto table = FieldTable<Presence>(ReadStart::afterReset)
                                  .field("format", &Presence::format, kDocumentDefaultFormat)
                                  .field("intervalSecs", &Presence::intervalSecs)
                                  .field("listenOnly", &Presence::listenOnly)
                                  .field("minIntervalSecs", &Presence::minIntervalSecs)
                                  .field("reduceImmediacy", &Presence::reduceImmediacy);
    return table;
}

const FieldTable<GroupTimeline>& GroupTimeline::fields() {
    // Unlike Presence, this table starts from ReadStart::overCurrent and gives no key a fallback
    // value of its own.
    static const auto table = FieldTable<GroupTimeline>(ReadStart::overCurrent)
                                  .field("enabled", &GroupTimeline::enabled)
                                  .field("maxAudioTimeMs", &GroupTimeline::maxAudioTimeMs)
                                  .field("recordAudio", &GroupTimeline::recordAudio);
    return table;
}

}  // namespace ConfigurationObjects
