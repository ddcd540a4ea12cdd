/*
 * Checks SHA-1 against known digests of empty and "abc" input, both into a caller's buffer and
 * into the function's static buffer. Also checks that repeated random draws spread over many
 * values.
 */
#include "common/crypto/CryptoBasics.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/base/UtilsText.h"

namespace {

TEST(CryptoBasics, Sha1KnownDigests) {
    struct Case {
        std::string data;
        std::string hex;
    };
    for (const auto& c : {Case{"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
                          Case{"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"}}) {
        uint8_t digest[20] = {};
        // The returned pointer must be the caller's own buffer, not the static one.
        EXPECT_EQ(Crypto::sha1(c.data.data(), c.data.size(), digest), digest);
        EXPECT_EQ(Utils::bytesToHex(digest, 20), c.hex);
    }
    // A null output selects the function's static buffer, which must hold the same digest.
    const uint8_t* shared = Crypto::sha1("abc", 3, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(Utils::bytesToHex(shared, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(CryptoBasics, RandomUint16Varies) {
    std::set<uint16_t> seen;
    // Sixty-four draws keep the chance of a false failure negligible while staying fast.
    for (int i = 0; i < 64; ++i) {
        seen.insert(Crypto::randomUint16());
    }
    // 64 draws of 16 bits with fewer than 32 distinct values would be absurd.
    EXPECT_GT(seen.size(), 32U);
}

}  // namespace
