#pragma once

// The engine policy: every setting the engine takes when it is initialised,
// as one document of a data directory, ten sections and two lists.
//
// It travels as JSON text: the daemon keeps it under "enginePolicy" in its
// configuration file, the flat API reads it with deserialize and hands it on
// with serialize, and the engine reads it once more with from_json. Each side
// keeps its own copy; a policy has no locking of its own.

#include "config/AudioRegistry.h"
#include "config/ConfigurationObjectBase.h"
#include "config/EnginePolicyAudio.h"
#include "config/EnginePolicyDiscovery.h"
#include "config/EnginePolicyHousekeeping.h"
#include "config/EnginePolicyInternals.h"
#include "config/EnginePolicyNetworking.h"
#include "config/EnginePolicySecurity.h"
#include "config/EnginePolicyTimelines.h"
#include "config/ExternalModules.h"
#include "config/FieldTable.h"

#include <string>
#include <vector>

namespace ConfigurationObjects {

class EnginePolicy : public ConfigurationObjectBase {
public:
    EnginePolicy() { clear(); }

    // Every section to its defaults, the data directory emptied and both lists
    // emptied; the attached value and the example flag are left alone.
    void clear();

    static const FieldTable<EnginePolicy>& fields();

    // Compact with the default indent; "{}" when a text is not valid UTF-8.
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

    // False, with the policy untouched, for a null, empty or unparsable text.
    // Any text that parses gives true: a value that is not an object leaves
    // the policy as clear() makes it.
    bool deserialize(const char* text) { return deserializeObject(*this, text); }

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

void to_json(json& j, const EnginePolicy& o);

// Resets the policy, then reads each key on its own: a member whose reading
// fails keeps what it had read so far and the defaults for the rest, and the
// other keys are still read. Never throws.
void from_json(const json& j, EnginePolicy& o);

}  // namespace ConfigurationObjects
