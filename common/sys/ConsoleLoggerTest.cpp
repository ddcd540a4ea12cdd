/*
 * Tests ConsoleLogger on Linux: the prefix formatter, the environment switches, the hook path,
 * line cutting, framed descriptor records, standard output styles, a full writer queue, and
 * switching output off and on. EnvScope pins the logging variables for one scope and puts the old
 * values back. StdoutCapture and pipes stand in for the terminal. countThreadsNamed reads
 * /proc/self/task to see whether a "logger" writer thread exists. Tests that read a pipe destroy
 * the logger first, so its queued lines get written, and only then close the write end, so the
 * reader reaches end of file.
 */
#include "common/sys/ConsoleLogger.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/Logging.h"
#include "common/base/Platform.h"

namespace {

using namespace std::chrono_literals;

// Sets or unsets environment variables for one scope.
class EnvScope {
public:
    EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [name, value] : vars) {
            // The pointer from getenv is copied at once, because the setenv below may replace the
            // storage it points into. A null result is saved as nullopt, so the destructor unsets
            // the name rather than setting it empty.
            const char* old = getenv(name);
            _saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
    }
    // Puts each variable back: a saved value is set again, and a variable that was absent is
    // unset.
    ~EnvScope() {
        for (const auto& [name, value] : _saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

// Standard logging switches off, so that a developer's own settings do not
// change what the tests see.
EnvScope neutralEnv() {
    // Returned as a prvalue, so guaranteed copy elision leaves the caller's variable as the only
    // EnvScope, and the restore runs once, when that variable goes out of scope.
    return EnvScope{
        {"TESSAL_LOG_USE_COLORS", nullptr}, {"TESSAL_LOG_USE_EMOJI", nullptr}, {"TESSAL_LOG_LEVEL", nullptr}};
}

// Each directory under /proc/self/task is one thread of this process, and its comm file holds that
// thread's name. Returns -1 when the directory cannot be opened.
int countThreadsNamed(const std::string& name) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread that exits before its comm file is opened leaves text empty and is not counted.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) {
            count++;
        }
    }
    closedir(dir);
    return count;
}

// Points standard output at a file for one scope and gives back what was
// written to it.
class StdoutCapture {
public:
    // Flushes first so that text stdio still buffers goes to the real output and not into the
    // capture. The temporary file is unlinked at once and lives on only through _fd. Fd 1 is saved
    // with dup and then pointed at the file, so the logger's stdout writes land there.
    StdoutCapture() {
        fflush(stdout);
        char path[] = "/tmp/tessalLogXXXXXX";
        _fd = mkstemp(path);
        unlink(path);
        _saved = dup(STDOUT_FILENO);
        dup2(_fd, STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }
    // Restoring flushes stdout, so the last buffered bytes reach the file. Those writes leave the
    // offset at the end of the file, hence the seek back to 0 before reading.
    std::string finish() {
        restore();
        std::string out;
        lseek(_fd, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(_fd, buf, sizeof(buf))) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
        close(_fd);
        _fd = -1;
        return out;
    }

private:
    // Setting _saved to -1 makes this run only once, so the destructor after finish() changes
    // nothing.
    void restore() {
        if (_saved >= 0) {
            fflush(stdout);
            dup2(_saved, STDOUT_FILENO);
            close(_saved);
            _saved = -1;
        }
    }
    int _fd = -1;
    int _saved = -1;
};

// Stops when read returns 0, which on a pipe happens only once every write end is closed, or when
// read fails.
std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Rounding traced: 999600 µs is 999.6 ms, which rounds to 1000, so the second moves on and the
// field shows 000. 999499 µs gives 999. 1500 µs is 1.5 ms, which lrint rounds to 2. 0 µs gives
// 000. Thread id 0xabc is padded to 00000abc, and "main" is right-aligned in 16 columns.
TEST(ConsoleLoggerTest, PrefixFormat) {
    struct Case {
        long usec;
        const char* ext;
        const char* expectMillis;
        int secondStep;
    };
    for (const Case& c :
         {Case{999600, "", "000", 1}, Case{999499, "", "999", 0}, Case{1500, "-x", "002", 0}, Case{0, "", "000", 0}}) {
        struct timeval tv {};
        tv.tv_sec = 1700000000;
        tv.tv_usec = c.usec;
        char buf[256];
        const int n = Logging::formatLinePrefix(buf, sizeof(buf), tv, 4242, 0xabcUL, "main", "I", "Engine", c.ext);
        const std::string line(buf);
        ASSERT_EQ(n, static_cast<int>(line.size()));

        // The expected date comes from localtime_r on the same second, so the test holds in any
        // time zone.
        time_t expectSecond = tv.tv_sec + c.secondStep;
        struct tm parts {};
        localtime_r(&expectSecond, &parts);
        char date[64];
        strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &parts);
        const std::string expected =
            std::string(date) + "." + c.expectMillis + " [4242/0x00000abc-            main] I/Engine" + c.ext + ": ";
        EXPECT_EQ(line, expected) << c.usec;
    }
}

