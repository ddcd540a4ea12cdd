/*
 * Builds UUID texts, random filler bytes and SHA-256 hex digests on top of OpenSSL and the base
 * text helpers. generateUuid prefers the kernel's UUID and falls back to randomBytesBelow255, and
 * both paths end in uuidToString, so the text has one format.
 */
#include "common/crypto/UtilsCrypto.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoBasics.h"

namespace Utils {

std::string generateUuid() {
    uint8_t bytes[16];
    std::string text;
    if (FILE* f = std::fopen("/proc/sys/kernel/random/uuid", "rt")) {
        // One byte more than the 64 read, so line[n] stays in bounds even when fread fills all 64.
        char line[65] = {};
        const size_t n = std::fread(line, 1, 64, f);
        std::fclose(f);
        line[n] = '\0';
        // Cuts the kernel's trailing newline, so only the UUID itself reaches stringToUuid.
        line[std::strcspn(line, "\r\n")] = '\0';
        // Parsing and reprinting gives the text in uuidToString's form rather than as read; a
        // failure of either falls to the random bytes.
        if (stringToUuid(line, bytes) && uuidToString(bytes, text)) {
            return text;
        }
    }
    randomBytesBelow255(bytes, sizeof(bytes));
    uuidToString(bytes, text);
    return text;
}

void randomBytesBelow255(uint8_t* buffer, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // The remainder lies in 0..254, so 0xFF never appears; for example 510 gives 0.
        buffer[i] = static_cast<uint8_t>(Crypto::randomUint16() % 255);
    }
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // EVP_Digest returns 1 on success; any other result gives the empty string.
    if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return bytesToHex(digest, digestLength);
}

}  // namespace Utils
