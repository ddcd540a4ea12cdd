#pragma once

// Runs one election node on its own, from a node configuration: the state
// machine, its settings and its wire encryption. For tools and programs that
// take part in an election without the bridge server (which builds its
// machines itself).
//
// The node and the logger are the caller's and must outlive the facade. Used
// from one thread; the machine's own threads call back only through the
// state-change callback set on machine().

#include "bridge/config/NsmNode.h"
#include "bridge/election/StateMachine.h"
#include "common/base/ILogger.h"

#include <string>
#include <vector>

namespace nsm {

class Nsm {
public:
    Nsm(const ConfigurationObjects::NsmNode* node, ILogger* logger);
    Nsm(const Nsm&) = delete;
    Nsm& operator=(const Nsm&) = delete;
    // Stops the machine.
    ~Nsm();

    // Gives the machine the node's settings: its state-machine configuration
    // (the node's id when that has none, the node's default priority for
    // resources without one) and its wire encryption. False without a node,
    // for a crypto password that does not work, or when configure refuses.
    bool applyFromNodeConfig();
    // applyFromNodeConfig, the size check, then the machine's start.
    bool start();
    void stop();

    // Logs the node's configuration without its crypto password.
    void showConfiguration();

    bool releaseResource(const std::string& resourceId) { return _machine.releaseResource(resourceId); }
    bool announceDeparture(const std::vector<std::string>& resourceIds) {
        return _machine.announceDeparture(resourceIds);
    }

    // Console dumps: statistics and the resource table on standard output;
    // the executor's task counts in the log.
    void showStats();
    void showResources();
    void showQueueFunctionCounts() { _machine.showQueueFunctionCounts(); }
    // Only logs that it does nothing.
    void devTest(int value);

    StateMachine& machine() { return _machine; }

private:
    const ConfigurationObjects::NsmNode* _node;
    ILogger* _logger;
    StateMachine _machine;
};

}  // namespace nsm
