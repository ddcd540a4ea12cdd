/*
 * Tests the lock across processes and within one process, the reduced file names, the failure
 * texts, and the private default directory. Locker forks a child that reports its acquire result
 * through a pipe and, when it holds the lock, keeps it until it is killed. Killing a child with
 * SIGKILL shows that the lock is freed without release ever running. The fixture points the
 * temporary-directory variables at a scratch directory so that the default-directory paths can be
 * checked, then restores the variables afterwards.
 */
#include "common/sys/InstanceLock.h"

#include "common/base/UtilsFiles.h"
#include "common/testing/ScratchDirectoryForTests.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Read without a lock: the holder's flock would keep Utils::readTextFile waiting.
std::string contentOf(const std::string& path) {
    // Reads the file through a plain stream that takes no lock, so reading works while the lock is
    // held.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A child process that tries the lock, reports the result through a pipe and,
// when it got the lock, keeps it until killed.
struct Locker {
    pid_t pid = -1;
    int result = -1;

    // ASSERT_ in a void function leaves only start, not the test. Both sides close the pipe end
    // they do not use.
    void start(const std::string& directory) {
        int report[2];
        ASSERT_EQ(0, pipe(report));
        pid = fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so the destructors and exit handlers copied from the
        // test process never run there.
        if (pid == 0) {
            close(report[0]);
            Utils::InstanceLock lock;
            char r = static_cast<char>(lock.acquire("ZVK.JQZ", "abc", directory));
            if (write(report[1], &r, 1) != 1) {
                _exit(1);
            }
            // 0 is kHeld: only a child that holds the lock stays, blocked in pause.
            if (r == 0) {
                pause();
            }
            _exit(0);
        }
        close(report[1]);
        char r = -1;
        // The read blocks until the child has reported, so result is set when start returns and
        // lockers started in turn never race.
        ASSERT_EQ(1, read(report[0], &r, 1));
        close(report[0]);
        result = r;
    }

    // SIGKILL gives the child no chance to release. waitpid reaps it, so its descriptor, and with
    // it the lock, is gone before the next acquire.
    void kill() {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST(InstanceLock, SecondProcessIsRefusedUntilTheHolderDies) {
    TestSupport::ScratchDirectory scratch;
    Locker first;
    Locker second;
    // first has reported before second starts, so first is always the holder.
    first.start(scratch.path());
    second.start(scratch.path());
    EXPECT_EQ(0, first.result);
    EXPECT_EQ(1, second.result);
    waitpid(second.pid, nullptr, 0);

    // "ZVK.JQZ" reduces to "ZVK_JQZ" in the file name.
    std::string path = scratch.file("ZVK_JQZ-abc.lock");
    std::string content = contentOf(path);
    std::string expectedStart = "{\"pid\":" + std::to_string(first.pid) + ",\"ts\":";
    // A find result of 0 means the content begins with the holder's pid.
    EXPECT_EQ(0u, content.find(expectedStart)) << content;
    EXPECT_NE(std::string::npos, content.find(",\"app\":\"ZVK.JQZ\",\"instanceKey\":\"abc\"}\n")) << content;

    // Another lock in this process is refused as well, without an error text.
    Utils::InstanceLock lock;
    // Each acquire opens the file anew, and flock excludes a separate open of the same file even
    // within one process.
    EXPECT_EQ(1, lock.acquire("ZVK.JQZ", "abc", scratch.path()));
    EXPECT_FALSE(lock.isHeld());
    EXPECT_EQ("", lock.getError());

    first.kill();
    EXPECT_EQ(0, lock.acquire("ZVK.JQZ", "abc", scratch.path()));
    EXPECT_TRUE(lock.isHeld());
    EXPECT_EQ(path, lock.getPath());
    EXPECT_EQ("abc", lock.getKey());
    content = contentOf(path);
    EXPECT_EQ(0u, content.find("{\"pid\":" + std::to_string(getpid()) + ",")) << content;

    // Release leaves the file, and the lock is free again.
    lock.release();
    EXPECT_FALSE(lock.isHeld());
    // A second release on a lock that is not held does nothing.
    lock.release();
    struct stat st;
    EXPECT_EQ(0, stat(path.c_str(), &st));
    Locker third;
    third.start(scratch.path());
    EXPECT_EQ(0, third.result);
    third.kill();
}

TEST(InstanceLock, AcquiringAgainReleasesTheFirstLock) {
    TestSupport::ScratchDirectory scratch;
    Utils::InstanceLock lock;
    Utils::InstanceLock other;
    ASSERT_EQ(0, lock.acquire("app", "one", scratch.path()));
    EXPECT_EQ(1, other.acquire("app", "one", scratch.path()));
    // Taking "two" releases "one", which other can then lock.
    ASSERT_EQ(0, lock.acquire("app", "two", scratch.path()));
    EXPECT_EQ(0, other.acquire("app", "one", scratch.path()));
    EXPECT_EQ(scratch.file("app-two.lock"), lock.getPath());
}

TEST(InstanceLock, NamesAreReducedButContentKeepsTheGivenTexts) {
    TestSupport::ScratchDirectory scratch;
    Utils::InstanceLock lock;
    ASSERT_EQ(0, lock.acquire("a b/c.d", "k\"../x", scratch.path()));
    // In the key, the quote, both dots and the slash each become '_', giving "k____x".
    EXPECT_EQ(scratch.file("a_b_c_d-k____x.lock"), lock.getPath());
    std::string content = contentOf(lock.getPath());
    EXPECT_NE(std::string::npos, content.find("\"app\":\"a b/c.d\",\"instanceKey\":\"k\"../x\"}")) << content;
}

TEST(InstanceLock, Failures) {
    TestSupport::ScratchDirectory scratch;
    ASSERT_TRUE(Utils::writeTextFile(scratch.file("file").c_str(), "x"));
    Utils::InstanceLock lock;
    // No directory can be created below a regular file, so makeDirectories fails.
    std::string blocked = scratch.file("file/locks");
    EXPECT_EQ(2, lock.acquire("app", "key", blocked));
    EXPECT_EQ("unable to create lock directory: " + blocked, lock.getError());
    EXPECT_FALSE(lock.isHeld());

    // A link planted where the lock file goes is not followed.
    std::string target = scratch.file("target");
    ASSERT_TRUE(Utils::writeTextFile(target.c_str(), "precious"));
    // A link at the lock file's path makes the open with O_NOFOLLOW fail, so the target is neither
    // truncated nor written.
    ASSERT_EQ(0, symlink(target.c_str(), scratch.file("app-key.lock").c_str()));
    EXPECT_EQ(2, lock.acquire("app", "key", scratch.path()));
    EXPECT_EQ("unable to open lock file: " + scratch.file("app-key.lock"), lock.getError());
    EXPECT_EQ("precious", Utils::readTextFile(target.c_str()));

    // A successful acquire clears the previous error.
    EXPECT_EQ(0, lock.acquire("app", "other", scratch.path()));
    EXPECT_EQ("", lock.getError());
}

class InstanceLockDefaultDirectory : public ::testing::Test {
protected:
    // Every variable is saved and cleared, and only TMP is set, so the default directory falls
    // inside the scratch directory, as the expected paths here assume.
    void SetUp() override {
        for (const char* name : {"TMP", "TEMP", "TMPDIR", "USERPROFILE"}) {
            const char* value = getenv(name);
            _saved.push_back({name, value != nullptr, value != nullptr ? value : ""});
            unsetenv(name);
        }
        setenv("TMP", _scratch.path().c_str(), 1);
    }
    // Each variable is restored to its exact earlier state; the ones that were unset are unset
    // again.
    void TearDown() override {
        for (const auto& s : _saved) {
            if (s.wasSet) {
                setenv(s.name.c_str(), s.value.c_str(), 1);
            } else {
                unsetenv(s.name.c_str());
            }
        }
    }

    struct Saved {
        std::string name;
        bool wasSet;
        std::string value;
    };
    std::vector<Saved> _saved;
    TestSupport::ScratchDirectory _scratch;
};

TEST_F(InstanceLockDefaultDirectory, IsPrivateAndOurs) {
    std::string dir = _scratch.file("keltosys/instance-locks");
    Utils::InstanceLock lock;
    ASSERT_EQ(0, lock.acquireHashed("ZVK.JQZ", "cfg", "x"));
    // The same value appears in Sha256OfParts, so the key is the hash of the joined parts.
    EXPECT_EQ("88CD72AB1A85173803712CC5305661A7C17306DB755443F753ABDBDFD577B14A", lock.getKey());
    EXPECT_EQ(dir + "/ZVK_JQZ-" + lock.getKey() + ".lock", lock.getPath());
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    // Only the permission bits are compared: 0700 for the directory, 0600 for the file.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(lock.getPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    lock.release();

    // A link planted in place of the directory is refused.
    Utils::deleteDirectoryTree(dir.c_str());
    TestSupport::ScratchDirectory elsewhere;
    // The link leads to a directory of this same user, so only the O_NOFOLLOW open refuses it.
    ASSERT_EQ(0, symlink(elsewhere.path().c_str(), dir.c_str()));
    EXPECT_EQ(2, lock.acquire("app", "key"));
    EXPECT_EQ("lock directory is not a directory of this user: " + dir, lock.getError());
    EXPECT_TRUE(Utils::directoryHasNoFiles(elsewhere.path().c_str()));
    unlink(dir.c_str());

    // So is a directory that belongs to someone else (only testable as root).
    if (geteuid() == 0) {
        ASSERT_TRUE(Utils::makeDirectories(dir.c_str(), 0700));
        ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
        EXPECT_EQ(2, lock.acquire("app", "key"));
        EXPECT_EQ("lock directory is not a directory of this user: " + dir, lock.getError());
    }
}

TEST(InstanceLock, Sha256OfParts) {
    EXPECT_EQ("88CD72AB1A85173803712CC5305661A7C17306DB755443F753ABDBDFD577B14A",
              Utils::sha256HexOfParts("ZVK.JQZ", "cfg", "x"));
}

}  // namespace
