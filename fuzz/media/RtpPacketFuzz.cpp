// A received datagram loaded as an RTP packet and decoded with the codec its
// payload type names (payload table with the built-in map, engine format 48
// kHz stereo, so a payload expands the most): the header length is 0 or at
// least the fixed header, and a decode never gives more than the decode area
// holds.

#include "fuzz/FuzzTarget.h"
#include "tessal/media/codecs/IDecoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/rtp/RtpPacket.h"

#include <memory>

TESSAL_FUZZ_TARGET(RtpPacket) {
    static RtpPayloadManager table;
    static const bool mapped = (table.setRtpMap(RtpPayloadManager::defaultRtpMap()), table.setEngineFormat(48000, 2), true);
    (void)mapped;
    static std::unique_ptr<int16_t[]> area(new int16_t[RtpPacket::kDecodeAreaSamples]);

    const size_t header = RtpPacket::computeHeaderLength(data, size);
    FUZZ_CHECK(header == 0 || header >= 12);

    RtpPacket packet;
    if (!packet.setFromRaw(data, size)) {
        FUZZ_CHECK(size <= 11);
        return 0;
    }
    FUZZ_CHECK(packet.getSize() == size);
    std::unique_ptr<IDecoder> decoder(table.createDecoderForPayloadType(data[1] & 0x7F));
    if (decoder == nullptr || !decoder->start()) {
        return 0;
    }
    packet.setDecodeArea(area.get());
    const uint64_t decoded = packet.decode(decoder.get());
    FUZZ_CHECK(decoded <= RtpPacket::kDecodeAreaSamples);
    FUZZ_CHECK(decoded == 0 || (header != 0 && header <= size));
    FUZZ_CHECK(packet.takeSamples(decoded + 1) == decoded);
    decoder->stop();
    return 0;
}
