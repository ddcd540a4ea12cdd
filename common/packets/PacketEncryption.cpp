#include "common/packets/PacketEncryption.h"

#include "common/crypto/Transformer.h"

namespace PacketEncryption {

uint64_t encryptToScratch(Crypto::Transformer* transformer, const uint8_t* data, uint64_t length,
                          SmartBuffer<uint8_t>& scratch) {
    if (transformer == nullptr) {
        return 0;
    }
    const uint64_t needed = length + kEncryptionOverhead;
    if (!scratch.isFixed()) {
        scratch.assign(nullptr, needed);
    } else if (scratch.capacity() < needed) {
        // An adopted scratch area cannot grow, and the transformer writes up
        // to needed bytes: refuse rather than write past its end.
        return 0;
    }
    return transformer->transform(data, static_cast<size_t>(length), 0, scratch.data());
}

}  // namespace PacketEncryption
