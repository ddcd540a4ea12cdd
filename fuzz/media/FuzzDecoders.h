#pragma once

// The check shared by the codec harnesses: one codec of the payload table's
// built-in map, made by the table as the jitter buffer gets it, decodes a run
// of payloads into output areas of random capacity.
//
// Input: a byte that picks the codec among the rows whose name starts with the
// family's prefix, a byte for the engine format (8, 16 or 48 kHz, mono or
// stereo), two bytes of output capacity in samples (up to 8191), then
// packets, each a 2-byte little-endian length and its bytes; a packet of
// length 0 asks for loss concealment where the codec has it. Each payload and
// each output area is an allocation of exactly its size, so the sanitizers
// see a read past the payload or a write past the capacity; the count a
// decode returns never exceeds the capacity.
//
// The table, the family's rows and one decoder per codec and engine format
// are made once (parsing the built-in map and making a decoder cost far more
// than a run's decodes, and so does making a resampler); each run starts its
// decoder afresh: stop and start remake the codec's state, and the resampler
// is reset, so that no state passes from one input to the next.

#include "fuzz/FuzzTarget.h"
#include "tessal/media/codecs/IDecoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace FuzzSupport {

inline int fuzzDecoderFamily(const char* prefix, const uint8_t* data, size_t size) {
    static RtpPayloadManager table;
    static const std::vector<ConfigurationObjects::RtpMapEntry> rows = RtpPayloadManager::defaultRtpMap();
    static const bool mapped = (table.setRtpMap(rows), true);
    (void)mapped;
    // Per family: the replay program runs every family through this one function.
    static std::map<std::string, std::vector<std::string>> families;
    static std::map<std::tuple<std::string, int32_t, int32_t>, std::unique_ptr<IDecoder>> decoders;
    std::vector<std::string>& names = families[prefix];
    if (names.empty()) {
        for (const auto& row : rows) {
            if (row.name.rfind(prefix, 0) == 0) {
                names.push_back(row.name);
            }
        }
    }
    FUZZ_CHECK(!names.empty());

    FuzzInput input(data, size);
    const std::string& name = names[input.takeByte() % names.size()];
    const uint8_t format = input.takeByte();
    static const int32_t kRates[] = {8000, 16000, 48000};
    const int32_t rate = kRates[(format & 0x7f) % 3];
    const int32_t channels = (format & 0x80) != 0 ? 2 : 1;
    const size_t capacity = input.takeInt<uint16_t>() & 0x1fff;

    std::unique_ptr<IDecoder>& decoder = decoders[{name, rate, channels}];
    if (!decoder) {
        table.setEngineFormat(rate, channels);
        decoder.reset(table.createDecoderByName(name.c_str()));
        FUZZ_CHECK(decoder != nullptr);
    }
    // The last run stopped it; start keeps the resampler, which forgets the
    // last run's stream.
    FUZZ_CHECK(decoder->start());
    if (decoder->getResampler() != nullptr) {
        decoder->getResampler()->reset();
    }
    std::unique_ptr<int16_t[]> output(new int16_t[capacity]);
    for (int packets = 0; packets < 64 && input.remaining() > 0; ++packets) {
        const size_t length = input.takeInt<uint16_t>();
        const std::vector<uint8_t> bytes = input.takeBytes(length);
        int32_t decoded = 0;
        if (bytes.empty()) {
            decoded = decoder->decodePlc(output.get(), capacity);
        } else {
            std::unique_ptr<uint8_t[]> payload(new uint8_t[bytes.size()]);
            std::copy(bytes.begin(), bytes.end(), payload.get());
            decoded = decoder->decode(payload.get(), bytes.size(), output.get(), capacity);
        }
        FUZZ_CHECK(decoded <= static_cast<int64_t>(capacity));
    }
    decoder->stop();
    return 0;
}

}  // namespace FuzzSupport
