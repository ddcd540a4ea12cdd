/*
 * Tests Crypto::Transformer and the key and byte derivations declared next to it. Packet sizes and
 * round trips are checked against the layout in the header. Ciphertexts are checked against
 * separate OpenSSL EVP calls and the openssl command-line tool. IV uniqueness is checked across
 * threads and across fork. Every test runs between CryptoTest::initialize in SetUp and
 * Crypto::deinitialize in TearDown. Pattern plaintexts and a fixed key are used so that expected
 * bytes can be computed outside the transformer.
 */
#include "common/crypto/Transformer.h"

#include "common/base/UtilsText.h"
#include "common/crypto/CryptoTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Passed as the salt to the openssl kdf tool in DeriveKeyMatchesTheOpenSslTool, so that test
// passes only when deriveKey's fixed salt is exactly this text.
const char kSaltText[] = "5e0c7a91-3b2d-4f86-9a1c-e7d4b0f2c863";

// Byte i is start + 7 * i truncated to 8 bits: start 1 gives 1, 8, 15, 22, and so on. Because 7 is
// odd, the values repeat only every 256 bytes.
Bytes patternBytes(size_t n, uint8_t start = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(start + i * 7);
    }
    return b;
}

// Built once on first use: 32 bytes starting at 0x40. Every test passes it with keyBits 256, so
// all 32 bytes count for both modes.
const Bytes& testKey() {
    static const Bytes key = patternBytes(32, 0x40);
    return key;
}

// Plain AES-256-CBC with padding, independent of the transformer.
Bytes aesCbcEncrypt(const Bytes& key, const uint8_t* iv, const Bytes& plain) {
    // Padding adds 1 to 16 bytes, so plain + 16 is the largest possible ciphertext. The vector is
    // shrunk to the real length n1 + n2 once Final has run.
    Bytes out(plain.size() + 16);
    int n1 = 0;
    int n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

class TransformerTest : public testing::Test {
protected:
    // Initialization runs per test, so each test starts from a freshly initialized crypto library.
    void SetUp() override { ASSERT_TRUE(CryptoTest::initialize()); }
    void TearDown() override { Crypto::deinitialize(); }
};

// Expected sizes follow the header's formulas applied to the bytes after the clear prefix. In mode
// 1 with 16 plaintext bytes, the ciphertext is (16 / 16 + 1) * 16 = 32 bytes, giving 48 with the
// IV or 34 with a table offset. The 20-byte case with 5 clear encrypts 15 bytes into 16. In mode 2
// with 160 bytes and 12 clear, the size is 16 + 12 + 148 = 176.
TEST_F(TransformerTest, PacketSizesAndRoundTrips) {
    // A 40-byte IV table shared by both ends.
    const Bytes table = patternBytes(40, 0x90);
    struct Case {
        int32_t mode;
        bool withTable;
        size_t plain;
        size_t clear;
        size_t expected;
    };
    for (const auto& c : std::vector<Case>{
             {1, false, 0, 0, 32},
             {1, false, 15, 0, 32},
             {1, false, 16, 0, 48},
             {1, true, 16, 0, 34},
             {1, false, 20, 5, 16 + 5 + 16},
             {1, true, 1200, 0, 2 + 1200 + 16},
             {2, false, 0, 0, 16},
             {2, false, 5, 0, 21},
             {2, true, 5, 0, 7},
             {2, false, 160, 12, 176},
         }) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " table " << c.withTable << " plain " << c.plain
                                        << " clear " << c.clear);
        auto enc = Crypto::newEncryptor(c.mode, testKey().data(), 256);
        auto dec = Crypto::newDecryptor(c.mode, testKey().data(), 256);
        ASSERT_EQ(enc->state(), Crypto::Transformer::stEncryptor);
        ASSERT_EQ(dec->state(), Crypto::Transformer::stDecryptor);
        if (c.withTable) {
            enc->setIvTable(table.data(), table.size());
            dec->setIvTable(table.data(), table.size());
        }
        const Bytes plain = patternBytes(c.plain);
        // Sized by the header's rule that inputLength + 32 always suffices for encryption.
        Bytes packet(c.plain + 32);
        size_t n = enc->transform(plain.data(), plain.size(), c.clear, packet.data());
        ASSERT_EQ(n, c.expected);
        const size_t ivField = c.withTable ? 2 : 16;
        if (c.withTable) {
            // The table offset is big-endian and must name a position inside the 40-byte table.
            EXPECT_LT(packet[0] * 256 + packet[1], static_cast<int>(table.size()));
        }
        // The clear prefix sits unencrypted right after the IV field.
        EXPECT_EQ(Bytes(packet.begin() + ivField, packet.begin() + ivField + c.clear),
                  Bytes(plain.begin(), plain.begin() + c.clear))
            << "clear prefix";

        Bytes back(n);
        size_t m = dec->transform(packet.data(), n, c.clear, back.data());
        // ChaCha20 with no plaintext decrypts to 0 bytes, which is the same value transform
        // returns on failure.
        if (c.plain == 0 && c.mode == 2) {
            EXPECT_EQ(m, 0u);  // an empty ChaCha20 packet reads like a failure
        } else {
            ASSERT_EQ(m, c.plain);
            EXPECT_EQ(Bytes(back.begin(), back.begin() + m), plain);
        }
    }
}

