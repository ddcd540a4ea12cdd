#pragma once

// What the bridge server needs of one election node's state machine. The
// server makes machines through a factory (BridgeServer::setNsmMachineFactory),
// so the election can be built, and tested, apart from the server; with no
// factory no machine starts.
//
// The state-change callback runs on the machine's own threads with the
// machine's lock held, so it only hands work on.

#include "bridge/config/NsmConfiguration.h"
#include "bridge/config/NsmNode.h"
#include "bridge/config/StatusUploadConfiguration.h"
#include "common/base/ILogger.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class INsmStateMachine {
public:
    // A resource's local election state.
    enum State_t : int32_t { NONE = 0, IDLE = 1, GOING_ACTIVE = 2, ACTIVE = 3 };

    using StateChangeCallback = std::function<void(const std::string& resourceId, int32_t oldState, int32_t newState)>;

    virtual ~INsmStateMachine() = default;

    virtual bool initFromNodeConfig(const ConfigurationObjects::NsmNode& node, ILogger* logger,
                                    const std::string& defaultInterfaceName, const std::string& defaultNodeId,
                                    const ConfigurationObjects::StatusUploadConfiguration* statusUploadOverride) = 0;
    virtual void setStateChangeCallback(StateChangeCallback callback) = 0;
    virtual bool configure(const ConfigurationObjects::NsmConfiguration& configuration) = 0;
    virtual bool validateStatePacketMtu() = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;

    virtual bool registerResource(const std::string& resourceId, int32_t priority) = 0;
    virtual bool unregisterResource(const std::string& resourceId) = 0;
    virtual bool getResourceLocalState(const std::string& resourceId, int32_t& state) = 0;

    // The owner node id of a registered resource (this node's id while the
    // resource is ACTIVE); false when the resource is not registered. Read by
    // the status report; a machine without owners answers false.
    virtual bool getResourceOwner(const std::string& /*resourceId*/, std::string& /*owner*/) { return false; }
    // Fills `report` with the node's status document; false when the machine
    // declines, and the node is then left out of the status report.
    virtual bool buildStatusReport(ConfigurationObjects::json& /*report*/) { return false; }
};

using NsmMachineFactory = std::function<std::unique_ptr<INsmStateMachine>()>;