// An empty value falls back like an unset one: colours on, emoji off, level 3. Only a first letter
// of Y or y turns a switch on, so "0", "1", "N" and "true" are off and "Yes" is on. "9" and "-1"
// lie outside 0 to 4 and leave level 3, while "abc" is expected to read as level 0.
TEST(ConsoleLoggerTest, EnvironmentSettings) {
    struct Case {
        const char* colors;
        const char* emoji;
        const char* level;
        bool expectColors;
        bool expectEmoji;
        int expectLevel;
    };
    for (const Case& c : {
             Case{nullptr, nullptr, nullptr, true, false, 3},
             Case{"", "", "", true, false, 3},
             Case{"n", "y", "abc", false, true, 0},
             Case{"0", "Yes", "9", false, true, 3},
             Case{"Y", "1", "-1", true, false, 3},
             Case{"yes", "N", "4", true, false, 4},
             Case{"true", nullptr, "0", false, false, 0},
         }) {
        EnvScope env{
            {"TESSAL_LOG_USE_COLORS", c.colors}, {"TESSAL_LOG_USE_EMOJI", c.emoji}, {"TESSAL_LOG_LEVEL", c.level}};
        ConsoleLogger logger("tessal-test");
        EXPECT_EQ(logger.isColorEnabled(), c.expectColors) << (c.colors ? c.colors : "(unset)");
        EXPECT_EQ(logger.isEmojiEnabled(), c.expectEmoji) << (c.emoji ? c.emoji : "(unset)");
        EXPECT_EQ(logger.getMaxLevel(), c.expectLevel) << (c.level ? c.level : "(unset)");
        EXPECT_FALSE(logger.isSyslogEnabled());
        EXPECT_TRUE(logger.isOutputEnabled());
        EXPECT_EQ(logger.getOutputFd(), -1);
    }
}

// The hook runs inside the log call itself, so seen is complete as soon as each call returns.
// Lines that go to the hook return before the writer would be started, so no "logger" thread is
// added.
TEST(ConsoleLoggerTest, HookReceivesWholeLinesAndWriterNeverStarts) {
    auto env = neutralEnv();
    const int loggersBefore = countThreadsNamed("logger");
    ConsoleLogger logger("tessal-test");
    std::vector<std::pair<int, std::string>> seen;
    logger.setLoggingHook([&](int32_t level, const char*, const char* line) { seen.emplace_back(level, line); });
    PlatformSetThreadName("main");
    logger.d("Engine", "hidden %d", 1);  // above the maximum level 3
    logger.i("Engine", "shown %d", 2);
    logger.setTagExtension("-x");
    logger.e("Group", "%s", "bad");
    // A null extension is expected to clear "-x", which the W line below checks.
    logger.setTagExtension(nullptr);
    logger.w("TE", "plain");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, 3);
    // The id field needs at least 8 hex digits, because %08lx pads shorter ids but does not cut
    // longer ones.
    EXPECT_TRUE(std::regex_match(
        seen[0].second,
        std::regex(
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+/0x[0-9a-f]{8,}-            main\] I/Engine: shown 2)")))
        << seen[0].second;
    EXPECT_NE(seen[1].second.find("] E/Group-x: bad"), std::string::npos) << seen[1].second;
    EXPECT_NE(seen[2].second.find("] W/TE: plain"), std::string::npos) << seen[2].second;
    EXPECT_EQ(countThreadsNamed("logger"), loggersBefore);
}

// With a 40000-byte message, vsnprintf has room for only part of it, so the line stops at
// kMaxLineBytes - 1 = 32767 bytes and still ends on an 'm'. With a 40000-byte tag, the prefix
// alone reaches 32767 bytes, so the message is skipped and "lost" never appears.
TEST(ConsoleLoggerTest, LongMessagesAndTagsAreCut) {
    auto env = neutralEnv();
    ConsoleLogger logger("tessal-test");
    std::vector<std::string> seen;
    logger.setLoggingHook([&](int32_t, const char*, const char* line) { seen.emplace_back(line); });
    const std::string longText(40000, 'm');
    const std::string longTag(40000, 't');
    logger.i("Engine", "%s", longText.c_str());
    logger.i(longTag.c_str(), "lost");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].size(), 32767u);
    EXPECT_EQ(seen[0].back(), 'm');
    EXPECT_EQ(seen[1].size(), 32767u);
    EXPECT_EQ(seen[1].find("lost"), std::string::npos);
}