// Each length is below the smallest packet the encryptor produces for that configuration. Mode 1
// needs 32 bytes without a table and 18 with one; mode 2 needs 16, or 2 with a table. The all-zero
// contents are never examined for meaning.
TEST_F(TransformerTest, TooShortPacketsDecryptToNothing) {
    const Bytes table = patternBytes(40);
    struct Case {
        int32_t mode;
        bool withTable;
        size_t length;
    };
    for (const auto& c :
         std::vector<Case>{{1, false, 31}, {1, false, 16}, {1, true, 17}, {2, false, 15}, {2, true, 1}}) {
        auto dec = Crypto::newDecryptor(c.mode, testKey().data(), 256);
        if (c.withTable) {
            dec->setIvTable(table.data(), table.size());
        }
        Bytes packet(c.length, 0);
        Bytes out(64);
        EXPECT_EQ(dec->transform(packet.data(), packet.size(), 0, out.data()), 0u)
            << "mode " << c.mode << " length " << c.length;
    }
}

// Packets are built by hand: a 2-byte offset followed by plain AES-CBC under the IV read from the
// table with wraparound. For example, offset 30 takes table bytes 30 to 39 and then 0 to 5. Offset
// 40 equals the table size and is accepted, reading the same IV as offset 0, whereas 41 is
// refused.
TEST_F(TransformerTest, IvTableOffsetsWrapAndAreBounded) {
    const Bytes table = patternBytes(40, 0x11);
    const size_t size = table.size();
    const Bytes plain = patternBytes(21);
    struct Case {
        uint16_t offset;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{0, true}, {7, true}, {30, true}, {39, true}, {40, true}, {41, false}}) {
        SCOPED_TRACE(c.offset);
        uint8_t iv[16];
        for (size_t i = 0; i < 16; ++i) {
            iv[i] = table[(c.offset + i) % size];
        }
        // Big-endian, high byte first, as the decryptor reads it.
        Bytes packet = {static_cast<uint8_t>(c.offset >> 8), static_cast<uint8_t>(c.offset)};
        Bytes body = aesCbcEncrypt(testKey(), iv, plain);
        packet.insert(packet.end(), body.begin(), body.end());

        auto dec = Crypto::newDecryptor(1, testKey().data(), 256);
        dec->setIvTable(table.data(), table.size());
        Bytes out(packet.size());
        size_t n = dec->transform(packet.data(), packet.size(), 0, out.data());
        if (c.accepted) {
            ASSERT_EQ(n, plain.size());
            EXPECT_EQ(Bytes(out.begin(), out.begin() + n), plain);
        } else {
            EXPECT_EQ(n, 0u);
        }
    }
}

