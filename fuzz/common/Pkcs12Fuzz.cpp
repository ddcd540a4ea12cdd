// PKCS#12 blobs as an application hands them to the certificate store: the
// password text, a NUL, then the blob.

#include "common/crypto/CryptoCertificates.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/common/FuzzCrypto.h"

TESSAL_FUZZ_TARGET(Pkcs12) {
    FuzzSupport::initializeCrypto();
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data, 0, size));
    const std::string password(reinterpret_cast<const char*>(data), end != nullptr ? size_t(end - data) : 0);
    const size_t blobAt = end != nullptr ? size_t(end - data) + 1 : 0;
    const ByteArray blob(data + blobAt, size - blobAt);

    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    if (Crypto::parsePkcs12(blob, password.c_str(), &certificate, &privateKey, error) && certificate != nullptr) {
        (void)Crypto::describeCertificate(certificate);
        FUZZ_CHECK(!Crypto::certificateToPem(certificate).empty());
    }
    Crypto::releaseCertificate(certificate);
    Crypto::releasePrivateKey(privateKey);
    return 0;
}