TEST(ConsoleLoggerTest, OutputDescriptorGetsFramedRecords) {
    auto env = neutralEnv();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string out;
    // The reader runs before any line is logged. Without it the pipe fills, the writer blocks, and
    // the destructor waits forever for the queue to empty.
    std::thread reader([&] { out = readAll(fds[0]); });
    {
        ConsoleLogger logger("tessal-test");
        logger.setOutputFd(fds[1]);
        for (int k = 0; k < 300; ++k) {
            logger.i("Engine", "line %d", k);
        }
        // Destruction writes out whatever is still queued.
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);

    std::regex record("\x02([^\x02\x03]*)\x03");
    int count = 0;
    size_t consumed = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), record); it != std::sregex_iterator(); ++it) {
        // Each record must start exactly where the previous one ended, so the stream holds nothing
        // but 0x02 ... 0x03 records. Descriptor output has no colour codes or newline. The single
        // writer thread keeps the lines in the order they were logged.
        ASSERT_EQ(static_cast<size_t>(it->position()), consumed) << "bytes between records";
        consumed += it->length();
        const std::string line = (*it)[1];
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
        EXPECT_NE(line.find("I/Engine: line " + std::to_string(count)), std::string::npos) << line;
        count++;
    }
    EXPECT_EQ(consumed, out.size());
    EXPECT_EQ(count, 300);
}

// Warning lines use yellow bold. output() checks colours before emoji, and the emoji style ends
// with a bare newline and no reset. Each logger is destroyed before finish(), so its queued line
// gets written.
TEST(ConsoleLoggerTest, StandardOutputStyles) {
    struct Case {
        const char* colors;
        const char* emoji;
        std::string before;
        std::string after;
    };
    for (const Case& c : {
             Case{nullptr, nullptr, "\x1b[33;1m", "\x1b[0m\n"},
             Case{"y", "y", "\x1b[33;1m", "\x1b[0m\n"},  // colours win over emoji
             Case{"n", "y", " \xF0\x9F\x92\x9B ", "\n"},
             Case{"n", "n", "", "\n"},
         }) {
        EnvScope env{
            {"TESSAL_LOG_USE_COLORS", c.colors}, {"TESSAL_LOG_USE_EMOJI", c.emoji}, {"TESSAL_LOG_LEVEL", nullptr}};
        StdoutCapture capture;
        {
            ConsoleLogger logger("tessal-test");
            logger.w("Group", "careful");
        }
        const std::string out = capture.finish();
        ASSERT_GE(out.size(), c.before.size() + c.after.size()) << out;
        EXPECT_EQ(out.substr(0, c.before.size()), c.before);
        EXPECT_EQ(out.substr(out.size() - c.after.size()), c.after);
        EXPECT_NE(out.find("] W/Group: careful"), std::string::npos) << out;
    }
}

