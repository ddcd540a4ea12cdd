// The daemon configuration file, loaded as at start-up (with its
// post-processing): a configuration that loads writes a text that reads back
// the same (after one round, for its engine policy's discovery sections).

#include "bridge/config/BridgingServerConfigurationLoader.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(DaemonConfiguration) {
    static const std::string path = FuzzSupport::scratchPath("tessalbridged_conf.json");
    FuzzSupport::writeFile(path, data, size);
    ConfigurationObjects::BridgingServerConfiguration configuration;
    if (!ConfigurationObjects::loadBridgingServerConfiguration(path.c_str(), configuration)) {
        return 0;
    }
    FuzzSupport::checkWrittenDocumentReadsBack<ConfigurationObjects::BridgingServerConfiguration>(
        configuration.serialize(), FuzzSupport::RoundTrip::settlesAfterOneRound);
    FUZZ_CHECK(ConfigurationObjects::configurationHash(configuration).size() == 64);
    return 0;
}
