/*
 * Checks that QUIC is there in this build. It also runs a case table through boundWaitToEvent and
 * looks at the event waits of no connection and of an unstarted one. Last it checks that
 * waitOnSocket returns at once for no time, ends on readiness, and sleeps without a socket.
 */
#include "tessal/transport/link/QuicKh.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

TEST(QuicKhTest, QuicIsThere) {
    EXPECT_TRUE(QuicKh::isAvailable());
}

TEST(QuicKhTest, WaitIsBoundByTheNextEvent) {
    struct Case {
        int64_t wantedMs;
        bool hasEvent;
        timeval event;
        int64_t expectedMs;
    };
    // Each row: wanted ms, whether an event deadline exists, the deadline, the expected result.
    // For example, 2000 against 1 s 500999 us gives 1500 after truncation to ms.
    for (const auto& c : std::vector<Case>{
             {200, true, {0, 30000}, 30},
             {200, false, {0, 0}, 200},
             {200, true, {1, 500999}, 200},
             {2000, true, {1, 500999}, 1500},
             {200, true, {0, 0}, 0},
             {200, true, {-1, 0}, 0},  // a deadline already past
             {-5, false, {0, 0}, 0},
             {0, true, {0, 30000}, 0},
         }) {
        EXPECT_EQ(QuicKh::boundWaitToEvent(c.wantedMs, c.hasEvent ? &c.event : nullptr), c.expectedMs)
            << c.wantedMs << " " << c.event.tv_sec << "." << c.event.tv_usec;
    }
}

TEST(QuicKhTest, EventWaitOfAConnectionThatWantsNothingIsARead) {
    QuicKh::EventWait none = QuicKh::getEventWait(nullptr, 200);
    EXPECT_EQ(none.fd, -1);
    EXPECT_EQ(none.ms, 200);
    EXPECT_TRUE(none.readWanted);
    EXPECT_FALSE(none.writeWanted);
    EXPECT_FALSE(QuicKh::waitForEvents(nullptr, 10));

    // A QUIC connection not yet started has no socket, no timer and wants
    // neither direction.
    SSL_CTX* ctx = SSL_CTX_new(OSSL_QUIC_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL* connection = SSL_new(ctx);
    ASSERT_NE(connection, nullptr);
    QuicKh::EventWait idle = QuicKh::getEventWait(connection, 200);
    EXPECT_EQ(idle.fd, -1);
    // At most 200, not exactly: the unstarted connection may still report a deadline of its own.
    EXPECT_LE(idle.ms, 200);
    EXPECT_TRUE(idle.readWanted);
    EXPECT_FALSE(idle.writeWanted);
    SSL_free(connection);
    SSL_CTX_free(ctx);
}

TEST(QuicKhTest, WaitOnSocketEndsWhenTheSocketIsReady) {
    int fds[2];
    // A connected pair: one end is made readable by a write on the other, and a fresh stream
    // socket is writable at once.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // 0 ms or less: no wait at all, whatever the socket.
    QuicKh::waitOnSocket(fds[0], 0, true, false);
    QuicKh::waitOnSocket(-1, -20, true, false);

    // Readable: returns long before the (test-length) time-out.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // A 10-minute limit: the test would visibly hang if readiness did not end the wait.
    QuicKh::waitOnSocket(fds[0], 600000, true, false);
    // Writable likewise.
    QuicKh::waitOnSocket(fds[1], 600000, false, true);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 1);

    // Without a socket it sleeps the time asked.
    const auto before = std::chrono::steady_clock::now();
    QuicKh::waitOnSocket(-1, 30, true, false);
    // Without a socket the sleep is the only wait, so at least the requested 30 ms must pass.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
    close(fds[0]);
    close(fds[1]);
}
