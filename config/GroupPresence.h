#pragma once

// A group's presence beacons ("presence") and its timeline recording
// ("timeline").

#include "config/ConfigurationObject.h"

#include <cstdint>

namespace ConfigurationObjects {

class Presence : public ConfigurationObject<Presence> {
public:
    // Carried with the group's settings; no value is told apart.
    enum Format_t : uint32_t {};

    // A "presence" document without a usable "format" gets this one, while a
    // group without "presence" keeps the class default 0.
    static constexpr Format_t kDocumentDefaultFormat = static_cast<Format_t>(1);

    Format_t format{};
    int32_t intervalSecs = 30;    // between regular transmissions
    bool listenOnly = false;      // never send our own descriptor
    int32_t minIntervalSecs = 5;  // shortest gap before a transmission brought forward
    // Schedule instead of sending at once on connection, and do not bring the
    // next transmission forward when our group items change.
    bool reduceImmediacy = false;

    static const FieldTable<Presence>& fields();
};

class GroupTimeline : public ConfigurationObject<GroupTimeline> {
public:
    bool enabled = true;
    int32_t maxAudioTimeMs = 30000;  // longest audio kept with one event
    bool recordAudio = true;

    static const FieldTable<GroupTimeline>& fields();
};

}  // namespace ConfigurationObjects
