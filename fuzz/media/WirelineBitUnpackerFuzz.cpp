// The bit reader of wireline payloads. Input: a 2-byte payload length and the
// payload, then reads: a byte whose low bit picks a field (the next byte gives
// 1 to 8 bits) or a bit string (the next 2 bytes give its length in bits).
// The unread bits only ever shrink, by what was read; a bit string is read
// whole into an area of exactly its size or not at all.

#include "fuzz/FuzzTarget.h"
#include "tessal/media/codecs/WirelineBitUnpacker.h"

#include <memory>

TESSAL_FUZZ_TARGET(WirelineBitUnpacker) {
    FuzzSupport::FuzzInput input(data, size);
    const std::vector<uint8_t> payload = input.takeBytes(input.takeInt<uint16_t>());
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[payload.size()]);
    std::copy(payload.begin(), payload.end(), bytes.get());

    WirelineBitUnpacker unpacker;
    unpacker.setData(bytes.get(), payload.size());
    FUZZ_CHECK(unpacker.remainingBits() == 8 * payload.size());
    while (input.remaining() > 0) {
        const uint64_t before = unpacker.remainingBits();
        if ((input.takeByte() & 1) == 0) {
            const uint8_t n = static_cast<uint8_t>(1 + input.takeByte() % 8);
            const uint8_t value = unpacker.getBits(n);
            FUZZ_CHECK((value & (0xFF >> n)) == 0);
            FUZZ_CHECK(unpacker.remainingBits() == (before >= n ? before - n : 0));
        } else {
            const uint64_t bits = input.takeInt<uint16_t>() % 0x4000;
            std::unique_ptr<uint8_t[]> out(new uint8_t[(bits + 7) / 8]);
            const bool read = unpacker.getBitString(out.get(), bits);
            FUZZ_CHECK(read == (bits <= before));
            FUZZ_CHECK(unpacker.remainingBits() == (read ? before - bits : before));
        }
    }
    unpacker.release();
    return 0;
}
