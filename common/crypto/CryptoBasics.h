#pragma once

// Random numbers and SHA-1 from the crypto library, for the runtime's
// identifier and WebSocket helpers.

#include <cstddef>
#include <cstdint>

namespace Crypto {

// Two bytes from the crypto library's random generator; 0 when it fails.
// Thread-safe.
uint16_t randomUint16();

// Writes the 20-byte SHA-1 digest of the data into out and returns out, or
// null when the digest could not be computed. With a null out the digest goes
// into a static buffer of this function (not for concurrent use).
uint8_t* sha1(const void* data, size_t length, uint8_t* out);

}  // namespace Crypto
