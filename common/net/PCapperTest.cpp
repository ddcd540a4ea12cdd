/*
 * Tests PCapper against the bytes it leaves on disk. The tests cover the exact header layout, a
 * real analyser reading the file, the 32-bit limit arithmetic, restarts at the limit, ignored
 * writes and whole records under concurrent writers. Each test writes into a scratch directory and
 * reads the file back whole.
 */
#include "common/net/PCapper.h"
#include "common/testing/ScratchDirectoryForTests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class PCapperTest : public ::testing::Test {
protected:
    // Every path below lives in the scratch directory, so a missing directory stops the test here.
    void SetUp() override { ASSERT_FALSE(_scratch.path().empty()); }

    std::string path(const char* name) const { return _scratch.file(name); }

    static std::vector<uint8_t> readAll(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TestSupport::ScratchDirectory _scratch;
};

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is cast before shifting, so a value of 0x80 or more does not shift into the
    // sign bit of an int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Walks the records of a capture file; returns their payload sizes, or fails
// the test when the file is not a well-formed sequence of our records.
std::vector<size_t> recordSizes(const std::vector<uint8_t>& file) {
    std::vector<size_t> sizes;
    EXPECT_GE(file.size(), PCapper::kFileHeaderBytes);
    size_t at = PCapper::kFileHeaderBytes;
    // Each record is stepped over by its captured length, so a record torn by another writer or a
    // short tail leaves bytes over and the check after the loop fails.
    while (at + PCapper::kRecordHeaderBytes <= file.size()) {
        const uint32_t captured = le32(file, at + 8);
        EXPECT_EQ(captured, le32(file, at + 12));
        EXPECT_EQ(0x0800, be16(file, at + 28));
        EXPECT_EQ(0x45, file[at + 30]);
        // Subtracting the 42 bytes of Ethernet, IPv4 and UDP headers leaves the payload size.
        const size_t n = captured - 42;
        sizes.push_back(n);
        at += PCapper::kRecordHeaderBytes + n;
    }
    EXPECT_EQ(file.size(), at) << "trailing bytes after the last whole record";
    return sizes;
}

}  // namespace

TEST_F(PCapperTest, RecordLayout) {
    PCapper cap;
    ASSERT_TRUE(cap.open(path("rx.pcap"), true, 0));
    std::vector<uint8_t> payload(100);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i);
    }
    const auto before = static_cast<uint32_t>(time(nullptr));
    cap.writePacket(payload.data(), payload.size());
    // 100 payload bytes plus the 58 header bytes.
    EXPECT_EQ(158u, cap.bytesWritten());
    cap.close();

    const auto f = readAll(path("rx.pcap"));
    ASSERT_EQ(24u + 158u, f.size());
    // File header.
    EXPECT_EQ((std::vector<uint8_t>{0xd4, 0xc3, 0xb2, 0xa1}), std::vector<uint8_t>(f.begin(), f.begin() + 4));
    EXPECT_EQ(2, le16(f, 4));
    EXPECT_EQ(4, le16(f, 6));
    EXPECT_EQ(0u, le32(f, 8));
    EXPECT_EQ(0u, le32(f, 12));
    EXPECT_EQ(2097152u, le32(f, 16));
    EXPECT_EQ(1u, le32(f, 20));
    // Record.
    const size_t r = 24;
    EXPECT_GE(le32(f, r), before);
    // The timestamp is wall-clock seconds, so it is compared with time() with a minute's
    // tolerance.
    EXPECT_LE(le32(f, r), before + 60);
    EXPECT_LT(le32(f, r + 4), 1000000u);
    EXPECT_EQ(142u, le32(f, r + 8));
    EXPECT_EQ(142u, le32(f, r + 12));
    for (size_t i = 16; i < 28; ++i) {
        EXPECT_EQ(0, f[r + i]) << "ethernet address byte " << i;
    }
    EXPECT_EQ(0x0800, be16(f, r + 28));
    EXPECT_EQ(0x45, f[r + 30]);
    EXPECT_EQ(0, f[r + 31]);
    // IPv4 total length: 20 + 8 + 100.
    EXPECT_EQ(128, be16(f, r + 32));
    EXPECT_EQ(0, be16(f, r + 34));
    EXPECT_EQ(0, be16(f, r + 36));
    EXPECT_EQ(63, f[r + 38]);
    EXPECT_EQ(17, f[r + 39]);
    EXPECT_EQ(0, be16(f, r + 40));
    EXPECT_EQ(0u, le32(f, r + 42));
    EXPECT_EQ(0u, le32(f, r + 46));
    EXPECT_EQ(998, be16(f, r + 50));
    EXPECT_EQ(999, be16(f, r + 52));
    // UDP length: 8 + 100.
    EXPECT_EQ(108, be16(f, r + 54));
    EXPECT_EQ(0, be16(f, r + 56));
    EXPECT_EQ(payload, std::vector<uint8_t>(f.begin() + r + 58, f.end()));
}

TEST_F(PCapperTest, AnalyserReadsTheFile) {
    // Skips when tcpdump cannot be found by the shell.
    if (system("command -v tcpdump >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tcpdump is not installed (scripts/install-deps.sh installs it)";
    }
    PCapper cap;
    ASSERT_TRUE(cap.open(path("tx.pcap"), true, 0));
    const std::vector<uint8_t> a(100, 0x55), b(7, 0xaa);
    cap.writePacket(a.data(), a.size());
    cap.writePacket(b.data(), b.size());
    cap.close();

    const std::string cmd = "tcpdump -nn -r '" + path("tx.pcap") + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) {
        out += line;
    }
    EXPECT_EQ(0, pclose(p)) << out;
    // tcpdump prints each record with the synthetic addresses and ports and the UDP payload
    // length.
    EXPECT_NE(std::string::npos, out.find("0.0.0.0.998 > 0.0.0.0.999: UDP, length 100")) << out;
    EXPECT_NE(std::string::npos, out.find("0.0.0.0.998 > 0.0.0.0.999: UDP, length 7")) << out;
}

