#include "common/sys/SyslogWriter.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/base/UtilsTime.h"
#include "common/testing/ScratchDirectoryForTests.h"

namespace {

// A log daemon's datagram socket at a path of the test's own.
class FakeLogDaemon {
public:
    explicit FakeLogDaemon(const std::string& path) : _path(path) {
        _fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        EXPECT_EQ(0, bind(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)));
        const timeval patience{20, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    }
    ~FakeLogDaemon() {
        close(_fd);
        unlink(_path.c_str());
    }
    std::string receive() {
        char buffer[65536];
        const ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string _path;
    int _fd = -1;
};

bool writeLine(SyslogWriter& writer, const std::string& line, int64_t nowMs) {
    return writer.write(LOG_ERR, line.data(), line.size(), nowMs);
}

}  // namespace

// One socket for many lines, in the classic format with the user facility.
TEST(SyslogWriterTest, LinesGoOutOnOneSocketInTheClassicFormat) {
    TestSupport::ScratchDirectory dir;
    const std::string path = dir.path() + "/log";
    FakeLogDaemon daemon(path);
    SyslogWriter writer("tessal-test", path);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(writeLine(writer, "line " + std::to_string(i), 1000 + i));
    }
    const std::regex format(R"(<11>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d tessal-test\[(\d+)\]: line 0)");
    std::smatch match;
    const std::string first = daemon.receive();
    ASSERT_TRUE(std::regex_match(first, match, format)) << first;
    EXPECT_EQ(std::stoi(match[1]), Utils::getPid());
    EXPECT_NE(daemon.receive().find("]: line 1"), std::string::npos);
    EXPECT_NE(daemon.receive().find("]: line 2"), std::string::npos);
    EXPECT_EQ(writer.getConnectAttempts(), 1u);
}

// Without a daemon nothing is tried again before the retry time; a daemon
// that appears later is found then, and one that restarts is found again at
// once.
TEST(SyslogWriterTest, BacksOffWithoutADaemonAndReconnects) {
    TestSupport::ScratchDirectory dir;
    const std::string path = dir.path() + "/log";
    SyslogWriter writer("tessal-test", path, 5000);
    EXPECT_FALSE(writeLine(writer, "lost", 1000));
    const uint64_t attempts = writer.getConnectAttempts();
    for (int64_t t = 1001; t < 6000; t += 100) {
        EXPECT_FALSE(writeLine(writer, "lost", t));
    }
    EXPECT_EQ(writer.getConnectAttempts(), attempts);

    {
        FakeLogDaemon daemon(path);
        EXPECT_FALSE(writeLine(writer, "still waiting", 5999));
        EXPECT_TRUE(writeLine(writer, "found", 6000));
        EXPECT_NE(daemon.receive().find("]: found"), std::string::npos);
    }
    {
        // The same path, a new daemon: the old connection fails, one new one
        // is made at once.
        FakeLogDaemon daemon(path);
        EXPECT_TRUE(writeLine(writer, "again", 6001));
        EXPECT_NE(daemon.receive().find("]: again"), std::string::npos);
    }
}