TEST(ConsoleLoggerTest, FullQueueReportsAtOnceAndLosesTheLine) {
    auto env = neutralEnv();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe is shrunk so that a few lines fill it. With standard output pointing at it and no
    // reader, the writer thread blocks in its first writes.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);

    constexpr int kLines = 9000;
    auto logger = std::make_unique<ConsoleLogger>("tessal-test");
    // Nobody reads yet: the writer blocks on its first lines and the queue
    // fills up to its limit of 8192; every later line is refused and reported
    // on the caller's thread, which then blocks as well.
    std::atomic<int> attempted{0};
    std::thread producer([&] {
        for (int k = 0; k < kLines; ++k) {
            attempted++;
            logger->i("Engine", "line %d", k);
        }
    });
    // Wait until the producer is stuck writing a failure text to the full
    // pipe: past the queue's limit (a producer slowed by a loaded machine
    // is not stuck before that) and no longer moving.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Leaves the loop once more than 8192 lines were attempted and the count stayed the same
    // across one 300 ms sleep.
    for (int last = -1; attempted.load() <= 8192 || attempted.load() != last;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the producer never passed the queue's limit";
            break;
        }
        last = attempted.load();
        std::this_thread::sleep_for(300ms);
    }
    // Fewer than 9000 attempts shows the producer is blocked, not finished.
    EXPECT_LT(attempted.load(), kLines);
    std::string out;
    // Starting the reader unblocks both the writer and the producer. The reader reaches end of
    // file only after fd 1 is pointed back and fds[1] is closed, when no write end remains.
    std::thread reader([&] { out = readAll(fds[0]); });
    producer.join();
    logger.reset();  // writes out what is still queued
    fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    close(fds[1]);
    reader.join();
    close(fds[0]);

    const std::string failure = "\x1b[31;1mLogger failed to submit the i/o task\x1b[0m\n";
    size_t failures = 0;
    for (size_t pos = out.find(failure); pos != std::string::npos; pos = out.find(failure, pos + 1)) {
        failures++;
    }
    size_t written = 0;
    for (size_t pos = out.find("I/Engine: line "); pos != std::string::npos;
         pos = out.find("I/Engine: line ", pos + 1)) {
        written++;
    }
    EXPECT_GT(failures, 0u);
    // Each of the 9000 lines is either written or replaced by one failure text, shown in the error
    // style because neutralEnv leaves colours on. The queue alone takes 8192 lines before refusing
    // any, so at least that many are written.
    EXPECT_EQ(written + failures, static_cast<size_t>(kLines));
    EXPECT_GE(written, 8192u);
}

TEST(ConsoleLoggerTest, DisableDiscardsQueuedLinesAndEnableResumes) {
    auto env = neutralEnv();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    auto owned = std::make_unique<ConsoleLogger>("tessal-test");
    ConsoleLogger& logger = *owned;
    logger.setOutputFd(fds[1]);
    const std::string filler(1000, 'f');
    // Each line is about 1000 bytes, so a few of them fill the shrunk pipe. The writer then blocks
    // with most of the 100 lines still queued.
    for (int k = 0; k < 100; ++k) {
        logger.i("Engine", "%d %s", k, filler.c_str());
    }
    // The writer is stuck on a full pipe; switching output off waits for the
    // line in progress and drops the rest.
    std::thread disabler([&] { logger.disableOutput(); });
    while (logger.isOutputEnabled()) {
        std::this_thread::sleep_for(1ms);
    }
    // Non-blocking reads let the loop drain the pipe, which lets the blocked write finish, and
    // check between reads whether the writer thread has gone.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string first;
    char buf[65536];
    while (true) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            first.append(buf, static_cast<size_t>(n));
        } else if (!logger.isOutputEnabled() && countThreadsNamed("logger") == 0) {
            break;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    disabler.join();
    // Records are counted by their 0x03 end bytes. Fewer than 20 out of 100 shows that the queued
    // lines were dropped rather than written.
    const size_t writtenBefore = static_cast<size_t>(std::count(first.begin(), first.end(), '\x03'));
    EXPECT_LT(writtenBefore, 20u);

    // While output is off, this line is neither queued nor allowed to restart the writer. After
    // enableOutput, the next line starts the writer again.
    logger.i("Engine", "while off");
    logger.enableOutput();
    logger.i("Engine", "back on");
    owned.reset();  // writes out what is still queued
    std::string second;
    ssize_t n;
    // The read end is still non-blocking, so this loop ends when the pipe is empty even though
    // fds[1] is still open.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        second.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(second.find("while off"), std::string::npos);
    EXPECT_NE(second.find("back on"), std::string::npos) << second;
    close(fds[0]);
    close(fds[1]);
}

// Runs 20 rounds because the race depends on timing, and uses /dev/null so the writer never
// blocks. Spammers that take the format lock after disableOutput has stopped the writer find
// output disabled and return, so once they are joined no "logger" thread may remain.
TEST(ConsoleLoggerTest, LinesRacingDisableDoNotRestartTheWriter) {
    auto env = neutralEnv();
    int devnull = open("/dev/null", O_WRONLY);
    for (int round = 0; round < 20; ++round) {
        ConsoleLogger logger("tessal-test");
        logger.setOutputFd(devnull);
        logger.i("Engine", "start");
        std::atomic<bool> go{true};
        std::vector<std::thread> spammers;
        for (int t = 0; t < 3; ++t) {
            spammers.emplace_back([&] {
                while (go) {
                    logger.i("Engine", "spam");
                }
            });
        }
        std::this_thread::sleep_for(2ms);
        logger.disableOutput();
        go = false;
        for (auto& t : spammers) {
            t.join();
        }
        ASSERT_EQ(countThreadsNamed("logger"), 0) << "round " << round;
    }
    close(devnull);
}

}  // namespace
