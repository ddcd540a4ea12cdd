/*
 * Drives a responder on a freshly picked port with plain client sockets and counts its reports
 * with CountingSink. The responder works on its own threads, so every check polls with waitUntil
 * for a count, a kept-connection total or a captured log line, up to kResponderDeadlineMs. The
 * tests cover immediate close, connections kept until the peer closes, the kept-connection limit,
 * retrying a busy port, and repeated start and stop.
 */
#include "bridge/daemon/server/ExternalHealthCheckResponder.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

using TestSupport::LogCapture;
using TimingForTests::waitUntil;

// Only a ceiling: each waitUntil returns as soon as its condition holds.
constexpr int kResponderDeadlineMs = 20000;

class CountingSink : public IExternalHealthCheckNotifications {
public:
    // Called on the responder's acceptor thread, hence the atomic.
    void onExternalHealthCheck() override { count.fetch_add(1); }
    std::atomic<uint64_t> count{0};
};

// A TCP port on loopback that nothing listens on right now.
int freeResponderPort() {
    // Binding to port 0 lets the kernel choose an unused port, which getsockname then reads back.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Connects to the port on loopback; -1 while nothing accepts there.
int connectToResponder(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A refused connect means no listener yet, reported as -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectWhenListening(int port) {
    int fd = -1;
    // Retries because start returns before the acceptor has bound the port.
    waitUntil([&] { return (fd = connectToResponder(port)) >= 0; }, kResponderDeadlineMs);
    return fd;
}

// What a blocking read gives once the server has closed its side: 0 bytes.
ssize_t readUntilClosed(int fd) {
    // The poll puts a deadline on the wait so a test cannot hang; -2 marks a timeout, apart from
    // read's own 0 and -1.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kResponderDeadlineMs) != 1) {
        return -2;
    }
    char b[16];
    return ::read(fd, b, sizeof(b));
}

TEST(ExternalHealthCheckResponderTest, ImmediateCloseCountsEachConnectionAndSendsNothing) {
    LogCapture log;
    CountingSink sink;
    const int port = freeResponderPort();
    ExternalHealthCheckResponder responder(port, true, &sink);
    ASSERT_TRUE(responder.start());
    EXPECT_TRUE(responder.start());  // already running

    for (int i = 0; i < 10; ++i) {
        // Only the first connect waits for the listener; it then stays open, so later connects
        // succeed at once.
        int fd = i == 0 ? connectWhenListening(port) : connectToResponder(port);
        ASSERT_GE(fd, 0);
        // A read of 0 is end of stream with no bytes before it: the responder closed and sent
        // nothing.
        EXPECT_EQ(readUntilClosed(fd), 0) << "connection " << i;  // closed, no data
        ::close(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return sink.count.load() == 10; }, kResponderDeadlineMs));
    char expected[128];
    // Only the tenth accept logs this line, so a count of exactly 1 also shows that no line came
    // at checks 1 to 9.
    std::snprintf(expected, sizeof(expected), "{%p} 10 health checks on port %d so far", static_cast<void*>(&responder),
                  port);
    ASSERT_TRUE(waitUntil([&] { return log.count(ILogger::Debug, "ExternalHealthCheckResponder", expected) == 1; },
                          kResponderDeadlineMs));
    EXPECT_EQ(responder.keptConnectionCount(), 0u);

    responder.stop();
    // stop's shutdown makes accept fail, but the acceptor sees running cleared and logs nothing.
    EXPECT_EQ(log.countContaining(ILogger::Error, "accept()"), 0u);  // a stop is no accept failure
    // After stop the listener is closed, so a connect is refused.
    EXPECT_LT(connectToResponder(port), 0);
}

