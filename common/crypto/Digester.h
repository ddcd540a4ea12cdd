#pragma once

// Hashing and signing: a streaming SHA-256 digest, streaming SHA-256
// signatures made with a certificate's private key and checked with its public
// key, one-shot signing of a buffer, and MD5 as hex text. SHA-1 of a buffer is
// Crypto::sha1 in CryptoBasics.h. Hex texts are upper-case.
//
// Each object is used by one thread at a time; the free functions keep no
// shared state.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Crypto {

// Streaming SHA-256. initialize, any number of update calls, finalize; then
// the digest and its hex text can be read. Every failed library step logs the
// library's error and returns false.
class Digester {
public:
    static constexpr uint32_t kSha256Length = 32;

    Digester() = default;
    Digester(const Digester&) = delete;
    Digester& operator=(const Digester&) = delete;
    ~Digester();

    bool initialize();
    bool update(const void* data, size_t length);
    bool finalize();

    uint32_t getDigestSize() const { return _digestLength; }
    const uint8_t* getDigest() const { return _digest.get(); }
    const std::string& getDigestHex() const { return _digestHex; }

    // Frees the context and the digest bytes and sets the size to 0; the hex
    // text stays. The object can be initialised again.
    void reset();

private:
    EVP_MD_CTX* _ctx = nullptr;
    std::unique_ptr<uint8_t[]> _digest;
    uint32_t _digestLength = 0;
    std::string _digestHex;
};

// Streaming SHA-256 signature with the private key of a certificate (PKCS#1
// v1.5 for RSA keys, DER-encoded ECDSA for EC keys). Failures return false
// without logging.
class Signer {
public:
    Signer() = default;
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;
    ~Signer();

    // Both texts may be PEM or references; false when the key is not the
    // certificate's. Keeps the certificate text as resolved, with LF line
    // endings.
    bool initialize(const char* certificatePem, const char* privateKeyPem);
    bool update(const void* data, size_t length);
    // Produces the signature; false when a step fails or it would be empty.
    bool finalize();

    const std::string& getCertificatePem() const { return _certificatePem; }
    const std::string& getSignatureHex() const { return _signatureHex; }
    const uint8_t* getSignature() const { return _signature.get(); }
    uint64_t getSignatureLength() const { return _signatureLength; }

    // Frees key, certificate, context and signature; the two texts stay.
    void reset();

private:
    X509* _certificate = nullptr;
    EVP_PKEY* _privateKey = nullptr;
    EVP_MD_CTX* _ctx = nullptr;
    const EVP_MD* _md = nullptr;
    std::unique_ptr<uint8_t[]> _signature;
    uint64_t _signatureLength = 0;
    std::string _certificatePem;
    std::string _signatureHex;
};

// Checks a SHA-256 signature with the public key of a certificate. update and
// verify on a verifier that is not initialised return false.
class Verifier {
public:
    Verifier() = default;
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;
    ~Verifier();

    // The text may be PEM or a reference.
    bool initialize(const char* certificatePem);
    bool update(const void* data, size_t length);
    // True only when the signature matches everything fed so far.
    bool verify(const void* signature, size_t length);
    void reset();

private:
    X509* _certificate = nullptr;
    EVP_PKEY* _publicKey = nullptr;
    EVP_MD_CTX* _ctx = nullptr;
    const EVP_MD* _md = nullptr;
};

// Signs one buffer with SHA-256 and the private key, which must be the
// certificate's (a signature the certificate cannot verify is refused). The
// outputs are set to null and 0 first; on success
// signatureOut holds a new array (delete[] by the caller). On failure
// errorText names the step that failed and nothing is left allocated.
bool signUsingCertificate(const void* data, size_t length, X509* certificate, EVP_PKEY* privateKey,
                          uint8_t** signatureOut, size_t* signatureLengthOut, std::string& errorText);

// The same with the certificate and key given as PEM texts or references.
bool signUsingCertificatePem(const void* data, size_t length, const char* certificatePem, const char* privateKeyPem,
                             uint8_t** signatureOut, size_t* signatureLengthOut, std::string& errorText);

// MD5 (RFC 1321) of the bytes as 32 upper-case hex digits. Computed here
// rather than by the crypto library, so it works in FIPS mode, where the
// library refuses MD5; it is only used to match identifiers, never for
// security.
std::string md5Hex(const void* data, size_t length);

}  // namespace Crypto
