/*
 * Checks the crypto-backed Utils helpers: generateUuid's brace-wrapped 38-character texts that
 * survive a parse and reprint unchanged, randomBytesBelow255's exclusion of 0xFF and its spread,
 * and sha256Hex's upper-case digests of two fixed inputs.
 */
#include "common/crypto/UtilsCrypto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/base/UtilsTime.h"

namespace {

TEST(UtilsUuid, GenerateGivesDistinctLowerCaseTexts) {
    const std::string a = Utils::generateUuid();
    const std::string b = Utils::generateUuid();
    EXPECT_NE(a, b);
    for (const std::string& text : {a, b}) {
        ASSERT_EQ(text.size(), 38U) << text;
        EXPECT_EQ(text.front(), '{');
        EXPECT_EQ(text.back(), '}');
        uint8_t bytes[16];
        EXPECT_TRUE(Utils::stringToUuid(text.c_str(), bytes)) << text;
        std::string again;
        // Reprinting the parsed bytes gives the same text only if generateUuid already returned
        // uuidToString's form.
        Utils::uuidToString(bytes, again);
        EXPECT_EQ(again, text) << "not lower case";
    }
}

TEST(UtilsRandom, RandomBytesBelow255NeverFF) {
    // Prefilled with 0xFF, so a byte the function skipped would show up as 0xFF in the set.
    std::vector<uint8_t> buffer(4096, 0xFF);
    Utils::randomBytesBelow255(buffer.data(), buffer.size());
    std::set<uint8_t> seen(buffer.begin(), buffer.end());
    EXPECT_EQ(seen.count(0xFF), 0U);
    // Over 200 distinct values of the 255 possible shows that the bytes spread rather than repeat.
    EXPECT_GT(seen.size(), 200U);
    // A zero length with a null buffer runs no iteration.
    Utils::randomBytesBelow255(nullptr, 0);
}

TEST(UtilsHex, Sha256Hex) {
    EXPECT_EQ(Utils::sha256Hex(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(Utils::sha256Hex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

}  // namespace
