/*
 * Implements the pooled RtpPacket storage rules: setData copies, reserves or clears the wire
 * bytes; encryptInto replaces them with their encrypted form through a caller-owned scratch
 * buffer; resetForReuse clears decode state between pool users; and getFootprintBytes sizes the
 * packet for the pool's accounting.
 */
#include "tessal/media/RtpPacket.h"

#include "common/packets/PacketEncryption.h"

void RtpPacket::setData(const uint8_t* data, size_t count) {
    if (_bytes.isFixed()) {
        return;
    }
    if (data == nullptr && count > 0) {
        // Reserve only: the caller writes the bytes and sets the length later.
        if (_bytes.capacity() < count) {
            _bytes.assign(nullptr, count);
        }
        _bytes.setLength(0);
        return;
    }
    _bytes.assign(data, count);
}

bool RtpPacket::encryptInto(Crypto::Transformer* transformer, SmartBuffer<uint8_t>& scratch) {
    const uint64_t encrypted = PacketEncryption::encryptToScratch(transformer, _bytes.data(), _bytes.length(), scratch);
    // A zero length signals failure. The packet bytes are untouched then, since only the assign
    // below writes them.
    if (encrypted == 0) {
        return false;
    }
    _bytes.assign(scratch.data(), encrypted);
    return true;
}

void RtpPacket::resetForReuse() {
    _decodedCount = 0;
    _decodeArea = nullptr;
    _readPosition = nullptr;
    _remainingSamples = 0;
    if (!_bytes.isFixed()) {
        _bytes.setLength(0);
    }
    if (!_samples.isFixed()) {
        _samples.setLength(0);
    }
}

uint64_t RtpPacket::getFootprintBytes() {
    // The sample capacity is doubled because each sample is a 16-bit value of two bytes.
    return _bytes.capacity() + 2 * _samples.capacity() + sizeof(RtpPacket);
}
