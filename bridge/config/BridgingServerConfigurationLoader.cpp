/*
 * Loads the daemon configuration in a fixed order: the file is read, parsed, passed through the
 * field tables, post-processed and then checked against the host's interfaces. Each failure along
 * the way is logged with its reason and then with one common line, and the call returns false.
 * Post-processing settles the identity first, because the report file names, the upload URL and
 * the election node ids all use it. The Keltohub override lives in a function-local slot that only
 * loadKeltohubOverrideFile writes, and the hash is taken over the written configuration text.
 */
#include "bridge/config/BridgingServerConfigurationLoader.h"

#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/UtilsCrypto.h"
#include "common/net/UtilsSockets.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ConfigurationObjects {

namespace {

constexpr const char* kBridgingServerConfigurationLoaderTag = "main";

// Set once by loadKeltohubOverrideFile on the main thread before any other
// thread runs; only read afterwards.
std::unique_ptr<Keltohub>& overrideSlot() {
    // A function-local static, so the slot exists from the first call and stays empty until an
    // override file is accepted.
    static std::unique_ptr<Keltohub> slot;
    return slot;
}

// "${id}" is replaced before environment references are expanded, so a "${id}" that comes out of
// an environment value is left as it is.
std::string withIdAndEnvironment(const std::string& text, const std::string& id) {
    return Utils::expandEnvironmentReferences(Utils::replaceAll(text, "${id}", id).c_str());
}

// Joins with ", ": {"a", "b"} gives "a, b", and an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) {
            text += ", ";
        }
        text += item;
    }
    return text;
}

// Steps after the document was read: identity, "${id}" and environment
// references, overrides and the completion of the election nodes.
void postProcess(BridgingServerConfiguration& c, const std::optional<std::string>& idOverride,
                 const std::optional<std::string>& certStoreFileOverride,
                 const std::optional<std::string>& certStorePasswordOverride) {
    // The override is applied before the empty check, so an empty override still leads to a
    // generated id.
    if (idOverride) {
        c.id = *idOverride;
    }
    if (c.id.empty()) {
        std::string host = Utils::getHostName();
        if (!host.empty()) {
            // With host "h" the id becomes "h." followed by the UUID; without a host name it is
            // the UUID alone.
            c.id = host + ".";
        }
        // The id's UUID part is upper-case, whatever case the generator gives.
        std::string uuid = Utils::generateUuid();
        std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        c.id += uuid;
        TESSAL_LOGW(kBridgingServerConfigurationLoaderTag, "configuration did not specify an id - generated '%s'",
                    c.id.c_str());
    }
    // Every id, whether it came from the file, an override or the generator, goes through
    // makeSafeName before anything below uses it.
    c.id = Utils::makeSafeName(c.id.c_str());

    c.statusReport.fileName = withIdAndEnvironment(c.statusReport.fileName, c.id);
    c.statusUpload.baseUrl = withIdAndEnvironment(c.statusUpload.baseUrl, c.id);
    // The API key gets environment references only, with no "${id}" replacement.
    c.statusUpload.apiKey = Utils::expandEnvironmentReferences(c.statusUpload.apiKey.c_str());

    // The store overrides are applied after the expansions above, so their values are used exactly
    // as given.
    if (certStoreFileOverride) {
        c.certStoreFileName = *certStoreFileOverride;
    }
    if (certStorePasswordOverride) {
        c.certStorePasswordHex = *certStorePasswordOverride;
    }

    // The daemon-wide election status report, when in use, replaces every
    // node's own.
    const NsmNodeStatusReportConfiguration& shared = c.nsm.statusReport;
    // The shared report is in use when it is enabled or names a file; a disabled one without a
    // file name leaves each node with its own report.
    const bool shareReport = shared.enabled || !shared.fileName.empty();
    for (NsmNode& node : c.nsm.nodes) {
        // Node ids are filled in before the file name is expanded, so "${id}" in a node's file
        // name becomes that node's id: a shared "nsm-${id}.json" gives "nsm-a.json" and
        // "nsm-b.json" for nodes a and b.
        if (node.id.empty()) {
            node.id = c.id;
        }
        if (shareReport) {
            node.statusReport = shared;
        }
        node.statusReport.fileName = withIdAndEnvironment(node.statusReport.fileName, node.id);
    }
}

}  // namespace

BridgingServerConfiguration& processBridgingServerConfiguration() {
    static BridgingServerConfiguration configuration;
    return configuration;
}

