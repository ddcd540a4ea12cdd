/*
 * Holds a blob packet's bytes and swaps in their encrypted form only after encryption into the
 * caller's scratch succeeds.
 */
#include "common/packets/BlobPacket.h"

#include "common/packets/PacketEncryption.h"

void BlobPacket::setData(const uint8_t* data, size_t count) {
    if (data == nullptr || count == 0) {
        _buffer.reset();
        return;
    }
    _buffer.assign(data, count);
}

bool BlobPacket::encryptInto(Crypto::Transformer* transformer, SmartBuffer<uint8_t>& scratch) {
    const uint64_t encrypted =
        PacketEncryption::encryptToScratch(transformer, _buffer.data(), _buffer.length(), scratch);
    // 0 means failure; _buffer is still untouched, so the packet stays unchanged.
    if (encrypted == 0) {
        return false;
    }
    setData(scratch.data(), static_cast<size_t>(encrypted));
    return true;
}
