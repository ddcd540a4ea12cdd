#pragma once

// One node of the high-availability election: who it is, on which interface
// it talks, its state-machine settings, priority and token, and everything it
// runs around the election (hooks, logging, CoT, periodic commands, gate,
// health check, status report and upload). The daemon configuration carries a
// list of them; the loader completes them and the bridge server starts one
// state machine per usable node, each from its own copy.
//
// A node is a value: copies are deep (texts, member objects, the periodic
// list). The reader resets the node first and never fails; a settings object
// is read only when its key is present (NsmNodeSettings.h gives their rules).
// "domainName" is an input alias of "domainId", used only when "domainId"
// leaves it empty, and never written.

#include "bridge/config/NsmConfiguration.h"
#include "bridge/config/NsmNodeSettings.h"
#include "bridge/config/StatusUploadConfiguration.h"
#include "config/ConfigurationObject.h"
#include "config/EnginePolicyInternals.h"
#include "config/EnginePolicySecurity.h"
#include "config/TransportTestSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

class NsmNode : public ConfigurationObject<NsmNode> {
public:
    // Address family of the node; values other than 4 carry no meaning here.
    enum IpFamily_t : uint32_t {};

    FipsCryptoSettings fipsCrypto;
    WatchdogSettings watchdog;
    std::string id;  // the node's identity; the loader gives an empty one the daemon's id
    std::string name;
    std::string domainId;                // election domain; unique per node when several are configured
    IpFamily_t ipFamily{4};              // written as an unsigned number
    std::string multicastInterfaceName;  // interface of the election wire; empty: the caller's default
    NsmConfiguration stateMachine;
    int32_t defaultPriority = 0;
    int32_t fixedToken = -1;  // 0 or more: the token used instead of a drawn one
    bool dashboardToken = false;
    NsmNodeScripts scripts;
    NsmNodeLogging logging;
    NsmNodeCotSettings cot;
    std::vector<NsmNodePeriodic> periodics;
    NsmNodeElectionGateSettings electionGate;
    NsmNodeActiveHealthCheckSettings activeHealthCheck;
    NsmNodeStatusReportConfiguration statusReport;
    StatusUploadConfiguration statusUpload;
    std::string configurationCheckSignalName = "zvk.7b392d1.${id}";  // carried; "${id}" is left in it
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    TuningSettings tuning;

    static const FieldTable<NsmNode>& fields();
    static void readJson(const json& j, NsmNode& o);
};

// Reads the list of nodes under `key` of `container`: a container that is not
// an object, a missing key or a value that is not an array leave the list as
// it is; otherwise it is replaced by one node per element (an element that is
// not an object gives a node with every default).
void getOptional(const char* key, std::vector<NsmNode>& list, const json& container);

// Whether a single node object is a whole node rather than the short form, a
// bare state-machine object: it holds any of "stateMachine", "cot",
// "scripts", "periodics", "electionGate", "activeHealthCheck", "statusReport"
// or "multicastInterfaceName".
bool isWholeNodeObject(const json& value);

// Reads a single node object in either form into `node`, which is reset
// first: a whole node by the node reader, the short form into its
// `stateMachine` (an "id" there is the state machine's, not the node's).
void readSingleNodeObject(const json& value, NsmNode& node);

}  // namespace ConfigurationObjects
