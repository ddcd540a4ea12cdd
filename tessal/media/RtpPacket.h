#pragma once

#include <cstdint>

#include "common/base/SmartBuffer.h"
#include "common/packets/IPooledPacket.h"

// An RTP packet as it travels on the network (fixed header, optional header
// extension, payload) in a growable byte buffer, and the 16-bit samples decoded
// from its payload with a read position into them.
//
// This is the pooled core: storage, decode state, the reset between users and
// encryption. Header writing, loading of received datagrams and decoding are
// the media layer's and sit on top of these members.
//
// One thread at a time uses a packet; the pool's lock covers taking and
// returning it.
class RtpPacket : public IPooledPacket {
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
