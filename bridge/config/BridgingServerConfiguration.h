#pragma once

// The daemon configuration file: the daemon's identity, where its bridging
// configuration comes from and how often it is checked, its status report,
// health-check port and internals, the certificate store, the engine policy,
// the FIPS settings, the status upload and the election nodes.
//
// Reading rules (every key optional except "enginePolicy"; unknown keys are
// ignored): texts are taken only from JSON strings and otherwise keep their
// reset value; 32-bit numbers take JSON numbers and booleans (cut toward zero)
// and otherwise their default; `mode` takes JSON numbers only, else 0;
// booleans take only JSON booleans, else their default; a section is reset
// and read only when its key is present, so a value that is not an object
// gives its defaults. The reader resets the configuration first and raises
// the JSON library's error when the document is not an object or has no
// "enginePolicy"; the loader (BridgingServerConfigurationLoader.h) treats
// that as a failed load.
//
// The writer emits every key, defaults included, and never the older input
// forms "nsmNodes" and "nsmNode". Secrets (`certStorePasswordHex`, the upload
// `apiKey`, the election `cryptoPassword`, certificate keys) are written as
// stored, so the configuration hash covers them; text for operators masks
// them elsewhere.

#include "bridge/config/NsmNode.h"
#include "bridge/config/NsmNodeSettings.h"
#include "bridge/config/StatusUploadConfiguration.h"
#include "config/ConfigurationObject.h"
#include "config/EnginePolicy.h"
#include "config/EnginePolicyInternals.h"
#include "config/EnginePolicySecurity.h"
#include "config/WatchdogSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// The daemon status report (key "statusReport").
class BridgingServerStatusReportConfiguration : public ConfigurationObject<BridgingServerStatusReportConfiguration> {
public:
    std::string fileName;  // "${id}" and environment references are expanded at load
    int32_t intervalSecs = 60;
    bool enabled = false;
    std::string runCmd;
    bool includeGroupDetail = false;
    bool includeBridgeDetail = false;
    bool includeBridgeGroupDetail = false;

    static const FieldTable<BridgingServerStatusReportConfiguration>& fields();
};

// Settings of the TCP health-check port (key "externalHealthCheckResponder").
class ExternalHealthCheckResponder : public ConfigurationObject<ExternalHealthCheckResponder> {
public:
    int32_t listenPort = 0;  // 0: no responder
    bool immediateClose = true;

    static const FieldTable<ExternalHealthCheckResponder>& fields();
};

// Bridge-server internals (key "internals"). The watchdog and tuning are read
// by their own keyed readers from the internals object, after the section's
// reset.
class BridgingServerInternals : public ConfigurationObject<BridgingServerInternals> {
public:
    WatchdogSettings watchdog;  // of the bridge server's main executor
    int32_t housekeeperIntervalMs = 1000;
    int32_t nsmUnhealthyBridgeGraceMs = 5000;      // a negative value counts as 0 where it is used
    int32_t nsmResourceReleaseCooldownMs = 30000;  // likewise
    TuningSettings tuning;

    static const FieldTable<BridgingServerInternals>& fields();
};

// The election nodes and the status report settings given to all of them
// (key "nsm"). The reader takes the "nsm" object: "statusReport" by the keyed
// reader, "nodes" by the node-list reader.
class NsmSettings : public ConfigurationObject<NsmSettings> {
public:
    NsmNodeStatusReportConfiguration statusReport;
    std::vector<NsmNode> nodes;

    static const FieldTable<NsmSettings>& fields();
};

class BridgingServerConfiguration : public ConfigurationObject<BridgingServerConfiguration> {
public:
    // How the bridge server makes the groups of the bridging configuration
    // carry their traffic; values beyond these are stored and written back,
    // and the groups are then left as configured.
    enum Mode_t : uint32_t {
        bmRaw = 0,          // every group a raw group
        bmMultistream = 1,  // audio groups, one re-encoded stream per talker
        bmMixedStream = 2,  // audio groups, one mixed stream
    };

    std::string id;  // generated at load when empty; stands for "${id}"
    Mode_t mode = bmRaw;
    std::string bridgingConfigurationFileName;
    std::string bridgingConfigurationFileCommand;  // used when no file name is given
    int32_t bridgingConfigurationFileCheckSecs = 60;
    BridgingServerStatusReportConfiguration statusReport;
    ExternalHealthCheckResponder externalHealthCheckResponder;
    BridgingServerInternals internals;
    std::string certStoreFileName;
    std::string certStorePasswordHex;  // secret
    EnginePolicy enginePolicy;
    // Named semaphore whose post asks for an immediate bridging-configuration
    // check; "${id}" and environment references are expanded when the bridge
    // server starts, and an empty name leaves the listener off.
    std::string configurationCheckSignalName = "kbl.7vt7268.${vz}";
    FipsCryptoSettings fipsCrypto;
    StatusUploadConfiguration statusUpload;
    NsmSettings nsm;

    static const FieldTable<BridgingServerConfiguration>& fields();

    // Reads the election nodes from the first form that applies: "nsm" as an
    // object, else an "nsmNodes" array, else one "nsmNode" object (added only
    // when it names a node or a wire address).
    static void readJson(const json& j, BridgingServerConfiguration& o);
};

}  // namespace ConfigurationObjects
