/*
 * Table-driven tests cover URL splitting, scheme mapping, HTTP head parsing and both WebSocket
 * upgrade checks. Each row runs one input through the function under test and compares every
 * output, and streams the input into failure messages so a failing row can be identified. Outputs
 * start from non-empty or stale values, so a row passes only if the function overwrites or clears
 * them as documented. responseHead builds the server answers for the client-side table and leaves
 * out any header passed as null.
 */
#include "common/net/UtilsUrl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UtilsUrl, ParseUrl) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    };
    // The rows cover a port that is out of range, non-numeric, negative or empty, a colon in the
    // path, a nested "://", a bracketed IPv6 with and without a port, an unclosed bracket, a bare
    // IPv6 address and the empty string.
    for (const auto& c : std::vector<Case>{{"wss://router1:8443/path/x", "wss", "router1", 8443, "/path/x"},
                                           {"host:99999", "", "host", 0, ""},
                                           {"tcp://h", "tcp", "h", 0, ""},
                                           {"quic://10.0.0.1:7443", "quic", "10.0.0.1", 7443, ""},
                                           {"tcp://h:/p", "tcp", "h", 0, "/p"},
                                           {"tcp://h:12ab", "tcp", "h", 0, ""},
                                           {"tcp://h:-1", "tcp", "h", 0, ""},
                                           {"tcp://h:65535", "tcp", "h", 65535, ""},
                                           {"tcp://h/a:1", "tcp", "h", 0, "/a:1"},
                                           {"a://b://c", "a", "b", 0, "//c"},
                                           {"wss://[::1]:443/", "wss", "::1", 443, "/"},
                                           {"[fe80::1%eth0]/x", "", "fe80::1%eth0", 0, "/x"},
                                           {"tcp://[::1]", "tcp", "::1", 0, ""},
                                           {"tcp://[::1]x:5", "tcp", "::1", 0, ""},
                                           {"tcp://[::1", "tcp", "::1", 0, ""},
                                           {"quic://::1", "quic", "::1", 0, ""},
                                           {"2001:db8::7/p", "", "2001:db8::7", 0, "/p"},
                                           {"", "", "", 0, ""}}) {
        // Outputs are seeded with non-empty values and port 77 to prove parseUrl resets them.
        std::string scheme = "s", host = "h", path = "p";
        int port = 77;
        Utils::parseUrl(c.url, scheme, host, port, path);
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

TEST(UtilsUrl, ProtocolFromScheme) {
    EXPECT_EQ(Utils::protocolFromScheme("tcp"), 0);
    EXPECT_EQ(Utils::protocolFromScheme("wss"), 1);
    EXPECT_EQ(Utils::protocolFromScheme("quic"), 2);
    // Each of these differs from a known scheme only by case, name or a trailing space.
    for (const char* other : {"WSS", "ws", "", "https", "tcp "}) {
        EXPECT_EQ(Utils::protocolFromScheme(other), -1) << other;
    }
}

TEST(UtilsHttp, ResponseHeadAndBody) {
    // The input has a colonless line, a repeated header name in another case with padding, a value
    // containing colons, and a body that begins with an extra CRLF.
    const Utils::HttpResponse r(
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "X-A: 1\r\n"
        "no colon here\r\n"
        "x-a:   2 \t\r\n"
        "Location: http://h:1/x\r\n"
        "\r\n"
        "\r\nbody line\r\n");
    EXPECT_EQ(r.protocol, "HTTP/1.1");
    EXPECT_EQ(r.statusCode, 101);
    EXPECT_EQ(r.reason, "Switching Protocols\r");
    // There are three headers: the colonless line is dropped, and "X-A" and "x-a" collapse into
    // one key.
    EXPECT_EQ(r.headers.size(), 3U);
    EXPECT_EQ(r.headers.at("x-a"), "2");
    EXPECT_EQ(r.headers.at("upgrade"), "websocket");
    // The value splits at the first colon only, so the URL's own colons survive.
    EXPECT_EQ(r.headers.at("location"), "http://h:1/x");
    EXPECT_EQ(r.body, "body line\r\n");
    EXPECT_EQ(r.headerValue("location"), "http://h:1/x");
    // Lookups use the exact key, so a mixed-case name misses.
    EXPECT_EQ(r.headerValue("Location"), "");
    EXPECT_EQ(r.headerValue("missing"), "");

    // The same parse works with LF-only line ends, and here the reason carries no CR.
    const Utils::HttpResponse bare("HTTP/1.0 404 Not Found\nA: b\n\nxyz");
    EXPECT_EQ(bare.statusCode, 404);
    EXPECT_EQ(bare.reason, "Not Found");
    EXPECT_EQ(bare.headers.at("a"), "b");
    EXPECT_EQ(bare.body, "xyz");

    const Utils::HttpResponse empty("");
    EXPECT_EQ(empty.statusCode, 0);
    EXPECT_TRUE(empty.protocol.empty());
    EXPECT_TRUE(empty.headers.empty());

    // With a single word and no status, the word becomes the protocol and the status stays 0.
    const Utils::HttpResponse garbage("hello");
    EXPECT_EQ(garbage.protocol, "hello");
    EXPECT_EQ(garbage.statusCode, 0);
}

TEST(UtilsHttp, RequestHead) {
    const Utils::HttpRequest r(
        "GET /chat HTTP/1.1\r\n"
        "Host: server\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "\r\n");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/chat");
    // The version keeps the CR just as the reason does.
    EXPECT_EQ(r.version, "HTTP/1.1\r");
    EXPECT_EQ(r.headers.at("sec-websocket-key"), "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(r.body, "");
}

// A null argument omits that header, and the final CRLF ends the head.
std::string responseHead(const char* upgrade, const char* connection, const char* accept) {
    std::string text = "HTTP/1.1 101 Switching Protocols\r\n";
    if (upgrade != nullptr) {
        text += std::string("Upgrade: ") + upgrade + "\r\n";
    }
    if (connection != nullptr) {
        text += std::string("Connection: ") + connection + "\r\n";
    }
    if (accept != nullptr) {
        text += std::string("Sec-WebSocket-Accept: ") + accept + "\r\n";
    }
    return text + "\r\n";
}

TEST(UtilsWebSocket, ClientChecksServerAnswer) {
    constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
    // The accept value of this key is the well-known handshake example.
    constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    struct Case {
        const char* upgrade;
        const char* connection;
        const char* accept;
        bool ok;
        std::string error;
    };
    // Mixed case passes the client's Upgrade and Connection checks, a token list in Connection
    // fails because the whole value must match, and an accept mismatch reports the expected and
    // received values.
    for (const auto& c : std::vector<Case>{
             {"websocket", "Upgrade", kAccept, true, ""},
             {"WebSocket", "UPGRADE", kAccept, true, ""},
             {nullptr, "Upgrade", kAccept, false, "missing or invalid Upgrade header"},
             {"", "Upgrade", kAccept, false, "missing or invalid Upgrade header"},
             {"h2c", "Upgrade", kAccept, false, "missing or invalid Upgrade header"},
             {"websocket", "keep-alive, Upgrade", kAccept, false, "missing or invalid Connection header"},
             {"websocket", nullptr, kAccept, false, "missing or invalid Connection header"},
             {"websocket", "Upgrade", "s3pPLMBiTxaQ9kYGJRs0PA==", false,
              std::string("invalid WebSocket-Accept header\nExpected: ") + kAccept + "\nGot: s3pPLMBiTxaQ9kYGJRs0PA=="},
             {"websocket", "Upgrade", "AAAA", false,
              std::string("invalid WebSocket-Accept header\nExpected: ") + kAccept + "\nGot: AAAA"},
             {"websocket", "Upgrade", nullptr, false,
              std::string("invalid WebSocket-Accept header\nExpected: ") + kAccept + "\nGot: "},
         }) {
        const Utils::HttpResponse response(responseHead(c.upgrade, c.connection, c.accept));
        // The "stale" seed shows that error is overwritten in every row, and cleared on success.
        std::string error = "stale";
        EXPECT_EQ(Utils::validateWebSocketUpgradeResponse(response, kKey, error), c.ok)
            << (c.upgrade ? c.upgrade : "-") << " / " << (c.connection ? c.connection : "-");
        EXPECT_EQ(error, c.error);
    }
}

TEST(UtilsWebSocket, ServerChecksClientRequest) {
    struct Case {
        const char* head;
        bool ok;
        std::string error;
    };
    // The success row expects "stale" because the server check leaves error untouched on success.
    // The failing rows show the case-sensitive Upgrade match, a missing Connection, a Connection
    // without "upgrade" and a missing key.
    for (const auto& c : std::vector<Case>{
             {"Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: k\r\n", true, "stale"},
             {"Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n", false,
              "Missing or invalid Upgrade header"},
             {"Upgrade: websocket\r\nSec-WebSocket-Key: k\r\n", false, "Missing Connection header"},
             {"Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: k\r\n", false,
              "Connection header does not contain Upgrade"},
             {"Upgrade: websocket\r\nConnection: upgrade\r\n", false, "Missing sec-websocket-key header"},
         }) {
        // Each head is wrapped in a request line and a terminating blank line.
        const Utils::HttpRequest request(std::string("GET / HTTP/1.1\r\n") + c.head + "\r\n");
        std::string error = "stale";
        EXPECT_EQ(Utils::validateWebSocketUpgradeRequest(request, error), c.ok) << c.head;
        EXPECT_EQ(error, c.error) << c.head;
    }
}

}  // namespace
