#pragma once

// The "timelines" section of the engine policy: per-group event records kept
// in memory, on disk and in the engine database, their budgets, grooming and
// signing identity.
//
// "maxStorageMb" is an input-only key: it is the fallback of "maxMemMb" and
// "maxDiskMb" (and, through maxMemMb, of "maxAudioEventMemMb") and is never
// written, so what it set reaches the output through those three members.

#include "config/ConfigurationObject.h"
#include "config/EnginePolicySecurity.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// The reader reads over the current members: a section without "security"
// keeps the signing identity it had.
class EnginePolicyTimelines : public ConfigurationObject<EnginePolicyTimelines> {
public:
    static const FieldTable<EnginePolicyTimelines>& fields();

    bool enabled = true;
    std::string storageRoot;      // empty: the engine picks one under its data directory
    int32_t maxStorageMb = 1024;  // read only as the budgets' fallback
    int32_t maxMemMb = 1024;      // units of 1,000,000 bytes
    int32_t maxAudioEventMemMb = 1024;
    int32_t maxDiskMb = 1024;  // units of 1,000,000 bytes
    int64_t maxEventAgeSecs = 2592000;
    int32_t maxEvents = 1000;
    int64_t groomingIntervalSecs = 1800;
    SecurityCertificate security;  // signs timeline events
    int64_t autosaveIntervalSecs = 5;
    bool disableSigningAndVerification = false;
    bool ephemeral = false;  // events are deleted when the timeline manager starts and stops
};

}  // namespace ConfigurationObjects