// A 300-byte table lets the chosen offset exceed 255, so the high byte of the field is exercised.
TEST_F(TransformerTest, EncryptorWithTableUsesTheTableIv) {
    const Bytes table = patternBytes(300, 0x33);
    auto enc = Crypto::newEncryptor(1, testKey().data(), 256);
    enc->setIvTable(table.data(), table.size());
    const Bytes plain = patternBytes(100);
    Bytes packet(plain.size() + 32);
    size_t n = enc->transform(plain.data(), plain.size(), 0, packet.data());
    // For 100 plaintext bytes the ciphertext is (100 / 16 + 1) * 16 = 112, after the 2-byte
    // offset.
    ASSERT_EQ(n, 2u + 112u);
    // The IV is rebuilt from the offset the encryptor chose, using the same wraparound as the
    // decryptor. The ciphertext must equal plain AES-CBC under that IV.
    size_t offset = packet[0] * 256u + packet[1];
    ASSERT_LT(offset, table.size());
    uint8_t iv[16];
    for (size_t i = 0; i < 16; ++i) {
        iv[i] = table[(offset + i) % table.size()];
    }
    EXPECT_EQ(Bytes(packet.begin() + 2, packet.begin() + n), aesCbcEncrypt(testKey(), iv, plain));
}

// The context is reused with a new IV for every packet: each packet must be
// exactly what a fresh cipher gives for that packet's own IV.
TEST_F(TransformerTest, EveryPacketUsesItsOwnIv) {
    // The reference cipher is initialized afresh with the packet's own first 16 bytes. If the
    // transformer's reused context carried chaining or stream state from a previous packet, rounds
    // 2 and 3 would differ. EVP_chacha20 also takes a 16-byte IV, so the same slice serves both
    // modes.
    for (int32_t mode : {1, 2}) {
        SCOPED_TRACE(mode);
        auto enc = Crypto::newEncryptor(mode, testKey().data(), 256);
        const Bytes plain = patternBytes(50);
        for (int round = 0; round < 3; ++round) {
            Bytes packet(plain.size() + 32);
            size_t n = enc->transform(plain.data(), plain.size(), 0, packet.data());
            ASSERT_GT(n, 16u);
            Bytes expected(plain.size() + 16);
            int n1 = 0;
            int n2 = 0;
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(ctx, mode == 1 ? EVP_aes_256_cbc() : EVP_chacha20(), nullptr, testKey().data(),
                               packet.data());
            EVP_EncryptUpdate(ctx, expected.data(), &n1, plain.data(), static_cast<int>(plain.size()));
            EVP_EncryptFinal_ex(ctx, expected.data() + n1, &n2);
            EVP_CIPHER_CTX_free(ctx);
            expected.resize(static_cast<size_t>(n1 + n2));
            EXPECT_EQ(Bytes(packet.begin() + 16, packet.begin() + n), expected);
        }
    }
}

// IVs come from a per-thread buffer refilled in blocks: no IV may repeat,
// within a thread across refills or between threads.
TEST_F(TransformerTest, TenThousandPacketsCarryDistinctIvs) {
    // 10000 packets use 160000 IV bytes per thread, far more than one buffer fill of a few KiB, so
    // the per-thread buffer is refilled many times.
    constexpr int kPackets = 10000;
    const Bytes plain = patternBytes(160);
    auto collect = [&plain](int32_t mode, std::vector<Bytes>& ivs) {
        auto enc = Crypto::newEncryptor(mode, testKey().data(), 256);
        Bytes packet(plain.size() + 32);
        for (int i = 0; i < kPackets; ++i) {
            // Stopping early leaves the vector short, which the size assertions below report.
            if (enc->transform(plain.data(), plain.size(), 0, packet.data()) == 0) {
                return;
            }
            ivs.emplace_back(packet.begin(), packet.begin() + 16);
        }
    };
    std::vector<Bytes> mine;
    std::vector<Bytes> other;
    // The worker thread uses mode 2 and this thread uses mode 1. Each has its own transformer, and
    // per the header each has its own random-byte buffer.
    std::thread worker([&] { collect(2, other); });
    collect(1, mine);
    worker.join();
    ASSERT_EQ(mine.size(), static_cast<size_t>(kPackets));
    ASSERT_EQ(other.size(), static_cast<size_t>(kPackets));
    // Distinct within one thread first; then the union must reach 20000, so no IV was shared
    // between the two threads either.
    std::set<Bytes> distinct(mine.begin(), mine.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kPackets));
    distinct.insert(other.begin(), other.end());
    EXPECT_EQ(distinct.size(), 2u * kPackets);
}

