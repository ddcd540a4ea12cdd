// Runs tessal-testrouter as a process: its help, its refusal of bad
// arguments, its banner and ports, and its stop on SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "config/testing/ProjectPathsForTests.h"

namespace {

std::string programPath() {
    return TestSupport::buildPath(TESSAL_TESTROUTER_BUILD_FILE);
}

// Reads the whole help text until end of file; pclose returning 0 means the program exited with 0.
TEST(TestRouterProgramTest, HelpAndBadArguments) {
    std::string output;
    FILE* p = popen((programPath() + " --help").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) {
        output.append(buffer, n);
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_NE(output.find("--mode echo|tap"), std::string::npos);
    // Each of these is refused with exit code 2: tap mode without --tap, a port above 65535, and
    // --cert without --key.
    for (const char* bad : {"--mode tap", "--tls-port 70000", "--cert only.pem"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(WEXITSTATUS(system((programPath() + " " + bad + " 2>/dev/null").c_str())), 2);
    }
}

TEST(TestRouterProgramTest, ServesUntilSigterm) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child sends its standard output into the pipe and runs the router without QUIC, with one
    // injection port (0) for stream "s1". _exit(127) is reached only if execl fails.
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const std::string path = programPath();
        execl(path.c_str(), path.c_str(), "--no-quic", "--inject", "0:s1", nullptr);
        _exit(127);
    }
    // The parent closes its write end; without that, read would never see end of file if the child
    // died before printing its banner.
    close(out[1]);
    // The banner up to its last line.
    std::string banner;
    char c;
    // Reads one byte at a time, so nothing past the banner's last line is taken; reading stops
    // early at end of file.
    while (banner.find("Ctrl-C stops it.\n") == std::string::npos && read(out[0], &c, 1) == 1) {
        banner.push_back(c);
    }
    EXPECT_NE(banner.find("tls    tcp://localhost:"), std::string::npos) << banner;
    EXPECT_NE(banner.find("wss    wss://localhost:"), std::string::npos);
    // With --no-quic the banner has no QUIC line.
    EXPECT_EQ(banner.find("quic"), std::string::npos);
    EXPECT_NE(banner.find("-> stream \"s1\""), std::string::npos);
    EXPECT_NE(banner.find("/ca.crt"), std::string::npos);

    // Its TLS port takes connections.
    const size_t at = banner.find("tcp://localhost:") + 16;
    const int port = std::stoi(banner.substr(at));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(fd);

    // The router takes SIGTERM through sigwait and shuts down, so a normal exit with code 0 is
    // expected.
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(out[0]);
}

}  // namespace
