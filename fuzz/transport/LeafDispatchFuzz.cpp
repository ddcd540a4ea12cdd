// Messages from a Keltohub router as the link's dispatcher handles them, on
// a link that is not started (nothing leaves it) with one registered stream:
// a sequence of messages, each a type, a transaction id and a payload, given
// to the dispatcher as the stream link delivers them, or checked and
// dispatched as a datagram of the UDP path delivers them (then the link's
// tasks are let run, so that only one thread touches the link at a time).

#include <cstring>
#include <vector>

#include "common/pools/ReferencedBuffer.h"
#include "fuzz/FuzzTarget.h"
#include "tessal/transport/link/IStreamNotifications.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/ProtocolUtils.h"

namespace {

class DispatchFuzzOwner : public IStreamNotifications {
public:
    void onStreamConnected(Leaf*, uint16_t) override {}
    void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) override {}
    void onStreamPacketReceived(Leaf*, uint16_t, const uint8_t* bytes, size_t size) override {
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < size; ++i) {
            sink = sink ^ bytes[i];
        }
    }
};

class DispatchFuzzLeaf : public Leaf {
public:
    DispatchFuzzLeaf() : Leaf(nullptr, nullptr, "fuzz-device", "fuzz-node") {}
    ~DispatchFuzzLeaf() override { drainTasks(); }
    using Leaf::drainTasks;
    using Leaf::processInboundMessage;
};

}  // namespace

TESSAL_FUZZ_TARGET(LeafDispatch) {
    FuzzSupport::FuzzInput input(data, size);
    DispatchFuzzOwner owner;
    DispatchFuzzLeaf leaf;
    leaf.registerStream(&owner, "mission", "stream");
    while (input.remaining() > 0) {
        const bool byUdp = input.takeBool();
        const uint16_t type = input.takeInRange(0, 26);
        const uint32_t transactionId = input.takeInt<uint8_t>();
        const std::vector<uint8_t> payload = input.takeBytes(input.takeInt<uint16_t>() % 600);
        if (byUdp) {
            // A datagram's bytes as the streamer hands them over: header and
            // all from the input, in network order.
            const std::vector<uint8_t> raw = payload;
            ReferencedBuffer* b = leaf.onPacketReceiverAllocateReferencedBuffer(0, raw.data(), raw.size());
            if (b != nullptr) {
                leaf.onPacketReceived(0, b);
            }
            leaf.drainTasks();
            continue;
        }
        ReferencedBuffer* b =
            leaf.getMessageBufferPool().allocate(nullptr, ProtocolUtils::kHeaderSize + payload.size());
        FUZZ_CHECK(b != nullptr);
        auto* header = reinterpret_cast<ProtocolUtils::MessageHeader*>(b->data().data());
        if (!ProtocolUtils::writeHeader(header, 0, static_cast<ProtocolUtils::MessageType>(type), transactionId,
                                        payload.data(), payload.size(), 0)) {
            b->release();
            continue;
        }
        leaf.processInboundMessage(b, false);
    }
    return 0;
}