// A child inherits its parent's memory, random-byte buffer included: it must
// not hand out the bytes the parent is about to use.
TEST_F(TransformerTest, ForkedChildDoesNotRepeatTheParentsIvs) {
    // Both variants are checked: a 16-byte random IV, and a 2-byte table offset drawn from the
    // same random buffer.
    const Bytes plain = patternBytes(32);
    for (bool withTable : {false, true}) {
        SCOPED_TRACE(withTable);
        // With a table the field is a 2-byte offset; a large table makes an
        // accidental match of parent and child unlikely but not impossible,
        // so several packets are compared.
        const Bytes table = patternBytes(60000, 0x21);
        // A 60000-byte table makes offsets span most of the 16-bit range, so parent and child
        // agreeing on all four offsets by chance is unlikely.
        auto enc = Crypto::newEncryptor(1, testKey().data(), 256);
        if (withTable) {
            enc->setIvTable(table.data(), table.size());
        }
        const size_t field = enc->ivFieldLength();
        constexpr int kCompared = 4;
        Bytes packet(plain.size() + 32);
        // The first packet draws from the thread's random buffer, so the child below inherits a
        // partly used, non-empty buffer.
        ASSERT_GT(enc->transform(plain.data(), plain.size(), 0, packet.data()), 0u);  // fills the buffer

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // Child branch: it never returns into the test framework. It reports through its exit code
        // (1 for a failed transform, 2 for a short write) and sends its IV fields through the
        // pipe.
        if (child == 0) {
            close(fds[0]);
            Bytes fields;
            for (int i = 0; i < kCompared; ++i) {
                if (enc->transform(plain.data(), plain.size(), 0, packet.data()) == 0) {
                    _exit(1);
                }
                fields.insert(fields.end(), packet.begin(), packet.begin() + field);
            }
            // _exit skips atexit handlers and stdio flushing, so the child does not run the
            // parent's test teardown a second time.
            _exit(write(fds[1], fields.data(), fields.size()) == static_cast<ssize_t>(fields.size()) ? 0 : 2);
        }
        close(fds[1]);
        Bytes parentFields;
        for (int i = 0; i < kCompared; ++i) {
            ASSERT_GT(enc->transform(plain.data(), plain.size(), 0, packet.data()), 0u);
            parentFields.insert(parentFields.end(), packet.begin(), packet.begin() + field);
        }
        Bytes childFields(parentFields.size());
        size_t got = 0;
        // Reads until all the parent-sized bytes arrive or the pipe reports end or error. A
        // shortfall is caught by the got check below.
        while (got < childFields.size()) {
            ssize_t n = read(fds[0], childFields.data() + got, childFields.size() - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        ASSERT_EQ(got, childFields.size());
        // All four fields of parent and child must not be identical. Without a table, the first
        // 16-byte IV alone must already differ.
        EXPECT_NE(childFields, parentFields);
        if (!withTable) {
            EXPECT_NE(Bytes(childFields.begin(), childFields.begin() + 16),
                      Bytes(parentFields.begin(), parentFields.begin() + 16));
        }
    }
}

// The log is captured so that the refusal messages can be checked. EchoToStderr also shows them in
// the test output.
TEST_F(TransformerTest, NotReadyTransformersRefuse) {
    TestSupport::LogCapture log(TestSupport::LogCapture::EchoToStderr);
    const Bytes plain = patternBytes(10);
    Bytes out(64);
    // Mode 3 selects no cipher, so the set-up fails and the object stays not ready.
    auto badMode = Crypto::newEncryptor(3, testKey().data(), 256);
    EXPECT_EQ(badMode->state(), Crypto::Transformer::stNotReady);
    EXPECT_EQ(badMode->transform(plain.data(), plain.size(), 0, out.data()), 0u);

    // Direction 7 is neither 1 nor 2, so the object is not ready.
    Crypto::Transformer badDirection(7, 1, testKey().data(), 256);
    EXPECT_FALSE(badDirection.isReady());
    EXPECT_EQ(badDirection.transform(plain.data(), plain.size(), 0, out.data()), 0u);

    auto dec = Crypto::newDecryptor(1, testKey().data(), 256);
    Crypto::Transformer::Source source{plain.data(), static_cast<int32_t>(plain.size())};
    EXPECT_EQ(dec->encryptSources(&source, 1, out.data()), 0u);

    // The first logged line must start with the library's error text from the failed mode-3
    // set-up. rfind with position 0 is a prefix test.
    EXPECT_TRUE(log.contains("F/Crypto: no crypto"));
    EXPECT_TRUE(log.contains("F/Crypto: encryptSources called but this is a decryptor!"));
    // The failed set-up of the mode-3 cipher logged the library's reason.
    EXPECT_EQ(log.lines().front().joined().rfind("E/Crypto: error:", 0), 0u) << log.lines().front().joined();
}

// A clear length larger than the input is refused in both directions: 11 against 10 plaintext
// bytes, and 21 against a 20-byte packet.
TEST_F(TransformerTest, ClearLengthBeyondInputIsRefused) {
    const Bytes plain = patternBytes(10);
    Bytes out(64);
    auto enc = Crypto::newEncryptor(1, testKey().data(), 256);
    EXPECT_EQ(enc->transform(plain.data(), plain.size(), 11, out.data()), 0u);
    auto dec = Crypto::newDecryptor(2, testKey().data(), 256);
    Bytes packet(20, 0);
    EXPECT_EQ(dec->transform(packet.data(), packet.size(), 21, out.data()), 0u);
}

TEST_F(TransformerTest, EncryptSourcesEqualsOnePlaintext) {
    for (int32_t mode : {1, 2}) {
        SCOPED_TRACE(mode);
        const Bytes a = patternBytes(7, 1);
        const Bytes b = patternBytes(0);
        const Bytes c = patternBytes(30, 9);
        // The zero-length middle source must add nothing, so the plaintext is the 37 bytes of a
        // followed by c.
        Crypto::Transformer::Source sources[] = {{a.data(), 7}, {b.data(), 0}, {c.data(), 30}};
        auto enc = Crypto::newEncryptor(mode, testKey().data(), 256);
        auto dec = Crypto::newDecryptor(mode, testKey().data(), 256);
        Bytes packet(37 + 32);
        size_t n = enc->encryptSources(sources, 3, packet.data());
        // Mode 1 pads 37 bytes to (37 / 16 + 1) * 16 = 48; mode 2 keeps all 37. Both follow the
        // 16-byte IV.
        ASSERT_EQ(n, mode == 1 ? 16u + 48u : 16u + 37u);
        Bytes out(n);
        size_t m = dec->transform(packet.data(), n, 0, out.data());
        Bytes expected = a;
        expected.insert(expected.end(), c.begin(), c.end());
        ASSERT_EQ(m, expected.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + m), expected);
    }
}

TEST_F(TransformerTest, DeriveKeyMatchesTheOpenSslTool) {
    const std::string password = "0a1b2c3d";
    uint8_t key[32];
    ASSERT_EQ(Crypto::deriveKey(reinterpret_cast<const uint8_t*>(password.data()), password.size(), key), 32u);
    std::string output;
    // Same PBKDF2 parameters as the header states: SHA1, 15000 iterations, a 32-byte key, and
    // kSaltText as the salt. -binary makes the output the raw key bytes.
    ASSERT_TRUE(CryptoTest::runOpenSslTool("kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt pass:" + password +
                                               " -kdfopt salt:" + kSaltText + " -kdfopt iter:15000 -binary PBKDF2",
                                           output));
    ASSERT_EQ(output.size(), 32u);
    EXPECT_EQ(0, memcmp(output.data(), key, 32));
}

TEST_F(TransformerTest, PacketDecryptsWithTheOpenSslTool) {
    const std::string text = "the quick brown fox jumps over the lazy dog";
    auto enc = Crypto::newEncryptor(1, testKey().data(), 256);
    Bytes packet(text.size() + 32);
    size_t n = enc->transform(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, packet.data());
    ASSERT_GT(n, 16u);
    // Only the ciphertext after the 16-byte IV goes into the file. The IV and key are given to the
    // tool as hex, so the tool needs no knowledge of the packet layout.
    std::string path =
        CryptoTest::writeTempFile(std::string(reinterpret_cast<const char*>(packet.data()) + 16, n - 16));
    ASSERT_FALSE(path.empty());
    std::string output;
    bool ran = CryptoTest::runOpenSslTool("enc -d -aes-256-cbc -K " + Utils::bytesToHex(testKey().data(), 32) +
                                              " -iv " + Utils::bytesToHex(packet.data(), 16) + " -in " + path,
                                          output);
    // Removed before the assertions so that the file goes away even when the tool failed.
    unlink(path.c_str());
    ASSERT_TRUE(ran);
    EXPECT_EQ(output, text);
}

// isValidCryptoPassword and deriveKeyFromHexPassword can disagree. A 514-character text is invalid
// because of the length limit, yet it still derives, so the length limit applies only to
// validation.
TEST_F(TransformerTest, HexPasswords) {
    struct Case {
        const char* text;
        bool valid;    // isValidCryptoPassword
        bool derives;  // deriveKeyFromHexPassword
    };
    // 512 characters is accepted as valid; 514 is the first length checked past the limit.
    const std::string longest(512, 'a');
    const std::string tooLong(514, 'a');
    for (const auto& c : std::vector<Case>{
             {"0a1b2c3d", true, true},
             {"0A1B2C3D", true, true},
             {"0a:1b:2c:3d", true, true},
             {longest.c_str(), true, true},
             {tooLong.c_str(), false, true},
             {"abc", false, false},
             {"", false, false},
             {nullptr, false, false},
             {"0a:", false, false},
             {"0g", false, false},
             {"0a::1b", false, false},
         }) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(Crypto::isValidCryptoPassword(c.text), c.valid);
        // Created after the validity check, so it captures only what the derivation logs.
        TestSupport::LogCapture log(TestSupport::LogCapture::EchoToStderr);
        std::unique_ptr<uint8_t[]> key;
        EXPECT_EQ(Crypto::deriveKeyFromHexPassword(c.text, key), c.derives);
        EXPECT_EQ(key != nullptr, c.derives);
        // The size message appears exactly when derivation fails: an odd count, an empty or null
        // text, a stray or doubled colon, or a non-hex digit.
        EXPECT_EQ(log.contains("E/Crypto: crypto password size invalid"), !c.derives);
    }

    // The key is that of the decoded bytes, with or without colons.
    const uint8_t bytes[] = {0x0a, 0x1b, 0x2c, 0x3d};
    uint8_t expected[32];
    ASSERT_EQ(Crypto::deriveKey(bytes, sizeof(bytes), expected), 32u);
    // Upper-case digits and colons give the same key as deriveKey applied to the four decoded
    // bytes.
    for (const char* text : {"0a1b2c3d", "0A:1B:2C:3D"}) {
        std::unique_ptr<uint8_t[]> key;
        ASSERT_TRUE(Crypto::deriveKeyFromHexPassword(text, key));
        EXPECT_EQ(0, memcmp(key.get(), expected, 32)) << text;
    }
}

