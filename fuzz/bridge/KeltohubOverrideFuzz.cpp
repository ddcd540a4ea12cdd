// The Keltohub override file: an entry it accepts becomes the override and
// writes a text that reads back the same; one it refuses leaves no override.

#include "bridge/config/BridgingServerConfigurationLoader.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(KeltohubOverride) {
    static const std::string path = FuzzSupport::scratchPath("keltohub_override.json");
    FuzzSupport::writeFile(path, data, size);
    if (!ConfigurationObjects::loadKeltohubOverrideFile(path.c_str())) {
        FUZZ_CHECK(ConfigurationObjects::keltohubOverride() == nullptr);
        return 0;
    }
    const ConfigurationObjects::Keltohub* entry = ConfigurationObjects::keltohubOverride();
    FUZZ_CHECK(entry != nullptr);
    FuzzSupport::checkWrittenDocumentReadsBack<ConfigurationObjects::Keltohub>(entry->serialize());
    return 0;
}
