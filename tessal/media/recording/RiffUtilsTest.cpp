/*
 * Exercises RiffUtils end to end. Files are either written by writeRiff or assembled byte by byte
 * with FileBuilder and saved with writeAll, then read back through readRiff (mostly via readBack)
 * and checked field by field with le16 and le32. Refused files are checked both for the refusal
 * and for the exact error line logged under the "RiffUtils" tag, captured by LogCapture.
 * RecordingSigner and RecordingVerifier sign by echoing the fed bytes as hex, so a test can
 * compare exactly which bytes were signed and which were verified. Each test works in its own
 * ScratchDirectory, and hasHiddenFiles confirms that no temporary "." file is left behind by a
 * write.
 */
#include "tessal/media/recording/RiffUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/media/recording/ISigner.h"
#include "tessal/media/recording/IVerifier.h"

using TestSupport::LogCapture;
using TestSupport::ScratchDirectory;

namespace {

// Tag that every expected error line must carry; log.count matches on level, tag and exact text
// together.
const char* const kRiffUtilsTestTag = "RiffUtils";

// Whole file as bytes; binary mode keeps every byte unchanged, so offsets match the file exactly.
std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Overwrites path with exactly these bytes, to plant hand-made or tampered files for readRiff.
void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian 32-bit read at offset at; the top byte is widened to uint32_t first, so shifting a
// byte of 0x80 or more by 24 does not go through a signed int.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// Little-endian 16-bit read; callers cast the result to int16_t for signed samples, as with -4000.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// A hand-made file: "RIFF", size (file size - 8 unless given), "WAVE", chunks.
struct FileBuilder {
    // Chunks that follow "WAVE", in the order they were added; build prepends the 12-byte RIFF
    // header.
    std::vector<uint8_t> body;
    // Appends header and content as given, with no pad byte: tests keep content sizes even, or
    // deliberately break the layout.
    void chunk(const char* code, const std::vector<uint8_t>& content) {
        body.insert(body.end(), code, code + 4);
        put32(static_cast<uint32_t>(content.size()));
        body.insert(body.end(), content.begin(), content.end());
    }
    // PCM "fmt " content with only format tag 1, channel count and rate set; byte rate, block
    // align and bit depth stay zero, which the reader accepts, as the joined-chunks test shows. A
    // size other than 16, such as 18, gives a chunk the reader refuses.
    void fmt(uint16_t channels, uint32_t rate, size_t size = 16) {
        std::vector<uint8_t> c(size, 0);
        c[0] = 1;
        c[2] = static_cast<uint8_t>(channels);
        for (int i = 0; i < 4; i++) {
            c[4 + i] = static_cast<uint8_t>(rate >> (8 * i));
        }
        chunk("fmt ", c);
    }
    // Raw sample bytes as a "data" chunk; at two bytes per value its size is always even.
    void data(const std::vector<int16_t>& samples) {
        std::vector<uint8_t> c(samples.size() * 2);
        std::memcpy(c.data(), samples.data(), c.size());
        chunk("data", c);
    }
    // sizeAdjust moves the declared RIFF size away from the true one: the 48-byte good file
    // declares 40 with 0 and 39 with -1. The int64_t arithmetic applies a negative adjustment
    // before the cast.
    std::vector<uint8_t> build(int64_t sizeAdjust = 0) const {
        std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
        out.insert(out.end(), body.begin(), body.end());
        const uint32_t size = static_cast<uint32_t>(static_cast<int64_t>(out.size()) - 8 + sizeAdjust);
        for (int i = 0; i < 4; i++) {
            out[4 + i] = static_cast<uint8_t>(size >> (8 * i));
        }
        return out;
    }
    void put32(uint32_t v) {
        for (int i = 0; i < 4; i++) {
            body.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
};

// One readRiff result gathered into owned values; ok holds its return value.
struct Read {
    bool ok = false;
    int32_t channels = 0;
    int32_t rate = 0;
    std::vector<int16_t> samples;
    std::string metadata;
};

// Reads without verifier, certificate or signature, then copies the new[] sample buffer into a
// vector and frees it with delete[], as readRiff requires of its caller. A failed read may leave
// samples null, so the copy is guarded.
Read readBack(const std::string& path, bool synthesize = false) {
    Read r;
    int16_t* samples = nullptr;
    size_t count = 0;
    r.ok = RiffUtils::readRiff(path.c_str(), &r.channels, &r.rate, &samples, &count, &r.metadata, nullptr, synthesize,
                               nullptr, nullptr);
    if (samples != nullptr) {
        r.samples.assign(samples, samples + count);
        delete[] samples;
    }
    return r;
}

// 8000 mono samples give 44 + 8000 * 2 = 16044 bytes, a RIFF size of 16044 - 8 = 16036, a byte
// rate of 8000 * 1 * 2 = 16000, block align 2 and 16 bits. The first sample, -4000 from iota, sits
// at offset 44.
TEST(RiffUtilsTest, WrittenLayout) {
    ScratchDirectory dir;
    const std::string path = dir.file("mono.wav");
    std::vector<int16_t> samples(8000);
    std::iota(samples.begin(), samples.end(), -4000);
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
    auto bytes = readAll(path);
    ASSERT_EQ(bytes.size(), 16044u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(le32(bytes, 4), 16036u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(bytes, 16), 16u);
    EXPECT_EQ(le16(bytes, 20), 1);
    EXPECT_EQ(le16(bytes, 22), 1);
    EXPECT_EQ(le32(bytes, 24), 8000u);
    EXPECT_EQ(le32(bytes, 28), 16000u);
    EXPECT_EQ(le16(bytes, 32), 2);
    EXPECT_EQ(le16(bytes, 34), 16);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(le32(bytes, 40), 16000u);
    EXPECT_EQ(static_cast<int16_t>(le16(bytes, 44)), -4000);

    const std::string stereo = dir.file("stereo.wav");
    // Stereo at 16000 Hz gives a byte rate of 16000 * 2 * 2 = 64000 and a block align of 2 * 2 =
    // 4; only 100 values are written, since only the header fields are checked.
    ASSERT_TRUE(RiffUtils::writeRiff(stereo.c_str(), 2, 16000, samples.data(), 100, nullptr, nullptr));
    bytes = readAll(stereo);
    EXPECT_EQ(le32(bytes, 28), 64000u);
    EXPECT_EQ(le16(bytes, 32), 4);

    // The json chunk holds the text and its zero byte, padded to even size.
    for (const auto& [text, size] : std::vector<std::pair<std::string, uint32_t>>{{"12345", 6}, {"123456", 8}}) {
        const std::string withMeta = dir.file("meta.wav");
        ASSERT_TRUE(RiffUtils::writeRiff(withMeta.c_str(), 1, 8000, samples.data(), 10, text.c_str(), nullptr));
        bytes = readAll(withMeta);
        EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "json");
        // Each pass overwrites meta.wav. The json chunk comes first, so its size sits at 16, its
        // text at 20 and "fmt " at 20 + size: 26 for "12345", 28 for "123456".
        EXPECT_EQ(le32(bytes, 16), size);
        // The terminating zero sits right after the text, at 20 + text length.
        EXPECT_EQ(bytes[20 + text.size()], 0);
        EXPECT_EQ(std::string(bytes.begin() + 20 + size, bytes.begin() + 24 + size), "fmt ");
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
        const Read r = readBack(withMeta);
        ASSERT_TRUE(r.ok);
        // The returned metadata drops the zero and any pad byte.
        EXPECT_EQ(r.metadata, text);
        EXPECT_EQ(r.samples, std::vector<int16_t>(samples.begin(), samples.begin() + 10));
    }

    // Reading the first file back gives every sample unchanged and, with no json chunk and
    // synthesize off, empty metadata.
    const Read r = readBack(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.channels, 1);
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.samples, samples);
    EXPECT_TRUE(r.metadata.empty());
}

// Two "data" chunks separated by a "LIST" chunk: the reader skips the unknown chunk by its size
// and joins values 1..4 and 5..6 into one run of six, in file order.
TEST(RiffUtilsTest, JoinedDataChunksAndSkippedChunks) {
    ScratchDirectory dir;
    FileBuilder b;
    b.fmt(2, 16000);
    b.data({1, 2, 3, 4});
    b.chunk("LIST", {9, 9, 9, 9, 9, 9});
    b.data({5, 6});
    const std::string path = dir.file("joined.wav");
    writeAll(path, b.build());
    const Read r = readBack(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.rate, 16000);
    EXPECT_EQ(r.samples, (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
}

// Each case holds one fault. The file is refused, and exactly one error line is logged with the
// path filled in; a case with an empty message logs nothing at all.
TEST(RiffUtilsTest, MalformedFilesFailWithTheirMessage) {
    ScratchDirectory dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string message;  // "" for a refusal without a message
    };
    FileBuilder good;
    good.fmt(1, 8000);
    good.data({1, 2});
    FileBuilder wideFmt;
    wideFmt.fmt(1, 8000, 18);
    wideFmt.data({1, 2});
    FileBuilder noFmt;
    noFmt.data({1, 2});
    FileBuilder twoFmt;
    twoFmt.fmt(1, 8000);
    twoFmt.fmt(1, 8000);
    FileBuilder overlong;
    overlong.fmt(1, 8000);
    overlong.chunk("data", {1, 2});
    auto overlongBytes = overlong.build();
    // The file ends with "data", its size field and two bytes, so size - 6 is the size field's low
    // byte; a size of 40 reaches past the end of the file.
    overlongBytes[overlongBytes.size() - 6] = 40;  // data size beyond the file
    FileBuilder emptyJson;
    // A "json" chunk of zero bytes, with no room even for a terminating zero.
    emptyJson.chunk("json", {});
    emptyJson.fmt(1, 8000);
    auto notWave = good.build();
    std::memcpy(notWave.data() + 8, "AVI ", 4);
    auto notRiff = good.build();
    std::memcpy(notRiff.data(), "RIFX", 4);
    // Three extra bytes with the RIFF size raised by 3, from 40 to 43, so the sizes agree but the
    // leftover 3 bytes cannot hold an 8-byte chunk header.
    auto trailing = good.build(0);
    trailing.insert(trailing.end(), {1, 2, 3});
    trailing[4] += 3;

    // "short" has 7 bytes, fewer than the RIFF header; "mismatch" declares one byte less than is
    // present; "bare" is only "RIFF", size and "WAVE"; "notRiff" is refused without a log line.
    for (const auto& c : std::vector<Case>{
             {"short", {'R', 'I', 'F', 'F', 0, 0, 0}, "'%s' has an invalid file size(1)"},
             {"mismatch", good.build(-1), "'%s' has mismatched sizing remainingBytes=%zu, chunk.size=%u"},
             {"wideFmt", wideFmt.build(), "invalid 'fmt' chunk size from %s"},
             {"bare", FileBuilder{}.build(), "'%s' has no fmt chunk"},
             {"noFmt", noFmt.build(), "'%s' has no fmt chunk"},
             {"twoFmt", twoFmt.build(), "duplicate 'fmt' chunk from %s"},
             {"overlong", overlongBytes, "corruption detected in '%s'"},
             {"emptyJson", emptyJson.build(), "corrupted json element '%s'"},
             {"notWave", notWave, "format of '%s' is not WAVE"},
             {"notRiff", notRiff, ""},
             {"trailing", trailing, "cannot read chunk header from '%s'"},
         }) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const std::string path = dir.file(std::string(c.name) + ".wav");
        writeAll(path, c.bytes);
        EXPECT_FALSE(readBack(path).ok);
        std::string expected = c.message;
        const auto size = c.bytes.size();
        char text[512];
        // Only the mismatch message takes numbers: remainingBytes is the file size minus 8 and
        // chunk.size is the declared RIFF size, so the 48-byte good file built with -1 logs
        // remainingBytes=40, chunk.size=39.
        if (expected.find("%zu") != std::string::npos) {
            std::snprintf(text, sizeof(text), expected.c_str(), path.c_str(), size - 8, le32(c.bytes, 4));
        } else {
            std::snprintf(text, sizeof(text), expected.c_str(), path.c_str());
        }
        if (c.message.empty()) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(log.count(ILogger::Error, kRiffUtilsTestTag, text), 1u) << text;
        }
    }