TEST_F(TransformerTest, BytesFromPassphraseAreDeterministic) {
    const std::string material = "mission pass phrase";
    const auto* m = reinterpret_cast<const uint8_t*>(material.data());

    std::unique_ptr<uint8_t[]> a;
    std::unique_ptr<uint8_t[]> b;
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(m, material.size(), 1000, a, nullptr, nullptr));
    // Empty certificate and key texts give the same bytes as null ones, so both count as no
    // identity.
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(m, material.size(), 1000, b, "", ""));
    EXPECT_EQ(0, memcmp(a.get(), b.get(), 1000));

    // Every node must derive the same bytes from the same inputs, across
    // releases too: pin the start of one output.
    EXPECT_EQ(Utils::bytesToHex(a.get(), 16), "9F55C8963A837514A26DDA19B2658573");

    // Dropping the last character of the material changes the output.
    std::unique_ptr<uint8_t[]> other;
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(m, material.size() - 1, 1000, other, nullptr, nullptr));
    EXPECT_NE(0, memcmp(a.get(), other.get(), 1000));

    // A shorter request gives a prefix of a longer one.
    std::unique_ptr<uint8_t[]> shorter;
    // A 17-byte request must equal the start of the 1000-byte one, so the length only truncates
    // the output.
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(m, material.size(), 17, shorter, nullptr, nullptr));
    EXPECT_EQ(0, memcmp(a.get(), shorter.get(), 17));

    std::unique_ptr<uint8_t[]> none;
    // A request for 0 bytes fails and leaves the output pointer null.
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase(m, material.size(), 0, none, nullptr, nullptr));
    EXPECT_EQ(none, nullptr);
}

