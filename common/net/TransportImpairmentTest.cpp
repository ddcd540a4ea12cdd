/*
 * Tests ImpairmentTable on real files in a scratch directory. The cases cover header reset of
 * foreign images, the private mode and size of a new file, and refusal of links, directories,
 * FIFOs and other users' files with one warning each. They also cover a full disk in a child
 * process, the maximum over configured value, key and "*" entry, and writer capping and slot
 * handling. Further cases check changes seen across two mappings and the process-wide hook.
 * image() writes entries at literal offsets the way an outside tool would, so the layout is
 * checked separately from the writer code.
 */
#include "common/net/TransportImpairment.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"

using Utils::ImpairmentTable;

namespace {

// The table treats 0 as rx and every other direction as tx.
constexpr int kRx = 0;
constexpr int kTx = 1;

class ImpairmentTest : public ::testing::Test {
protected:
    // Each test gets its own scratch directory, so _file starts absent and no file state crosses
    // tests.
    void SetUp() override {
        ASSERT_FALSE(_scratch.path().empty());
        _dir = _scratch.path();
        _file = _dir + "/impair";
    }

    std::vector<uint8_t> readFile() const {
        std::ifstream in(_file, std::ios::binary);
        // Reads the whole file back as raw bytes so tests can check the on-disk layout directly.
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void writeFile(const std::vector<uint8_t>& bytes) const {
        // Truncates first, so a shorter image fully replaces a longer earlier file.
        std::ofstream out(_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // A valid file image with raw entries (name, rx loss), written the way
    // an outside tool would.
    static std::vector<uint8_t> image(const std::vector<std::pair<std::string, int32_t>>& entries) {
        // Offsets 16, 80 and 48 are literals rather than class constants, so a change to the
        // layout constants fails these tests. Only the name and rx loss of each entry are filled.
        // A name of 48 bytes or more loses its terminator.
        std::vector<uint8_t> b(ImpairmentTable::kFileBytes, 0);
        const uint32_t header[3] = {ImpairmentTable::kMagic, 1, 64};
        std::memcpy(b.data(), header, sizeof(header));
        for (size_t i = 0; i < entries.size(); ++i) {
            uint8_t* e = b.data() + 16 + i * 80;
            std::memcpy(e, entries[i].first.data(), std::min<size_t>(entries[i].first.size(), 48));
            std::memcpy(e + 48, &entries[i].second, 4);
        }
        return b;
    }

    TestSupport::ScratchDirectory _scratch;
    std::string _dir;
    std::string _file;
};

}  // namespace

TEST_F(ImpairmentTest, DamagedOrForeignFilesAreResetToAnEmptyTable) {
    // Each image must fail the header check: one bit of the magic flipped, version 2, and an
    // 8000-byte file with a zeroed magic byte.
    std::vector<uint8_t> wrongMagic = image({{"*", 40}});
    wrongMagic[0] ^= 1;
    std::vector<uint8_t> version2 = image({{"*", 40}});
    version2[4] = 2;
    std::vector<uint8_t> longer = image({{"*", 40}});
    // Also shows that open() cuts an oversized file back to 5136 bytes.
    longer.resize(8000, 0xEE);
    longer[3] = 0;  // damaged magic

    for (const auto& original : {std::vector<uint8_t>(100, 0xAB), wrongMagic, version2, longer}) {
        SCOPED_TRACE(original.size());
        writeFile(original);
        ImpairmentTable t;
        ASSERT_TRUE(t.open(_file));
        const auto f = readFile();
        ASSERT_EQ(5136u, f.size());
        // The magic's letters appear in reverse order in the file.
        EXPECT_EQ(0, std::memcmp(f.data(), "MIVZ", 4));
        // The expected bytes for version 1 and count 64 assume a little-endian host, since the
        // header is stored in host order.
        EXPECT_EQ(std::vector<uint8_t>({1, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0}),
                  std::vector<uint8_t>(f.begin() + 4, f.begin() + 16));
        EXPECT_TRUE(std::all_of(f.begin() + 16, f.end(), [](uint8_t b) { return b == 0; }));
        // Configured -3 is floored to 0 and the reset table has no entries, so the result is 0.
        EXPECT_EQ(0, t.query(ImpairmentTable::Loss, -3, kRx, "group:g1"));
    }

    // A valid file keeps its entries.
    writeFile(image({{"*", 40}}));
    ImpairmentTable t;
    ASSERT_TRUE(t.open(_file));
    // A matching header keeps its entries, so the "*" rx loss of 40 applies even to a null key.
    EXPECT_EQ(40, t.query(ImpairmentTable::Loss, 0, kRx, nullptr));
}

TEST_F(ImpairmentTest, NewFileIsPrivate) {
    // A umask of 0 makes the 0600 checked below come from open()'s mode argument and not from the
    // runner's umask.
    const mode_t old = umask(0);
    ImpairmentTable t;
    const bool opened = t.open(_file);
    umask(old);
    ASSERT_TRUE(opened);
    struct stat st {};
    ASSERT_EQ(0, stat(_file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A size of 5136 shows that the new file was given the table's full length before mapping.
    EXPECT_EQ(5136, st.st_size);
    EXPECT_EQ(_file, t.path());
}

TEST_F(ImpairmentTest, FilesWeMustNotTouchAreRefused) {
    // The victim's content is checked at the end: no case may write through a name that leads to
    // it.
    const std::string victim = _dir + "/victim";
    const std::string content = "precious";
    std::ofstream(victim) << content;

    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    // The link cases fail at O_NOFOLLOW, the directory fails opening for writing, the FIFO fails
    // the regular-file check, and the hard link fails the link count.
    std::vector<Case> cases = {
        {"symbolic link", [&] { ASSERT_EQ(0, symlink(victim.c_str(), _file.c_str())); }},
        {"dangling symbolic link", [&] { ASSERT_EQ(0, symlink((_dir + "/nothing").c_str(), _file.c_str())); }},
        {"second hard link", [&] { ASSERT_EQ(0, link(victim.c_str(), _file.c_str())); }},
        {"directory", [&] { ASSERT_EQ(0, mkdir(_file.c_str(), 0700)); }},
        {"fifo", [&] { ASSERT_EQ(0, mkfifo(_file.c_str(), 0600)); }},
    };
    // Handing a file to another uid needs root, so other runners leave this case out.
    if (geteuid() == 0) {
        // Only root can hand a file to somebody else.
        cases.push_back({"file of another user", [&] {
                             writeFile(image({{"*", 40}}));
                             // Owner uid 12345 differs from the effective uid 0, so the owner
                             // check refuses; a gid of -1 leaves the group unchanged.
                             ASSERT_EQ(0, chown(_file.c_str(), 12345, static_cast<gid_t>(-1)));
                         }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all clears whatever the previous case planted, the directory included.
        std::filesystem::remove_all(_file);
        c.plant();
        // Capture starts after planting, so the one expected line is the warning from open().
        TestSupport::LogCapture log;
        ImpairmentTable t;
        EXPECT_FALSE(t.open(_file));
        // The second open refuses again, but _refusalLogged keeps the log at one line.
        EXPECT_FALSE(t.open(_file));
        // Refused once, reported once.
        ASSERT_EQ(1u, log.lines().size());
        EXPECT_EQ(ILogger::Warning, log.lines()[0].level);
        EXPECT_NE(std::string::npos, log.lines()[0].text.find("not using impairment file '" + _file + "'"));
        EXPECT_FALSE(t.isOpen());
        EXPECT_EQ("", t.path());
        // Without the file: the configured value alone, writers refuse.
        EXPECT_EQ(12, t.query(ImpairmentTable::Loss, 12, kRx, "group:g1"));
        EXPECT_EQ(0, t.query(ImpairmentTable::Loss, -12, kRx, "group:g1"));
        EXPECT_FALSE(t.set("group:g1", 1, 1, 1, 1, 1, 1));
        EXPECT_FALSE(t.clear("group:g1"));
        EXPECT_FALSE(t.clearAll());
    }
    std::ifstream in(victim);
    EXPECT_EQ(content, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    EXPECT_EQ(content.size(), std::filesystem::file_size(victim));
}

// On a full disk the file is refused; before, the table went into a sparse
// file and the first write through the mapping killed the process (SIGBUS).
// The full disk is a one-page tmpfs in a mount namespace of a child process.
TEST_F(ImpairmentTest, AFullDiskRefusesTheFileInsteadOfEndingTheProcess) {
    // The child gets a private mount namespace. MS_PRIVATE on / keeps the tmpfs from propagating
    // back, and size=4k is smaller than 5136 bytes, so reserving the table's blocks must fail.
    const std::string mountPoint = _dir + "/full";
    ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0700));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4k") != 0) {
            // Exit code 77 means the mounts could not be made; the parent turns it into a skip.
            _exit(77);
        }
        ImpairmentTable t;
        const bool opened = t.open(mountPoint + "/impair");
        // set() writes through the mapping, so a table opened on the full disk would be the point
        // where a signal ends the child.
        const bool writable = opened && t.set("group:g1", 1, 1, 1, 1, 1, 1);
        // _exit skips gtest teardown and static destructors in the forked copy.
        _exit(!opened && !t.isOpen() && !writable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The signal check comes first, so a killed child is told apart from one that only reported
    // failure.
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs CAP_SYS_ADMIN)";
    }
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the table was opened on a full disk";
}

TEST_F(ImpairmentTest, LargestOfConfiguredKeyAndStar) {
    ImpairmentTable t;
    ASSERT_TRUE(t.open(_file));
    // With an empty table the configured value decides: -5 floors to 0, and 7 is kept.
    EXPECT_EQ(0, t.query(ImpairmentTable::Loss, -5, kRx, "group:g1"));
    EXPECT_EQ(7, t.query(ImpairmentTable::Jitter, 7, kTx, "group:g1"));

    // Only the "*" rx loss is set (30); -1 leaves every other field at 0.
    ASSERT_TRUE(t.set("*", 30, -1, -1, -1, -1, -1));
    ASSERT_TRUE(t.set("group:g1", 10, 60, 250, -1, 5, -1));
    struct Case {
        ImpairmentTable::Field_t field;
        int direction;
        int32_t configured;
        const char* key;
        int32_t expected;
    };
    // Each expected value is max(configured floored at 0, the group:g1 field, the "*" field). For
    // example, rx loss with configured 5 gives max(5, 10, 30) = 30, and tx loss for group:g2 gives
    // 0 because "*" has no tx loss.
    for (const auto& c : std::vector<Case>{
             {ImpairmentTable::Loss, kRx, 5, "group:g1", 30},
             {ImpairmentTable::Loss, kRx, 50, "group:g1", 50},
             {ImpairmentTable::Loss, kRx, 0, "group:g2", 30},
             {ImpairmentTable::Loss, kRx, 0, nullptr, 30},
             {ImpairmentTable::Loss, kRx, 0, "", 30},
             {ImpairmentTable::Loss, kTx, 0, "group:g1", 60},
             {ImpairmentTable::Loss, kTx, 0, "group:g2", 0},
             {ImpairmentTable::Loss, 7, 0, "group:g1", 60},  // any non-zero direction is tx
             {ImpairmentTable::Jitter, kRx, 0, "group:g1", 250},
             {ImpairmentTable::Jitter, kTx, 0, "group:g1", 0},
             {ImpairmentTable::Error, kRx, 0, "group:g1", 5},
             {ImpairmentTable::Error, kRx, 9, "group:g1", 9},
             {ImpairmentTable::Error, kTx, -9, "group:g1", 0},
         }) {
        SCOPED_TRACE(std::to_string(c.field) + "/" + std::to_string(c.direction) + "/" + std::to_string(c.configured) +
                     "/" + (c.key ? c.key : "null"));
        EXPECT_EQ(c.expected, t.query(c.field, c.configured, c.direction, c.key));
    }

    // Two keys: each key's own entry counts.
    ASSERT_TRUE(t.set("nsm:a", -1, -1, -1, -1, -1, -1));
    ASSERT_TRUE(t.set("udp:5000", -1, 80, -1, -1, -1, -1));
    EXPECT_EQ(80, t.query(ImpairmentTable::Loss, 0, kTx, "nsm:a", "udp:5000"));
    EXPECT_EQ(80, t.query(ImpairmentTable::Loss, 0, kTx, "udp:5000", "nsm:a"));
    EXPECT_EQ(0, t.query(ImpairmentTable::Loss, 0, kTx, "nsm:a", nullptr));
}

TEST_F(ImpairmentTest, RawEntriesFromAnOutsideTool) {
    // 60 characters, longer than the 48-byte name field, so image() stores the first 48 without a
    // terminator.
    const std::string longKey(60, 'k');
    writeFile(image({
        {"*", -5},
        {"group:neg", -7},
        {"group:dup", 20},
        {"group:dup", 90},  // only the first of a name counts
        {longKey, 70},      // 48 bytes kept, no terminator
    }));
    ImpairmentTable t;
    ASSERT_TRUE(t.open(_file));
    // Negative raw values never surface: starValue turns the "*" value of -5 into 0, and the -7 of
    // group:neg loses to the base of 0.
    EXPECT_EQ(0, t.query(ImpairmentTable::Loss, -1, kRx, "group:neg"));
    EXPECT_EQ(20, t.query(ImpairmentTable::Loss, 0, kRx, "group:dup"));
    // Only the first 48 characters of a key take part in matching.
    EXPECT_EQ(70, t.query(ImpairmentTable::Loss, 0, kRx, longKey.c_str()));
    EXPECT_EQ(70, t.query(ImpairmentTable::Loss, 0, kRx, std::string(48, 'k').c_str()));
    EXPECT_EQ(0, t.query(ImpairmentTable::Loss, 0, kRx, std::string(47, 'k').c_str()));
}

TEST_F(ImpairmentTest, WritersStoreClampAndClear) {
    ImpairmentTable t;
    ASSERT_TRUE(t.open(_file));
    EXPECT_FALSE(t.set("", 1, 1, 1, 1, 1, 1));
    EXPECT_FALSE(t.set(nullptr, 1, 1, 1, 1, 1, 1));

    // Loss 250 and error 101 are capped at 100; a jitter of 5000 is not capped.
    ASSERT_TRUE(t.set("group:g1", 250, 40, 5000, 3, 101, 2));
    EXPECT_EQ(100, t.query(ImpairmentTable::Loss, 0, kRx, "group:g1"));
    EXPECT_EQ(5000, t.query(ImpairmentTable::Jitter, 0, kRx, "group:g1"));
    EXPECT_EQ(100, t.query(ImpairmentTable::Error, 0, kRx, "group:g1"));
    // -1 keeps the old value; 0 replaces it.
    ASSERT_TRUE(t.set("group:g1", -1, 0, -1, -1, -1, -1));
    EXPECT_EQ(100, t.query(ImpairmentTable::Loss, 0, kRx, "group:g1"));
    EXPECT_EQ(0, t.query(ImpairmentTable::Loss, 0, kTx, "group:g1"));
    EXPECT_EQ(3, t.query(ImpairmentTable::Jitter, 0, kTx, "group:g1"));

    // A name longer than 47 characters is stored cut, so the long key itself
    // never matches it.
    const std::string longName(50, 'n');
    // set() stores 47 bytes plus a terminator; a query with the 50-character key then compares its
    // 48th 'n' against that terminator and fails.
    ASSERT_TRUE(t.set(longName.c_str(), 33, -1, -1, -1, -1, -1));
    EXPECT_EQ(0, t.query(ImpairmentTable::Loss, 0, kRx, longName.c_str()));
    EXPECT_EQ(33, t.query(ImpairmentTable::Loss, 0, kRx, std::string(47, 'n').c_str()));

    // Clearing one entry frees it; clearing an unknown name still succeeds.
    EXPECT_TRUE(t.clear("group:g1"));
    EXPECT_EQ(0, t.query(ImpairmentTable::Loss, 0, kRx, "group:g1"));
    // clear() returns true even when no entry matched.
    EXPECT_TRUE(t.clear("group:unknown"));
    EXPECT_FALSE(t.clear(""));

    // Full table: a new name is refused, an existing one still updates.
    ASSERT_TRUE(t.clearAll());
    // Fills all 64 slots, k0 to k63, after clearAll() emptied the table.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(t.set(("k" + std::to_string(i)).c_str(), i, -1, -1, -1, -1, -1));
    }
    EXPECT_FALSE(t.set("one-more", 1, -1, -1, -1, -1, -1));
    // The update pass finds k63 before any free-slot search, so a full table still accepts changes
    // to an existing name.
    EXPECT_TRUE(t.set("k63", 99, -1, -1, -1, -1, -1));
    EXPECT_EQ(99, t.query(ImpairmentTable::Loss, 0, kRx, "k63"));

    // clearAll keeps the header and frees every entry.
    ASSERT_TRUE(t.clearAll());
    const auto f = readFile();
    EXPECT_EQ(0, std::memcmp(f.data(), "MIVZ", 4));
    EXPECT_TRUE(std::all_of(f.begin() + 16, f.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(ImpairmentTest, ChangesThroughAnotherMappingAreSeenAtOnce) {
    // Two tables map the same file separately; the shared mapping lets the reader's next query see
    // the tool's stores without reopening.
    ImpairmentTable reader;
    ImpairmentTable tool;
    ASSERT_TRUE(reader.open(_file));
    ASSERT_TRUE(tool.open(_file));
    EXPECT_EQ(0, reader.query(ImpairmentTable::Loss, 0, kRx, "group:g1"));
    ASSERT_TRUE(tool.set("group:g1", 45, -1, -1, -1, -1, -1));
    EXPECT_EQ(45, reader.query(ImpairmentTable::Loss, 0, kRx, "group:g1"));
    ASSERT_TRUE(tool.clear("group:g1"));
    EXPECT_EQ(0, reader.query(ImpairmentTable::Loss, 0, kRx, "group:g1"));
}

TEST_F(ImpairmentTest, ProcessWideHookUsesTheConfiguredPath) {
    // The process keeps its first mapping; a test binary that already mapped
    // another file cannot check the path choice.
    ASSERT_EQ(0, setenv("ZVK_IMPAIR_PATH", _file.c_str(), 1));
    ASSERT_TRUE(Utils::openImpairmentFile());
    const std::string mapped = Utils::getImpairmentFilePath();
    unsetenv("ZVK_IMPAIR_PATH");
    // If an earlier test in this binary opened the hook, the process table keeps that file.
    if (mapped != _file) {
        GTEST_SKIP() << "hook already mapped " << mapped;
    }
    EXPECT_EQ(5136u, std::filesystem::file_size(_file));

    ASSERT_TRUE(Utils::clearAllImpairments());
    ASSERT_TRUE(Utils::setImpairment("*", 30, -1, -1, -1, -1, -1));
    ASSERT_TRUE(Utils::setImpairment("group:g1", 10, -1, 40, 15, -1, 3));
    // Configured 5, group:g1 rx loss 10 and "*" 30 give 30; configured 50 wins in the next line.
    EXPECT_EQ(30, Utils::getImpairmentLossPercentage(5, kRx, "group:g1"));
    EXPECT_EQ(50, Utils::getImpairmentLossPercentage(50, kRx, "group:g1"));
    // Neither key has an entry, so the "*" value of 30 applies.
    EXPECT_EQ(30, Utils::getImpairmentLossPercentageForKeys(0, kRx, "nsm:x", "udp:1"));
    EXPECT_EQ(40, Utils::getImpairmentJitterMs(0, kRx, "group:g1"));
    EXPECT_EQ(15, Utils::getImpairmentJitterMs(0, kTx, "group:g1"));
    // Configured -1 floors to 0, and the group:g1 tx error of 3 wins.
    EXPECT_EQ(3, Utils::getImpairmentErrorPercentage(-1, kTx, "group:g1"));

    struct Roll {
        int roll;
        bool drop;
    };
    // With an rx loss of 30, rolls 1 and 30 drop and 31 does not; 0 and -1 fail the roll >= 1
    // test. udp:1 has no entry, so the two-key form gives the same answers.
    for (const auto& r : std::vector<Roll>{{1, true}, {30, true}, {31, false}, {0, false}, {-1, false}}) {
        SCOPED_TRACE(r.roll);
        EXPECT_EQ(r.drop, Utils::shouldImpairLoss(0, kRx, "group:g1", r.roll));
        EXPECT_EQ(r.drop, Utils::shouldImpairLossForKeys(0, kRx, "group:g1", "udp:1", r.roll));
    }
    // No loss at all never drops, whatever the roll.
    EXPECT_FALSE(Utils::shouldImpairLoss(0, kTx, "group:g1", 0));

    ASSERT_TRUE(Utils::clearImpairment("*"));
    // With "*" gone, group:g1's own 10 remains; clearAll() then leaves 0.
    EXPECT_EQ(10, Utils::getImpairmentLossPercentage(0, kRx, "group:g1"));
    ASSERT_TRUE(Utils::clearAllImpairments());
    EXPECT_EQ(0, Utils::getImpairmentLossPercentage(0, kRx, "group:g1"));
}
