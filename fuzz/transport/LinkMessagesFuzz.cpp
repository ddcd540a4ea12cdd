// The bare messages of a tcp link as the link's reader takes them: bytes in
// reads of sizes the input chooses, each read exactly the missing bytes of a
// header or payload into the 32768-byte receive buffer. Every message handed
// on is whole (10 bytes plus its header's length, at most the largest
// message), its header in host order; a bad header stops the reading.

#include "fuzz/FuzzTarget.h"
#include "tessal/transport/link/LinkFraming.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <memory>

TESSAL_FUZZ_TARGET(LinkMessages) {
    FuzzSupport::FuzzInput input(data, size);
    const size_t chunk = input.takeInRange(1, 64);
    const std::vector<uint8_t> stream = input.takeRest();
    auto buffer = std::make_unique<uint8_t[]>(LinkFraming::kReceiveBufferSize);
    LinkFraming::MessageReadState state;
    size_t at = 0;
    while (at < stream.size()) {
        FUZZ_CHECK(state.needed() > 0);
        FUZZ_CHECK(state.position() + state.needed() <= LinkFraming::kReceiveBufferSize);
        const size_t n = std::min({chunk, state.needed(), stream.size() - at});
        std::memcpy(buffer.get() + state.position(), stream.data() + at, n);
        // The header as it came, to compare after the conversion.
        uint8_t wire[ProtocolUtils::kHeaderSize];
        const bool headerEnds = state.position() < ProtocolUtils::kHeaderSize &&
                                state.position() + n >= ProtocolUtils::kHeaderSize;
        if (headerEnds) {
            std::memcpy(wire, buffer.get(), state.position());
            std::memcpy(wire + state.position(), stream.data() + at, ProtocolUtils::kHeaderSize - state.position());
        }
        at += n;
        const char* why = nullptr;
        const auto step = state.advance(buffer.get(), n, why);
        if (step == LinkFraming::MessageReadState::stBadHeader) {
            FUZZ_CHECK(why != nullptr);
            break;
        }
        if (headerEnds) {
            // Valid: version 1, length within the limit, now in host order.
            const auto* header = reinterpret_cast<const ProtocolUtils::MessageHeader*>(buffer.get());
            FUZZ_CHECK(header->version == 1);
            FUZZ_CHECK(header->payloadLength <= ProtocolUtils::kMaxPayloadLength);
            uint16_t lengthOnWire = 0;
            std::memcpy(&lengthOnWire, wire + 8, 2);
            FUZZ_CHECK(ntohs(lengthOnWire) == header->payloadLength);
            FUZZ_CHECK(state.headerSeen());
        }
        if (step == LinkFraming::MessageReadState::stComplete) {
            const auto* header = reinterpret_cast<const ProtocolUtils::MessageHeader*>(buffer.get());
            FUZZ_CHECK(state.total() == ProtocolUtils::kHeaderSize + header->payloadLength);
            FUZZ_CHECK(state.total() <= ProtocolUtils::kMaxMessageSize);
            state.startNext();
        }
    }
    return 0;
}