TEST_F(TransformerTest, BytesFromPassphraseDependOnCertificateAndKey) {
    EVP_PKEY* key = CryptoTest::makeKey();
    X509* cert = CryptoTest::makeCertificate({{"CN", "node"}}, {0x05}, key);
    const std::string certPem = CryptoTest::toPem(cert);
    const std::string keyPem = CryptoTest::toPem(key);
    const std::string material = "pass";
    const auto* m = reinterpret_cast<const uint8_t*>(material.data());

    std::unique_ptr<uint8_t[]> plain;
    std::unique_ptr<uint8_t[]> withIdentity;
    std::unique_ptr<uint8_t[]> again;
    std::unique_ptr<uint8_t[]> certOnly;
    // Four 64-byte outputs from the same 4-byte material: no identity, certificate with key twice,
    // and certificate alone.
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(m, 4, 64, plain, nullptr, nullptr));
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(m, 4, 64, withIdentity, certPem.c_str(), keyPem.c_str()));
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(m, 4, 64, again, certPem.c_str(), keyPem.c_str()));
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(m, 4, 64, certOnly, certPem.c_str(), ""));
    EXPECT_NE(0, memcmp(plain.get(), withIdentity.get(), 64));
    EXPECT_EQ(0, memcmp(withIdentity.get(), again.get(), 64));
    // A certificate with an empty key text gives the no-identity bytes, so the identity counts
    // only when both texts are given.
    EXPECT_EQ(0, memcmp(plain.get(), certOnly.get(), 64));

    std::unique_ptr<uint8_t[]> broken;
    // A certificate text that does not parse makes the call fail with no buffer, even though the
    // key text is valid.
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase(m, 4, 64, broken, "not a certificate", keyPem.c_str()));
    EXPECT_EQ(broken, nullptr);

    // The PEM strings were copied out earlier, so the OpenSSL objects can be freed at the end.
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace
