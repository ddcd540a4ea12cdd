#pragma once

// Outcome documents of the engine's queued bridge creation, group creation and
// group reconfiguration, and the request to record a group's audio to a file.
// The engine fills and writes the outcomes; nothing in the system reads them
// back.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// The shape the three outcome documents share: the id of the bridge or group
// concerned and a status, 1 for success, negative for a failure, 0 not set.
class OutcomeDetail : public ConfigurationObject<OutcomeDetail> {
public:
    static const FieldTable<OutcomeDetail>& fields();

    std::string id;
    int32_t status = 0;
};

// Status: 1 created, -1 empty document, -3 id exists already, -5 unreadable
// document, -6 fewer than 2 groups, -7 more than 128 groups, -8 a group named
// twice, -9 the bridge would close a loop.
class BridgeCreationDetail : public OutcomeDetail {
public:
    // {"bridgeCreationDetail":{"id":...,"status":...}}; "{}" when the id is not
    // valid UTF-8. The wrapper is never indented.
    std::string serialize(int indent = -1) const;
};

// Status: 1 created, -1 empty document, -2 both a link list and a cluster,
// -3 id exists already, -5 unreadable document, -9 encoder not supported,
// -12/-13 input/output device not registered; anything else is the group's own
// configuration failure.
class GroupCreationDetail : public OutcomeDetail {
public:
    std::string serialize(int indent = -1) const;
};

// Status: 1 reconfigured, -3 empty or unreadable document, -4 no input for the
// new device, -5 the new output cannot be created, -6 no such group, -7 input
// cannot change while transmitting, -8 audio not enabled, -9 not an audio
// group.
class GroupReconfigurationDetail : public OutcomeDetail {
public:
    std::string serialize(int indent = -1) const;
};

// An application's request to record audio into a file.
// deserialize() returns false for a null, empty or unparsable text, the
// request then unchanged. Otherwise the request is reset and read: "id" and
// then "fileName" must be strings, and the first that is not ends the reading
// with the rest at their defaults; "maxMs" is taken when it is a number or a
// boolean.
class FileRecordingRequest : public ConfigurationObject<FileRecordingRequest> {
public:
    static constexpr int32_t kDefaultMaxMs = 60000;

    // Sample request: "1-2-3-4-5-6-7-8-9", "/tmp/test.wav", 10000 ms.
    void makeExample() override;

    static const FieldTable<FileRecordingRequest>& fields();

    std::string id;        // the caller's name of the recording; it is ended by it
    std::string fileName;  // "null": record without writing a file
    int32_t maxMs = kDefaultMaxMs;
};

}  // namespace ConfigurationObjects
