#pragma once

// The engine policy: every setting the engine takes when it is initialised,
// as one document of a data directory, ten sections and two lists.
//
// It travels as JSON text: the daemon keeps it under "enginePolicy" in its
// configuration file, the flat API reads it with deserialize and hands it on
// with serialize, and the engine reads it once more with from_json. Each side
// keeps its own copy; a policy has no locking of its own.

#include "config/AudioRegistry.h"
#include "config/ConfigurationObject.h"
#include "config/EnginePolicyAudio.h"
#include "config/EnginePolicyDiscovery.h"
#include "config/EnginePolicyHousekeeping.h"
#include "config/EnginePolicyInternals.h"
#include "config/EnginePolicyNetworking.h"
#include "config/EnginePolicySecurity.h"
#include "config/EnginePolicyTimelines.h"
#include "config/ExternalModules.h"

#include <string>
#include <vector>

namespace ConfigurationObjects {

// clear() puts every section to its defaults and empties the data directory
// and both lists; the attached value and the example flag are left alone.
// serialize() writes compact text, "{}" when a text is not valid UTF-8.
// deserialize() returns false, with the policy untouched, for a null, empty,
// unparsable or too deeply nested text; any other text gives true, a value
// that is not an object leaving the policy as clear() makes it.
//
// The reader resets the policy, then reads each key on its own: a member whose
// reading fails keeps what it had read so far and the defaults for the rest,
// and the other keys are still read. It never raises.
class EnginePolicy : public ConfigurationObject<EnginePolicy> {
public:
    static const FieldTable<EnginePolicy>& fields();

    std::string dataDirectory;  // root of the engine's files, carried unchanged
    EnginePolicySecurity security;
    EnginePolicyNetworking networking;
    EnginePolicyAudio audio;
    DiscoveryConfiguration discovery;
    EnginePolicyLogging logging;
    EnginePolicyInternals internals;
    EnginePolicyTimelines timelines;
    EnginePolicyDatabase database;
    EnginePolicyNamedAudioDevices namedAudioDevices;
    std::vector<ExternalModule> externalCodecs;
    std::vector<RtpMapEntry> rtpMap;  // empty: the engine's built-in table
    EngineStatusReportConfiguration statusReport;
};

}  // namespace ConfigurationObjects
