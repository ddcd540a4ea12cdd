/*
 * Tests that drive the responder from raw sockets and from the openssl command-line tool. Scripted
 * answers must reach the wire byte for byte, and queued responses must be used in order before the
 * default one. Faults that close or hold a connection must give the client an empty answer. Over
 * TLS, pieced writes must deliver the whole body and the SNI must be recorded. Each test starts
 * its own responder on its own port.
 */
#include "tessal/transport/testing/TestHttpResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/CryptoTestSupport.h"
#include "common/testing/ScratchDirectoryForTests.h"

namespace {

using TestSupport::TestHttpResponder;

// Sends the bytes to the responder over plain TCP and returns all it answers
// until it closes the connection.
std::string exchange(int port, const std::string& request, int family = AF_INET) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The 20 s receive timeout ends the read loop with what has come so far if the responder never
    // closes, instead of hanging the test.
    timeval patience{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    // sockaddr_storage is large enough for either family; length is set to the size of the one
    // actually filled in.
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(address);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(a6);
    } else {
        auto& a4 = reinterpret_cast<sockaddr_in&>(address);
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4.sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(a4);
    }
    std::string answer;
    // The answer stays empty when connect or the full send fails. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of SIGPIPE.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n;
        // recv gives 0 when the responder closes and -1 on error or timeout; either ends the loop.
        while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// A request with no body, so the responder reads only its head.
const char* const kGet = "GET /x?y=1 HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST(TestHttpResponderTest, ScriptedResponsesAreSentAsWritten) {
    TestHttpResponder responder;
    ASSERT_TRUE(responder.start());

    TestHttpResponder::Response plain;
    plain.body = "hello";
    responder.setResponse(plain);

    TestHttpResponder::Response ordered;
    ordered.status = 204;
    ordered.reason = "No Content";
    ordered.headers = {{"X-B", "2"}, {"X-A", "1"}};
    ordered.contentLength = false;
    ordered.chunks = {5, 5};
    responder.queueResponse(ordered);
    TestHttpResponder::Response raw;
    raw.raw = "HTTP/1.1 200 OK\r\nContent-Length: nope\r\n\r\n";
    responder.queueResponse(raw);
    TestHttpResponder::Response cut;
    cut.body = std::string(100, 'b');
    cut.closeAfterBytes = 12;
    responder.queueResponse(cut);

    // The three queued responses answer the first three exchanges in order. With contentLength
    // false and no body, no Content-Length is sent. Chunks {5, 5} change only the write sizes, not
    // the bytes. X-B comes before X-A as given.
    EXPECT_EQ(exchange(responder.port(), kGet), "HTTP/1.1 204 No Content\r\nX-B: 2\r\nX-A: 1\r\n\r\n");
    // Raw text goes out unchanged, even with a Content-Length no client could parse.
    EXPECT_EQ(exchange(responder.port(), kGet), raw.raw);
    // closeAfterBytes 12 keeps "HTTP/1.1" (8) plus a space (9) plus "200" (12).
    EXPECT_EQ(exchange(responder.port(), kGet), "HTTP/1.1 200");
    // The queue is now empty, so the default response answers, here over ::1.
    EXPECT_EQ(exchange(responder.port(), kGet, AF_INET6), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    // The responder reads the POST body by its Content-Length of 4.
    EXPECT_EQ(exchange(responder.port(), "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");

    const auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/x?y=1");
    EXPECT_EQ(requests[0].headers.at("host"), "localhost");
    EXPECT_EQ(requests[3].family, AF_INET6);
    EXPECT_EQ(requests[4].method, "POST");
    EXPECT_EQ(requests[4].body, "body");
    EXPECT_EQ(responder.connectionsOpened(), 5u);
    // Connection threads lower the open count after the client has its answer, so the test waits
    // for it instead of checking at once.
    EXPECT_TRUE(responder.waitFor([&] { return responder.connectionsOpen() == 0; }));
}

TEST(TestHttpResponderTest, SilenceAndCloseFaults) {
    struct Case {
        const char* name;
        TestHttpResponder::Faults faults;
        bool silentResponse;
        size_t requestsSeen;
    };
    // Faults are given in order: closeAfterAccept, silentAfterAccept, tlsDelayMs. Only the silent
    // response reads a request, so only that case records one.
    const Case cases[] = {
        {"close after accept", {true, false, 0}, false, 0},
        {"silent after accept", {false, true, 0}, false, 0},
        {"silent response", {}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpResponder responder;
        ASSERT_TRUE(responder.start());
        responder.setFaults(c.faults);
        TestHttpResponder::Response response;
        response.silent = c.silentResponse;
        responder.setResponse(response);
        std::string answer;
        // exchange blocks until the connection closes, which for the held cases happens only in
        // stop(), so the client needs its own thread.
        std::thread client([&] { answer = exchange(responder.port(), kGet); });
        ASSERT_TRUE(responder.waitFor([&] { return responder.connectionsOpened() == 1; }));
        if (c.requestsSeen > 0) {
            // The request is recorded after the accept is counted, so this needs a second wait.
            ASSERT_TRUE(responder.waitFor([&] { return responder.requests().size() == c.requestsSeen; }));
        }
        // With closeAfterAccept the connection may already be gone and the client returns by
        // itself, so neither the open count nor stop() is needed.
        if (!c.faults.closeAfterAccept) {
            EXPECT_EQ(responder.connectionsOpen(), 1u);
            responder.stop();  // ends the held connection: the client sees the close
        }
        client.join();
        EXPECT_EQ(answer, "");
        EXPECT_EQ(responder.requests().size(), c.requestsSeen);
    }
}

TEST(TestHttpResponderTest, ChunkedBodyOverTlsReadsWithTheOpenSslTool) {
    TestHttpResponder::Options options;
    options.tls = true;
    TestHttpResponder responder(options);
    ASSERT_TRUE(responder.start());
    TestHttpResponder::Response response;
    response.body = "first-second-third";
    response.headers = {{"Connection", "close"}};
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 18\r\n\r\n";
    // "first-" is 6 bytes, "second-" 7, and "third" the 5 left over, 18 in all, matching the
    // Content-Length the responder appends after the given header.
    response.chunks = {head.size() + 6, 7};  // head and "first-", "second-", then "third": three writes
    responder.setResponse(response);

    TestSupport::ScratchDirectory scratch;
    const std::string requestFile = scratch.file("request");
    // The file feeds s_client's input. -servername sets the SNI checked below, and
    // -verify_return_error aborts the run if the chain fails against the PKI's CA.
    std::ofstream(requestFile) << "GET /chunks HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::string output;
    EXPECT_TRUE(CryptoTest::runOpenSslTool("s_client -connect 127.0.0.1:" + std::to_string(responder.port()) +
                                               " -servername localhost -CAfile '" + responder.pki().caFile() +
                                               "' -verify_return_error -quiet -ign_eof < '" + requestFile + "'",
                                           output));
    EXPECT_NE(output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << output;
    // The output ends where the server closed, so its last 18 bytes are the body.
    EXPECT_EQ(output.substr(output.size() - 18), "first-second-third");
    const auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/chunks");
    EXPECT_EQ(requests[0].sni, "localhost");
}

}  // namespace