    // A path with no file fails at open, with a message of its own.
    LogCapture log;
    const std::string missing = dir.file("missing.wav");
    EXPECT_FALSE(readBack(missing).ok);
    EXPECT_EQ(log.count(ILogger::Error, kRiffUtilsTestTag, "cannot open '" + missing + "' for read"), 1u);
}

// "cert" and "sig " chunks come back as text up to their first zero, so "PEM" and "AB"; without a
// verifier the signature is not checked and the read succeeds.
TEST(RiffUtilsTest, CertificateAndSignatureTextsAreHandedBack) {
    ScratchDirectory dir;
    FileBuilder b;
    b.fmt(1, 8000);
    b.data({7, 8});
    b.chunk("cert", {'P', 'E', 'M', 0});
    b.chunk("sig ", {'A', 'B', 0, 0});
    const std::string path = dir.file("signed.wav");
    writeAll(path, b.build());
    std::string certificate;
    std::string signature;
    size_t count = 0;
    ASSERT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, false,
                                    &certificate, &signature));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(certificate, "PEM");
    EXPECT_EQ(signature, "AB");
}

// A stand-in for a real signature: the bytes fed, as hex text. The verifier
// checks that exactly the signed bytes come back, in order.
class RecordingSigner : public ISigner {
public:
    // Every byte passed to update, in order; finalize hex-encodes them, so the signature is those
    // bytes spelled as upper-case hex.
    std::vector<uint8_t> fed;
    const char* certificate = "PEM TEXT";  // odd length with its zero: padded
    // When set, finalize marks the signer failed, so hasFailed reports true once the signature has
    // been made.
    bool failOnFinalize = false;
    // When non-null, this replaces the hex that getSignatureHex returns; "" forces an empty
    // signature.
    const char* forcedSignature = nullptr;
    bool failed = false;
    std::string hex;
    bool initialize(const char*, const char*) override { return true; }
    void reset() override {}
    void update(const uint8_t* bytes, size_t count) override { fed.insert(fed.end(), bytes, bytes + count); }
    void finalize() override {
        failed = failOnFinalize;
        static const char digits[] = "0123456789ABCDEF";
        for (uint8_t b : fed) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
    }
    bool hasFailed() override { return failed; }
    const char* getCertificatePem() override { return certificate; }
    const char* getSignatureHex() override { return forcedSignature != nullptr ? forcedSignature : hex.c_str(); }
};

