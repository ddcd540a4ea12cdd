#include "config/EnginePolicyTimelines.h"

namespace ConfigurationObjects {

// The budgets fall back along the chain: storage -> memory -> audio events,
// and storage -> disk. "maxStorageMb" is read first and never written.
const FieldTable<EnginePolicyTimelines>& EnginePolicyTimelines::fields() {
    using T = EnginePolicyTimelines;
    static const auto table =
        FieldTable<T>(ReadStart::overCurrent)
            .field("maxStorageMb", &T::maxStorageMb)
            .notWritten()
            .fallback("maxMemMb", &T::maxMemMb, [](const T& o) { return o.maxStorageMb; })
            .fallback("maxAudioEventMemMb", &T::maxAudioEventMemMb, [](const T& o) { return o.maxMemMb; })
            .fallback("maxDiskMb", &T::maxDiskMb, [](const T& o) { return o.maxStorageMb; })
            .field("enabled", &T::enabled)
            .field("storageRoot", &T::storageRoot)
            .field("maxEventAgeSecs", &T::maxEventAgeSecs)
            .field("groomingIntervalSecs", &T::groomingIntervalSecs)
            .field("autosaveIntervalSecs", &T::autosaveIntervalSecs)
            .field("maxEvents", &T::maxEvents)
            .section("security", &T::security)
            .field("disableSigningAndVerification", &T::disableSigningAndVerification)
            .field("ephemeral", &T::ephemeral);
    return table;
}

}  // namespace ConfigurationObjects
