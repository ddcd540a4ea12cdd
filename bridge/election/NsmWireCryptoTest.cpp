#include "bridge/election/NsmWireCrypto.h"

#include <gtest/gtest.h>

#include <functional>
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

// The envelope with bytes of its IV flipped, as an outsider can without the
// key: IV byte i flips bit for bit plaintext byte i of the first block, where
// the sender value (bytes 3 to 10) and the counter (11 to 14) lie.
std::string withIvFlipped(std::string envelope, size_t offset, const std::vector<uint8_t>& mask) {
    for (size_t i = 0; i < mask.size(); i++) {
        envelope[offset + i] = static_cast<char>(static_cast<uint8_t>(envelope[offset + i]) ^ mask[i]);
    }
    return envelope;
}

// A clock the replay check reads, moved by hand (milliseconds).
struct HandClock {
    int64_t now = 1000000;
    std::function<int64_t()> function() {
        return [this] { return now; };
    }
};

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
    // Another key: the packet never comes back. The envelope carries no
    // authentication, so about one in 256 decrypts to a valid padding and
    // gives bytes, which the packet decoder then refuses; nearly all give
    // nothing.
    int empty = 0;
    for (int i = 0; i < 64; i++) {
        const std::string foreign = receiver.wireDecrypt(stranger.wireEncrypt("foreign"), &replayed);
        EXPECT_NE(foreign, "foreign");
        EXPECT_FALSE(replayed);
        empty += foreign.empty() ? 1 : 0;
    }
    EXPECT_GE(empty, 48);

    nsm::NsmWireCrypto uninitialised;
    EXPECT_EQ(uninitialised.wireEncrypt("x"), "");
    EXPECT_EQ(uninitialised.wireDecrypt(one), "");
}

TEST(NsmWireCryptoTest, AForgedHighCounterDoesNotSilenceTheSender) {
    HandClock clock;
    nsm::NsmWireCrypto sender;
    nsm::NsmWireCrypto receiver;
    ASSERT_TRUE(sender.initFromCryptoPassword(kCryptoTestPassword, nullptr));
    ASSERT_TRUE(receiver.initFromCryptoPassword(kCryptoTestPassword, nullptr));
    receiver.setClockForTests(clock.function());
    receiver.setReplayLimits(3000, 8);

    const std::string one = sender.wireEncrypt("one");
    const std::string two = sender.wireEncrypt("two");
    EXPECT_EQ(receiver.wireDecrypt(one), "one");
    EXPECT_EQ(receiver.wireDecrypt(two), "two");

    // The second envelope again, its counter's high byte flipped: it opens,
    // to a counter near 2^32, and to the captured packet.
    const std::string forged = withIvFlipped(two, 11, {0xFF});
    EXPECT_EQ(counterOf(openEnvelope(forged)), counterOf(openEnvelope(two)) ^ 0xFF000000u);
    bool replayed = true;
    EXPECT_EQ(receiver.wireDecrypt(forged, &replayed), "two");
    EXPECT_FALSE(replayed);
    // It does not become the floor: the genuine sender's next envelopes are
    // accepted, and the forgery sent again is refused.
    for (int i = 0; i < 5; i++) {
        clock.now += 1000;
        const std::string next = sender.wireEncrypt("next " + std::to_string(i));
        EXPECT_EQ(receiver.wireDecrypt(next, &replayed), "next " + std::to_string(i));
        EXPECT_FALSE(replayed);
    }
    EXPECT_EQ(receiver.wireDecrypt(forged, &replayed), "");
    EXPECT_TRUE(replayed);
    // Plain re-sends are still refused.
    EXPECT_EQ(receiver.wireDecrypt(two, &replayed), "");
    EXPECT_TRUE(replayed);
    EXPECT_EQ(receiver.wireDecrypt(one, &replayed), "");
    EXPECT_TRUE(replayed);

    // Nor on a receiver that hears the forgery first.
    nsm::NsmWireCrypto late;
    ASSERT_TRUE(late.initFromCryptoPassword(kCryptoTestPassword, nullptr));
    late.setClockForTests(clock.function());
    late.setReplayLimits(3000, 8);
    const std::string captured = sender.wireEncrypt("captured");
    EXPECT_EQ(late.wireDecrypt(withIvFlipped(captured, 11, {0xFF, 0xFF})), "captured");
    for (int i = 0; i < 3; i++) {
        clock.now += 1000;
        EXPECT_EQ(late.wireDecrypt(sender.wireEncrypt("genuine")), "genuine");
    }
}

