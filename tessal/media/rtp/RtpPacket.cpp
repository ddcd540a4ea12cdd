/*
 * Implements the packet's byte and sample handling. To build a packet, setPayload() places the
 * payload at the offset headerBytes() gives for the extension length, and writeHeader() then fills
 * the bytes in front of it. To receive, setFromRaw() copies a datagram in and decode() runs the
 * decoder on what follows computeHeaderLength(). Decoded samples pass through setDecodedSamples(),
 * which sets the read position that takeSamples() advances, and resetForReuse() clears that decode
 * state for the pool. A fixed, adopted buffer is never reallocated: setters either skip it or
 * check its capacity instead.
 */
#include "tessal/media/rtp/RtpPacket.h"

#include <cstring>

#include "common/packets/PacketEncryption.h"

void RtpPacket::setData(const uint8_t* data, size_t count) {
    // An adopted fixed buffer is never replaced or resized, so the call does nothing, and
    // setFromRaw() still reports success.
    if (_bytes.isFixed()) {
        return;
    }
    if (data == nullptr && count > 0) {
        // Reserve only: the caller writes the bytes and sets the length later.
        if (_bytes.capacity() < count) {
            // Grows only when the storage is short and keeps a larger existing capacity; the
            // SetData test expects capacity 81 for count 80 into a 51-byte buffer.
            _bytes.assign(nullptr, count);
        }
        _bytes.setLength(0);
        return;
    }
    // Also covers both count-0 cases: bytes with count 0 leave an empty packet with its storage,
    // and null with count 0 frees it, as the SetData test expects.
    _bytes.assign(data, count);
}

bool RtpPacket::encryptInto(Crypto::Transformer* transformer, SmartBuffer<uint8_t>& scratch) {
    // Returns the encrypted length, and 0 means failure (no transformer, a failing transformer or
    // a fixed scratch too small); the packet bytes are replaced only on success, so a failure
    // leaves them as they were.
    const uint64_t encrypted = PacketEncryption::encryptToScratch(transformer, _bytes.data(), _bytes.length(), scratch);
    if (encrypted == 0) {
        return false;
    }
    // Copies back into _bytes, so the scratch area stays with the caller and serves the next
    // packet without a new allocation when large enough.
    _bytes.assign(scratch.data(), encrypted);
    return true;
}

void RtpPacket::resetForReuse() {
    // The decode area is dropped because the allocator lends one each time it hands the packet
    // out.
    _decodedCount = 0;
    _decodeArea = nullptr;
    _readPosition = nullptr;
    _remainingSamples = 0;
    // Only the length goes to zero and the capacity stays, so getFootprintBytes() gives the same
    // value before and after.
    if (!_bytes.isFixed()) {
        _bytes.setLength(0);
    }
    if (!_samples.isFixed()) {
        _samples.setLength(0);
    }
}

uint64_t RtpPacket::getFootprintBytes() {
    // Sample capacity counts int16_t elements, hence the factor 2: byte capacity 185 and sample
    // capacity 321 give 185 + 642 + sizeof(RtpPacket).
    return _bytes.capacity() + 2 * _samples.capacity() + sizeof(RtpPacket);
}

