/*
 * Tests the Utils file, path, lock and command functions. Each TEST makes its own
 * ScratchDirectory, and tests that check logging install a LogCapture. Environment lookups are
 * steered through ScopedVariables, which puts the variables back at scope exit. A full disk and a
 * separate process group are reproduced in forked children, whose exit status carries the verdict.
 * Command tests time the call with steadyNowMs and probe pids through kill and /proc to show that
 * a time-out reaps every process it started.
 */
#include "common/base/UtilsFiles.h"

#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sets the variables for the scope of a test; null unsets.
class ScopedVariables {
public:
    // The prior state of each name is recorded before it is changed, so the destructor can put it
    // back; a null value unsets the variable instead of setting it to empty.
    explicit ScopedVariables(std::vector<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = getenv(name);
            // getenv's text is copied into a std::string at once, because the setenv or unsetenv
            // below may overwrite or free the storage it points into.
            _saved.push_back({name, old != nullptr, old != nullptr ? old : ""});
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
    }
    // Restores each recorded variable: a name that was absent is unset again rather than left set
    // to the test's value.
    ~ScopedVariables() {
        for (const auto& s : _saved) {
            if (s.wasSet) {
                setenv(s.name.c_str(), s.value.c_str(), 1);
            } else {
                unsetenv(s.name.c_str());
            }
        }
    }

private:
    // wasSet keeps an unset variable apart from one set to the empty text, which getenv alone
    // would not distinguish once value holds "".
    struct Saved {
        std::string name;
        bool wasSet;
        std::string value;
    };
    std::vector<Saved> _saved;
};

// Writes size() bytes in binary mode, so embedded zero bytes such as those of "ab\0cd" reach the
// file; failures are not checked.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// stat follows links, so a link to a directory counts as a directory here.
bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a dangling symbolic link still counts as existing and a removed
// one does not.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Directory order is whatever the system returns, so listings are compared after sorting both
// sides.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Traces: "/var/tmp/" loses its trailing '/'; an empty TMP is skipped for TEMP; "/c\\/" loses both
// trailing separators to give "/c"; all four unset gives "/tmp"; "//" stripped of every separator
// gives the empty text, not "/tmp".
TEST(UtilsFiles, TempDirectoryFollowsVariablesInOrder) {
    struct Case {
        const char* tmp;
        const char* temp;
        const char* tmpdir;
        const char* userprofile;
        const char* expected;
    };
    for (const auto& c : std::vector<Case>{
             {"/var/tmp/", "/b", "/c", "/d", "/var/tmp"},
             {"", "/x", "/c", "/d", "/x"},
             {nullptr, nullptr, "/c\\/", "/d", "/c"},
             {nullptr, nullptr, "", "/home/u", "/home/u"},
             {nullptr, nullptr, nullptr, nullptr, "/tmp"},
             {"//", "/b", nullptr, nullptr, ""},
         }) {
        // The ScopedVariables object lives for one iteration, so each case starts from the
        // variables the runner had.
        ScopedVariables env({{"TMP", c.tmp}, {"TEMP", c.temp}, {"TMPDIR", c.tmpdir}, {"USERPROFILE", c.userprofile}});
        EXPECT_EQ(c.expected, Utils::getTempDirectory()) << (c.tmp ? c.tmp : "(unset)");
    }
}

// Traces: "a/b/" has an empty name but "b" as its second element; "/x/.profile" keeps its leading
// '.'; "x." loses only the dot; "/a//b/c" skips the empty element, so its second element is "b";
// in "c:\\dir\\file.txt" the first element is "c:" and the second "dir".
TEST(UtilsFiles, PathTexts) {
    struct Case {
        const char* path;
        const char* name;
        const char* withoutExtension;
        const char* extension;
        const char* second;
    };
    for (const auto& c : std::vector<Case>{
             {"/abc", "abc", "abc", "", ""},
             {"a/b/", "", "", "", "b"},
             {"abc", "abc", "abc", "", ""},
             {"dir/archive.tar.gz", "archive.tar.gz", "archive.tar", "gz", "archive.tar.gz"},
             {"/x/.profile", ".profile", ".profile", "", ".profile"},
             {"c:\\dir\\file.txt", "file.txt", "file", "txt", "dir"},
             {"/a//b/c", "c", "c", "", "b"},
             {"a", "a", "a", "", ""},
             {"x.", "x.", "x", "", ""},
             {"/", "", "", "", ""},
         }) {
        EXPECT_EQ(c.name, Utils::getFileName(c.path)) << c.path;
        EXPECT_EQ(c.withoutExtension, Utils::getFileNameWithoutExtension(c.path)) << c.path;
        EXPECT_EQ(c.extension, Utils::getFileExtension(c.path)) << c.path;
        EXPECT_EQ(c.second, Utils::getSecondPathElement(c.path)) << c.path;
    }
    // A null name gives the bare directory with no trailing '/'.
    EXPECT_EQ("/etc", Utils::getEtcDirectory(nullptr));
    EXPECT_EQ("/etc/tessalbridged", Utils::getEtcDirectory("tessalbridged"));
}