TEST(ExternalHealthCheckResponderTest, KeptConnectionStaysOpenUntilThePeerCloses) {
    CountingSink sink;
    const int port = freeResponderPort();
    ExternalHealthCheckResponder responder(port, false, &sink);
    ASSERT_TRUE(responder.start());

    int first = connectWhenListening(port);
    int second = connectToResponder(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(waitUntil([&] { return responder.keptConnectionCount() == 2; }, kResponderDeadlineMs));

    // What the client sends is dropped; its connection stays open.
    ASSERT_EQ(::write(first, "ping", 4), 4);
    ASSERT_TRUE(waitUntil([&] { return sink.count.load() == 2; }, kResponderDeadlineMs));
    char b[8];
    // A non-blocking recv gives EAGAIN: nothing was sent, and the connection is not closed (which
    // would give 0).
    EXPECT_EQ(::recv(first, b, sizeof(b), MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(responder.keptConnectionCount(), 2u);

    ::close(first);
    // The peer's close makes the reader's read return 0, and closeClient drops the connection.
    ASSERT_TRUE(waitUntil([&] { return responder.keptConnectionCount() == 1; }, kResponderDeadlineMs));

    responder.stop();  // closes what is still kept
    // stop's closeAllClients closed the still-kept connection, so the client sees end of stream.
    EXPECT_EQ(readUntilClosed(second), 0);
    ::close(second);
    EXPECT_EQ(responder.keptConnectionCount(), 0u);
}

TEST(ExternalHealthCheckResponderTest, ManyIdleConnectionsDoNotStopItAnswering) {
    CountingSink sink;
    const int port = freeResponderPort();
    ExternalHealthCheckResponder responder(port, false, &sink);
    ASSERT_TRUE(responder.start());

    // One connection at a time, each once accepted: a burst would overflow
    // the listener's short backlog, and every dropped handshake is retried
    // by the kernel a second or more later.
    std::vector<int> held;
    // 100 connections are more than kMaxKeptConnections (64): the first 64 are kept, and the other
    // 36 are counted and then closed at once by keepClient.
    for (int i = 0; i < 100; ++i) {
        const int fd = i == 0 ? connectWhenListening(port) : connectToResponder(port);
        if (fd >= 0) {
            held.push_back(fd);
        }
        ASSERT_GE(fd, 0) << "connection " << i;
        ASSERT_TRUE(waitUntil([&] { return sink.count.load() == static_cast<uint64_t>(i + 1); }, kResponderDeadlineMs))
            << "connection " << i;
    }
    EXPECT_EQ(responder.keptConnectionCount(), ExternalHealthCheckResponder::kMaxKeptConnections);

    // Still answering: one more check is accepted and counted.
    int extra = connectToResponder(port);
    ASSERT_GE(extra, 0);
    // 101 is the 100 connections above plus this one.
    EXPECT_TRUE(waitUntil([&] { return sink.count.load() == 101; }, kResponderDeadlineMs));
    ::close(extra);

    responder.stop();
    for (int fd : held) {
        ::close(fd);
    }
}

TEST(ExternalHealthCheckResponderTest, BusyPortIsRetriedAndTakenOnceFree) {
    LogCapture log;
    CountingSink sink;

    // Listens on any address, as the responder binds, so the responder's bind fails despite
    // SO_REUSEADDR.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(::listen(blocker, 1), 0);
    const int port = ntohs(a.sin_port);

    ExternalHealthCheckResponder responder(port, true, &sink);
    ASSERT_TRUE(responder.start());
    char expected[128];
    std::snprintf(expected, sizeof(expected), "{%p} bind() on port %d failed", static_cast<void*>(&responder), port);
    // At least two bind errors show that the acceptor retried instead of giving up.
    ASSERT_TRUE(waitUntil([&] { return log.count(ILogger::Error, "ExternalHealthCheckResponder", expected) >= 2; },
                          kResponderDeadlineMs));

    ::close(blocker);
    ASSERT_TRUE(waitUntil(
        [&] {
            // Connects repeatedly because, until the acceptor's next retry binds the freed port
            // (within about a second), connects are refused.
            int fd = connectToResponder(port);
            if (fd >= 0) {
                ::close(fd);
            }
            return sink.count.load() >= 1;
        },
        kResponderDeadlineMs));
    responder.stop();
}

TEST(ExternalHealthCheckResponderTest, StopWithoutStartAndTwice) {
    CountingSink sink;
    // A stop before start does nothing, start still works afterwards, and a second stop is
    // ignored.
    ExternalHealthCheckResponder responder(freeResponderPort(), true, &sink);
    responder.stop();
    ASSERT_TRUE(responder.start());
    responder.stop();
    responder.stop();
    EXPECT_EQ(sink.count.load(), 0u);
}

}  // namespace
