// PEM certificates and keys as configuration and the certificate store give
// them: the certificate text, a NUL, then the private-key text. A certificate
// that is read describes itself and writes a PEM that reads back to the same.

#include "common/crypto/CryptoCertificates.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/common/FuzzCrypto.h"

#include <openssl/x509.h>

TESSAL_FUZZ_TARGET(PemCertificate) {
    FuzzSupport::initializeCrypto();
    const std::string input = FuzzSupport::inputText(data, size);
    const size_t split = input.find('\0');
    const std::string certificateText = FuzzSupport::withoutReference(input.substr(0, split));
    // The key text as its reader sees it: up to the next NUL.
    const std::string keyText =
        split == std::string::npos ? std::string() : FuzzSupport::withoutReference(input.c_str() + split + 1);

    // The checked loaders, which name what fails without showing it, load
    // what the plain ones load and call text given as it is "inline text".
    Crypto::TextCheck check;
    X509* checked = Crypto::loadCertificateChecked(certificateText, check);
    const bool certificateLoads = checked != nullptr;
    FUZZ_CHECK(certificateLoads == check.reason.empty() && check.source == "inline text");
    Crypto::releaseCertificate(checked);
    const bool keyLoads = Crypto::checkPrivateKey(keyText, check);
    FUZZ_CHECK(keyLoads == check.reason.empty() && check.source == "inline text");

    if (X509* certificate = Crypto::certificateFromPem(certificateText.c_str())) {
        FUZZ_CHECK(certificateLoads);
        ConfigurationObjects::CertificateDescriptor descriptor;
        FUZZ_CHECK(Crypto::getCertificateDescriptor(certificate, descriptor));
        (void)descriptor.serialize();
        (void)Crypto::describeCertificate(certificate);
        (void)Crypto::getCertificateSerialNumber(certificate, ":");
        (void)Crypto::getCertificateFingerprint(certificate, nullptr);
        const std::string written = Crypto::certificateToPem(certificate);
        X509* again = Crypto::certificateFromPem(written.c_str());
        FUZZ_CHECK(again != nullptr);
        FUZZ_CHECK(Crypto::certificateToPem(again) == written);
        Crypto::releaseCertificate(again);
        Crypto::releaseCertificate(certificate);
    }
    (void)Crypto::describeCertificatePem(certificateText.c_str());
    Crypto::deleteCertificateList(Crypto::certificateListFromPem(certificateText.c_str()));

    X509* certificate = nullptr;
    EVP_PKEY* publicKey = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    if (Crypto::loadCertificateAndKey(certificateText.c_str(), keyText.c_str(), &certificate, &publicKey, &privateKey,
                                      error)) {
        FUZZ_CHECK(certificate != nullptr && publicKey != nullptr);
        FUZZ_CHECK(keyText.empty() || (privateKey != nullptr && keyLoads));
        (void)Crypto::privateKeyToPem(privateKey);
        (void)Crypto::publicKeyToPem(publicKey);
    } else {
        FUZZ_CHECK(certificate == nullptr && publicKey == nullptr && privateKey == nullptr);
        FUZZ_CHECK(error != "PEM_read_bio_PrivateKey() failed" || !keyLoads);
    }
    Crypto::releaseCertificate(certificate);
    Crypto::releasePrivateKey(publicKey);
    Crypto::releasePrivateKey(privateKey);
    return 0;
}
