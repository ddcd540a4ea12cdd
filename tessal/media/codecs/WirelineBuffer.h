#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A byte array owned by a bit packer or unpacker of wireline payloads
// (frames that are not whole bytes, packed most significant bit first).
// One codec wrapper owns and uses it; no lock.
class WirelineBuffer {
public:
    WirelineBuffer() = default;
    WirelineBuffer(const WirelineBuffer&) = delete;
    WirelineBuffer& operator=(const WirelineBuffer&) = delete;
    virtual ~WirelineBuffer() = default;

    // Frees the array; the byte count becomes 0.
    virtual void release();

    uint64_t byteCount() const { return _byteCount; }
    const uint8_t* data() const { return _bytes.get(); }

protected:
    uint64_t _byteCount = 0;
    std::unique_ptr<uint8_t[]> _bytes;
};
