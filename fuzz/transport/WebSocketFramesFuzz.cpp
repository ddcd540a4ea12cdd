// WebSocket frames from a router as the link's reader takes them: bytes
// appended in pieces the input sizes, every whole frame taken before more
// come, a binary frame's payload inverted back and checked as one router
// message. A frame is handed on only whole and within the largest message;
// what the reader keeps never exceeds what came; a message that passes the
// check is exactly its header and the payload it declares.

#include "common/base/UtilsText.h"
#include "fuzz/FuzzTarget.h"
#include "tessal/transport/link/LinkFraming.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

TESSAL_FUZZ_TARGET(WebSocketFrames) {
    FuzzSupport::FuzzInput input(data, size);
    const size_t chunk = input.takeInRange(1, 1024);
    const std::vector<uint8_t> stream = input.takeRest();
    LinkFraming::WebSocketFrameReader reader;
    size_t appended = 0;
    size_t taken = 0;
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(chunk, stream.size() - at);
        reader.append(stream.data() + at, n);
        at += n;
        appended += n;
        for (;;) {
            LinkFraming::WebSocketFrame frame;
            uint64_t declared = 0;
            const auto result = reader.next(frame, ProtocolUtils::kMaxMessageSize, declared);
            if (result == LinkFraming::WebSocketFrameReader::frIncomplete) {
                break;
            }
            if (result == LinkFraming::WebSocketFrameReader::frTooLong) {
                // The link ends here: nothing more is read.
                FUZZ_CHECK(declared > ProtocolUtils::kMaxMessageSize);
                return 0;
            }
            FUZZ_CHECK(frame.length <= ProtocolUtils::kMaxMessageSize);
            FUZZ_CHECK(frame.rsv <= 7 && frame.opcode <= 15);
            taken += 2 + frame.length;
            FUZZ_CHECK(taken <= appended);
            if (frame.opcode != 2) {
                continue;
            }
            Utils::invertBytes(frame.payload, frame.length);
            const char* why = nullptr;
            const auto check = LinkFraming::checkFramedMessage(frame.payload, frame.length, why);
            if (check == LinkFraming::fmOk) {
                uint16_t length = 0;
                std::memcpy(&length, frame.payload + 8, 2);
                FUZZ_CHECK(frame.length == ProtocolUtils::kHeaderSize + ntohs(length));
                reinterpret_cast<ProtocolUtils::MessageHeader*>(frame.payload)->toHostOrder();
            } else if (check == LinkFraming::fmBadHeader) {
                FUZZ_CHECK(why != nullptr);
            }
        }
        FUZZ_CHECK(reader.buffered() <= appended);
    }
    return 0;
}