// verify succeeds only if the signature bytes it is handed equal the bytes fed through update, so
// a passing check shows that readRiff decodes the stored hex back into bytes and feeds the same
// range the signer saw.
class RecordingVerifier : public IVerifier {
public:
    std::string certificate;
    int initializations = 0;
    std::vector<uint8_t> fed;
    // Counts calls and keeps the PEM text; only "PEM TEXT" is accepted, so any other certificate,
    // including an empty one, fails initialisation.
    bool initialize(const char* pem) override {
        initializations++;
        certificate = pem;
        return certificate == "PEM TEXT";
    }
    void reset() override {}
    void update(const uint8_t* bytes, size_t count) override { fed.insert(fed.end(), bytes, bytes + count); }
    bool verify(const uint8_t* signature, size_t count) override {
        return count == fed.size() && std::memcmp(signature, fed.data(), count) == 0;
    }
};

// A verification-only read: every other out argument is null, so the result depends only on
// structure, certificate and signature.
bool verifyFile(const std::string& path, RecordingVerifier& verifier) {
    return RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false, nullptr,
                               nullptr);
}

// True if any entry name starts with "."; writeRiff's temporary files have such names, so this
// catches one left behind.
bool hasHiddenFiles(const std::string& directory) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename().string()[0] == '.') {
            return true;
        }
    }
    return false;
}