TEST_F(PCapperTest, SizeLimits) {
    struct Case {
        uint32_t maxMb;
        uint32_t bytes;
    };
    for (const auto& c : std::vector<Case>{
             {0, 0}, {1, 1000000}, {10, 10000000}, {4294, 4294000000u}, {4295, 32704}, {5000, 705032704}}) {
        SCOPED_TRACE(c.maxMb);
        PCapper cap;
        ASSERT_TRUE(cap.open(path("limit.pcap"), true, c.maxMb));
        EXPECT_EQ(c.bytes, cap.maxBytes());
    }
}

TEST_F(PCapperTest, RestartsWhenTheNextRecordWouldPassTheLimit) {
    PCapper cap;
    ASSERT_TRUE(cap.open(path("rot.pcap"), true, 1));
    // 1000 records of 1000 bytes fill the limit exactly; they all stay.
    const std::vector<uint8_t> payload(1000 - PCapper::kRecordHeaderBytes, 0x11);
    for (int i = 0; i < 1000; ++i) {
        cap.writePacket(payload.data(), payload.size());
    }
    EXPECT_EQ(1000000u, cap.bytesWritten());
    EXPECT_EQ(24u + 1000000u, std::filesystem::file_size(path("rot.pcap")));

    // The next one starts a new file: fresh header, then that record.
    const std::vector<uint8_t> next(5, 0x22);
    cap.writePacket(next.data(), next.size());
    // 5 payload bytes plus 58 header bytes, counted from the restart.
    EXPECT_EQ(63u, cap.bytesWritten());
    const auto f = readAll(path("rot.pcap"));
    ASSERT_EQ(24u + 63u, f.size());
    EXPECT_EQ(0xa1b2c3d4u, le32(f, 0));
    EXPECT_EQ(std::vector<size_t>{5}, recordSizes(f));
    EXPECT_EQ(0x22, f.back());
}

TEST_F(PCapperTest, OversizedRecordIsWrittenAfterRestart) {
    PCapper cap;
    ASSERT_TRUE(cap.open(path("big.pcap"), true, 1));
    const std::vector<uint8_t> small(10, 1), huge(1000000, 2);
    cap.writePacket(small.data(), small.size());
    // The 68 bytes already written plus 1 000 058 exceed the limit, so the file restarts; the huge
    // record is then written whole although it alone passes the limit.
    cap.writePacket(huge.data(), huge.size());
    EXPECT_EQ(std::vector<size_t>{huge.size()}, recordSizes(readAll(path("big.pcap"))));
}

TEST_F(PCapperTest, EmptyWritesAndClosedCapturer) {
    PCapper cap;
    ASSERT_TRUE(cap.open(path("empty.pcap"), true, 0));
    const uint8_t byte = 7;
    // With no limit, the null-pointer and zero-length writes return before anything is written.
    cap.writePacket(nullptr, 10);
    cap.writePacket(&byte, 0);
    EXPECT_EQ(0u, cap.bytesWritten());
    EXPECT_EQ(24u, std::filesystem::file_size(path("empty.pcap")));

    cap.close();
    EXPECT_FALSE(cap.isOpen());
    // The file is closed and there is no limit, so nothing reopens it and the write is dropped.
    cap.writePacket(&byte, 1);
    EXPECT_EQ(24u, std::filesystem::file_size(path("empty.pcap")));

    // Without a file nothing happens at all.
    PCapper never;
    never.writePacket(&byte, 1);
    EXPECT_EQ(0u, never.bytesWritten());
}

TEST_F(PCapperTest, OpenFailuresAndReadingMode) {
    PCapper cap;
    // fopen fails for a missing directory, so open returns false and later writes find no file.
    EXPECT_FALSE(cap.open(path("missing-dir/rx.pcap"), true, 0));
    const uint8_t byte = 7;
    cap.writePacket(&byte, 1);  // ignored

    // Reading mode only opens: an existing file keeps its content.
    {
        PCapper w;
        ASSERT_TRUE(w.open(path("keep.pcap"), true, 0));
        w.writePacket(&byte, 1);
    }
    const auto size = std::filesystem::file_size(path("keep.pcap"));
    PCapper r;
    // Reading mode opens without emptying and writes no header.
    EXPECT_TRUE(r.open(path("keep.pcap"), false, 0));
    r.close();
    EXPECT_EQ(size, std::filesystem::file_size(path("keep.pcap")));
    // Reading mode does not create a missing file.
    EXPECT_FALSE(r.open(path("absent.pcap"), false, 0));
}

TEST_F(PCapperTest, ConcurrentWritersKeepRecordsWhole) {
    PCapper cap;
    ASSERT_TRUE(cap.open(path("mt.pcap"), true, 0));
    auto writer = [&cap](size_t n) {
        const std::vector<uint8_t> payload(n, static_cast<uint8_t>(n));
        for (int i = 0; i < 300; ++i) {
            cap.writePacket(payload.data(), payload.size());
        }
    };
    // The payload sizes 33 and 700 differ, so bytes of one writer landing inside the other's
    // record would break the walk in recordSizes.
    std::thread a(writer, 33), b(writer, 700);
    a.join();
    b.join();
    cap.close();
    const auto sizes = recordSizes(readAll(path("mt.pcap")));
    // 300 records from each writer.
    EXPECT_EQ(600u, sizes.size());
}
