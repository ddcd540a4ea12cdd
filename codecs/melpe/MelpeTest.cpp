/*
 * Tests two behaviours of the encoder: it refuses a rate it does not know, and 2400 bit/s frames
 * carry an alternating sync bit. newEncoder asks for the state size, allocates that many bytes and
 * initialises them, so each test owns its encoder state as a byte vector that can be compared
 * whole.
 */
#include "codecs/melpe/Melpe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/melpe/MelpeSignalsForTests.h"

using namespace melpe;

namespace {

std::vector<uint8_t> newEncoder() {
    int32_t size = 0;
    melpeGetEncoderStateSize(&size);
    EXPECT_GT(size, 0);
    std::vector<uint8_t> state(static_cast<size_t>(size));
    melpeInitEncoder(state.data());
    return state;
}

TEST(MelpeTest, UnknownRateWritesNothingAndLeavesTheStateAlone) {
    std::vector<uint8_t> state = newEncoder();
    std::vector<int16_t> speech = TestSignals::vowel(720);
    uint8_t frame[7];
    // This first call leaves a non-initial state, so the comparison below would catch an
    // invalid-rate call that resets it.
    melpeEncode(state.data(), speech.data(), 1, 2400, frame);  // some history first
    const std::vector<uint8_t> before = state;
    // None of these rates is 2400, 1200 or 600, so framesPerCall gives 0 for each; the 720 samples
    // would cover even the longest call.
    for (int16_t rate : {int16_t(0), int16_t(4800), int16_t(-2400), int16_t(2401)}) {
        uint8_t bits[16];
        // The 0xA5 fill shows whether the call writes any byte, and the copy shows whether it
        // touches the input.
        std::memset(bits, 0xA5, sizeof(bits));
        std::vector<int16_t> copy = speech;
        melpeEncode(state.data(), copy.data(), 0, rate, bits);
        for (uint8_t b : bits) {
            EXPECT_EQ(b, 0xA5) << rate;
        }
        EXPECT_TRUE(state == before) << rate;
        EXPECT_EQ(copy, speech) << rate;
    }
}

TEST(MelpeTest, SyncBitAlternatesFromOne) {
    std::vector<uint8_t> state = newEncoder();
    const std::vector<int16_t> speech = TestSignals::vowel(180 * 6);
    for (int i = 0; i < 6; ++i) {
        std::vector<int16_t> block(speech.begin() + 180 * i, speech.begin() + 180 * (i + 1));
        uint8_t bits[7];
        melpeEncode(state.data(), block.data(), 1, 2400, bits);
        // Parameter bit 5 travels as transmitted bit 53: byte 6, bit 5.
        EXPECT_EQ((bits[6] >> 5) & 1, i % 2 == 0 ? 1 : 0) << i;
        // Only 54 of the 56 bits in seven bytes are used, so the top two bits of byte 6 must stay
        // 0.
        EXPECT_EQ(bits[6] & 0xC0, 0);
    }
}

}  // namespace
