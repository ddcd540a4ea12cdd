#pragma once

// The bridge server's election machine: INsmStateMachine over one
// nsm::StateMachine, made by the factory the daemon registers at start.
//
// The server asks its questions on "bridgeSrvMainQ", whose watchdog ends the
// process when a task runs for 2 s, while the machine holds its mutex through
// hook commands of up to 5 s each. So nothing the server calls while running
// waits for that mutex:
//  - resource states are read from a copy that the machine's state-change
//    callback keeps (the callback sees every change, quiet ones included);
//  - registrations and unregistrations are queued to this adapter's executor
//    "nsmCallQ" (the copy knows the resource at once, as NONE);
//  - owners and the node's status document are copies refreshed on
//    "nsmCallQ" after every state change and whenever the server reads them.
//
// Set-up (initFromNodeConfig to start) and stop run on the server's owner
// thread with nothing else running. The copies are guarded by _copyLock,
// taken after the machine's mutex (in the callback), never before it.

#include "bridge/daemon/server/INsmStateMachine.h"
#include "bridge/election/StateMachine.h"
#include "common/exec/TaskExecutor.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class NsmMachineAdapter : public INsmStateMachine {
public:
    NsmMachineAdapter();
    ~NsmMachineAdapter() override;

    // Also installs the wire encryption of the node's cryptoPassword, as the
    // election facade does (configure then refuses when it does not work).
    bool initFromNodeConfig(const ConfigurationObjects::NsmNode& node, ILogger* logger,
                            const std::string& defaultInterfaceName, const std::string& defaultNodeId,
                            const ConfigurationObjects::StatusUploadConfiguration* statusUploadOverride) override;
    void setStateChangeCallback(StateChangeCallback callback) override;
    // False, after "failed to initialize wire encryption from
    // cryptoPassword", when the password cannot be used.
    bool configure(const ConfigurationObjects::NsmConfiguration& configuration) override;
    bool validateStatePacketMtu() override;
    bool start() override;
    void stop() override;

    bool registerResource(const std::string& resourceId, int32_t priority) override;
    bool unregisterResource(const std::string& resourceId) override;
    bool getResourceLocalState(const std::string& resourceId, int32_t& state) override;
    bool getResourceOwner(const std::string& resourceId, std::string& owner) override;
    bool buildStatusReport(ConfigurationObjects::json& report) override;

    nsm::StateMachine& machine() { return *_machine; }
    // Waits until the queued registrations and refreshes are done (tests).
    void drainForTests();

private:
    struct ResourceCopy {
        int32_t state = NONE;
        std::string owner;  // as last refreshed; the node's own id while ACTIVE
    };

    void onMachineStateChange(const std::string& resourceId, nsm::State oldState, nsm::State newState);
    void requestRefresh();
    void refresh();

    // Stopped (every thread of it joined) before it is destroyed.
    std::unique_ptr<nsm::StateMachine> _machine;
    TaskExecutor _calls;
    ILogger* _logger = nullptr;
    std::string _cryptoPassword;  // set before configure, on the owner thread

    StateChangeCallback _callback;  // set before start
    std::mutex _copyLock;
    std::map<std::string, ResourceCopy> _copies;  // guarded by _copyLock
    ConfigurationObjects::json _report;           // guarded by _copyLock; null until the first refresh
    std::atomic<bool> _refreshQueued{false};
};
