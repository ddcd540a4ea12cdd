// A message from a Keltohub router as the link reads it: the header checked
// and turned to host order, the payload parsed, every member read by the
// getters (a failing one leaves its output alone; the integer getters agree).
// A payload that reads writes (through the outbound builder) a
// message that reads back to the same payload; an empty object goes out as
// the bare header.

#include "common/pools/BufferPool.h"
#include "common/pools/ReferencedBuffer.h"
#include "fuzz/FuzzTarget.h"
#include "tessal/transport/core/IReferencedBufferQueue.h"
#include "tessal/transport/link/ProtocolUtils.h"

#include <string>
#include <vector>

namespace {

// Keeps the one buffer the builder hands over.
class KeptBufferQueue : public IReferencedBufferQueue {
public:
    ~KeptBufferQueue() override {
        if (kept != nullptr) {
            kept->release();
        }
    }
    void enqueue(ReferencedBuffer* buffer) override {
        FUZZ_CHECK(kept == nullptr);
        buffer->addRef();
        kept = buffer;
    }
    bool isQueueEmpty() override { return kept == nullptr; }

    ReferencedBuffer* kept = nullptr;
};

void readEveryMember(const ProtocolUtils::InboundMessage& message) {
    if (!message.getPayload().is_object()) {
        return;
    }
    for (const auto& [key, value] : message.getPayload().items()) {
        // A getter that fails leaves its output as it was; the two integer
        // getters agree wherever both take the member.
        std::string text = "unchanged";
        uint16_t small = 0xABCD;
        uint64_t number = 0x1234;
        FUZZ_CHECK(message.getString(key.c_str(), text) == value.is_string());
        FUZZ_CHECK(value.is_string() || text == "unchanged");
        const bool smallTaken = message.getU16(key.c_str(), small);
        FUZZ_CHECK(smallTaken || small == 0xABCD);
        if (message.getNumber(key.c_str(), number)) {
            FUZZ_CHECK(smallTaken && small == static_cast<uint16_t>(number));
        } else {
            FUZZ_CHECK(number == 0x1234);
        }
    }
}

}  // namespace

TESSAL_FUZZ_TARGET(RouterMessage) {
    using namespace ProtocolUtils;
    if (size < kHeaderSize) {
        return 0;
    }
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(data, size);
    FUZZ_CHECK(buffer != nullptr);
    auto* header = reinterpret_cast<MessageHeader*>(buffer->data().data());
    const char* error = nullptr;
    if (!header->validate(error)) {
        // The version is tested before the length.
        FUZZ_CHECK(error != nullptr);
        FUZZ_CHECK(std::string(error) ==
                   (data[0] != kProtocolVersion ? "invalid protocol version" : "invalid payload size"));
        buffer->release();
        return 0;
    }
    header->toHostOrder();
    FUZZ_CHECK(header->payloadLength <= kMaxPayloadLength);

    InboundMessage message(buffer);
    if (message.parsePayload()) {
        FUZZ_CHECK(size_t(header->payloadLength) <= size - kHeaderSize);
        readEveryMember(message);
        if (message.getPayload().is_object()) {
            KeptBufferQueue queue;
            OutboundMessage again(&pool, static_cast<MessageType>(header->type), &queue);
            for (const auto& [key, value] : message.getPayload().items()) {
                again.setValue(key.c_str(), value);
            }
            if (again.send(header->transactionId) != 0) {
                FUZZ_CHECK(queue.kept != nullptr);
                InboundMessage reread(queue.kept);
                if (message.getPayload().empty()) {
                    // A message built without members goes out as the bare
                    // header, which reads as having no payload.
                    FUZZ_CHECK(queue.kept->data().length() == kHeaderSize);
                    FUZZ_CHECK(!reread.parsePayload());
                } else {
                    FUZZ_CHECK(reread.parsePayload());
                    FUZZ_CHECK(reread.getPayload() == message.getPayload());
                }
            }
        }
    } else {
        FUZZ_CHECK(message.getPayload().is_null());
    }
    buffer->release();
    return 0;
}
