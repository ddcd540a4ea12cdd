#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/SmartBuffer.h"
#include "common/packets/IPooledPacket.h"
#include "common/pools/PoolMember.h"
#include "tessal/media/codecs/IDecoder.h"

// An RTP packet as it travels on the network (fixed header, optional header
// extension, payload) in a growable byte buffer, and the 16-bit samples decoded
// from its payload with a read position into them.
//
// Wire layout (RFC 3550, multi-byte fields big-endian): byte 0 version (2),
// padding, extension flag X and CSRC count CC; byte 1 marker and payload
// type; sequence, timestamp, SSRC; 4 x CC bytes of CSRCs; with X a 2-byte
// profile, a 2-byte length in 32-bit words and the extension data; then the
// payload to the end of the packet. The padding flag is neither set nor
// read.
//
// Groups build outgoing packets (setPayload, then writeHeader); the inbound
// processor loads datagrams (setFromRaw) and decodes them. Packets come from
// the engine's pool and keep their storage between uses, so steady traffic
// allocates nothing; all of this is on the packet path.
//
// One thread at a time uses a packet; the pool's lock covers taking and
// returning it.
class RtpPacket : public PoolMember<IPooledPacket> {
public:
    // Samples a decode may write into the area lent by the allocator.
    static constexpr uint64_t kDecodeAreaSamples = 40000;

    RtpPacket() = default;

    uint8_t* getData() override { return _bytes.data(); }
    size_t getSize() override { return static_cast<size_t>(_bytes.length()); }

    // A fixed byte buffer is left alone. Otherwise: bytes with count 0 leave an
    // empty packet; null with count 0 frees the storage; null with a count only
    // reserves storage for that many bytes (exactly count + 1 when it is
    // smaller) and leaves the packet empty; bytes with a count are copied under
    // the growth rule of SmartBuffer.
    void setData(const uint8_t* data, size_t count) override;

    bool encryptInto(Crypto::Transformer* transformer, SmartBuffer<uint8_t>& scratch) override;

    // Clears the decode state (the decode area among it) and empties both
    // buffers unless they are fixed; the arrays stay allocated.
    void resetForReuse() override;

    // Byte capacity + 2 x sample capacity + the object itself.
    uint64_t getFootprintBytes() override;

    // ---- Building a packet to send: setPayload, then writeHeader ----

    // Sizes the packet for the fixed header, an optional extension of
    // extensionLength bytes (raised to a multiple of 4) and the payload, and
    // copies the payload behind the header when one is given. A buffer too
    // small for the size gets exactly size + 1 bytes (its old bytes are lost).
    // A null payload sizes a header-only or extension-only packet. A fixed
    // buffer is written in place: false, with nothing written, when it is too
    // small.
    bool setPayload(size_t extensionLength, const uint8_t* payload, size_t payloadLength);

    // Writes the header in front of what setPayload() sized (same extension
    // length): version 2, no padding, no CSRC, the marker and the payload
    // type's low 7 bits, sequence (low 16 bits), timestamp and SSRC in network
    // order, and with an extension the profile, its length in words and its
    // bytes followed by zeros up to the next multiple of 4. False, with
    // nothing written, when the packet is shorter than that header.
    bool writeHeader(uint32_t payloadType, uint32_t marker, uint32_t ssrc, uint32_t sequence, uint32_t timestamp,
                     const uint8_t* extensionData, size_t extensionLength, uint16_t extensionProfile);

    // The header length of a raw datagram: 12 + 4 x CC, plus 4 + 4 x the
    // extension length word when X is set. 0 when the datagram lacks a byte
    // this needs (the first byte, or the extension header when X is set); the
    // result may exceed length otherwise, and the caller compares.
    static size_t computeHeaderLength(const uint8_t* bytes, size_t length);

    // ---- Loading a received datagram ----

    // False, with nothing changed, for 11 bytes or fewer. A fixed buffer is
    // left alone (true). Otherwise the packet becomes a copy of the bytes
    // (growth rule of SmartBuffer); null bytes only reserve storage (exactly
    // length + 1 when smaller) and leave the packet empty.
    bool setFromRaw(const uint8_t* bytes, size_t length);

    // Decodes the payload (everything after the header) with the decoder into
    // the decode area (kDecodeAreaSamples), keeps the samples and returns their
    // count; 0 and no samples when the decoder gives nothing, or when the
    // packet has no decode area or is shorter than its header.
    uint64_t decode(IDecoder* decoder);

    // Keeps a copy of count samples as the decoded samples and puts the read
    // position at their start; null or 0 clears them. A fixed sample buffer
    // keeps its contents and offers at most its length.
    void setDecodedSamples(const int16_t* samples, uint64_t count);

    // Skips up to n samples at the read position (samples the jitter buffer
    // trims without playing); returns how many.
    uint64_t takeSamples(uint64_t n);

    // The area of at least kDecodeAreaSamples samples a decode writes into; set
    // by the allocator each time it hands the packet out, null after a reset.
    void setDecodeArea(int16_t* area) { _decodeArea = area; }
    int16_t* getDecodeArea() const { return _decodeArea; }

    SmartBuffer<uint8_t>& bytes() { return _bytes; }
    SmartBuffer<int16_t>& samples() { return _samples; }
    uint64_t getDecodedCount() const { return _decodedCount; }
    const int16_t* getReadPosition() const { return _readPosition; }
    uint64_t getRemainingSamples() const { return _remainingSamples; }

protected:
    SmartBuffer<uint8_t> _bytes;       // the packet as on the wire; length = packet size
    SmartBuffer<int16_t> _samples;     // samples of the last decode
    uint64_t _decodedCount = 0;        // samples the last decode produced
    int16_t* _decodeArea = nullptr;    // lent by the allocator, not owned
    int16_t* _readPosition = nullptr;  // next sample not yet taken, inside _samples
    uint64_t _remainingSamples = 0;    // samples after _readPosition not yet taken
};