bool loadBridgingServerConfiguration(const char* path, BridgingServerConfiguration& configuration,
                                     const std::optional<std::string>& idOverride,
                                     const std::optional<std::string>& certStoreFileOverride,
                                     const std::optional<std::string>& certStorePasswordOverride) {
    // Cleared first, so a call with no path returns a configuration at its defaults.
    configuration.clear();
    if (path == nullptr || *path == '\0') {
        TESSAL_LOGF(kBridgingServerConfigurationLoaderTag, "no configuration file - aborting");
        return false;
    }
    // Every throw inside this block ends in the catch below, which adds the common "exception
    // while loading" line and returns false.
    try {
        // Each failure says why just before the line every failure ends
        // with; never with the file's text, which can hold keys.
        int readError = 0;
        std::string text = Utils::readTextFile(path, readError);
        if (readError != 0) {
            TESSAL_LOGE(kBridgingServerConfigurationLoaderTag, "cannot read configuration file '%s': %s", path,
                        std::strerror(readError));
            throw std::runtime_error("unreadable configuration");
        }
        json document;
        std::string reason;
        if (!parseJsonText(text.data(), text.size(), document, reason)) {
            TESSAL_LOGE(kBridgingServerConfigurationLoaderTag, "configuration file '%s' is not valid JSON: %s", path,
                        reason.c_str());
            throw std::runtime_error("malformed configuration");
        }
        configuration.clear();
        try {
            // When reading fails, the document is examined to log the likeliest reason, and the
            // exception is then rethrown to the outer catch.
            from_json(document, configuration);
        } catch (const std::exception& e) {
            if (!document.is_object()) {
                TESSAL_LOGE(kBridgingServerConfigurationLoaderTag, "configuration file '%s' does not hold a JSON object",
                            path);
            } else if (!document.contains("enginePolicy")) {
                TESSAL_LOGE(kBridgingServerConfigurationLoaderTag,
                            "configuration file '%s' lacks the required member 'enginePolicy'", path);
            } else {
                TESSAL_LOGE(kBridgingServerConfigurationLoaderTag, "configuration file '%s' cannot be read: %s", path,
                            e.what());
            }
            throw;
        }
        // Post-processing runs only on a fully read document; the result then rests on the
        // interface check alone, and the configuration is filled either way.
        postProcess(configuration, idOverride, certStoreFileOverride, certStorePasswordOverride);
        return checkMulticastInterface(configuration);
    } catch (...) {
        TESSAL_LOGE(kBridgingServerConfigurationLoaderTag, "exception while loading configuration from '%s'", path);
        return false;
    }
}

bool loadKeltohubOverrideFile(const char* path) {
    auto& slot = overrideSlot();
    try {
        std::string text = Utils::readTextFile(path);
        // The slot is filled before deserializing; a rejected entry or any exception falls through
        // to the reset below, which also drops an override loaded by an earlier call.
        slot = std::make_unique<Keltohub>();
        if (slot->deserialize(text.c_str())) {
            return true;
        }
    } catch (...) {
    }
    slot.reset();
    return false;
}

const Keltohub* keltohubOverride() {
    return overrideSlot().get();
}

bool checkMulticastInterface(const BridgingServerConfiguration& configuration) {
    const std::string& nic = configuration.enginePolicy.networking.defaultNic;
    if (nic.empty()) {
        return true;
    }
    Utils::NicInfo entry;
    if (Utils::getNicByName(nic.c_str(), AF_INET, entry)) {
        return true;
    }
    TESSAL_LOGF(kBridgingServerConfigurationLoaderTag,
                "interface '%s' not found found - the following nics are present:", nic.c_str());
    logNetworkInterfaces();
    return false;
}

void logNetworkInterfaces() {
    ILogger* logger = Logging::getLogger();
    // Returns before listing the interfaces when there is no logger or fatal lines are off, since
    // every line written here is fatal-level.
    if (logger == nullptr || !logger->isLevelEnabled(ILogger::Fatal)) {
        return;
    }
    for (const auto& nic : Utils::getNics()) {
        TESSAL_LOGF(kBridgingServerConfigurationLoaderTag,
                    "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                    "supportsMulticast=%d",
                    nic.name.c_str(), nic.friendlyName.c_str(), nic.description.c_str(), nic.family,
                    joined(nic.addresses).c_str(), nic.available ? 1 : 0, nic.isLoopback ? 1 : 0,
                    nic.supportsMulticast ? 1 : 0);
    }
}

std::string configurationHash(const BridgingServerConfiguration& configuration) {
    return Utils::sha256Hex(configuration.serialize(-1));
}

}  // namespace ConfigurationObjects