TEST(RiffUtilsTest, SignedFilesCoverEverythingBeforeTheSignature) {
    LogCapture log;
    ScratchDirectory dir;
    const std::string path = dir.file("signed.wav");
    const int16_t samples[4] = {1, 2, 3, 4};
    RecordingSigner signer;
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, samples, 4, "{\"a\":1}", &signer));
    const auto bytes = readAll(path);
    // The RIFF size still equals the file size minus 8 after "cert" and "sig " are appended.
    EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);

    // The signed bytes are the file from offset 8 up to the "sig " chunk.
    const size_t sigAt = bytes.size() - 8 - (signer.hex.size() + 2);  // hex, zero and pad byte
    ASSERT_EQ(std::string(bytes.begin() + static_cast<long>(sigAt), bytes.begin() + static_cast<long>(sigAt) + 4),
              "sig ");
    EXPECT_EQ(signer.fed, std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + static_cast<long>(sigAt)));
    const size_t certAt = sigAt - 8 - 10;  // "PEM TEXT", zero, pad
    EXPECT_EQ(std::string(bytes.begin() + static_cast<long>(certAt), bytes.begin() + static_cast<long>(certAt) + 4),
              "cert");
    // The size field counts the pad byte: 10, not 9.
    EXPECT_EQ(le32(bytes, certAt + 4), 10u);

    RecordingVerifier verifier;
    EXPECT_TRUE(verifyFile(path, verifier));
    // The verifier is fed exactly the bytes the signer saw.
    EXPECT_EQ(verifier.fed, signer.fed);
    std::string certificate;
    std::string signature;
    ASSERT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false,
                                    &certificate, &signature));
    EXPECT_EQ(certificate, "PEM TEXT");
    EXPECT_EQ(signature, signer.hex);

    // One changed sample fails the check; so does a changed signature.
    auto tampered = bytes;
    // The data chunk ends right before "cert" and has no pad byte, so certAt - 2 is the low byte
    // of the last sample, 4, which flips to 5.
    tampered[certAt - 2] ^= 1;
    writeAll(path, tampered);
    RecordingVerifier second;
    EXPECT_FALSE(verifyFile(path, second));
    EXPECT_EQ(log.count(ILogger::Error, kRiffUtilsTestTag, "'" + path + "' failed signature verification!"), 1u);
    tampered = bytes;
    // sigAt + 8 is the first hex digit of the signature; 'Z' is not a hex digit at all.
    tampered[sigAt + 8] = 'Z';
    writeAll(path, tampered);
    RecordingVerifier third;
    EXPECT_FALSE(verifyFile(path, third));
    EXPECT_EQ(log.count(ILogger::Error, kRiffUtilsTestTag, "'" + path + "' failed signature verification!"), 2u);
    // Neither the signed write nor the tampered rewrites left a temporary file.
    EXPECT_FALSE(hasHiddenFiles(dir.path()));
}

