/*
 * Tests the probe datagram codec and the endpoint parser directly, then runs the built receiver
 * and sender programs together on loopback through a shell and checks what the receiver printed.
 * freeUdpPort gets a port number from the kernel for the receiver to bind, and run captures a
 * shell command's standard output. The end-to-end test needs the two program paths that the test
 * configuration supplies.
 */
#include "tools/udp-probe/ProbeDatagram.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "config/testing/ProjectPathsForTests.h"

namespace {

TEST(ProbeDatagramTest, StampSurvivesTheWireAndOthersAreRefused) {
    // Every byte of the sequence differs, so a byte-order slip in the big-endian encoding would
    // change the decoded value.
    const UdpProbe::Stamp stamp{0x0102030405060708ULL, 1765700000123456ULL};
    // 172 is the sender's default size, so the stamp is followed by padding past the 20-byte
    // header.
    const auto datagram = UdpProbe::encode(stamp, 172);
    ASSERT_EQ(datagram.size(), 172u);
    const auto back = UdpProbe::decode(datagram.data(), datagram.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->sequence, stamp.sequence);
    EXPECT_EQ(back->sentUs, stamp.sentUs);

    // A size below the header is raised to kHeaderSize rather than refused.
    EXPECT_EQ(UdpProbe::encode(stamp, 3).size(), UdpProbe::kHeaderSize) << "never shorter than the header";
    // One byte short of the header is refused even though the magic is intact.
    EXPECT_FALSE(UdpProbe::decode(datagram.data(), UdpProbe::kHeaderSize - 1));
    auto foreign = datagram;
    // Changing the first magic byte is enough to make the datagram foreign.
    foreign[0] = 'X';
    EXPECT_FALSE(UdpProbe::decode(foreign.data(), foreign.size()));
    EXPECT_FALSE(UdpProbe::decode(nullptr, 0));
}

TEST(ProbeDatagramTest, Endpoints) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // A bare port gets host 127.0.0.1. Port 0 and 65536 fail, as do an empty port after the colon,
    // an empty host before it and trailing non-digits.
    for (const Case& c : {Case{"47001", true, "127.0.0.1", 47001}, Case{"127.0.0.1:47004", true, "127.0.0.1", 47004},
                          Case{"0", false, "", 0}, Case{"65536", false, "", 0}, Case{"host:", false, "", 0},
                          Case{":5", false, "", 0}, Case{"12x", false, "", 0}}) {
        std::string host;
        uint16_t port = 0;
        EXPECT_EQ(UdpProbe::parseEndpoint(c.text, host, port), c.ok) << c.text;
        // Host and port are only checked on success, because the cases fix no outputs for
        // failures.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

// Binding port 0 makes the kernel pick an unused loopback port, and getsockname reads it back. The
// socket is closed so that the receiver can bind that port.
int freeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// Only standard output is captured, and stderr passes through to the test's own. If popen fails
// the result is empty. Lines longer than the 512-byte buffer arrive in pieces but are appended
// whole.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 512> line{};
    while (fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
        out += line.data();
    }
    pclose(pipe);
    return out;
}

// The two programs on loopback: what the sender stamps, the receiver prints.
TEST(ProbeDatagramTest, SenderToReceiver) {
    const std::string port = std::to_string(freeUdpPort());
    // The receiver runs in the background of one shell, the sender repeats
    // (a datagram sent before the receiver binds is lost) until the receiver
    // has its three.
    const std::string script =
        "( " + TestSupport::buildPath(TESSAL_UDP_RECV_BUILD_FILE) + " --count 3 --timeout-secs 60 " + port +
        " > recv.out; echo rc=$? >> recv.out ) & r=$!; for i in $(seq 1 600); do " +
        TestSupport::buildPath(TESSAL_UDP_SEND_BUILD_FILE) + " --count 1 --quiet --rate 1000 127.0.0.1:" + port +
        " > /dev/null; kill -0 $r 2>/dev/null || break; sleep 0.05; done; wait $r; cat recv.out; "
        "rm -f recv.out; d=$(pwd); cd / && rmdir \"$d\"";
    // The script runs in a fresh temporary directory so recv.out cannot clash, and the script
    // removes that directory at the end.
    const std::string out = run("cd \"$(mktemp -d)\" || exit 1; " + script);
    EXPECT_NE(out.find("listening on 127.0.0.1:" + port), std::string::npos) << out;
    // Every sender run uses --count 1, so each probe carries sequence 1.
    EXPECT_NE(out.find("received seq=1 sent="), std::string::npos) << out;
    EXPECT_NE(out.find("(172 bytes from 127.0.0.1:"), std::string::npos) << out;
    // Three probes all with sequence 1 give expected 1-1+1 = 1, which is below 3, so the missing
    // count is 0.
    EXPECT_NE(out.find("received 3 datagrams (3 probes"), std::string::npos) << out;
    // rc=0 shows that the receiver reached its count before the 60-second timeout.
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

}  // namespace
