#pragma once

// Packet encryption shared by everything that encrypts on the wire or on disk
// (groups, the shared-key streamer, the election, blobs, the certificate
// store), the key derivations that feed it, and the random-number functions.
//
// Encrypted packet layout (no header, no version, no integrity tag):
//   IV field      16 random IV bytes, or, with an IV table attached, a 2-byte
//                 big-endian offset into the table (the IV is the 16 table
//                 bytes from there, wrapping to the table's start)
//   clear prefix  the first P plaintext bytes, unencrypted (P agreed by both
//                 ends; every current user passes 0)
//   ciphertext    mode 1: AES-256-CBC with PKCS#7 padding, (n / 16 + 1) * 16
//                 bytes for n plaintext bytes; mode 2: ChaCha20, n bytes
// Nothing in a packet names the key, the mode, the table or P: both ends take
// them from their own configuration.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Crypto {

// One encryptor or decryptor with a fixed key. Used by one thread at a time:
// it owns one cipher context and one IV buffer, both reused for every packet,
// so transform allocates nothing. transform and encryptSources are on the
// packet path: they take no lock and make no system call. Fresh IVs (and IV
// table offsets) come from a per-thread buffer of random bytes refilled a few
// KiB at a time from the crypto library's generator; a byte is never handed
// out twice, and a forked child starts with an empty buffer. An IV table may be shared read-only by
// several transformers; its owner keeps it alive while they are in use.
class Transformer {
public:
    enum State_t : int32_t { stNotReady = 0, stEncryptor = 1, stDecryptor = 2 };
    enum Mode_t : int32_t { cmAes256Cbc = 1, cmChaCha20 = 2 };

    static constexpr size_t kIvLength = 16;
    static constexpr size_t kIvOffsetLength = 2;
    static constexpr size_t kMaxKeyBytes = 32;

    // One buffer of a plaintext that is given in several.
    struct Source {
        const uint8_t* data;
        int32_t length;
    };

    // direction 1 encrypts, 2 decrypts; mode 1 or 2 (anything else selects no
    // cipher). keyBits / 8 key bytes are used, at most 32. A failed set-up
    // leaves the object not ready, with the library's error text logged.
    Transformer(int32_t direction, int32_t mode, const uint8_t* key, size_t keyBits);
    Transformer(const Transformer&) = delete;
    Transformer& operator=(const Transformer&) = delete;
    ~Transformer();

    int32_t state() const { return _state; }
    bool isReady() const { return _state == stEncryptor || _state == stDecryptor; }

    // Attaches a table of IVs (at least 16 bytes to be of use); a null table
    // or a size of 0 detaches it. Not copied, not freed.
    void setIvTable(const uint8_t* table, size_t size);
    bool isIvTableInUse() const { return _ivTable != nullptr && _ivTableSize != 0; }

    // 16 bytes, or 2 with an IV table in use.
    size_t ivFieldLength() const { return isIvTableInUse() ? kIvOffsetLength : kIvLength; }

    // Encrypts or decrypts one buffer into output and returns the number of
    // bytes written, 0 on any failure. clearLength leading bytes stay in the
    // clear. For encryption output must hold the IV field, the prefix and the
    // ciphertext (inputLength + 32 always suffices); for decryption
    // inputLength bytes suffice.
    size_t transform(const uint8_t* input, size_t inputLength, size_t clearLength, uint8_t* output);

    // Encrypts the concatenation of the sources as one plaintext, without a
    // clear prefix. Encryptors only.
    size_t encryptSources(const Source* sources, size_t count, uint8_t* output);

    // Writes a fresh IV field at the start of output and prepares the IV;
    // false when the random generator fails. The random bytes come from the
    // calling thread's buffer (see the class comment).
    bool generateIv(uint8_t* output);

private:
    bool beginEncryption(uint8_t* output);

    // The IV named by a table offset, into _iv.
    void ivFromTable(size_t offset);
    size_t encrypt(const uint8_t* input, size_t inputLength, size_t clearLength, uint8_t* output);
    size_t decrypt(const uint8_t* input, size_t inputLength, size_t clearLength, uint8_t* output);

    int32_t _state = stNotReady;
    int32_t _mode = 0;
    uint8_t _key[kMaxKeyBytes] = {};
    uint64_t _keyBits = 0;
    EVP_CIPHER_CTX* _ctx = nullptr;
    const uint8_t* _ivTable = nullptr;
    uint64_t _ivTableSize = 0;
    uint8_t _iv[kIvLength] = {};
};

std::unique_ptr<Transformer> newEncryptor(int32_t mode, const uint8_t* key, size_t keyBits);
std::unique_ptr<Transformer> newDecryptor(int32_t mode, const uint8_t* key, size_t keyBits);

// Length of the keys the derivations below produce.
inline constexpr size_t kDerivedKeyLength = 32;

// PBKDF2-HMAC-SHA1 over the material with the system's fixed salt, 15000
// iterations, into a 32-byte key. Returns 32, or 0 on failure.
size_t deriveKey(const uint8_t* material, size_t length, uint8_t* key);

// Decodes a crypto password (hex pairs, optionally separated by single ":")
// and derives its key. The colons do not change the key.
bool deriveKeyFromHexPassword(const char* hexText, std::unique_ptr<uint8_t[]>& keyOut);

// Hex pairs (optionally ":"-separated) and fewer than 514 characters.
bool isValidCryptoPassword(const char* text);

// Deterministic bytes from key material and, when both texts are given, a
// certificate and its private key (PEM or references): the same inputs give
// the same bytes on every node, which is what lets IV-table offsets pick the
// same IVs at both ends. The buffer has outputLength bytes plus 1024 bytes of
// spare room behind them. False (and no buffer) on any failure, including a
// request for 0 bytes.
bool createRandomBytesFromPassphrase(const uint8_t* material, size_t materialLength, size_t outputLength,
                                     std::unique_ptr<uint8_t[]>& bufferOut, const char* certificatePem,
                                     const char* privateKeyPem);

// count bytes from the crypto library's generator; the library's result (1 on
// success).
int randomBytes(uint8_t* buffer, size_t count);

// Random values in host byte order; 0 when the generator fails.
uint32_t randomUint32();
uint64_t randomUint64();

}  // namespace Crypto