TEST(UtilsFiles, MakeDirectoriesCreatesEveryLevel) {
    TestSupport::ScratchDirectory scratch;
    // The mixed '\' proves a backslash works as a separator; the second call shows an existing
    // path still counts as success.
    std::string path = scratch.path() + "/a\\b/c";
    ASSERT_TRUE(Utils::makeDirectories(path.c_str(), 0755));
    EXPECT_TRUE(isDirectory(scratch.file("a")));
    EXPECT_TRUE(isDirectory(scratch.file("a/b")));
    EXPECT_TRUE(isDirectory(scratch.file("a/b/c")));
    EXPECT_TRUE(Utils::makeDirectories(path.c_str(), 0755));

    // A regular file in the way cannot become a directory.
    writeBytes(scratch.file("f"), "x");
    // "f" is a regular file, so "f/g" cannot be created under it.
    EXPECT_FALSE(Utils::makeDirectories(scratch.file("f/g").c_str(), 0755));
}

TEST(UtilsFiles, ResolveDirectory) {
    TestSupport::ScratchDirectory scratch;
    // TMP points at the scratch directory so that the fallback path is known in advance.
    ScopedVariables env({{"TMP", scratch.path().c_str()}, {"TESSAL_TEST_DATA_HOME", scratch.file("home").c_str()}});

    // The '$' text names the variable; its value "home" followed by "/data" becomes the directory
    // and is created.
    std::string dir = "$TESSAL_TEST_DATA_HOME";
    Utils::resolveDirectory(dir, "/data");
    EXPECT_EQ(scratch.file("home/data"), dir);
    EXPECT_TRUE(isDirectory(dir));

    // An empty text falls back to the temporary directory followed by the suffix, here scratch
    // "/x".
    dir.clear();
    Utils::resolveDirectory(dir, "/x");
    EXPECT_EQ(scratch.file("x"), dir);
    EXPECT_TRUE(isDirectory(dir));

    // A configured path that is a file, or that cannot be made, falls back to
    // the temporary directory.
    TestSupport::LogCapture logger;
    // "plain" is a file: it is logged at Fatal as not a directory and replaced by scratch "/y".
    // "plain/sub" cannot be made and is logged at Error as missing.
    writeBytes(scratch.file("plain"), "x");
    dir = scratch.file("plain");
    Utils::resolveDirectory(dir, "/y");
    EXPECT_EQ(scratch.file("y"), dir);
    dir = scratch.file("plain/sub");
    Utils::resolveDirectory(dir, "/y");
    EXPECT_EQ(scratch.file("y"), dir);
    Logging::setLogger(nullptr);
    EXPECT_EQ(1u,
              logger.countContaining(ILogger::Fatal, "directory '" + scratch.file("plain") + "' is not a directory"));
    EXPECT_EQ(1u,
              logger.countContaining(ILogger::Error, "directory '" + scratch.file("plain/sub") + "' does not exist"));
    // The first captured line is the Fatal one for "plain", and it carries the "Utils" tag.
    EXPECT_EQ("Utils", logger.lines().at(0).tag);

    // A plain path gets no suffix.
    dir = scratch.file("direct");
    // A path without '$' is made as it stands; the suffix is applied only on the fallback.
    Utils::resolveDirectory(dir, "/z");
    EXPECT_EQ(scratch.file("direct"), dir);
    EXPECT_TRUE(isDirectory(dir));
}

