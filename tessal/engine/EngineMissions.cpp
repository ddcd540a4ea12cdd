// The user identity the engine runs for, and sample missions made with a
// certificate and key: from an element of a certificate-store file opened for
// the one call, or the policy's default identity.

#include <nlohmann/json.hpp>

#include <string>

#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CertStore.h"
#include "common/crypto/MissionGenerator.h"
#include "tessal/discovery/DiscoveryManager.h"
#include "tessal/engine/Engine.h"

namespace {

// Log tag for the identity and mission messages in this file.
const char* const kIdentityAndMissionsTag = "Engine";
// An element must carry this tag to be picked when no certificate id is given; the first such
// element in the store is used.
const char* const kEngineDefaultTag = "-enginedefault";

// Turns a null C string into an empty std::string, so nullable arguments can go straight to calls
// that take c_str().
std::string textOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

void Engine::setUserIdentity(const char* text) {
    // Kept so that an identity with no usable nodeId keeps the node's earlier one.
    const std::string previous = _identity.nodeId;
    bool parsed = false;
    if (text != nullptr && *text != '\0') {
        // With exceptions turned off, bad text gives a discarded value instead of throwing.
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_discarded() && j.is_object()) {
            parsed = true;
            _identity.clear();
            // Fields that are absent or not strings stay as clear() left them; for example
            // {"userId":5} leaves userId empty.
            auto take = [&j](const char* key, std::string& out) {
                auto it = j.find(key);
                if (it != j.end() && it->is_string()) {
                    out = it->get<std::string>();
                }
            };
            take("nodeId", _identity.nodeId);
            take("userId", _identity.userId);
            take("displayName", _identity.displayName);
            take("avatar", _identity.avatar);
        }
    }
    if (!parsed) {
        _identity.clear();
        TESSAL_LOGE(kIdentityAndMissionsTag, "invalid user identity json configuration");
    }
    // Reached when the text was bad or the object had no nodeId; the earlier nodeId carries over
    // in both cases.
    if (_identity.nodeId.empty()) {
        _identity.nodeId = previous;
    }
    // stringToUuid also fills _nodeIdBytes. On failure the earlier text is restored and parsed
    // again, so the bytes match the nodeId that is kept.
    if (!Utils::stringToUuid(_identity.nodeId.c_str(), _nodeIdBytes)) {
        TESSAL_LOGE(kIdentityAndMissionsTag, "invalid user identity nodeId - not a GUID - resetting to '%s'", previous.c_str());
        _identity.nodeId = previous;
        Utils::stringToUuid(_identity.nodeId.c_str(), _nodeIdBytes);
    }
    // The identity is settled before host settings and discovery see it.
    refreshHostSettings();
    if (_discoveryManager != nullptr) {
        _discoveryManager->setNodeId(_identity.nodeId.c_str());
    }
}

std::string Engine::generateMissionUsingCertStore(const char* passPhrase, int groupCount, const char* keltohubHost,
                                                  const char* missionName, const char* certStoreFileName,
                                                  const char* certStorePassword, const char* certificateId) {
    std::string certificate;
    std::string key;
    if (certStoreFileName != nullptr && *certStoreFileName != '\0') {
        // A store of this call's own; the engine's store is not involved.
        CertStore store;
        // A store that fails to load leaves both strings empty, which ends in the error below.
        if (store.load(certStoreFileName, textOrEmpty(certStorePassword).c_str())) {
            std::string id = textOrEmpty(certificateId);
            // When no id is given and no element has the default tag, id stays empty and no
            // material is read.
            if (id.empty() && !store.getIdOfFirstElementWithTag(kEngineDefaultTag, id)) {
                id.clear();
            }
            // The certificate and the key must both be found. If either is missing, both are
            // cleared so that a half pair is never used.
            if (!id.empty() && (!store.getCertificatePemById(id.c_str(), certificate) ||
                                !store.getPrivateKeyPemById(id.c_str(), key))) {
                certificate.clear();
                key.clear();
            }
            store.close();
        }
    } else {
        certificate = _policy.security.certificate.certificate;
        key = _policy.security.certificate.key;
    }
    // Every failure path above lands here: a bad store, no matching element, or an empty policy
    // certificate or key.
    if (certificate.empty() || key.empty()) {
        TESSAL_LOGE(kIdentityAndMissionsTag, "no certificate and/or key available for mission generation");
        return std::string();
    }
    MissionGenerator generator;
    // A null passphrase goes through as an empty string. The host and mission name are passed on
    // as given.
    const std::string phrase = textOrEmpty(passPhrase);
    return generator.generate(phrase.c_str(), groupCount, keltohubHost, missionName, certificate.c_str(), key.c_str());
}
