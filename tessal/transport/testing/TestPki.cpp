#include "tessal/transport/testing/TestPki.h"

#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "common/crypto/CryptoTestSupport.h"

namespace TestSupport {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using PkiKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using PkiCertificate = std::unique_ptr<X509, CertificateDeleter>;

bool writePkiFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

const std::vector<std::string> kServerAltNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};

}  // namespace

TestPki::TestPki() {
    if (_directory.path().empty()) {
        return;
    }
    bool ok = true;
    auto keep = [&](Credential& out, const std::string& name, X509* certificate, EVP_PKEY* key) {
        if (certificate == nullptr || key == nullptr) {
            ok = false;
            return;
        }
        out.certificatePem = CryptoTest::toPem(certificate);
        out.keyPem = CryptoTest::toPem(key);
        out.certificateFile = _directory.file(name + ".crt");
        out.keyFile = _directory.file(name + ".key");
        ok = ok && writePkiFile(out.certificateFile, out.certificatePem) && writePkiFile(out.keyFile, out.keyPem);
    };

    CryptoTest::CertificateOptions caOptions;
    caOptions.ca = true;
    caOptions.notAfterSecs = 86400L * 365;
    PkiKey caKey(CryptoTest::makeKey());
    PkiCertificate ca(
        CryptoTest::makeCertificate({{"CN", "Tessal Test Root"}}, {0x01}, caKey.get(), nullptr, nullptr, caOptions));
    keep(_ca, "ca", ca.get(), caKey.get());
    PkiKey unknownKey(CryptoTest::makeKey());
    PkiCertificate unknown(CryptoTest::makeCertificate({{"CN", "Tessal Unknown Root"}}, {0x02}, unknownKey.get(),
                                                       nullptr, nullptr, caOptions));
    keep(_unknownCa, "unknown-ca", unknown.get(), unknownKey.get());

    struct Variant {
        Server_t which;
        const char* name;
        std::vector<std::string> altNames;
        long notBefore;
        long notAfter;
        X509* issuer;
        EVP_PKEY* issuerKey;
    };
    const Variant variants[] = {
        {spGood, "server", kServerAltNames, -3600, 86400L * 30, ca.get(), caKey.get()},
        {spOtherName,
         "server-other-name",
         {std::string("DNS:") + kOtherServerName},
         -3600,
         86400L * 30,
         ca.get(),
         caKey.get()},
        {spUnknownCa, "server-unknown-ca", kServerAltNames, -3600, 86400L * 30, unknown.get(), unknownKey.get()},
        {spExpired, "server-expired", kServerAltNames, -2 * 86400L, -86400L, ca.get(), caKey.get()},
        {spSelfSigned, "server-self-signed", kServerAltNames, -3600, 86400L * 30, nullptr, nullptr},
    };
    unsigned char serial = 0x10;
    for (const auto& v : variants) {
        CryptoTest::CertificateOptions options;
        options.subjectAltNames = v.altNames;
        options.notBeforeSecs = v.notBefore;
        options.notAfterSecs = v.notAfter;
        PkiKey key(CryptoTest::makeKey());
        PkiCertificate certificate(
            CryptoTest::makeCertificate({{"CN", kServerName}}, {serial++}, key.get(), v.issuer, v.issuerKey, options));
        keep(_servers[v.which], v.name, certificate.get(), key.get());
    }

    PkiKey clientKey(CryptoTest::makeKey());
    PkiCertificate client(
        CryptoTest::makeCertificate({{"CN", "tessal-test-leaf"}}, {0x20}, clientKey.get(), ca.get(), caKey.get()));
    keep(_client, "client", client.get(), clientKey.get());
    _valid = ok;
}

const TestPki& TestPki::shared() {
    static const TestPki pki;
    return pki;
}

const TestPki::Credential& TestPki::server(Server_t which) const {
    const int index = static_cast<int>(which);
    return _servers[(index >= 0 && index < 5) ? index : 0];
}

}  // namespace TestSupport
