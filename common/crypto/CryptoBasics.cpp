/*
 * Draws random 16-bit values and computes SHA-1 digests through the crypto library. The digest
 * goes into a caller's buffer, or into a static buffer inside the function when no buffer is
 * given.
 */
#include "common/crypto/CryptoBasics.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace Crypto {

uint16_t randomUint16() {
    unsigned char bytes[2];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        return 0;
    }
    // The first byte is the high one, so bytes 0x12 and 0x34 give 0x1234.
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint8_t* sha1(const void* data, size_t length, uint8_t* out) {
    static uint8_t shared[20];
    uint8_t* target = out != nullptr ? out : shared;
    unsigned int digestLength = 0;
    if (data == nullptr && length > 0) {
        return nullptr;
    }
    if (EVP_Digest(data, length, target, &digestLength, EVP_sha1(), nullptr) != 1 || digestLength != 20) {
        return nullptr;
    }
    return target;
}

}  // namespace Crypto