// Expected length: the scratch path, one '/', the four characters of "cap-", then the six
// characters that replace XXXXXX.
TEST(UtilsFiles, CreateTempFile) {
    TestSupport::ScratchDirectory scratch;
    std::string path = Utils::createTempFile(scratch.path().c_str(), "cap-");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(0u, path.find(scratch.path() + "/cap-"));
    EXPECT_EQ(scratch.path().size() + 1 + 4 + 6, path.size());
    EXPECT_TRUE(exists(path));
    // A directory that does not exist yields the empty path instead of a file created elsewhere.
    EXPECT_TRUE(Utils::createTempFile(scratch.file("missing").c_str(), "x").empty());

    // TEMP is unset so that TMP, which comes first anyway, is the only candidate for the
    // null-directory case.
    ScopedVariables env({{"TMP", scratch.path().c_str()}, {"TEMP", nullptr}});
    std::string inTemp = Utils::createTempFile(nullptr, "t");
    EXPECT_EQ(0u, inTemp.find(scratch.path() + "/t"));
}

// Each failing open leaves errno set. The 4096-character path equals kMaxPath and so is refused
// with ENAMETOOLONG. After a failed open there is no current entry, so current gives ENOENT. close
// is called twice to show a repeated close is harmless.
TEST(UtilsFiles, DirectoryReaderErrors) {
    Utils::DirectoryReader reader;
    Utils::DirectoryEntry entry;
    errno = 0;
    EXPECT_EQ(-1, reader.open(nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, reader.open(""));
    EXPECT_EQ(EINVAL, errno);
    std::string longPath(4096, 'a');
    EXPECT_EQ(-1, reader.open(longPath.c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_EQ(-1, reader.open("/nonexistent-tessal-dir"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, reader.current(entry));
    EXPECT_EQ(ENOENT, errno);
    reader.close();
    reader.close();
}

// The link points outside the tree. Because entries are read with lstat it is neither directory
// nor file, and deleteDirectoryTree must remove the link without entering it.
TEST(UtilsFiles, ListingAndDeletingTrees) {
    TestSupport::ScratchDirectory scratch;
    TestSupport::ScratchDirectory outside;
    writeBytes(outside.file("keep.txt"), "keep");
    ASSERT_TRUE(Utils::makeDirectories(scratch.file("t/sub/deeper").c_str(), 0755));
    for (const char* name : {"t/x.wav", "t/y.json", "t/z.WAV", "t/w", "t/sub/a.json", "t/sub/deeper/b"}) {
        writeBytes(scratch.file(name), "data");
    }
    ASSERT_EQ(0, symlink(outside.path().c_str(), scratch.file("t/link").c_str()));
    std::string root = scratch.file("t");

    // A trailing separator is dropped; the walk sees "." and "..".
    Utils::DirectoryReader reader;
    // The trailing '/' is dropped, so each entry path is root, one '/', and the name, with no
    // doubled separator.
    ASSERT_EQ(0, reader.open((root + "/").c_str()));
    std::vector<std::string> seen;
    Utils::DirectoryEntry entry;
    // The loop stops when hasMore turns false; the extra next afterwards must report -1.
    for (; reader.hasMore(); reader.next()) {
        ASSERT_EQ(0, reader.current(entry));
        EXPECT_EQ(root + "/" + entry.name, entry.path);
        seen.push_back(entry.name + (entry.isDirectory ? "/" : "") +
                       (entry.isRegularFile ? "=" + entry.extension : ""));
    }
    // Each name gets a suffix: "/" marks a directory and "=" plus the extension marks a regular
    // file. "w=" is a file with no extension, and "link" is neither.
    EXPECT_EQ(sorted({"./", "../", "sub/", "x.wav=wav", "y.json=json", "z.WAV=WAV", "w=", "link"}), sorted(seen));
    EXPECT_EQ(-1, reader.next());

    EXPECT_EQ(sorted({".", "..", "sub"}), sorted(Utils::listDirectories(root.c_str())));
    const char* const extensions[] = {"wav", "json", nullptr};
    // Extension matching is byte for byte, so "z.WAV" is left out when "wav" is asked for. With a
    // null list it is kept, along with "w".
    EXPECT_EQ(sorted({"x.wav", "y.json"}), sorted(Utils::listFiles(root.c_str(), extensions)));
    EXPECT_EQ(sorted({"x.wav", "y.json", "z.WAV", "w"}), sorted(Utils::listFiles(root.c_str(), nullptr)));
    EXPECT_TRUE(Utils::listFiles(scratch.file("missing").c_str(), nullptr).empty());

    EXPECT_FALSE(Utils::directoryHasNoFiles(root.c_str()));
    // A directory that cannot be opened counts as having no files; "t2" holds only a subdirectory,
    // which is not a file.
    EXPECT_TRUE(Utils::directoryHasNoFiles(scratch.file("missing").c_str()));
    ASSERT_TRUE(Utils::makeDirectories(scratch.file("t2/only-dirs").c_str(), 0755));
    EXPECT_TRUE(Utils::directoryHasNoFiles(scratch.file("t2").c_str()));

    // Five files and a link under t, one file under sub and under deeper, plus
    // the three directories themselves. The link is removed, not followed.
    EXPECT_EQ(1 + 5 + (1 + 1 + (1 + 1)), Utils::deleteDirectoryTree(root.c_str()));
    // The tree is gone but keep.txt behind the link survives, so the link was removed, not
    // followed.
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(exists(outside.file("keep.txt")));
    // On a root that no longer exists, only the 1 for the directory itself is counted.
    EXPECT_EQ(1, Utils::deleteDirectoryTree(root.c_str()));

    writeBytes(scratch.file("f"), "x");
    EXPECT_EQ(0, Utils::deleteFile(scratch.file("f").c_str()));
    EXPECT_EQ(-1, Utils::deleteFile(scratch.file("f").c_str()));
    // rmdir refuses "t2" because "only-dirs" is still inside it.
    EXPECT_EQ(-1, Utils::deleteDirectory(scratch.file("t2").c_str()));  // not empty
    EXPECT_EQ(0, Utils::deleteDirectory(scratch.file("t2/only-dirs").c_str()));
}

TEST(UtilsFiles, ReadAndWriteTextFiles) {
    TestSupport::ScratchDirectory scratch;
    // A missing file gives the empty text; the zero byte in "ab\0cd" cuts the text to "ab".
    EXPECT_EQ("", Utils::readTextFile(scratch.file("missing").c_str()));
    writeBytes(scratch.file("zero"), std::string("ab\0cd", 5));
    EXPECT_EQ("ab", Utils::readTextFile(scratch.file("zero").c_str()));

    std::string path = scratch.file("text");
    ASSERT_TRUE(Utils::writeTextFile(path.c_str(), "a longer first content\n"));
    // Writing "short" over a longer text must leave no tail of the old content, and writing ""
    // must empty the file.
    ASSERT_TRUE(Utils::writeTextFile(path.c_str(), "short"));
    EXPECT_EQ("short", Utils::readTextFile(path.c_str()));
    ASSERT_TRUE(Utils::writeTextFile(path.c_str(), ""));
    EXPECT_EQ("", Utils::readTextFile(path.c_str()));
    EXPECT_FALSE(Utils::writeTextFile(scratch.file("missing/x").c_str(), "x"));
}

// Why a file gave no text; a directory is refused before its size is asked
// (which some file systems give as almost 2^63).
TEST(UtilsFiles, ReadTextFileSaysWhyItGotNothing) {
    // Five cases: a missing file and a missing parent both give ENOENT, the directory gives
    // EISDIR, and an empty file gives error 0 with the empty text.
    TestSupport::ScratchDirectory scratch;
    writeBytes(scratch.file("empty"), "");
    writeBytes(scratch.file("text"), "abc");
    struct Case {
        std::string path;
        int error;
        std::string text;
    };
    for (const Case& c : {Case{scratch.file("missing"), ENOENT, ""}, Case{scratch.file("missing/x"), ENOENT, ""},
                          Case{scratch.path(), EISDIR, ""}, Case{scratch.file("empty"), 0, ""},
                          Case{scratch.file("text"), 0, "abc"}}) {
        int error = -1;
        EXPECT_EQ(c.text, Utils::readTextFile(c.path.c_str(), error)) << c.path;
        EXPECT_EQ(c.error, error) << c.path;
    }
    // The one-argument form on a directory also gives the empty text.
    EXPECT_EQ("", Utils::readTextFile(scratch.path().c_str()));
}

// The main thread holds a shared lock, and writeTextFile needs the exclusive one, so the writer
// thread must block. After 200 ms it has not finished, and reading the held stream still yields
// the 11 bytes of "old content": nothing was truncated before the lock was held.
TEST(UtilsFiles, WriteTextFileEmptiesTheFileOnlyUnderTheLock) {
    TestSupport::ScratchDirectory scratch;
    std::string path = scratch.file("locked");
    writeBytes(path, "old content");

    FILE* held = Utils::openLockedFile(path.c_str(), "rb", Utils::kSharedLock);
    ASSERT_NE(nullptr, held);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_TRUE(Utils::writeTextFile(path.c_str(), "new"));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    char buffer[32] = {};
    EXPECT_EQ(11u, fread(buffer, 1, sizeof(buffer), held));  // still whole while we hold the lock
    Utils::closeLockedFile(held);
    // Closing the held stream frees the lock, and only then can the writer finish.
    writer.join();
    EXPECT_EQ("new", Utils::readTextFile(path.c_str()));
}

// Whether write reports success in a child limited to 4 bytes per file, where
// the fifth byte fails as on a full disk.
bool succeedsOnAFullDisk(const std::function<bool()>& write) {
    // The child ignores SIGXFSZ, so a write past the 4-byte limit fails with an error instead of
    // killing the child. The child exits 1 when write claims success. A failed fork, a failed wait
    // or an abnormal exit also count as success, so the test fails in those cases as well.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(write() ? 1 : 0);
    }
    int status = 0;
    return pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

TEST(UtilsFiles, WriteTextFileReportsShortWrite) {
    TestSupport::ScratchDirectory scratch;
    // "hello world" is 11 bytes, over the 4-byte limit, so writeTextFile must return false.
    std::string path = scratch.file("limited");
    EXPECT_FALSE(succeedsOnAFullDisk([&] { return Utils::writeTextFile(path.c_str(), "hello world"); }))
        << "a short write was reported as success";
}

TEST(UtilsFiles, ReplaceFileWritesBesideAndRenames) {
    TestSupport::ScratchDirectory scratch;
    const std::string path = scratch.file("event.json");
    // The partial name sits in the same directory, behind a '.' and followed by ".partial-". Two
    // calls give different paths, so writers in one process do not share a partial file.
    const std::string partial = Utils::partialPathFor(path.c_str());
    EXPECT_EQ(partial.rfind(scratch.path() + "/.event.json.partial-", 0), 0u) << partial;
    EXPECT_NE(partial, Utils::partialPathFor(path.c_str()));
    EXPECT_TRUE(Utils::isPartialFileName(Utils::getFileName(partial.c_str()).c_str()));
    EXPECT_FALSE(Utils::isPartialFileName("event.json"));
    // A name that merely starts with '.' is not taken for a partial file.
    EXPECT_FALSE(Utils::isPartialFileName(".hidden"));

    ASSERT_TRUE(Utils::replaceFile(path.c_str(), "old"));
    ASSERT_TRUE(Utils::replaceFile(path.c_str(), "new text"));
    EXPECT_EQ("new text", Utils::readTextFile(path.c_str()));
    // With no directory to hold the partial file, replaceFile fails.
    EXPECT_FALSE(Utils::replaceFile(scratch.file("missing/dir.json").c_str(), "x"));

    // A short write fails and keeps the old file whole, with nothing left
    // beside it.
    EXPECT_FALSE(succeedsOnAFullDisk([&] { return Utils::replaceFile(path.c_str(), "a longer text"); }))
        << "a short write was reported as success";
    // After the failed replacement the old text is still whole, and the only file in the directory
    // is "event.json", so no partial file was left.
    EXPECT_EQ("new text", Utils::readTextFile(path.c_str()));
    EXPECT_EQ(Utils::listFiles(scratch.path().c_str(), nullptr), std::vector<std::string>{"event.json"});
}

// The file a path names gets the new content as if written in place: its
// mode (and, where the process may keep them, owner and group) and the
// links leading to it stay; what is replaced is the file at the links' end.
TEST(UtilsFiles, ReplaceFileContentKeepsTheFileItsModeAndItsLinks) {
    // umask can only be read by setting it, so the old mask is put back at once. A new file is
    // expected to get 0666 less that mask, which gives 0644 under 022.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> prepare;  // in a fresh directory
        const char* path;      // written, relative to the directory
        const char* written;   // the file that gets the text
        mode_t mode;           // its mode afterwards
        std::vector<std::pair<std::string, std::string>> links;  // still there, pointing where they did
    };
    // The helper writes "old" and sets the mode with chmod, so the mode does not depend on the
    // umask.
    const auto file = [](const std::string& path, mode_t mode) {
        writeBytes(path, "old");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    const auto link = [](const std::string& target, const std::string& path) {
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    };
    // In the chain, "a.json" leads to "real/b.json", which resolves "c.json" from its own
    // directory, so "real/c.json" gets the text. A link to a missing target makes "made.json"
    // beside the link.
    for (const Case& c : std::vector<Case>{
             {"new file", [](const std::string&) {}, "s.json", "s.json", 0666 & ~mask, {}},
             {"mode kept", [&](const std::string& d) { file(d + "/s.json", 0640); }, "s.json", "s.json", 0640, {}},
             {"absolute link",
              [&](const std::string& d) {
                  ::mkdir((d + "/real").c_str(), 0755);
                  file(d + "/real/s.json", 0600);
                  link(d + "/real/s.json", d + "/s.json");
              },
              "s.json", "real/s.json", 0600, {{"s.json", "<dir>/real/s.json"}}},
             {"relative links in a chain",
              [&](const std::string& d) {
                  ::mkdir((d + "/real").c_str(), 0755);
                  file(d + "/real/c.json", 0604);
                  link("c.json", d + "/real/b.json");
                  link("real/b.json", d + "/a.json");
              },
              "a.json", "real/c.json", 0604, {{"a.json", "real/b.json"}, {"real/b.json", "c.json"}}},
             {"link to a file not there yet", [&](const std::string& d) { link("made.json", d + "/s.json"); },
              "s.json", "made.json", 0666 & ~mask, {{"s.json", "made.json"}}},
         }) {
        SCOPED_TRACE(c.what);
        TestSupport::ScratchDirectory scratch;
        const std::string dir = scratch.path();
        c.prepare(dir);
        ASSERT_TRUE(Utils::replaceFileContent((dir + "/" + c.path).c_str(), "new text"));
        const std::string written = dir + "/" + c.written;
        struct stat status {};
        ASSERT_EQ(::lstat(written.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // Masking with 07777 keeps the permission bits together with setuid, setgid and sticky.
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        EXPECT_EQ(Utils::readTextFile(written.c_str()), "new text");
        for (const auto& [at, target] : c.links) {
            char buffer[512] = {};
            ASSERT_GT(::readlink((dir + "/" + at).c_str(), buffer, sizeof(buffer) - 1), 0) << at;
            // The absolute link target depends on the scratch path, so the "<dir>" marker stands
            // in for it and is replaced before comparing.
            EXPECT_EQ(std::string(buffer), target == "<dir>/real/s.json" ? dir + "/real/s.json" : target) << at;
        }
        // Every name in the tree is checked, subdirectories included, to show that no partial file
        // outlives a successful replacement.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(Utils::isPartialFileName(name.c_str())) << name << " left behind";
        }
    }

    TestSupport::ScratchDirectory scratch;
    // A loop of links: refused, nothing made.
    const std::string a = scratch.file("a"), b = scratch.file("b");
    // "a" and "b" point at each other, so following the links never reaches a file and the call
    // must fail.
    ASSERT_EQ(::symlink(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(::symlink(a.c_str(), b.c_str()), 0);
    EXPECT_FALSE(Utils::replaceFileContent(a.c_str(), "x"));
    EXPECT_FALSE(Utils::replaceFileContent(scratch.file("missing/s.json").c_str(), "x"));
    EXPECT_FALSE(Utils::replaceFileContent("", "x"));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
        names.push_back(entry.path().filename().string());
    }
    // After the three refused calls, only the two links remain in the directory: nothing was
    // created.
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"a", "b"}));

    // A pipe stays a pipe: written in place.
    const std::string pipe = scratch.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The read end is opened non-blocking first, so the FIFO already has a reader when the write
    // end is opened for writing.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(Utils::replaceFileContent(pipe.c_str(), "through"));
    char got[16] = {};
    // Seven bytes, the whole of "through", reach the reader, and the path is still a FIFO
    // afterwards, so it was written in place.
    EXPECT_EQ(::read(reader, got, sizeof(got)), 7);
    EXPECT_EQ(std::string(got), "through");
    ::close(reader);
    struct stat status {};
    ASSERT_EQ(::lstat(pipe.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));

    // Owner and group stay where the process may give them (the super-user).
    if (::geteuid() == 0) {
        const std::string owned = scratch.file("owned.json");
        writeBytes(owned, "old");
        ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(owned.c_str(), 02640), 0);
        ASSERT_TRUE(Utils::replaceFileContent(owned.c_str(), "new"));
        ASSERT_EQ(::stat(owned.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
        EXPECT_EQ(status.st_mode & 07777, 02640u);
    }
}

// probe is a separate open of the same file, so its flock calls compete with the lock held through
// "a", even within one process.
TEST(UtilsFiles, LockedFiles) {
    TestSupport::ScratchDirectory scratch;
    std::string path = scratch.file("lock");
    writeBytes(path, "x");
    EXPECT_EQ(nullptr, Utils::openLockedFile(scratch.file("missing").c_str(), "rb", Utils::kSharedLock));
    EXPECT_FALSE(Utils::lockFile(nullptr, Utils::kExclusiveLock));
    Utils::unlockFile(nullptr);
    Utils::closeLockedFile(nullptr);

    FILE* a = Utils::openLockedFile(path.c_str(), "rb", Utils::kExclusiveLock);
    ASSERT_NE(nullptr, a);
    int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // An exclusive lock held through "a" refuses a non-blocking shared lock on probe; after
    // unlockFile the same request succeeds.
    EXPECT_NE(0, flock(probe, LOCK_SH | LOCK_NB));
    Utils::unlockFile(a);
    EXPECT_EQ(0, flock(probe, LOCK_SH | LOCK_NB));
    flock(probe, LOCK_UN);
    // Switching "a" to a shared lock lets probe share it but still refuses probe an exclusive
    // lock.
    EXPECT_TRUE(Utils::lockFile(a, Utils::kSharedLock));
    EXPECT_EQ(0, flock(probe, LOCK_SH | LOCK_NB));
    EXPECT_NE(0, flock(probe, LOCK_EX | LOCK_NB));
    flock(probe, LOCK_UN);
    // Lock type 0 asks for no lock and still reports true. Closing "a" releases the lock, so
    // probe's exclusive request succeeds.
    EXPECT_TRUE(Utils::lockFile(a, 0));  // no lock asked
    Utils::closeLockedFile(a);
    EXPECT_EQ(0, flock(probe, LOCK_EX | LOCK_NB));
    close(probe);

    // The descriptor is not handed to commands started meanwhile.
    FILE* b = Utils::openLockedFile(path.c_str(), "rb", 0);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(0, fcntl(fileno(b), F_GETFD) & FD_CLOEXEC);
    Utils::closeLockedFile(b);
}

// ---- Commands ------------------------------------------------------------------

bool processGone(pid_t pid) {
    // kill with signal 0 only probes the pid: ESRCH means no such process, and any other error
    // such as EPERM counts as still present.
    if (kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    // A zombie waiting for a reaper that is not us is gone all the same.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows ") " after the command name. rfind is used because the name itself
    // may contain ')'.
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// An empty or unreadable file gives -1, which the caller's ASSERT_GT rejects.
pid_t readPid(const std::string& path) {
    std::string text = Utils::readTextFile(path.c_str());
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Only standard output is collected, and the exit status is ignored, so "exit 3" yields "". A
// pause in mid-line does not cut the text short. None of these cases may log anything.
TEST(UtilsCommand, CollectsOutput) {
    TestSupport::LogCapture logger;
    struct Case {
        const char* command;
        const char* expected;
    };
    for (const auto& c : std::vector<Case>{
             {"printf 'one\\ntwo\\nthree\\n'", "one\ntwo\nthree\n"},
             {"true", ""},
             {"exit 3", ""},
             // Output that pauses in mid-line is collected whole.
             {"printf 'a'; sleep 0.3; printf 'b\\n'", "ab\n"},
             {"echo to-stderr >&2; echo out", "out\n"},
         }) {
        EXPECT_EQ(c.expected, Utils::runCommand(&logger, "T", c.command, 5000)) << c.command;
    }
    EXPECT_TRUE(logger.lines().empty());

    // Longer than any single read.
    std::string big = Utils::runCommand(&logger, "T", "head -c 100000 /dev/zero | tr '\\0' 'x'", 5000);
    EXPECT_EQ(std::string(100000, 'x'), big);
}

TEST(UtilsCommand, TimeOutKillsTheCommandsProcessGroup) {
    TestSupport::ScratchDirectory scratch;
    TestSupport::LogCapture logger;
    std::string shellPid = scratch.file("shell.pid");
    std::string childPid = scratch.file("child.pid");
    // The shell writes its own pid and the pid of a background sleep, prints "partial", then
    // blocks for 30 s, which outlasts the 1000 ms time-out.
    std::string command =
        "echo $$ > " + shellPid + "; sleep 30 & echo $! > " + childPid + "; echo partial; sleep 30; wait";

    int64_t start = Utils::steadyNowMs();
    std::string out = Utils::runCommand(&logger, "Tag", command.c_str(), 1000);
    int64_t elapsed = Utils::steadyNowMs() - start;

    // Even though "partial" was printed, a timed-out command yields the empty text.
    EXPECT_EQ("", out);
    // The lower bound of 900 ms rather than 1000 leaves room for clock granularity.
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 20000);  // far below the 30 s the command would take
    EXPECT_EQ(1u, logger.countContaining(ILogger::Error, "command '" + command + "' timed out"));
    EXPECT_EQ("Tag", logger.lines().at(0).tag);
    pid_t shell = readPid(shellPid);
    pid_t child = readPid(childPid);
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(processGone(shell));
    // The background sleep is not the shell, and it may take a moment to vanish after the group
    // kill, so it is polled for up to 100 times 10 ms.
    for (int i = 0; i < 100 && !processGone(child); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(processGone(child));
}

TEST(UtilsCommand, CommandThatOutlivesItsOutputIsStoppedAtTheTimeOut) {
    TestSupport::LogCapture logger;
    int64_t start = Utils::steadyNowMs();
    // "exec >&-" closes standard output while sleep 30 goes on running. The text "done\n" comes
    // back anyway, and the call returns long before the 30 s.
    std::string out = Utils::runCommand(&logger, "T", "echo done; exec >&-; sleep 30", 1000);
    int64_t elapsed = Utils::steadyNowMs() - start;
    EXPECT_EQ("done\n", out);
    EXPECT_LT(elapsed, 20000);  // far below the 30 s the command would take
}

TEST(UtilsCommand, WorksWithManyDescriptorsOpen) {
    struct rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    struct rlimit saved = limit;
    // The soft limit is raised toward 2048, capped by the hard limit; below 1200 the 1100 extra
    // descriptors cannot fit, so the test is skipped.
    if (limit.rlim_cur < 2048) {
        limit.rlim_cur = std::min<rlim_t>(2048, limit.rlim_max);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    }
    if (limit.rlim_cur < 1200) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    std::vector<int> opened;
    // Holding 1100 descriptors open pushes the numbers the command's pipe receives above 1100, and
    // runCommand must still work with them.
    for (int i = 0; i < 1100; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        opened.push_back(fd);
    }
    TestSupport::LogCapture logger;
    EXPECT_EQ("x\n", Utils::runCommand(&logger, "T", "echo x", 5000));
    EXPECT_TRUE(logger.lines().empty());
    for (int fd : opened) {
        close(fd);
    }
    // The descriptors are closed and the old limit restored, so later tests in the process run as
    // before.
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(UtilsCommand, KillProcessGroupTakesTheWholeGroup) {
    int sync[2];
    // The member keeps the write end of sync open. The read end reaches end-of-file only when the
    // member is dead, and that is the proof it was killed too.
    ASSERT_EQ(0, pipe(sync));
    pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        // The leader takes a new process group, so its killProcessGroup call cannot reach the test
        // runner.
        setpgid(0, 0);
        pid_t member = fork();
        if (member == 0) {
            close(sync[0]);
            pause();  // holds the write end until killed
            _exit(0);
        }
        close(sync[0]);
        close(sync[1]);
        // The leader closes its own pipe ends and then kills its whole group, itself included.
        Utils::killProcessGroup();
        _exit(0);
    }
    close(sync[1]);
    int status = 0;
    // The leader must die of SIGKILL and not reach _exit(0).
    ASSERT_EQ(leader, waitpid(leader, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    // Once the member is dead too, the pipe's last writer is gone.
    struct pollfd p = {sync[0], POLLIN, 0};
    // poll reports the read end ready, and read returns 0 rather than data, because no write end
    // remains open anywhere.
    ASSERT_EQ(1, poll(&p, 1, 5000));
    char c;
    EXPECT_EQ(0, read(sync[0], &c, 1));
    close(sync[0]);
}

}  // namespace
