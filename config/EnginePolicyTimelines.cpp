#include "config/EnginePolicyTimelines.h"

namespace ConfigurationObjects {

namespace {

constexpr int32_t kDefaultStorageMb = 1024;

}  // namespace

const FieldTable<EnginePolicyTimelines>& EnginePolicyTimelines::fields() {
    using T = EnginePolicyTimelines;
    static const auto table = FieldTable<T>()
                                  .field("enabled", &T::enabled, true)
                                  .field("storageRoot", &T::storageRoot, "")
                                  .field("maxEventAgeSecs", &T::maxEventAgeSecs, 2592000)
                                  .field("groomingIntervalSecs", &T::groomingIntervalSecs, 1800)
                                  .field("autosaveIntervalSecs", &T::autosaveIntervalSecs, 5)
                                  .field("maxEvents", &T::maxEvents, 1000)
                                  .section("security", &T::security)
                                  .field("disableSigningAndVerification", &T::disableSigningAndVerification, false)
                                  .field("ephemeral", &T::ephemeral, false);
    return table;
}

void EnginePolicyTimelines::clear() {
    fields().clear(*this);
    maxStorageMb = kDefaultStorageMb;
    maxMemMb = kDefaultStorageMb;
    maxAudioEventMemMb = kDefaultStorageMb;
    maxDiskMb = kDefaultStorageMb;
}

void to_json(json& j, const EnginePolicyTimelines& o) {
    EnginePolicyTimelines::fields().write(j, o);
    j["maxMemMb"] = o.maxMemMb;
    j["maxAudioEventMemMb"] = o.maxAudioEventMemMb;
    j["maxDiskMb"] = o.maxDiskMb;
}

void from_json(const json& j, EnginePolicyTimelines& o) {
    // The budgets fall back along the chain: storage -> memory -> audio events,
    // and storage -> disk.
    getOptional("maxStorageMb", o.maxStorageMb, j, kDefaultStorageMb);
    getOptional("maxMemMb", o.maxMemMb, j, o.maxStorageMb);
    getOptional("maxAudioEventMemMb", o.maxAudioEventMemMb, j, o.maxMemMb);
    getOptional("maxDiskMb", o.maxDiskMb, j, o.maxStorageMb);
    EnginePolicyTimelines::fields().read(j, o);
}

}  // namespace ConfigurationObjects
