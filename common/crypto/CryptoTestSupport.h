#pragma once

// Shared by the crypto tests: one initialisation per test process, with
// certificate-store lookups served from two maps the tests fill.

#include "common/crypto/CryptoInit.h"

#include <map>
#include <string>

namespace CryptoTest {

inline std::map<std::string, std::string>& storeCertificates() {
    static std::map<std::string, std::string> m;
    return m;
}

inline std::map<std::string, std::string>& storeKeys() {
    static std::map<std::string, std::string> m;
    return m;
}

inline bool lookupIn(std::map<std::string, std::string>& m, const char* id, std::string& pem) {
    auto it = m.find(id != nullptr ? id : "");
    if (it == m.end()) {
        return false;
    }
    pem = it->second;
    return true;
}

inline bool lookupCertificate(const char* id, std::string& pem) {
    return lookupIn(storeCertificates(), id, pem);
}
inline bool lookupPrivateKey(const char* id, std::string& pem) {
    return lookupIn(storeKeys(), id, pem);
}

inline bool initialize() {
    return Crypto::initialize(&lookupCertificate, &lookupPrivateKey);
}

}  // namespace CryptoTest
