// The bridging-configuration intake: where the document comes from (a watched
// file, or a command run at every poll), the immediate checks (semaphore posts
// and internal requests), loading the document with the daemon's own election
// keys, and handing it to "bridgeSrvMainQ" for processing.

#include "bridge/daemon/server/BridgeServer.h"

#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsText.h"

#include <cstring>
#include <functional>

namespace {

constexpr const char* kBridgeServerIntakeTag = "BridgeServer";
// Bounds the single command run in checkBridgingConfigurationNow; the polled command is handed to
// ContentWatcher instead.
constexpr int kImmediateCommandTimeoutMs = 30000;
// Used only when the configured check interval is negative.
constexpr int32_t kDefaultCheckSecs = 60;
// Intervals from 1 to 29 seconds only draw a warning and are kept as given; 0 draws none.
constexpr int32_t kExcessiveIoBelowSecs = 30;

using ConfigurationObjects::BridgingConfiguration;
using json = ConfigurationObjects::json;

// Returns a pointer into object only when the member exists and is itself an object, otherwise
// nullptr; the pointer is valid as long as object is.
const json* memberObject(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

// Leaves out untouched when the key is missing or not a string, which lets callers try a second
// key into the same variable.
bool memberString(const json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

}  // namespace

// A file name takes precedence over a command when both are set, and a command goes to the watcher
// as its text prefixed by '@'. The semaphore listener is set up independently whenever a signal
// name is given, even with nothing watched, but onCheckConfigurationSignalled acts only once
// _watching is set.
void BridgeServer::startConfigurationIntake() {
    auto& c = _configuration;
    if (!c.bridgingConfigurationFileName.empty() || !c.bridgingConfigurationFileCommand.empty()) {
        // A negative interval becomes 60 seconds; 0 is passed on unchanged.
        if (c.bridgingConfigurationFileCheckSecs < 0) {
            c.bridgingConfigurationFileCheckSecs = kDefaultCheckSecs;
            TESSAL_LOGI(kBridgeServerIntakeTag, "setting bridgingConfigurationFileCheckSecs to %d seconds",
                        c.bridgingConfigurationFileCheckSecs);
        }
        if (c.bridgingConfigurationFileCheckSecs >= 1 && c.bridgingConfigurationFileCheckSecs < kExcessiveIoBelowSecs) {
            TESSAL_LOGW(kBridgeServerIntakeTag,
                        "bridgingConfigurationFileCheckSecs of %d seconds may cause excessive I/O",
                        c.bridgingConfigurationFileCheckSecs);
        }
        const bool fileMode = !c.bridgingConfigurationFileName.empty();
        const std::string path =
            fileMode ? c.bridgingConfigurationFileName : "@" + c.bridgingConfigurationFileCommand;
        _watcher = std::make_unique<ContentWatcher>();
        // A file that cannot be looked at is read all the same, once per
        // failure, so that its reason is told.
        _watcher->start(path, c.bridgingConfigurationFileCheckSecs, this,
                        [this, fileMode, path](ContentWatcher*, int, void*, const char* text, size_t length) {
                            // In file mode the watcher's text is ignored and the file is read
                            // afresh by path; in command mode the text handed to the callback is
                            // the document itself.
                            if (fileMode) {
                                processBridgingConfigurationFileChange(path.c_str());
                            } else {
                                processBridgingConfigurationContentChange(text, length);
                            }
                        });
        // Set only after the watcher has started, so a signalled check never runs before a watcher
        // exists.
        _watching.store(true);
    }

    if (!c.configurationCheckSignalName.empty()) {
        // Example: a name of 'cfg-${id}' with an id of 'b1' becomes 'cfg-b1' before environment
        // references are expanded.
        std::string name = Utils::replaceAll(c.configurationCheckSignalName, "${id}", c.id);
        name = Utils::expandEnvironmentReferences(name.c_str());
        TESSAL_LOGI(kBridgeServerIntakeTag, "configuration check semaphore name is '%s'", name.c_str());
        if (!_signalListener.start(
                name, [](void* userData) { static_cast<BridgeServer*>(userData)->onCheckConfigurationSignalled(); },
                this)) {
            TESSAL_LOGE(kBridgeServerIntakeTag, "failed to start the configuration signal listener with a name of '%s'",
                        name.c_str());
        }
    } else {
        TESSAL_LOGW(kBridgeServerIntakeTag,
                    "no configurationCheckSignalName provided - signalled change will not be supported");
    }
}

// Pending bindings are keyed by the document's address; release keeps the object where it is, so
// the key still matches inside the task. When the submit is refused, the bindings are taken here,
// since otherwise they would stay in _pendingBindings under the address of a freed document.
void BridgeServer::postProcessing(const char* taskName, const char* refusalText,
                                  std::unique_ptr<BridgingConfiguration> document) {
    // The task owns the document; an unrun task frees it with itself.
    std::shared_ptr<BridgingConfiguration> owned(document.release());
    if (!_mainQueue.submit(taskName, [this, owned] { (void)processBridgingConfiguration(*owned); })) {
        TESSAL_LOGE(kBridgeServerIntakeTag, "%s", refusalText);
        (void)takePendingBindings(owned.get());
    }
}

void BridgeServer::processBridgingConfigurationFileChange(const char* path) {
    // Nothing is read once the server is no longer running.
    if (!_running.load()) {
        return;
    }
    // A null path becomes the empty string, so both the log and the read get a valid C string.
    const char* p = path != nullptr ? path : "";
    TESSAL_LOGD(kBridgeServerIntakeTag, "processBridgingConfigurationFileChange '%s'", p);
    auto document = std::make_unique<BridgingConfiguration>();
    if (readBridgingConfigurationFile(p, *document)) {
        postProcessing("processBridgingConfigurationFileChange",
                       "TaskExecutor enqueue failure for processBridgingFileChange()", std::move(document));
    }
}

void BridgeServer::processBridgingConfigurationContentChange(const char* data, uint64_t length) {
    if (!_running.load() || data == nullptr || length == 0 || data[0] == '0') {
        return;
    }
    TESSAL_LOGD(kBridgeServerIntakeTag, "processBridgingContentChange");
    const std::string text(data, static_cast<size_t>(length));
    // The command runs at every poll: output refused once is refused in the
    // log once, until it changes.
    const size_t digest = std::hash<std::string>{}(text);
    // Example: the same refused output arriving at every 60 s poll hashes to the stored digest and
    // returns here without being parsed or logged as an error again; different output is parsed as
    // usual.
    if (_refusedContentDigest.load() == digest) {
        TESSAL_LOGD(kBridgeServerIntakeTag, "bridging configuration command output unchanged and still refused");
        return;
    }
    auto document = std::make_unique<BridgingConfiguration>();
    if (loadBridgingConfigurationFromJson(text.c_str(), *document, "the configuration command's output")) {
        // Success resets the digest to 0, so identical output refused later is reported again.
        _refusedContentDigest.store(0);
        postProcessing("processBridgingConfigurationContentChange",
                       "TaskExecutor enqueue failure for processBridgingContentChange()", std::move(document));
    } else {
        _refusedContentDigest.store(digest);
    }
}

bool BridgeServer::readBridgingConfigurationFile(const char* path, BridgingConfiguration& document) {
    int error = 0;
    const std::string text = Utils::readTextFile(path, error);
    // An empty result counts as failure either way; error tells a failed read apart from a file
    // that was read but empty.
    if (text.empty()) {
        if (error != 0) {
            TESSAL_LOGE(kBridgeServerIntakeTag, "cannot read bridging configuration file '%s': %s", path,
                        std::strerror(error));
        } else {
            TESSAL_LOGE(kBridgeServerIntakeTag, "bridging configuration file '%s' is empty", path);
        }
        TESSAL_LOGF(kBridgeServerIntakeTag, "could not read bridging configuration from '%s' err=%d", path, error);
        return false;
    }
    // The temporary label string lives until the end of the full expression, so its c_str stays
    // valid for the whole call.
    return loadBridgingConfigurationFromJson(text.c_str(), document, ("file '" + std::string(path) + "'").c_str());
}

// Scans the text twice. First its own pass over "bridges" collects the NSM binding for each bridge
// id; then document.deserialize alone decides success. Bindings are stored under the document's
// address only on success, so a refused document leaves nothing pending.
bool BridgeServer::loadBridgingConfigurationFromJson(const char* text, BridgingConfiguration& document,
                                                     const char* source) {
    std::map<std::string, NsmBinding> bindings;
    json root;
    std::string parseFailure;
    const bool parsed =
        ConfigurationObjects::parseJsonText(text, text != nullptr ? std::strlen(text) : 0, root, parseFailure);

    if (parsed && root.is_object()) {
        auto bridgesIt = root.find("bridges");
        if (bridgesIt != root.end() && bridgesIt->is_array()) {
            // Elements that are not objects or lack a nonempty string id are skipped without a
            // message; a repeated id keeps the binding of its last element, because of the map
            // assignment below.
            for (const auto& element : *bridgesIt) {
                if (!element.is_object()) {
                    continue;
                }
                std::string bridgeId;
                if (!memberString(element, "id", bridgeId) || bridgeId.empty()) {
                    continue;
                }
                // 'nsmResource' is preferred; 'resource' is read only when the former is missing
                // or not an object, and then it is flagged as the deprecated form.
                bool deprecatedKey = false;
                const json* resource = memberObject(element, "nsmResource");
                if (resource == nullptr) {
                    resource = memberObject(element, "resource");
                    deprecatedKey = resource != nullptr;
                }
                std::string resourceId;
                std::string domainId;
                std::string legacyNodeId;
                if (resource != nullptr) {
                    (void)memberString(*resource, "id", resourceId);
                    // 'domainId' wins over 'nsmDomainId'; because memberString leaves domainId
                    // untouched on a miss, the fallback fills it only when the first key is absent
                    // or not a string.
                    if (!memberString(*resource, "domainId", domainId)) {
                        (void)memberString(*resource, "nsmDomainId", domainId);
                    }
                    (void)memberString(*resource, "nsmNodeId", legacyNodeId);
                }

                NsmBinding binding;
                // Gating needs a resource id. Domain or node ids without one are logged and
                // dropped, leaving the binding empty apart from lossGraceMs.
                if (!resourceId.empty()) {
                    if (deprecatedKey) {
                        TESSAL_LOGW(kBridgeServerIntakeTag,
                                    "bridge '%s' uses deprecated 'resource' \xE2\x80\x94 prefer 'nsmResource' with "
                                    "id/domainId",
                                    bridgeId.c_str());
                    }
                    if (domainId.empty() && !legacyNodeId.empty()) {
                        TESSAL_LOGW(
                            kBridgeServerIntakeTag,
                            "bridge '%s' nsmResource '%s' uses deprecated nsmNodeId \xE2\x80\x94 prefer domainId",
                            bridgeId.c_str(), resourceId.c_str());
                    }
                    std::string reason;
                    binding.nsmResourceId = resourceId;
                    // When resolution fails, all three resource fields are cleared, so the bridge
                    // keeps its entry but without resource gating.
                    if (!resolveNsmBinding(domainId, legacyNodeId, binding.nsmNodeId, binding.nsmDomainId, reason)) {
                        TESSAL_LOGE(kBridgeServerIntakeTag,
                                    "bridge '%s' nsmResource '%s' NSM binding failed (%s) \xE2\x80\x94 ignoring "
                                    "resource gating",
                                    bridgeId.c_str(), resourceId.c_str(), reason.c_str());
                        binding.nsmResourceId.clear();
                        binding.nsmNodeId.clear();
                        binding.nsmDomainId.clear();
                    }
                } else if (!domainId.empty() || !legacyNodeId.empty()) {
                    TESSAL_LOGE(kBridgeServerIntakeTag,
                                "bridge '%s' nsmResource.domainId/nsmNodeId is set without nsmResource.id "
                                "\xE2\x80\x94 ignoring resource gating",
                                bridgeId.c_str());
                }

                // Example: 5000 stays 5000, -20 becomes 0, and a fractional or string value is
                // ignored, leaving the NsmBinding default.
                auto graceIt = element.find("lossGraceMs");
                if (graceIt != element.end()) {
                    if (graceIt->is_number_unsigned()) {
                        binding.lossGraceMs = graceIt->get<uint64_t>();
                    } else if (graceIt->is_number_integer()) {
                        const int64_t value = graceIt->get<int64_t>();
                        binding.lossGraceMs = value > 0 ? static_cast<uint64_t>(value) : 0;
                    }
                }
                bindings[bridgeId] = binding;
            }
        }
    }

    // A failed parse above only costs the bindings; deserialize is the judge. The reason checks
    // likely causes in order and falls back to the group message when none applies.
    if (!document.deserialize(text)) {
        // Why, and from where: never the text itself, which may hold keys.
        std::string reason;
        if (!parsed) {
            reason = "is not valid JSON: " + parseFailure;
        } else if (root.contains("bridges") && !root["bridges"].is_array()) {
            reason = "has a \"bridges\" member that is not an array";
        } else if (root.contains("groups") && !root["groups"].is_array()) {
            reason = "has a \"groups\" member that is not an array";
        } else {
            reason = "has a group that cannot be read";
        }
        TESSAL_LOGE(kBridgeServerIntakeTag, "bridging configuration from %s %s", source != nullptr ? source : "text",
                    reason.c_str());
        TESSAL_LOGE(kBridgeServerIntakeTag, "loadBridgingConfigurationFromJson cannot deserialize json");
        return false;
    }
    // The same lock is taken by takePendingBindings and pendingBindingCount before they touch
    // _pendingBindings.
    std::lock_guard<std::mutex> guard(_pendingBindingsLock);
    // A second load into a document at the same address replaces its earlier entry.
    _pendingBindings[&document] = std::move(bindings);
    return true;
}

// Moves the entry out and erases it, so each document's bindings can be taken only once; an
// unknown or already taken document yields an empty map.
std::map<std::string, BridgeServer::NsmBinding> BridgeServer::takePendingBindings(
    const BridgingConfiguration* document) {
    std::lock_guard<std::mutex> guard(_pendingBindingsLock);
    std::map<std::string, NsmBinding> bindings;
    auto it = _pendingBindings.find(document);
    if (it != _pendingBindings.end()) {
        bindings = std::move(it->second);
        _pendingBindings.erase(it);
    }
    return bindings;
}

size_t BridgeServer::pendingBindingCount() {
    std::lock_guard<std::mutex> guard(_pendingBindingsLock);
    return _pendingBindings.size();
}

void BridgeServer::checkBridgingConfigurationNow() {
    const auto& c = _configuration;
    // A file name wins, as in startConfigurationIntake. In command mode the command runs here
    // synchronously, so the caller can block for up to 30 s.
    if (!c.bridgingConfigurationFileName.empty()) {
        processBridgingConfigurationFileChange(c.bridgingConfigurationFileName.c_str());
    } else if (!c.bridgingConfigurationFileCommand.empty()) {
        const std::string output =
            Utils::runCommand(Logging::getLogger(), kBridgeServerIntakeTag, c.bridgingConfigurationFileCommand.c_str(),
                              kImmediateCommandTimeoutMs);
        processBridgingConfigurationContentChange(output.data(), output.size());
    }
}

// Called from the semaphore listener thread; the hop through the main queue reads _watching there
// before asking for a check.
void BridgeServer::onCheckConfigurationSignalled() {
    TESSAL_LOGD(kBridgeServerIntakeTag, "onCheckConfigurationSignalled");
    (void)_mainQueue.submit("onCheckConfigurationSignalled", [this] {
        if (_watching.load()) {
            // The read itself runs on the check queue, single flight with the
            // other immediate checks: a command may take up to 30 s, far
            // longer than "bridgeSrvMainQ"'s watchdog allows a task.
            requestImmediateConfigurationCheck("signalled");
        }
    });
}

// Coalesces requests: pending is set before in-flight is claimed, so a request arriving while a
// check runs is folded into the loop in runImmediateChecks. Example: three signals during one run
// give one more pass, not three.
void BridgeServer::requestImmediateConfigurationCheck(const char* reason) {
    if (!_running.load()) {
        return;
    }
    _immediateCheckPending.store(true);
    bool expected = false;
    if (!_immediateCheckInFlight.compare_exchange_strong(expected, true)) {
        return;  // the running check sees the pending flag
    }
    std::string why = reason != nullptr ? reason : "n/a";
    if (!_checkQueue.submit("requestImmediateConfigurationCheck", [this, why] { runImmediateChecks(why); })) {
        // A refused task releases the claim so that a later request can try again; the pending
        // flag stays set.
        _immediateCheckInFlight.store(false);
        TESSAL_LOGE(kBridgeServerIntakeTag, "TaskExecutor enqueue failure for requestImmediateConfigurationCheck()");
    }
}

void BridgeServer::runImmediateChecks(std::string reason) {
    do {
        // Pending is cleared before each read, so a request that lands during the read forces
        // another pass.
        _immediateCheckPending.store(false);
        TESSAL_LOGD(kBridgeServerIntakeTag, "requestImmediateConfigurationCheck(%s)", reason.c_str());
        checkBridgingConfigurationNow();
    } while (_immediateCheckPending.load());
    _immediateCheckInFlight.store(false);
    // Covers a request that set pending after the loop's last test but still saw in-flight set and
    // returned; without this second look, that request would be lost.
    if (_immediateCheckPending.load()) {
        requestImmediateConfigurationCheck(reason.c_str());
    }
}
