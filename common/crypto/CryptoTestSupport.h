#pragma once

// Shared by the crypto tests: the crypto layer started for each test with
// certificate-store lookups served from two maps the tests fill. They capture
// lines with TestSupport::LogCapture echoing to standard error.

#include "common/crypto/CryptoInit.h"
#include "common/testing/LogCaptureForTests.h"
#include "config/testing/ProjectPathsForTests.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace CryptoTest {

#ifdef TESSAL_FIPS_MODULE_BUILD_DIR
// The folder of the FIPS provider module the build installs.
inline const char* fipsModuleDir() {
    static const std::string dir = TestSupport::buildPath(TESSAL_FIPS_MODULE_BUILD_DIR);
    return dir.c_str();
}
#endif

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

// Starts the crypto layer afresh with the lookups above. Start-up counts once
// per process, so each test starts it in SetUp and ends it with
// Crypto::deinitialize in TearDown: a test then finds the state it needs
// whatever ran before it in the same process.
inline bool initialize() {
    Crypto::deinitialize();
    return Crypto::initialize(&lookupCertificate, &lookupPrivateKey);
}

// A fresh P-256 key pair (quick to make).
inline EVP_PKEY* makeKey() {
    return EVP_EC_gen("P-256");
}

// What a test certificate carries beyond its subject and serial.
struct CertificateOptions {
    // subjectAltName entries in the library's text form ("DNS:localhost",
    // "IP:127.0.0.1", "IP:::1"); none when empty.
    std::vector<std::string> subjectAltNames;
    // Validity period as offsets from now in seconds (an expired certificate:
    // both negative).
    long notBeforeSecs = -3600;
    long notAfterSecs = 86400L * 30;
    // basicConstraints CA:TRUE (critical) and keyUsage for signing
    // certificates, which chain verification asks of an issuer.
    bool ca = false;
};

// A version-3 certificate for key with the given subject, signed by the issuer
// (self-signed when issuer is null). Serial given as big-endian bytes.
inline X509* makeCertificate(const std::vector<std::pair<std::string, std::string>>& subject,
                             const std::vector<unsigned char>& serial, EVP_PKEY* key, X509* issuer = nullptr,
                             EVP_PKEY* issuerKey = nullptr, const CertificateOptions& options = {}) {
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), options.notBeforeSecs);
    X509_gmtime_adj(X509_getm_notAfter(cert), options.notAfterSecs);
    X509_NAME* name = X509_get_subject_name(cert);
    for (const auto& [field, value] : subject) {
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    }
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    auto addExtension = [&](int nid, const std::string& value) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (extension != nullptr) {
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
    };
    if (!options.subjectAltNames.empty()) {
        std::string names;
        for (const auto& entry : options.subjectAltNames) {
            names += (names.empty() ? "" : ",") + entry;
        }
        addExtension(NID_subject_alt_name, names);
    }
    if (options.ca) {
        addExtension(NID_basic_constraints, "critical,CA:TRUE");
        addExtension(NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    }
    X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
}

inline std::string toPem(X509* cert) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

inline std::string toPem(EVP_PKEY* key) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// A throwaway self-signed identity (CN commonName) as PEM texts.
struct PemIdentity {
    std::string certificate;
    std::string key;
};

inline PemIdentity makePemIdentity(const std::string& commonName) {
    EVP_PKEY* key = makeKey();
    X509* cert = makeCertificate({{"CN", commonName}}, {1}, key);
    PemIdentity identity{toPem(cert), toPem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

inline std::string writeTempFile(const std::string& content) {
    char path[] = "/tmp/tessal-crypto-test.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return std::string();
    }
    FILE* f = fdopen(fd, "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
}

#ifdef TESSAL_OPENSSL_TOOL
// Runs the OpenSSL command-line tool built with the library and collects its
// standard output; false when it cannot run or fails. For test programs whose
// build names the tool (TESSAL_OPENSSL_TOOL, TESSAL_OPENSSL_LIBDIR).
inline bool runOpenSslTool(const std::string& arguments, std::string& output) {
    std::string command = std::string("LD_LIBRARY_PATH='") + TESSAL_OPENSSL_LIBDIR + "' '" + TESSAL_OPENSSL_TOOL +
                          "' " + arguments + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return false;
    }
    output.clear();
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) {
        output.append(buffer, n);
    }
    return pclose(p) == 0;
}
#endif

}  // namespace CryptoTest
