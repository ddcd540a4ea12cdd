/*
 * Hashing, signing and verification with SHA-256 through the crypto library, plus an MD5 that runs
 * in-process. Digester, Signer and Verifier share one pattern. initialize resets the object and
 * builds a digest context; Signer and Verifier build theirs from a certificate, and Signer also
 * needs a matching private key. update feeds bytes and treats a zero length as a no-op, and
 * finalize or verify closes the computation. update, finalize and verify return false while no
 * context exists. Each object frees what it holds through reset, which both initialize and the
 * destructor call. signUsingCertificate signs a buffer in one call.
 */
#include "common/crypto/Digester.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "common/base/UtilsText.h"
#include "common/crypto/CryptoCertificates.h"
#include "common/crypto/CryptoInit.h"

namespace Crypto {

namespace {

// Logs only the oldest queued error, then discards the rest, so each failure leaves the calling
// thread's queue empty. Returns false so that callers can return its result directly.
bool failWithLibraryError() {
    unsigned long code = ERR_get_error();
    logOpenSslError(code);
    ERR_clear_error();
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Digester
// ---------------------------------------------------------------------------

Digester::~Digester() {
    reset();
}

// EVP_MD_CTX_free accepts null, so reset also works on a fresh or already reset object.
void Digester::reset() {
    EVP_MD_CTX_free(_ctx);
    _ctx = nullptr;
    _digest.reset();
    _digestLength = 0;
}

// Any earlier context and digest are dropped first, so one object can be reused for a new hash.
bool Digester::initialize() {
    reset();
    _ctx = EVP_MD_CTX_new();
    if (_ctx == nullptr) {
        return failWithLibraryError();
    }
    if (EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr) != 1) {
        return failWithLibraryError();
    }
    return true;
}

bool Digester::update(const void* data, size_t length) {
    if (_ctx == nullptr) {
        return false;
    }
    // Zero length succeeds without reading data, so a null pointer is accepted only together with
    // length 0.
    if (length == 0) {
        return true;
    }
    if (data == nullptr || EVP_DigestUpdate(_ctx, data, length) != 1) {
        return failWithLibraryError();
    }
    return true;
}

bool Digester::finalize() {
    if (_ctx == nullptr) {
        return false;
    }
    // The buffer is sized for the largest digest; length then reports the real size, which is 32
    // bytes for SHA-256.
    auto digest = std::make_unique<uint8_t[]>(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(_ctx, digest.get(), &length) != 1) {
        return failWithLibraryError();
    }
    // The result is stored only after success, so a failed finalize keeps any earlier digest.
    _digest = std::move(digest);
    _digestLength = length;
    _digestHex = Utils::bytesToHex(_digest.get(), _digestLength);
    return true;
}

// ---------------------------------------------------------------------------
// Signer
// ---------------------------------------------------------------------------

Signer::~Signer() {
    reset();
}

void Signer::reset() {
    EVP_PKEY_free(_privateKey);
    _privateKey = nullptr;
    X509_free(_certificate);
    _certificate = nullptr;
    EVP_MD_CTX_free(_ctx);
    _ctx = nullptr;
    _md = nullptr;
    _signature.reset();
    _signatureLength = 0;
}

// On any failure, reset frees everything loaded so far and the error queue is cleared, leaving the
// signer with no context.
bool Signer::initialize(const char* certificatePem, const char* privateKeyPem) {
    reset();
    std::string error;
    // A key that does not belong to the certificate would make signatures
    // that the certificate can never verify.
    if (!loadCertificateAndKey(certificatePem, privateKeyPem, &_certificate, nullptr, &_privateKey, error) ||
        _privateKey == nullptr || X509_check_private_key(_certificate, _privateKey) != 1) {
        ERR_clear_error();
        reset();
        return false;
    }
    _certificatePem = certificatePem;
    resolveCertificateReference(_certificatePem);
    _ctx = EVP_MD_CTX_new();
    _md = EVP_get_digestbyname("SHA256");
    if (_ctx == nullptr || _md == nullptr || EVP_DigestSignInit(_ctx, nullptr, _md, nullptr, _privateKey) != 1) {
        ERR_clear_error();
        reset();
        return false;
    }
    return true;
}

bool Signer::update(const void* data, size_t length) {
    if (_ctx == nullptr) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    if (data == nullptr || EVP_DigestSignUpdate(_ctx, data, length) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

bool Signer::finalize() {
    if (_ctx == nullptr) {
        return false;
    }
    size_t length = 0;
    // The first call, with a null buffer, asks for the largest signature size. The second call
    // writes the signature and sets length to its real size, which for some key types, such as
    // ECDSA, can be smaller.
    if (EVP_DigestSignFinal(_ctx, nullptr, &length) != 1 || length == 0) {
        ERR_clear_error();
        return false;
    }
    auto signature = std::make_unique<uint8_t[]>(length);
    if (EVP_DigestSignFinal(_ctx, signature.get(), &length) != 1 || length == 0) {
        ERR_clear_error();
        return false;
    }
    _signature = std::move(signature);
    _signatureLength = length;
    _signatureHex = Utils::bytesToHex(_signature.get(), length);
    return true;
}

// ---------------------------------------------------------------------------
// Verifier
// ---------------------------------------------------------------------------

Verifier::~Verifier() {
    reset();
}

void Verifier::reset() {
    EVP_PKEY_free(_publicKey);
    _publicKey = nullptr;
    X509_free(_certificate);
    _certificate = nullptr;
    EVP_MD_CTX_free(_ctx);
    _ctx = nullptr;
    _md = nullptr;
}

bool Verifier::initialize(const char* certificatePem) {
    reset();
    std::string error;
    // Only the certificate is loaded: its public key becomes _publicKey, and no private key is
    // asked for.
    if (!loadCertificateAndKey(certificatePem, nullptr, &_certificate, &_publicKey, nullptr, error) ||
        _publicKey == nullptr) {
        reset();
        return false;
    }
    _ctx = EVP_MD_CTX_new();
    _md = EVP_get_digestbyname("SHA256");
    if (_ctx == nullptr || _md == nullptr || EVP_DigestVerifyInit(_ctx, nullptr, _md, nullptr, _publicKey) != 1) {
        ERR_clear_error();
        reset();
        return false;
    }
    return true;
}

bool Verifier::update(const void* data, size_t length) {
    if (_ctx == nullptr) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    if (data == nullptr || EVP_DigestVerifyUpdate(_ctx, data, length) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

// A null or empty signature is rejected without touching the context. EVP_DigestVerifyFinal
// returns 1 for a match, 0 for a mismatch and a negative value on other errors, and only 1 counts.
// The queue is cleared either way, so a mismatch leaves no error behind.
bool Verifier::verify(const void* signature, size_t length) {
    if (_ctx == nullptr || signature == nullptr || length == 0) {
        return false;
    }
    bool ok = EVP_DigestVerifyFinal(_ctx, static_cast<const unsigned char*>(signature), length) == 1;
    ERR_clear_error();
    return ok;
}

// ---------------------------------------------------------------------------
// One-shot signing
// ---------------------------------------------------------------------------

bool signUsingCertificate(const void* data, size_t length, X509* certificate, EVP_PKEY* privateKey,
                          uint8_t** signatureOut, size_t* signatureLengthOut, std::string& errorText) {
    // The outputs are zeroed first, so every failure, the argument checks included, leaves null
    // and 0 for the caller.
    if (signatureOut != nullptr) {
        *signatureOut = nullptr;
    }
    if (signatureLengthOut != nullptr) {
        *signatureLengthOut = 0;
    }
    if (certificate == nullptr || privateKey == nullptr) {
        errorText = "signUsingCertificate(): cert or privateKey is nullptr";
        return false;
    }
    if (signatureOut == nullptr || signatureLengthOut == nullptr) {
        errorText = "signUsingCertificate(): no place for the signature";
        return false;
    }
    // A key of another pair makes a signature that the certificate sent with
    // it never verifies: the receiver could only take it for a forgery.
    if (X509_check_private_key(certificate, privateKey) != 1) {
        ERR_clear_error();
        errorText = "signUsingCertificate(): privateKey does not match cert";
        return false;
    }

    // The chain of else-ifs stops at the first failing step, and errorText names that step. The
    // context is freed on every path, since EVP_MD_CTX_free accepts null.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = false;
    const EVP_MD* md = nullptr;
    size_t signatureLength = 0;
    std::unique_ptr<uint8_t[]> signature;
    if (ctx == nullptr) {
        errorText = "EVP_MD_CTX_new() failed";
    } else if ((md = EVP_get_digestbyname("SHA256")) == nullptr) {
        errorText = "EVP_get_digestbyname() failed";
    } else if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        errorText = "EVP_DigestInit_ex() failed";
    } else if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, privateKey) != 1) {
        errorText = "EVP_DigestSignInit() failed";
    } else if (length > 0 && (data == nullptr || EVP_DigestSignUpdate(ctx, data, length) != 1)) {
        errorText = "EVP_DigestSignUpdate() failed";
    } else if (EVP_DigestSignFinal(ctx, nullptr, &signatureLength) != 1) {
        errorText = "EVP_DigestSignFinal()[1] failed";
    } else if (signatureLength == 0) {
        errorText = "EVP_DigestSignFinal()[2] failed";
    } else {
        // The buffer comes from new[] through make_unique, and release passes its ownership to the
        // caller.
        signature = std::make_unique<uint8_t[]>(signatureLength);
        if (EVP_DigestSignFinal(ctx, signature.get(), &signatureLength) != 1 || signatureLength == 0) {
            errorText = "EVP_DigestSignFinal()[3] failed";
        } else {
            *signatureOut = signature.release();
            *signatureLengthOut = signatureLength;
            ok = true;
        }
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
    }
    return ok;
}

bool signUsingCertificatePem(const void* data, size_t length, const char* certificatePem, const char* privateKeyPem,
                             uint8_t** signatureOut, size_t* signatureLengthOut, std::string& errorText) {
    if (signatureOut != nullptr) {
        *signatureOut = nullptr;
    }
    if (signatureLengthOut != nullptr) {
        *signatureLengthOut = 0;
    }
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    // On a load failure errorText holds whatever loadCertificateAndKey wrote. Otherwise both
    // loaded objects are freed after signing, whatever the result.
    if (!loadCertificateAndKey(certificatePem, privateKeyPem, &certificate, nullptr, &privateKey, errorText)) {
        return false;
    }
    bool ok = signUsingCertificate(data, length, certificate, privateKey, signatureOut, signatureLengthOut, errorText);
    EVP_PKEY_free(privateKey);
    X509_free(certificate);
    return ok;
}

// ---------------------------------------------------------------------------
// MD5 (RFC 1321)
// ---------------------------------------------------------------------------

namespace {

// bitCount holds the message length in bits, and words holds the four chaining values that each
// 64-byte block updates. block holds the padded tail, and digest holds the 16 output bytes.
struct Md5State {
    uint64_t bitCount = 0;
    uint32_t words[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint8_t block[64] = {};
    uint8_t digest[16] = {};
};

// One constant for each of the 64 steps of md5Block; step i uses entry i.
constexpr uint32_t kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The rotation amount for each step. The values range from 4 to 23, so rotateLeft never shifts by
// 0 or 32.
constexpr int kMd5Shifts[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                                14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                                4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

// Valid only for n from 1 to 31, since a shift by 32 is undefined in C++.
inline uint32_t rotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void md5Block(Md5State& s, const uint8_t* p) {
    uint32_t m[16];
    // The 64 input bytes become 16 words read little-endian: bytes 01 02 03 04 give 0x04030201.
    for (int i = 0; i < 16; ++i) {
        m[i] = static_cast<uint32_t>(p[i * 4]) | (static_cast<uint32_t>(p[i * 4 + 1]) << 8) |
               (static_cast<uint32_t>(p[i * 4 + 2]) << 16) | (static_cast<uint32_t>(p[i * 4 + 3]) << 24);
    }
    uint32_t a = s.words[0], b = s.words[1], c = s.words[2], d = s.words[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // Each round of 16 steps has its own mixing function and word order. For example, step 17
        // uses m[(5*17+1)%16] = m[6], step 33 uses m[(3*33+5)%16] = m[8], and step 49 uses
        // m[(7*49)%16] = m[7].
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotateLeft(a + f + kMd5Sines[i] + m[g], kMd5Shifts[i]);
        // The four registers rotate one place each step, and the new value enters as b.
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the chaining values, wrapping modulo 2^32.
    s.words[0] += a;
    s.words[1] += b;
    s.words[2] += c;
    s.words[3] += d;
}

}  // namespace

std::string md5Hex(const void* data, size_t length) {
    Md5State s;
    const auto* p = static_cast<const uint8_t*>(data);
    // Null data is hashed as the empty message, whatever length says.
    if (p == nullptr) {
        length = 0;
    }
    // Whole 64-byte blocks are hashed straight from the input, and only the tail is copied. For
    // length 100 there is one block, then rest = 36 bytes go into s.block. 0x80 goes to block[36],
    // zeros fill block[37..55], and bitCount 800 (0x320) is stored as 0x20, 0x03 at block[56..57].
    size_t whole = length / 64;
    for (size_t i = 0; i < whole; ++i) {
        md5Block(s, p + i * 64);
    }
    size_t rest = length % 64;
    s.bitCount = static_cast<uint64_t>(length) * 8;
    if (rest > 0) {
        memcpy(s.block, p + whole * 64, rest);
    }
    s.block[rest] = 0x80;
    // A tail of 56 or more bytes leaves no room for the 8-byte length, so the padding spills into
    // a second block. For rest = 60, 0x80 goes to block[60], bytes 61 to 63 are zeroed and the
    // block is hashed. A block zeroed up to byte 55 then carries only the length.
    if (rest >= 56) {
        memset(s.block + rest + 1, 0, 63 - rest);
        md5Block(s, s.block);
        memset(s.block, 0, 56);
    } else {
        memset(s.block + rest + 1, 0, 55 - rest);
    }
    // The length in bits fills the last 8 bytes, least significant byte first.
    for (int i = 0; i < 8; ++i) {
        s.block[56 + i] = static_cast<uint8_t>(s.bitCount >> (8 * i));
    }
    md5Block(s, s.block);
    // The output bytes are the four chaining values, each written little-endian.
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            s.digest[i * 4 + k] = static_cast<uint8_t>(s.words[i] >> (8 * k));
        }
    }
    return Utils::bytesToHex(s.digest, sizeof(s.digest));
}

}  // namespace Crypto
