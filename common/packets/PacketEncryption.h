#pragma once

#include <cstdint>

#include "common/base/SmartBuffer.h"

namespace Crypto {
class Transformer;
}

namespace PacketEncryption {

// Room the transformer may add to a packet (IV field and padding).
constexpr uint64_t kEncryptionOverhead = 32;

// Encrypts length bytes with no clear prefix into scratch, which is first
// grown (unless fixed) to hold length + kEncryptionOverhead bytes: when it is
// smaller its array is replaced by one of exactly that size + 1. Returns the
// encrypted length, or 0 when there is no transformer, a fixed scratch area is
// too small, or the transformer fails.
uint64_t encryptToScratch(Crypto::Transformer* transformer, const uint8_t* data, uint64_t length,
                          SmartBuffer<uint8_t>& scratch);

}  // namespace PacketEncryption
