#include "bridge/election/NsmWireCrypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/UtilsText.h"
#include "common/testing/LogCaptureForTests.h"

namespace {

using TestSupport::LogCapture;

constexpr const char* kCryptoTestPassword = "00112233445566778899AABBCCDDEEFF";

// The plaintext of an envelope: opened with the transformer directly, so
// that no replay check is involved.
std::string openEnvelope(const std::string& envelope) {
    uint8_t key[Crypto::kDerivedKeyLength];
    std::vector<uint8_t> material(std::string(kCryptoTestPassword).size() / 2);
    Utils::hexToBytes(kCryptoTestPassword, material.data());
    EXPECT_EQ(Crypto::deriveKey(material.data(), material.size(), key), Crypto::kDerivedKeyLength);
    auto decryptor = Crypto::newDecryptor(Crypto::Transformer::cmAes256Cbc, key, 256);
    std::string plain(envelope.size(), '\0');
    const size_t n = decryptor->transform(reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size(), 0,
                                          reinterpret_cast<uint8_t*>(plain.data()));
    plain.resize(n);
    return plain;
}

uint32_t counterOf(const std::string& plain) {
    const auto* h = reinterpret_cast<const uint8_t*>(plain.data());
    return (uint32_t{h[11]} << 24) | (uint32_t{h[12]} << 16) | (uint32_t{h[13]} << 8) | h[14];
}

TEST(NsmWireCryptoTest, EnvelopeSizeHeaderAndCounters) {
    nsm::NsmWireCrypto crypto;
    ASSERT_TRUE(crypto.initFromCryptoPassword(kCryptoTestPassword, nullptr));
    EXPECT_NE(crypto.getSenderValue(), 0u);

    const std::string packet33(33, 'p');
    const std::string first = crypto.wireEncrypt(packet33);
    EXPECT_EQ(first.size(), 80u);
    const std::string second = crypto.wireEncrypt(std::string(20, 'p'));
    EXPECT_EQ(second.size(), 64u);

    const std::string plain = openEnvelope(first);
    ASSERT_EQ(plain.size(), 15u + 33u);
    EXPECT_EQ(plain.substr(0, 3), std::string("\x01\0\0", 3));
    uint64_t sender = 0;
    for (int i = 3; i < 11; i++) {
        sender = (sender << 8) | static_cast<uint8_t>(plain[i]);
    }
    EXPECT_EQ(sender, crypto.getSenderValue());
    EXPECT_EQ(counterOf(plain), 1u);
    EXPECT_EQ(plain.substr(15), packet33);
    EXPECT_EQ(counterOf(openEnvelope(second)), 2u);

    EXPECT_TRUE(crypto.wireEncrypt("").empty());
}

TEST(NsmWireCryptoTest, DecryptRefusesShortForeignAndReplayedEnvelopes) {
    nsm::NsmWireCrypto sender;
    nsm::NsmWireCrypto receiver;
    nsm::NsmWireCrypto stranger;
    ASSERT_TRUE(sender.initFromCryptoPassword(kCryptoTestPassword, nullptr));
    ASSERT_TRUE(receiver.initFromCryptoPassword(kCryptoTestPassword, nullptr));
    ASSERT_TRUE(stranger.initFromCryptoPassword("0102", nullptr));

    const std::string one = sender.wireEncrypt("packet one");
    const std::string two = sender.wireEncrypt("packet two");
    bool replayed = true;
    EXPECT_EQ(receiver.wireDecrypt(one, &replayed), "packet one");
    EXPECT_FALSE(replayed);
    EXPECT_EQ(receiver.wireDecrypt(two, &replayed), "packet two");

    // Again, or an older one: refused as a replay.
    EXPECT_EQ(receiver.wireDecrypt(two, &replayed), "");
    EXPECT_TRUE(replayed);
    EXPECT_EQ(receiver.wireDecrypt(one, &replayed), "");
    EXPECT_TRUE(replayed);

    // Another sender's counters are its own.
    EXPECT_EQ(receiver.wireDecrypt(receiver.wireEncrypt("own"), &replayed), "own");

    EXPECT_EQ(receiver.wireDecrypt(std::string(30, 'x'), &replayed), "");
    EXPECT_FALSE(replayed);
    EXPECT_EQ(receiver.wireDecrypt(stranger.wireEncrypt("foreign"), &replayed), "");
    EXPECT_FALSE(replayed);

    nsm::NsmWireCrypto uninitialised;
    EXPECT_EQ(uninitialised.wireEncrypt("x"), "");
    EXPECT_EQ(uninitialised.wireDecrypt(one), "");
}

TEST(NsmWireCryptoTest, PasswordValidation) {
    LogCapture log;
    struct Case {
        std::string password;
        bool accepted;
        const char* error;  // logged when refused; null: nothing
    };
    const char* invalid = "cryptoPassword failed validation (expect hex-encoded key material)";
    std::string longest;
    while (longest.size() < 512) {
        longest += "ab";
    }
    for (const auto& c : std::vector<Case>{
             {"", false, nullptr},
             {"a1B2", true, nullptr},
             {"a1:B2", true, nullptr},
             {"a1B", false, invalid},
             {"a1G2", false, invalid},
             {"a1::b2", false, invalid},
             {longest, true, nullptr},          // 512 characters
             {longest + "ab", false, invalid},  // 514 characters
         }) {
        const size_t before = log.lines().size();
        nsm::NsmWireCrypto crypto;
        EXPECT_EQ(crypto.initFromCryptoPassword(c.password, &log), c.accepted) << c.password;
        const auto lines = log.lines();
        if (c.accepted) {
            ASSERT_EQ(lines.size(), before + 1) << c.password;
            EXPECT_EQ(lines.back().text, "wire payload encryption enabled");
        } else if (c.error != nullptr) {
            ASSERT_EQ(lines.size(), before + 1) << c.password;
            EXPECT_EQ(lines.back().level, ILogger::Error);
            EXPECT_EQ(lines.back().text, c.error);
        } else {
            EXPECT_EQ(lines.size(), before);
        }
    }

    // Colons between pairs do not change the key.
    nsm::NsmWireCrypto plain;
    nsm::NsmWireCrypto colons;
    ASSERT_TRUE(plain.initFromCryptoPassword("a1b2", nullptr));
    ASSERT_TRUE(colons.initFromCryptoPassword("a1:b2", nullptr));
    EXPECT_EQ(colons.wireDecrypt(plain.wireEncrypt("same key")), "same key");
}

}  // namespace