namespace {

constexpr size_t kFixedHeaderBytes = 12;

size_t raisedToWords(size_t length) {
    // Rounds up to a multiple of 4: 5 gives 8, 8 stays 8, 1 gives 4.
    return (length + 3) & ~static_cast<size_t>(3);
}

size_t headerBytes(size_t extensionLength) {
    // Without an extension 12 bytes; with one, 12 plus 4 bytes of profile and word count plus the
    // padded data, so 35 gives 12 + 4 + 36 = 52.
    return (extensionLength == 0) ? kFixedHeaderBytes : kFixedHeaderBytes + 4 + raisedToWords(extensionLength);
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

bool RtpPacket::setPayload(size_t extensionLength, const uint8_t* payload, size_t payloadLength) {
    // The payload starts right after the header writeHeader() will write, so both calls need the
    // same extensionLength.
    const size_t offset = headerBytes(extensionLength);
    const size_t size = offset + payloadLength;
    if (_bytes.isFixed()) {
        if (_bytes.capacity() < size) {
            return false;
        }
    } else {
        // Makes room without keeping the old bytes, and sets the length.
        _bytes.assign(nullptr, size);
    }
    if (payload != nullptr && payloadLength > 0) {
        std::memcpy(_bytes.data() + offset, payload, payloadLength);
    }
    return true;
}

bool RtpPacket::writeHeader(uint32_t payloadType, uint32_t marker, uint32_t ssrc, uint32_t sequence, uint32_t timestamp,
                            const uint8_t* extensionData, size_t extensionLength, uint16_t extensionProfile) {
    const size_t n = headerBytes(extensionLength);
    // A fixed buffer is checked by capacity only, since setPayload() does not set its length; a
    // growable one must already be at least n long, so an unsized or empty packet is refused.
    if (_bytes.data() == nullptr || _bytes.capacity() < n || (!_bytes.isFixed() && _bytes.length() < n)) {
        return false;
    }
    uint8_t* p = _bytes.data();
    // Zeroing the whole header first leaves CC and padding at 0 and fills the gap after a short
    // extension: 5 extension bytes are followed by 3 zeros up to byte 24.
    std::memset(p, 0, n);
    p[0] = 0x80;
    // Payload type 136 with marker 1: 136 & 0x7F = 8, so the byte is 0x80 | 8 = 0x88.
    p[1] = static_cast<uint8_t>(((marker & 1) << 7) | (payloadType & 0x7F));
    put16(p + 2, sequence & 0xFFFF);
    put32(p + 4, timestamp);
    put32(p + 8, ssrc);
    if (extensionLength > 0) {
        p[0] |= 0x10;
        put16(p + 12, extensionProfile);
        // Counts words, not bytes: 35 bytes raise to 36, written as 9.
        put16(p + 14, static_cast<uint32_t>(raisedToWords(extensionLength) / 4));
        if (extensionData != nullptr) {
            std::memcpy(p + 16, extensionData, extensionLength);
        }
    }
    return true;
}

size_t RtpPacket::computeHeaderLength(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length < 1) {
        return 0;
    }
    // CC is the low 4 bits of byte 0; CC 2 gives 20.
    const size_t csrcEnd = kFixedHeaderBytes + 4 * static_cast<size_t>(bytes[0] & 0x0F);
    if ((bytes[0] & 0x10) == 0) {
        // Returned even when length is smaller, so CC 15 on 12 bytes gives 72 and the caller
        // compares.
        return csrcEnd;
    }
    if (length < csrcEnd + 4) {
        return 0;  // the extension header is not all there
    }
    // CC 1 with X on 24 bytes: csrcEnd is 16, the length word in bytes 18 and 19 is 1, and the
    // result is 16 + 4 + 4 = 24.
    const size_t words = (static_cast<size_t>(bytes[csrcEnd + 2]) << 8) | bytes[csrcEnd + 3];
    return csrcEnd + 4 + 4 * words;
}

bool RtpPacket::setFromRaw(const uint8_t* bytes, size_t length) {
    // Anything shorter than the 12-byte fixed header is refused before setData(), so the packet
    // keeps its bytes.
    if (length <= 11) {
        return false;
    }
    setData(bytes, length);
    return true;
}

uint64_t RtpPacket::decode(IDecoder* decoder) {
    const size_t size = getSize();
    const size_t header = computeHeaderLength(_bytes.data(), size);
    // header > size catches a length word that claims more than the datagram holds: 0x90 with word
    // 200 gives 816 against 40 bytes.
    if (decoder == nullptr || _decodeArea == nullptr || header == 0 || header > size) {
        setDecodedSamples(nullptr, 0);
        return 0;
    }
    const int32_t decoded = decoder->decode(_bytes.data() + header, size - header, _decodeArea, kDecodeAreaSamples);
    // A failure (negative) and an empty result both clear the previous samples, so stale samples
    // are never left to play.
    if (decoded < 1) {
        setDecodedSamples(nullptr, 0);
    } else {
        setDecodedSamples(_decodeArea, static_cast<uint64_t>(decoded));
    }
    return _decodedCount;
}

void RtpPacket::setDecodedSamples(const int16_t* samples, uint64_t count) {
    if (samples == nullptr || count == 0) {
        if (!_samples.isFixed()) {
            _samples.setLength(0);
        }
        _decodedCount = 0;
        _readPosition = nullptr;
        _remainingSamples = 0;
        return;
    }
    // Here the caller's samples are not copied; the count is only cut to what the adopted buffer
    // holds, so 50 offered to a 10-sample buffer give 10.
    if (_samples.isFixed()) {
        // Adopted samples stay; never offer more than they hold.
        count = (count < _samples.length()) ? count : _samples.length();
    } else {
        _samples.assign(samples, count);
    }
    _decodedCount = count;
    // The read position points into _samples, not into the caller's array.
    _readPosition = _samples.data();
    _remainingSamples = count;
}

uint64_t RtpPacket::takeSamples(uint64_t n) {
    // Clamped to what remains: with 70 left, asking for 500 takes 70, and _decodedCount stays
    // unchanged.
    const uint64_t taken = (n < _remainingSamples) ? n : _remainingSamples;
    _remainingSamples -= taken;
    if (taken > 0) {
        _readPosition += taken;
    }
    return taken;
}
