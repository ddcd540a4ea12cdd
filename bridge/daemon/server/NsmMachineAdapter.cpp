/*
 * Answers the server's election questions from copies guarded by _copyLock, so none of them waits
 * for the machine's mutex. Registrations edit the copy at once and queue the real call on _calls.
 * The machine's state-change callback updates the copied states and asks for a refresh. A refresh
 * runs only on _calls and rebuilds the owners and the status report from the machine's own report.
 */
#include "bridge/daemon/server/NsmMachineAdapter.h"

#include "common/base/Logging.h"

namespace {

constexpr const char* kNsmAdapterTag = "Nsm";

}  // namespace

NsmMachineAdapter::NsmMachineAdapter() : _machine(std::make_unique<nsm::StateMachine>()) {}

NsmMachineAdapter::~NsmMachineAdapter() {
    // Stops the executor and the machine before the members go, so no queued task or machine
    // thread reaches the copies or the callbacks afterwards.
    stop();
}

bool NsmMachineAdapter::initFromNodeConfig(const ConfigurationObjects::NsmNode& node, ILogger* logger,
                                           const std::string& defaultInterfaceName, const std::string& defaultNodeId,
                                           const ConfigurationObjects::StatusUploadConfiguration* statusUploadOverride) {
    // Kept for the wire-crypto set-up in configure.
    _logger = logger;
    _machine->initFromNodeConfig(node, logger, defaultInterfaceName, defaultNodeId, statusUploadOverride);
    return true;
}

void NsmMachineAdapter::setStateChangeCallback(StateChangeCallback callback) {
    _callback = std::move(callback);
    // Each change first updates the copy, then reaches the server's callback; the lambda captures
    // this, which is why the destructor stops the machine.
    _machine->setStateChangeCallback([this](const std::string& resourceId, nsm::State oldState, nsm::State newState) {
        onMachineStateChange(resourceId, oldState, newState);
    });
}

bool NsmMachineAdapter::configure(const ConfigurationObjects::NsmConfiguration& configuration) {
    // Both ends of a domain must agree: with a password the wire is
    // encrypted, as the election facade makes it.
    if (!_machine->installWireCrypto(configuration.networking.cryptoPassword, _logger)) {
        TESSAL_LOGE(kNsmAdapterTag, "failed to initialize wire encryption from cryptoPassword");
        return false;
    }
    return _machine->configure(&configuration);
}

bool NsmMachineAdapter::validateStatePacketMtu() {
    return _machine->validateStatePacketMtu();
}

bool NsmMachineAdapter::start() {
    _calls.setName("nsmCallQ");
    _calls.start();
    // On failure the executor is stopped again, so a false start leaves no thread running.
    if (!_machine->start()) {
        _calls.stop();
        return false;
    }
    return true;
}

void NsmMachineAdapter::stop() {
    // Queued registrations are dropped: the machine stops with what it has.
    _calls.stop();
    // The executor goes first, so no queued task is inside the machine while it stops.
    _machine->stop();
}

bool NsmMachineAdapter::registerResource(const std::string& resourceId, int32_t priority) {
    if (resourceId.empty()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_copyLock);
        // emplace keeps an existing entry, so registering a known id again keeps its copied state;
        // a new id reads NONE until the callback reports.
        _copies.emplace(resourceId, ResourceCopy{});
    }
    (void)_calls.submit("registerResource", [this, resourceId, priority] {
        _machine->registerResource(resourceId, priority);
    });
    return true;
}

bool NsmMachineAdapter::unregisterResource(const std::string& resourceId) {
    if (resourceId.empty()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_copyLock);
        // Erased before the call is queued, so a change caused by the unregistration cannot bring
        // the id back: the callback only updates existing entries.
        _copies.erase(resourceId);
    }
    (void)_calls.submit("unregisterResource", [this, resourceId] { _machine->unregisterResource(resourceId); });
    return true;
}

bool NsmMachineAdapter::getResourceLocalState(const std::string& resourceId, int32_t& state) {
    std::lock_guard<std::mutex> guard(_copyLock);
    auto it = _copies.find(resourceId);
    if (it == _copies.end()) {
        return false;
    }
    state = it->second.state;
    return true;
}

bool NsmMachineAdapter::getResourceOwner(const std::string& resourceId, std::string& owner) {
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(_copyLock);
        auto it = _copies.find(resourceId);
        if (it != _copies.end()) {
            known = true;
            // While ACTIVE the owner is the machine's node id at once; otherwise it is the
            // refreshed owner, which is empty before the first refresh.
            owner = it->second.state == ACTIVE ? _machine->getNodeId() : it->second.owner;
        }
    }
    requestRefresh();
    return known;
}

bool NsmMachineAdapter::buildStatusReport(ConfigurationObjects::json& report) {
    bool built = false;
    {
        std::lock_guard<std::mutex> guard(_copyLock);
        // Null until the first refresh, so early calls answer false.
        if (!_report.is_null()) {
            report = _report;
            built = true;
        }
    }
    requestRefresh();
    return built;
}

// The first wait runs everything queued so far; a refresh those tasks queue lands behind it and is
// covered by the second wait.
void NsmMachineAdapter::drainForTests() {
    (void)_calls.submitAndWait("drainForTests", [] {});
    (void)_calls.submitAndWait("drainForTests", [] {});
}

void NsmMachineAdapter::onMachineStateChange(const std::string& resourceId, nsm::State oldState,
                                             nsm::State newState) {
    // Runs on a machine thread with the machine's mutex held: it only
    // records and hands on.
    {
        std::lock_guard<std::mutex> guard(_copyLock);
        auto it = _copies.find(resourceId);
        if (it != _copies.end()) {  // an unregistered one stays out
            it->second.state = static_cast<int32_t>(newState);
        }
    }
    if (_callback) {
        _callback(resourceId, static_cast<int32_t>(oldState), static_cast<int32_t>(newState));
    }
    requestRefresh();
}

void NsmMachineAdapter::requestRefresh() {
    // exchange returns the old flag: while a refresh is already queued, further requests fold into
    // it.
    if (_refreshQueued.exchange(true)) {
        return;
    }
    if (!_calls.submit("refresh", [this] {
            // Cleared before refreshing, so a change that arrives during the refresh queues
            // another one.
            _refreshQueued.store(false);
            refresh();
        })) {
        // A refused submit, as after stop, clears the flag so later requests are not blocked.
        _refreshQueued.store(false);
    }
}

void NsmMachineAdapter::refresh() {
    // Takes the machine's mutex: only ever on "nsmCallQ".
    ConfigurationObjects::json report;
    // Done outside _copyLock, since this takes the machine's mutex and _copyLock is only ever
    // taken after it.
    _machine->buildStatusReport(report);
    std::map<std::string, std::string> owners;
    const auto resources = report.find("resources");
    if (resources != report.end() && resources->is_array()) {
        for (const auto& r : *resources) {
            owners[r.value("id", "")] = r.value("owner", "");
        }
    }
    std::lock_guard<std::mutex> guard(_copyLock);
    // Only registered ids are updated; one absent from the report keeps its previous owner.
    for (auto& [id, copy] : _copies) {
        auto owner = owners.find(id);
        if (owner != owners.end()) {
            copy.owner = owner->second;
        }
    }
    _report = std::move(report);
}