TEST(NsmWireCryptoTest, AFloorTheSenderNeverReachesIsResetAfterTheHoldOff) {
    LogCapture log;
    HandClock clock;
    nsm::NsmWireCrypto sender;
    nsm::NsmWireCrypto receiver;
    ASSERT_TRUE(sender.initFromCryptoPassword(kCryptoTestPassword, nullptr));
    ASSERT_TRUE(receiver.initFromCryptoPassword(kCryptoTestPassword, nullptr));
    receiver.setClockForTests(clock.function());
    receiver.setReplayLimits(3000, 8);

    std::vector<std::string> captured;
    for (int i = 0; i < 3; i++) {
        captured.push_back(sender.wireEncrypt("genuine " + std::to_string(i)));
        EXPECT_EQ(receiver.wireDecrypt(captured.back()), "genuine " + std::to_string(i));
    }
    // Two consecutive envelopes both raised by the same flip confirm each
    // other: the floor goes far above anything the sender will send.
    EXPECT_EQ(receiver.wireDecrypt(withIvFlipped(captured[1], 11, {0x80})), "genuine 1");
    EXPECT_EQ(receiver.wireDecrypt(withIvFlipped(captured[2], 11, {0x80})), "genuine 2");

    // The sender's envelopes are refused until they have been for longer
    // than the hold-off; then the entry is reset, with one warning line.
    int refused = 0;
    int64_t firstRefusal = -1;
    int64_t acceptedAt = -1;
    for (int i = 0; i < 10 && acceptedAt < 0; i++) {
        clock.now += 1000;
        bool replayed = false;
        const std::string text = "later " + std::to_string(i);
        if (receiver.wireDecrypt(sender.wireEncrypt(text), &replayed) == text) {
            acceptedAt = clock.now;
        } else {
            EXPECT_TRUE(replayed);
            refused++;
            if (firstRefusal < 0) {
                firstRefusal = clock.now;
            }
        }
    }
    ASSERT_GT(acceptedAt, 0);
    EXPECT_GT(acceptedAt - firstRefusal, 3000);
    EXPECT_LE(acceptedAt - firstRefusal, 4000);
    EXPECT_EQ(refused, 4);
    size_t warnings = 0;
    for (const auto& line : log.lines()) {
        if (line.level == ILogger::Warning && line.text.find("replay state of the sender reset") != std::string::npos) {
            warnings++;
        }
    }
    EXPECT_EQ(warnings, 1u);
    // From then on the sender is heard, and its re-sends refused again.
    const std::string after = sender.wireEncrypt("after");
    EXPECT_EQ(receiver.wireDecrypt(after), "after");
    EXPECT_EQ(receiver.wireDecrypt(after), "");

    // One captured envelope re-sent for far longer than the hold-off is
    // refused every time: its counter never moves.
    for (int i = 0; i < 20; i++) {
        clock.now += 500;
        bool replayed = false;
        EXPECT_EQ(receiver.wireDecrypt(captured[0], &replayed), "");
        EXPECT_TRUE(replayed);
    }
}

TEST(NsmWireCryptoTest, InventedSenderValuesDoNotEvictAPeerHeardWithinTheHoldOff) {
    HandClock clock;
    nsm::NsmWireCrypto peer;
    nsm::NsmWireCrypto receiver;
    ASSERT_TRUE(peer.initFromCryptoPassword(kCryptoTestPassword, nullptr));
    ASSERT_TRUE(receiver.initFromCryptoPassword(kCryptoTestPassword, nullptr));
    receiver.setClockForTests(clock.function());
    receiver.setReplayLimits(3000, 8);

    const std::string first = peer.wireEncrypt("first");
    const std::string second = peer.wireEncrypt("second");
    EXPECT_EQ(receiver.wireDecrypt(first), "first");
    EXPECT_EQ(receiver.wireDecrypt(second), "second");

    // 2,000 sender values made up from the captured envelope, each heard
    // once, within one second.
    for (uint32_t i = 1; i <= 2000; i++) {
        const std::string invented =
            withIvFlipped(second, 3, {0x5A, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        ASSERT_EQ(receiver.wireDecrypt(invented), "second") << i;
        if (i % 200 == 0) {
            clock.now += 100;
        }
    }
    EXPECT_EQ(receiver.senderCount(), nsm::NsmWireCrypto::kMaxSenders);

    // The peer's entry is still there: its re-sends are refused, its next
    // envelopes taken.
    bool replayed = false;
    EXPECT_EQ(receiver.wireDecrypt(second, &replayed), "");
    EXPECT_TRUE(replayed);
    EXPECT_EQ(receiver.wireDecrypt(first, &replayed), "");
    EXPECT_TRUE(replayed);
    EXPECT_EQ(receiver.wireDecrypt(peer.wireEncrypt("third")), "third");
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
