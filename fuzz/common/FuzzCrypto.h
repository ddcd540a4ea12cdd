#pragma once

// Start-up of the crypto layer for the harnesses that load certificates and
// keys: once per process, with the process-wide certificate store's lookups,
// as the flat API does it.

#include "common/crypto/CertStore.h"
#include "common/crypto/CryptoInit.h"

namespace FuzzSupport {

inline void initializeCrypto() {
    static const bool initialized =
        Crypto::initialize(&processCertStoreCertificateLookup, &processCertStorePrivateKeyLookup);
    (void)initialized;
}

// A text as a PEM reader is given it, minus the reference forms ("@file://",
// "@<path>", "@certstore://"): reading the file a reference names is the
// reference's job, not the PEM reader's, and would make runs depend on the
// machine's files.
inline std::string withoutReference(std::string text) {
    if (!text.empty() && text[0] == '@') {
        text[0] = ' ';
    }
    return text;
}

}  // namespace FuzzSupport
