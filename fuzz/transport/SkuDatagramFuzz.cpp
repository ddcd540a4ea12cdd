// A datagram at the shared-key UDP streamer, as its reader checks it: from
// the router's address or another, encrypted (AES-256-CBC or ChaCha20, full
// IVs or an IV table) or clear, after a given last counter. An accepted
// datagram's payload lies inside the datagram or the decryption scratch and
// its counter becomes the last one; the same datagram again is refused.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "tessal/transport/link/SharedKeyUdpStreamer.h"

namespace {

constexpr int kSkuFuzzRouterPort = 40001;

sockaddr_storage skuFuzzAddress(bool router) {
    sockaddr_storage storage{};
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(router ? kSkuFuzzRouterPort : kSkuFuzzRouterPort + 1);
    return storage;
}

// Streamers made once per form (the key derivation is slow); never started,
// so the checks run on the calling thread alone.
SharedKeyUdpStreamer& skuFuzzStreamer(unsigned form) {
    static std::unique_ptr<SharedKeyUdpStreamer> streamers[5];
    std::unique_ptr<SharedKeyUdpStreamer>& s = streamers[form];
    if (!s) {
        s = std::make_unique<SharedKeyUdpStreamer>("SKUS:", nullptr, 0);
        s->setSessionId(0x5A01);
        s->setTargetHost("127.0.0.1");
        s->setTargetPort(kSkuFuzzRouterPort);
        s->setPreferredAddressFamily(AF_INET);
        if (form != 0) {
            s->setStreamingPassword("00112233445566778899AABBCCDDEEFF");
            s->setCipherType(form <= 2 ? 1 : 3);
            s->setIvTableSize(form % 2 == 0 ? 4096 : 0);
        }
        std::string failure;
        FUZZ_CHECK(s->prepare(failure));
    }
    return *s;
}

}  // namespace

TESSAL_FUZZ_TARGET(SkuDatagram) {
    FuzzSupport::FuzzInput input(data, size);
    const unsigned form = input.takeInRange(0, 4);
    const bool fromRouter = input.takeByte() != 0xFF;
    const uint32_t last = input.takeInt<uint32_t>();
    const std::vector<uint8_t> datagram = input.takeRest();
    SharedKeyUdpStreamer& streamer = skuFuzzStreamer(form);

    streamer.setLastReceivedCounter(last);
    std::vector<uint8_t> bytes = datagram;
    SharedKeyUdpStreamer::Opened opened;
    const auto result = streamer.checkDatagram(bytes.data(), bytes.size(), skuFuzzAddress(fromRouter), opened);
    if (!fromRouter) {
        FUZZ_CHECK(result == SharedKeyUdpStreamer::ckUnexpectedPeer);
    }
    if (result != SharedKeyUdpStreamer::ckAccepted) {
        return 0;
    }
    // The payload lies within what the reader holds: the datagram, or for
    // the encrypted form a plaintext no longer than it.
    FUZZ_CHECK(opened.payload != nullptr || opened.length == 0);
    FUZZ_CHECK(opened.length + (form == 0 ? SharedKeyUdpStreamer::kClearHeaderLength
                                          : SharedKeyUdpStreamer::kInnerHeaderLength) <=
               datagram.size());
    if (form == 0) {
        FUZZ_CHECK(opened.payload == bytes.data() + SharedKeyUdpStreamer::kClearHeaderLength);
        return 0;
    }
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < opened.length; ++i) {
        sink = sink ^ opened.payload[i];
    }
    // Taken once: the same bytes again are a replay (unless the counter
    // taken was 0, which leaves the check open as after a start).
    const uint8_t* counterBytes = opened.payload - 4;
    const uint32_t counter = (uint32_t{counterBytes[0]} << 24) | (uint32_t{counterBytes[1]} << 16) |
                             (uint32_t{counterBytes[2]} << 8) | counterBytes[3];
    if (counter == 0) {
        return 0;
    }
    bytes = datagram;
    FUZZ_CHECK(streamer.checkDatagram(bytes.data(), bytes.size(), skuFuzzAddress(true), opened) ==
               SharedKeyUdpStreamer::ckCounterRefused);
    return 0;
}
