#pragma once

// The Utils functions that draw on the crypto library: new identifiers, random
// filler bytes and the SHA-256 text digest. They sit here, above the base,
// so that the base needs no OpenSSL.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils {

// A new random UUID text: the kernel's, or else 16 bytes of
// randomBytesBelow255 (no version or variant bits set).
std::string generateUuid();

// Fills the buffer with bytes that are each a Crypto::randomUint16 value
// modulo 255, so never 0xFF. For key material use Crypto::randomBytes, which
// gives the generator's bytes unchanged.
void randomBytesBelow255(uint8_t* buffer, size_t length);

// SHA-256 of the text's bytes as 64 upper-case hex digits; empty on failure.
std::string sha256Hex(const std::string& text);

}  // namespace Utils
