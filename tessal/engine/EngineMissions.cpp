// Sample missions made with a certificate and key: from an element of a
// certificate-store file opened for the one call, or the policy's default
// identity.

#include <string>

#include "common/base/Logging.h"
#include "common/crypto/CertStore.h"
#include "common/crypto/MissionGenerator.h"
#include "tessal/engine/Engine.h"

namespace {

const char* const kEngineMissionsTag = "Engine";
const char* const kEngineDefaultTag = "-enginedefault";

std::string textOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

std::string Engine::generateMissionUsingCertStore(const char* passPhrase, int groupCount, const char* keltohubHost,
                                                  const char* missionName, const char* certStoreFileName,
                                                  const char* certStorePassword, const char* certificateId) {
    std::string certificate;
    std::string key;
    if (certStoreFileName != nullptr && *certStoreFileName != '\0') {
        // A store of this call's own; the engine's store is not involved.
        CertStore store;
        if (store.load(certStoreFileName, textOrEmpty(certStorePassword).c_str())) {
            std::string id = textOrEmpty(certificateId);
            if (id.empty() && !store.getIdOfFirstElementWithTag(kEngineDefaultTag, id)) {
                id.clear();
            }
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
    if (certificate.empty() || key.empty()) {
        TESSAL_LOGE(kEngineMissionsTag, "no certificate and/or key available for mission generation");
        return std::string();
    }
    MissionGenerator generator;
    const std::string phrase = textOrEmpty(passPhrase);
    return generator.generate(phrase.c_str(), groupCount, keltohubHost, missionName, certificate.c_str(), key.c_str());
}