TEST(RiffUtilsTest, VerificationNeedsCertificateAndSignature) {
    ScratchDirectory dir;
    // certificate: the text the verifier is given and a read without one
    // hands back; null where the file has no "cert" chunk.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
        const char* certificate;
    };
    FileBuilder plain;
    plain.fmt(1, 8000);
    plain.data({1, 2});
    // Copies of plain, so every case adds its chunks after the same fmt and data.
    FileBuilder unsigned_ = plain;
    unsigned_.chunk("cert", {'P', 'E', 'M', ' ', 'T', 'E', 'X', 'T', 0, 0});
    FileBuilder badCert = plain;
    badCert.chunk("cert", {'O', 'T', 'H', 'E', 'R', 0});
    FileBuilder oddSig = unsigned_;
    // Three hex digits cannot make whole bytes, hence the length refusal.
    oddSig.chunk("sig ", {'A', 'B', 'C', 0});
    // A "cert" chunk of no bytes at all: its text is empty.
    FileBuilder emptyCert = plain;
    emptyCert.chunk("cert", {});
    FileBuilder emptyCertSigned = emptyCert;
    emptyCertSigned.chunk("sig ", {'A', 'B', 0, 0});
    // The verifier is initialised once whenever a "cert" chunk exists, even one of no bytes, and
    // never when there is none; "certOnly" passes initialisation and fails only for the missing
    // signature.
    for (const auto& c : std::vector<Case>{
             {"plain", plain.build(), "'%s' has no certificate", nullptr},
             {"certOnly", unsigned_.build(), "cannot verify '%s' as it has no signature", "PEM TEXT"},
             {"badCert", badCert.build(), "'%s' has an invalid certificate", "OTHER"},
             {"oddSig", oddSig.build(), "'%s' has an invalid signature data length", "PEM TEXT"},
             {"emptyCert", emptyCert.build(), "'%s' has an invalid certificate", ""},
             {"emptyCertSigned", emptyCertSigned.build(), "'%s' has an invalid certificate", ""},
         }) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const std::string path = dir.file(std::string(c.name) + ".wav");
        writeAll(path, c.bytes);
        RecordingVerifier verifier;
        EXPECT_FALSE(verifyFile(path, verifier));
        char text[512];
        std::snprintf(text, sizeof(text), c.message, path.c_str());
        EXPECT_EQ(log.count(ILogger::Error, kRiffUtilsTestTag, text), 1u) << text;
        EXPECT_EQ(verifier.initializations, c.certificate != nullptr ? 1 : 0);
        if (c.certificate != nullptr) {
            EXPECT_EQ(verifier.certificate, c.certificate);
        }

        // Without a verifier the file reads, and hands back its certificate.
        EXPECT_TRUE(readBack(path).ok);
        std::string certificate = "(untouched)";
        size_t count = 0;
        ASSERT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, false,
                                        &certificate, nullptr));
        EXPECT_EQ(count, 2u);
        // The certificate out argument is written only when a "cert" chunk exists; otherwise it
        // keeps its earlier value.
        EXPECT_EQ(certificate, c.certificate != nullptr ? c.certificate : "(untouched)");
    }
}

TEST(RiffUtilsTest, FailedWritesLeaveThePreviousFileOrNone) {
    ScratchDirectory dir;
    const std::string path = dir.file("signed.wav");
    const int16_t samples[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        const char* certificate;
        bool failOnFinalize;
        const char* signature;
        const char* message;
    };
    // Each case fails at a different signing step: a null certificate, an empty one, a signer
    // reporting failure after finalize, and an empty signature. None of them leaves a file at
    // path.
    for (const auto& c : std::vector<Case>{
             {"noCert", nullptr, false, nullptr, "no certificate available for '%s'"},
             {"emptyCert", "", false, nullptr, "no certificate data for '%s'"},
             {"failed", "PEM TEXT", true, nullptr, "no signature available for '%s'"},
             {"emptySig", "PEM TEXT", false, "", "no signature data generated for '%s'"},
         }) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RecordingSigner signer;
        signer.certificate = c.certificate;
        signer.failOnFinalize = c.failOnFinalize;
        signer.forcedSignature = c.signature;
        EXPECT_FALSE(RiffUtils::writeRiff(path.c_str(), 1, 8000, samples, 4, nullptr, &signer));
        // Nothing appears at path, since the bytes went to the temporary file, which is never
        // renamed.
        EXPECT_FALSE(std::ifstream(path).good());
        char text[512];
        std::snprintf(text, sizeof(text), c.message, path.c_str());
        EXPECT_EQ(log.count(ILogger::Error, kRiffUtilsTestTag, text), 1u) << text;
    }
    // Over an existing file, a failed write keeps it whole.
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, samples, 4, nullptr, nullptr));
    const auto before = readAll(path);
    RecordingSigner failing;
    failing.failOnFinalize = true;
    // A signed write that fails after finalize leaves the earlier unsigned file intact byte for
    // byte, even though the new write had only 2 samples.
    EXPECT_FALSE(RiffUtils::writeRiff(path.c_str(), 1, 8000, samples, 2, nullptr, &failing));
    EXPECT_EQ(readAll(path), before);
    EXPECT_FALSE(hasHiddenFiles(dir.path()));

    LogCapture log;
    const std::string unwritable = dir.file("no/such/dir.wav");
    EXPECT_FALSE(RiffUtils::writeRiff(unwritable.c_str(), 1, 8000, samples, 4, nullptr, nullptr));
    // countContaining is used because the errno value that ends the message depends on the system.
    EXPECT_EQ(log.countContaining(ILogger::Error, "cannot open '" + unwritable + "' for writing, errno="), 1u);

    // writeChunk feeds header, data and pad to a signer and counts them.
    FILE* file = std::fopen(dir.file("chunk.bin").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    size_t running = 0;
    RecordingSigner signer;
    // "abc" is 3 bytes: 8 header + 3 data + 1 pad = 12 bytes written and fed, and the size field
    // reads 4, since it counts the pad.
    ASSERT_TRUE(RiffUtils::writeChunk(file, "json", "abc", 3, &running, &signer));
    std::fclose(file);
    EXPECT_EQ(running, 12u);
    EXPECT_EQ(signer.fed.size(), 12u);
    const auto bytes = readAll(dir.file("chunk.bin"));
    EXPECT_EQ(le32(bytes, 4), 4u);
    EXPECT_EQ(bytes, signer.fed);
}

TEST(RiffUtilsTest, SynthesizedEventForAFileWithoutMetadata) {
    ScratchDirectory dir;
    const std::string group = dir.file("group-7");
    ASSERT_EQ(::mkdir(group.c_str(), 0700), 0);
    const std::string path = group + "/event-1.wav";
    std::vector<int16_t> samples(12345, 3);
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
    // Without synthesize, a file with no json chunk gives empty metadata.
    Read plain = readBack(path, false);
    EXPECT_TRUE(plain.metadata.empty());
    Read r = readBack(path, true);
    ASSERT_TRUE(r.ok);
    // rfind at position 0 checks that the text starts with this prefix: id is the file name
    // without ".wav", and groupId is its directory's name.
    EXPECT_EQ(r.metadata.rfind("{\"tessalEvent\":{\"id\":\"event-1\",\"groupId\":\"group-7\",\"type\":1,"
                               "\"direction\":4,\"started\":",
                               0),
              0u)
        << r.metadata;
    EXPECT_NE(r.metadata.find(",\"inProgress\":false,\"audio\":{\"ms\":1543.1,\"samples\":12345},\"uri\":\"file://" +
                              path + "\"}}"),
              std::string::npos)
        << r.metadata;

    // A long path, and names a JSON text must escape, still give whole JSON.
    std::string deep = dir.path();
    // Six levels of 200-character names make the path longer than 1200 characters.
    for (int i = 0; i < 6; i++) {
        deep += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    // A quote and a backslash in the names must be escaped in the JSON text.
    deep += "/q\"uote\\d";
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    const std::string longPath = deep + "/e\"v.wav";
    ASSERT_TRUE(RiffUtils::writeRiff(longPath.c_str(), 1, 8000, samples.data(), 8, nullptr, nullptr));
    const Read longRead = readBack(longPath, true);
    ASSERT_TRUE(longRead.ok);
    // Parses without exceptions; is_discarded marks text that is not whole JSON, and the metadata
    // size is printed on failure.
    const auto parsed = nlohmann::json::parse(longRead.metadata, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << longRead.metadata.size();
    EXPECT_EQ(parsed["tessalEvent"]["uri"], "file://" + longPath);
    EXPECT_EQ(parsed["tessalEvent"]["groupId"], "q\"uote\\d");
    EXPECT_EQ(parsed["tessalEvent"]["id"], "e\"v");
    // 8 samples at 8000 Hz last 1 ms, so the check asks only that started not come after ended.
    EXPECT_LE(parsed["tessalEvent"]["started"].get<int64_t>(), parsed["tessalEvent"]["ended"].get<int64_t>());
}

}  // namespace
