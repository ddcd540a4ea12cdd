/*
 * Tests the test router from outside with BareClient, a client on plain OpenSSL over TCP+TLS or
 * QUIC that builds messages and WebSocket frames by hand and reads answers byte by byte. Messages
 * are 10-byte headers in network order followed by a payload. WebSocket frames carry the message
 * inverted bit by bit. HandSession builds the client's side of UDP streaming from the router's
 * streaming info, reusing the crypto layer. Linked sets up a router with a registered client,
 * which most tests start from. The final test walks through every scripted fault, one case at a
 * time.
 */
#include "tessal/transport/testing/TestRouter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base/UtilsText.h"
#include "common/crypto/Transformer.h"
#include "common/net/UtilsUrl.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ThreadNamesForTests.h"

namespace {

using TestSupport::TestPki;
using TestSupport::TestRouter;
namespace Wire = TestSupport::RouterWire;

// Default time a BareClient call or receiveWithin waits before giving up: 20 seconds.
constexpr int kRouterPatienceMs = 20000;

// ---- A bare client: plain OpenSSL, messages and frames built by hand ----------

std::string be16(uint16_t v) {
    // High byte first. Example: 0x1234 gives "\x12\x34".
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string be32(uint32_t v) {
    // Two be16 halves, high half first. Example: 7 gives "\0\0\0\x07".
    return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v));
}

// A message as the link puts it on the stream link: header in network order.
std::string handMessage(uint16_t type, uint32_t transactionId, const std::string& payload) {
    // Header bytes: version 1, a zero byte, type (2 bytes), transaction id (4 bytes), payload
    // length (2 bytes), 10 bytes in all, then the payload. The length is cut to 16 bits, so
    // payloads must stay under 65536 bytes.
    return std::string("\x01\x00", 2) + be16(type) + be32(transactionId) + be16(static_cast<uint16_t>(payload.size())) +
           payload;
}

std::string handRegistration(uint32_t transactionId, uint16_t clientToken, const std::string& streamId) {
    // Type 1 registration request with a JSON payload. clientToken comes back in the answer, and
    // the router issues its own serverToken.
    return handMessage(1, transactionId,
                       R"({"clientToken":)" + std::to_string(clientToken) +
                           R"(,"deviceId":"dev","forwardToUnicastMesh":false,"leafId":"{leaf}","missionId":"m1",)"
                           R"("multicastReflectRxAddress":"","multicastReflectRxPort":0,)"
                           R"("multicastReflectTxAddress":"","multicastReflectTxPort":0,"nodeId":"node",)"
                           R"("securityLevel":0,"streamId":")" +
                           streamId + R"("})");
}

// A client frame: FIN, binary, masked, payload inverted.
std::string handClientFrame(const std::string& message, uint8_t opcode = 2, bool invert = true) {
    // First byte 0x80|opcode, then the mask bit with a 7-bit length, or 126 followed by 16 bits.
    // Then a fixed 4-byte key and the payload XORed with key[i % 4]. Example: a 5-byte binary
    // message makes 0x82, 0x85, 4 key bytes, 5 masked bytes, 11 in all. invert=false leaves
    // control payloads readable.
    std::string payload = message;
    if (invert) {
        for (auto& c : payload) {
            c = static_cast<char>(~static_cast<unsigned char>(c));
        }
    }
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() <= 125) {
        frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame += be16(static_cast<uint16_t>(payload.size()));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) {
        frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    }
    return frame;
}

// One decoded message. json is filled only for non-stream types with a payload.
struct HandMessage {
    uint8_t version = 0;
    uint16_t type = 0;
    uint32_t transactionId = 0;
    std::string payload;
    nlohmann::json json;
};

// Expects at least the 10-byte header. Type 9 carries stream bytes, not JSON, so its payload is
// kept raw. Parsing without exceptions leaves json discarded when the payload is not valid JSON.
HandMessage parseHandMessage(const std::string& bytes) {
    HandMessage m;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    m.version = p[0];
    m.type = static_cast<uint16_t>((p[2] << 8) | p[3]);
    m.transactionId = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    m.payload = bytes.substr(10);
    if (m.type != 9 && !m.payload.empty()) {
        m.json = nlohmann::json::parse(m.payload, nullptr, false);
    }
    return m;
}

// Owns one SSL_CTX, one SSL and one socket, all non-blocking. Every OpenSSL call goes through
// drive, so each call waits at most _patienceMs. read, readHead and readFrame share the read-ahead
// buffer _ahead; readOnce and closedByPeer bypass it.
class BareClient {
public:
    ~BareClient() { disconnect(); }

    // Frees the SSL before its context and closes the socket last. No SSL_shutdown is sent, so the
    // router sees the connection end without a close_notify.
    void disconnect() {
        if (_ssl != nullptr) {
            SSL_free(_ssl);
            _ssl = nullptr;
        }
        if (_context != nullptr) {
            SSL_CTX_free(_context);
            _context = nullptr;
        }
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

    // TLS on TCP to the port on 127.0.0.1 (or ::1), the router's certificate
    // checked against the test CA, the test client certificate presented.
    bool connectTls(int port, int family = AF_INET, const char* sni = TestPki::kServerName) {
        // SNI is sent only when sni is not null, while the certificate name is always checked
        // against TestPki::kServerName.
        if (!connectTcp(port, family) || !makeContext(TLS_client_method())) {
            return false;
        }
        _ssl = SSL_new(_context);
        SSL_set_fd(_ssl, _fd);
        if (sni != nullptr) {
            SSL_set_tlsext_host_name(_ssl, sni);
        }
        SSL_set1_host(_ssl, TestPki::kServerName);
        return drive([&] { return SSL_connect(_ssl); });
    }

    // QUIC to the port on 127.0.0.1 offering one ALPN identifier. On failure
    // byTimeout tells whether the handshake was still going at the deadline.
    bool connectQuic(int port, const std::string& alpn, bool& byTimeout) {
        // The UDP socket is connected to the router's port and the same address is given to QUIC
        // as the initial peer. Blocking mode is off, so drive runs the handshake together with the
        // QUIC event timers.
        byTimeout = false;
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (_fd < 0 || ::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            !makeContext(OSSL_QUIC_client_method())) {
            return false;
        }
        _quic = true;
        _ssl = SSL_new(_context);
        // ALPN wire format: a length byte and then the identifier. Example: "abc" becomes
        // "\x03abc".
        std::string list(1, static_cast<char>(alpn.size()));
        list += alpn;
        BIO_ADDR* peer = BIO_ADDR_new();
        BIO_ADDR_rawmake(peer, AF_INET, &a.sin_addr, sizeof(a.sin_addr), a.sin_port);
        const bool ready = SSL_set_alpn_protos(_ssl, reinterpret_cast<const unsigned char*>(list.data()),
                                               static_cast<unsigned int>(list.size())) == 0 &&
                           SSL_set1_initial_peer_addr(_ssl, peer) == 1 && SSL_set_fd(_ssl, _fd) == 1 &&
                           SSL_set_blocking_mode(_ssl, 0) == 1 &&
                           SSL_set_tlsext_host_name(_ssl, TestPki::kServerName) == 1;
        BIO_ADDR_free(peer);
        if (!ready) {
            return false;
        }
        SSL_set1_host(_ssl, TestPki::kServerName);
        const bool ok = drive([&] { return SSL_connect(_ssl); });
        // byTimeout is set only when drive gave up at the deadline, not when the handshake failed
        // outright.
        byTimeout = !ok && _timedOut;
        return ok;
    }

    // Repeats until every byte is accepted, since a call can report fewer bytes than asked. Any
    // failure or timeout returns false midway.
    bool write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            size_t n = 0;
            if (!drive([&] { return SSL_write_ex(_ssl, bytes.data() + done, bytes.size() - done, &n); })) {
                return false;
            }
            done += n;
        }
        return true;
    }

    // Exactly n bytes (from what was read ahead first).
    bool read(size_t n, std::string& out) {
        // Reads whole records into _ahead until n bytes are there. Surplus bytes stay for the next
        // read, readHead or readFrame.
        while (_ahead.size() < n) {
            char buffer[16384];
            size_t got = 0;
            if (!drive([&] { return SSL_read_ex(_ssl, buffer, sizeof(buffer), &got); })) {
                return false;
            }
            _ahead.append(buffer, got);
        }
        out = _ahead.substr(0, n);
        _ahead.erase(0, n);
        return true;
    }

    // The payload length is taken from header bytes 8 and 9. Example: 0x01, 0x2C means 300 payload
    // bytes are read next.
    bool readMessage(HandMessage& m) {
        std::string header;
        std::string payload;
        if (!read(10, header)) {
            return false;
        }
        const size_t length = (static_cast<uint8_t>(header[8]) << 8) | static_cast<uint8_t>(header[9]);
        if (!read(length, payload)) {
            return false;
        }
        m = parseHandMessage(header + payload);
        return true;
    }

    // The next message that is not the router's hello or streaming info.
    bool readAnswer(HandMessage& m) {
        // Types 19 and 16 are skipped; they can arrive unasked, ahead of the answer a test waits
        // for.
        do {
            if (!readMessage(m)) {
                return false;
            }
        } while (m.type == 19 || m.type == 16);
        return true;
    }

    bool readHead(std::string& head) {
        size_t end;
        // Bytes after the blank line stay in _ahead, so a frame sent with the head is found by the
        // next readFrame.
        while ((end = _ahead.find("\r\n\r\n")) == std::string::npos) {
            char buffer[4096];
            size_t got = 0;
            if (!drive([&] { return SSL_read_ex(_ssl, buffer, sizeof(buffer), &got); })) {
                return false;
            }
            _ahead.append(buffer, got);
        }
        head = _ahead.substr(0, end + 4);
        _ahead.erase(0, end + 4);
        return true;
    }

    // A server frame as it arrived on the wire, so tests can check encoding details such as the
    // length form used.
    struct ServerFrame {
        bool fin = false;
        uint8_t rsv = 0;
        uint8_t opcode = 0;
        bool masked = false;
        int lengthCode = 0;   // 0..125, 126 or 127 as sent
        std::string payload;  // unmasked
    };

    // Decodes the 2-byte frame start, then 2 or 8 extended length bytes for codes 126 or 127, then
    // the key when masked, then the payload, which is unmasked in place. Example: 0x82 0x7E 0x01
    // 0x00 is a FIN binary frame of 256 unmasked bytes.
    bool readFrame(ServerFrame& f) {
        std::string b;
        if (!read(2, b)) {
            return false;
        }
        f.fin = (b[0] & 0x80) != 0;
        f.rsv = static_cast<uint8_t>((b[0] >> 4) & 7);
        f.opcode = b[0] & 0x0F;
        f.masked = (b[1] & 0x80) != 0;
        f.lengthCode = b[1] & 0x7F;
        uint64_t length = static_cast<uint64_t>(f.lengthCode);
        if (f.lengthCode >= 126) {
            std::string extended;
            if (!read(f.lengthCode == 126 ? 2 : 8, extended)) {
                return false;
            }
            length = 0;
            for (char c : extended) {
                length = (length << 8) | static_cast<uint8_t>(c);
            }
        }
        std::string key;
        if (f.masked && !read(4, key)) {
            return false;
        }
        if (!read(static_cast<size_t>(length), f.payload)) {
            return false;
        }
        for (size_t i = 0; f.masked && i < f.payload.size(); ++i) {
            f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
        }
        return true;
    }

    // A WebSocket message frame: binary, payload inverted back.
    bool readFrameMessage(HandMessage& m) {
        // Inverts each payload back and skips hellos and streaming infos, like readAnswer. The
        // opcode is not checked.
        ServerFrame f;
        do {
            if (!readFrame(f)) {
                return false;
            }
            for (auto& c : f.payload) {
                c = static_cast<char>(~static_cast<unsigned char>(c));
            }
            m = parseHandMessage(f.payload);
        } while (m.type == 19 || m.type == 16);
        return true;
    }

    // True once the peer closed the connection (within the patience).
    bool closedByPeer() {
        // Reads and discards until a read fails. Any failure other than the deadline counts as
        // closed, a TLS error included.
        char buffer[4096];
        size_t got = 0;
        while (drive([&] { return SSL_read_ex(_ssl, buffer, sizeof(buffer), &got); })) {
        }
        return !_timedOut;
    }

    // The bytes of one successful read, whatever was read ahead before.
    bool readOnce(std::string& out) {
        // Ignores _ahead entirely and returns exactly what one SSL_read_ex gave. Tests use it to
        // see how the router split its writes.
        char buffer[16384];
        size_t got = 0;
        if (!drive([&] { return SSL_read_ex(_ssl, buffer, sizeof(buffer), &got); })) {
            return false;
        }
        out.assign(buffer, got);
        return true;
    }

    // How long a call may wait before it counts as timed out.
    void setPatience(int ms) { _patienceMs = ms; }
    // What the last failed drive reported.
    bool timedOut() const { return _timedOut; }
    int fd() const { return _fd; }

private:
    // Connects while blocking, then switches to non-blocking for TLS. sockaddr_storage holds
    // either address family, and length tells connect which one.
    bool connectTcp(int port, int family) {
        _fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        if (_fd < 0 || ::connect(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            return false;
        }
        ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // Trusts the test CA in the context's store and requires the peer to verify against it. Also
    // loads the test client certificate and key; a -1 length reads each PEM up to its NUL. The
    // result reports only whether certificate and key were accepted.
    bool makeContext(const SSL_METHOD* method) {
        const TestPki& pki = TestPki::shared();
        _context = SSL_CTX_new(method);
        BIO* bio = BIO_new_mem_buf(pki.caPem().data(), static_cast<int>(pki.caPem().size()));
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(_context), ca);
        X509_free(ca);
        SSL_CTX_set_verify(_context, SSL_VERIFY_PEER, nullptr);
        bio = BIO_new_mem_buf(pki.client().certificatePem.data(), -1);
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_mem_buf(pki.client().keyPem.data(), -1);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        const bool ok =
            SSL_CTX_use_certificate(_context, certificate) == 1 && SSL_CTX_use_PrivateKey(_context, key) == 1;
        X509_free(certificate);
        EVP_PKEY_free(key);
        return ok;
    }

    // Runs a non-blocking call until it succeeds, fails, or the patience
    // runs out (_timedOut).
    template <typename Call>
    bool drive(Call call) {
        // A positive result ends the loop. WANT_READ or WANT_WRITE waits and retries; any other
        // error fails. The deadline is fixed once at the start, so retries cannot extend it.
        _timedOut = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_patienceMs);
        for (;;) {
            ERR_clear_error();
            const int r = call();
            if (r > 0) {
                return true;
            }
            const int error = SSL_get_error(_ssl, r);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                _timedOut = true;
                return false;
            }
            // QUIC may need to act sooner than 50 ms for its timers; the smaller of the two waits
            // is used. Example: an event timeout of 12 ms gives a 12 ms poll.
            int waitMs = 50;
            if (_quic) {
                timeval tv{};
                int infinite = 1;
                if (SSL_get_event_timeout(_ssl, &tv, &infinite) == 1 && !infinite) {
                    waitMs = std::min<int>(waitMs, static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000));
                }
            }
            // Polls in the direction OpenSSL asked for. For QUIC, SSL_handle_events then runs
            // timers and processes datagrams that arrived.
            pollfd p = {_fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ::poll(&p, 1, std::max(waitMs, 0));
            if (_quic) {
                SSL_handle_events(_ssl);
            }
        }
    }

    SSL_CTX* _context = nullptr;
    SSL* _ssl = nullptr;
    int _fd = -1;
    bool _quic = false;
    bool _timedOut = false;
    int _patienceMs = kRouterPatienceMs;
    // Bytes already read but not yet returned, shared by read, readHead and readFrame.
    std::string _ahead;
};

// A minimal upgrade request with version 13; protocols is sent as the whole Sec-WebSocket-Protocol
// value, so a comma list offers several.
std::string upgradeRequest(const std::string& key, const std::string& protocols = "zvk-keltohub-v1") {
    return "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " +
           key + "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " + protocols + "\r\n\r\n";
}

// Fixed Sec-WebSocket-Key used by every upgrade here. The upgrade test looks for it verbatim in
// the recorded request.
const char* const kClientKey = "dGhlIHNhbXBsZSBub25jZQ==";

class TestRouterTest : public ::testing::Test {
protected:
    // Captures log output in Quiet mode for each test's lifetime.
    TestSupport::LogCapture _log{TestSupport::LogCapture::Quiet};
};

// ---- Servers and default answers ------------------------------------------------------

TEST_F(TestRouterTest, TlsRegistrationIsAnsweredAndStreamDataEchoed) {
    // Over IPv4 and IPv6 in turn: registers, echoes stream data, answers a round trip,
    // unregisters, then checks the recorded connection info. Both registrations stay in the
    // router's message log, one per family.
    TestRouter router;
    ASSERT_TRUE(router.start());
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "::1");
        BareClient client;
        ASSERT_TRUE(client.connectTls(router.port(TestRouter::svTls), family));
        ASSERT_TRUE(client.write(handRegistration(7, 3, "s1")));
        HandMessage answer;
        ASSERT_TRUE(client.readAnswer(answer));
        EXPECT_EQ(answer.type, 2);
        EXPECT_EQ(answer.transactionId, 7u);
        EXPECT_EQ(answer.json["result"], "OK");
        EXPECT_EQ(answer.json["clientToken"], 3);
        // The router hands out its own token, non-zero and different from the client's 3.
        const uint16_t serverToken = answer.json["serverToken"].get<uint16_t>();
        EXPECT_NE(serverToken, 0);
        EXPECT_NE(serverToken, 3);

        // Stream data (type 9) begins with the server token in network order; the router echoes
        // the whole payload.
        ASSERT_TRUE(client.write(handMessage(9, 0, be16(serverToken) + "payload")));
        ASSERT_TRUE(client.readAnswer(answer));
        EXPECT_EQ(answer.type, 9);
        EXPECT_EQ(answer.payload, be16(serverToken) + "payload");

        ASSERT_TRUE(client.write(handMessage(10, 8, R"({"clientTs":12345})")));
        ASSERT_TRUE(client.readAnswer(answer));
        EXPECT_EQ(answer.type, 11);
        EXPECT_EQ(answer.transactionId, 8u);
        EXPECT_EQ(answer.json["clientTs"], 12345);
        // Type 10 is answered with type 11, which echoes clientTs and adds receive and send stamps
        // in that order.
        EXPECT_LE(answer.json["serverIoRxTsNs"].get<uint64_t>(), answer.json["serverIoTxTsNs"].get<uint64_t>());

        ASSERT_TRUE(client.write(handMessage(3, 9, R"({"serverToken":)" + std::to_string(serverToken) + "}")));
        ASSERT_TRUE(client.readAnswer(answer));
        EXPECT_EQ(answer.type, 4);
        EXPECT_EQ(answer.transactionId, 9u);

        const auto info = router.lastConnection(TestRouter::svTls);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->family, family);
        EXPECT_EQ(info->sni, "localhost");
        EXPECT_EQ(info->clientCertificatePem, TestPki::shared().client().certificatePem);
        EXPECT_EQ(info->keyingMaterial.size(), 32u);
        // After the unregister (type 3, answered by type 4) no stream remains on the connection.
        EXPECT_TRUE(info->streams.empty());  // unregistered again
    }
    const auto registrations = router.messages(Wire::tRegisterStreamRequest);
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[0].json["streamId"], "s1");
    EXPECT_EQ(registrations[0].header.transactionId, 7u);
    EXPECT_TRUE(router.errors().empty());
}

// Offers two subprotocols and expects the configured one chosen. The answer must pass the
// client-side validation against the key sent. Server frames are unmasked FIN binary frames
// carrying the inverted message.
TEST_F(TestRouterTest, WebSocketUpgradeAndInvertedFrames) {
    TestRouter router;
    ASSERT_TRUE(router.start());
    BareClient client;
    ASSERT_TRUE(client.connectTls(router.port(TestRouter::svWebSocket)));
    ASSERT_TRUE(client.write(upgradeRequest(kClientKey, "zvk-keltohub-v1,other")));
    std::string head;
    ASSERT_TRUE(client.readHead(head));
    Utils::HttpResponse response(head);
    std::string why;
    EXPECT_EQ(response.statusCode, 101);
    EXPECT_TRUE(Utils::validateWebSocketUpgradeResponse(response, kClientKey, why)) << why;
    EXPECT_EQ(response.headerValue("sec-websocket-protocol"), "zvk-keltohub-v1");

    ASSERT_TRUE(client.write(handClientFrame(handRegistration(21, 1, "ws"))));
    BareClient::ServerFrame frame;
    ASSERT_TRUE(client.readFrame(frame));
    // Frames before the registration answer (type 2), such as a hello, are skipped.
    while (true) {
        std::string message = frame.payload;
        for (auto& c : message) {
            c = static_cast<char>(~static_cast<unsigned char>(c));
        }
        if (parseHandMessage(message).type == 2) {
            break;
        }
        ASSERT_TRUE(client.readFrame(frame));
    }
    EXPECT_TRUE(frame.fin);
    EXPECT_FALSE(frame.masked);
    EXPECT_EQ(frame.opcode, 2);
    std::string message = frame.payload;
    for (auto& c : message) {
        c = static_cast<char>(~static_cast<unsigned char>(c));
    }
    const HandMessage answer = parseHandMessage(message);
    EXPECT_EQ(answer.transactionId, 21u);
    EXPECT_EQ(answer.json["result"], "OK");

    // A ping gets its pong, payload as it was.
    ASSERT_TRUE(client.write(handClientFrame("abc", 9, false)));
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.opcode, 10);
    EXPECT_EQ(frame.payload, "abc");

    const auto info = router.lastConnection(TestRouter::svWebSocket);
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->upgradeRequest.find("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), std::string::npos);
    EXPECT_TRUE(router.errors().empty());
    const auto frames = router.frames();
    ASSERT_FALSE(frames.empty());
    // The router keeps the client's frames as received, mask bit included.
    EXPECT_TRUE(frames[0].frame.masked);
}

}  // namespace

namespace {

// A client offering the configured ALPN is served like a TLS client. One offering another
// identifier is refused by an alert, which ends the handshake well before the patience runs out.
TEST_F(TestRouterTest, QuicConnectsOnlyWithItsAlpnAndEchoes) {
    TestRouter router;
    ASSERT_TRUE(router.start());
    {
        BareClient client;
        bool byTimeout = false;
        ASSERT_TRUE(client.connectQuic(router.port(TestRouter::svQuic), "zvk-keltohub-v1", byTimeout));
        ASSERT_TRUE(client.write(handRegistration(5, 1, "q")));
        HandMessage answer;
        ASSERT_TRUE(client.readAnswer(answer));
        ASSERT_EQ(answer.type, 2);
        const uint16_t token = answer.json["serverToken"].get<uint16_t>();
        ASSERT_TRUE(client.write(handMessage(9, 0, be16(token) + "over quic")));
        ASSERT_TRUE(client.readAnswer(answer));
        EXPECT_EQ(answer.payload, be16(token) + "over quic");
        const auto info = router.lastConnection(TestRouter::svQuic);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->alpn, "zvk-keltohub-v1");
        EXPECT_EQ(info->sni, "localhost");
        EXPECT_EQ(info->clientCertificatePem, TestPki::shared().client().certificatePem);
    }
    {
        // Another identifier is refused by a fatal alert: the handshake ends
        // by itself, not by the client's patience running out.
        BareClient client;
        bool byTimeout = true;
        EXPECT_FALSE(client.connectQuic(router.port(TestRouter::svQuic), "other-protocol", byTimeout));
        EXPECT_FALSE(byTimeout);
    }
    EXPECT_TRUE(router.errors().empty());
}

}  // namespace

namespace {

// A UDP socket on 127.0.0.1 connected to the port.
int connectedUdp(int port) {
    // Connecting lets the tests use send and recv without addresses, and the socket then receives
    // only from that port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

// A UDP socket bound to a free port of 127.0.0.1 (its port in port), with
// the receive buffer asked for when one is given.
int boundLoopbackUdp(uint16_t& port, int receiveBuffer = 0) {
    // Binding to port 0 lets the kernel choose; getsockname reports the choice back through port.
    // A larger receive buffer lets a burst wait unread without datagrams being dropped.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// Receives one datagram of up to 4096 bytes. An empty datagram or a poll timeout returns false.
bool receiveWithin(int fd, std::string& out, int timeoutMs = kRouterPatienceMs) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) {
        return false;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    out.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return n > 0;
}

// The link's side of a UDP streaming session, built from the router's
// serverMediaStreamingInfo with the crypto layer's own pieces.
struct HandSession {
    // Derives the session key from the hex streamingPwd. Crypto types up to 2 use AES-256-CBC and
    // the others ChaCha20. A non-zero bytesInIvField adds an IV table made from the key, given to
    // both directions with half that count. sessionId and lastCtr seed the header fields.
    explicit HandSession(const nlohmann::json& info) {
        const std::string password = info["streamingPwd"];
        std::vector<uint8_t> material(password.size());
        const size_t length = Utils::hexToBytes(password.c_str(), material.data());
        uint8_t key[32];
        Crypto::deriveKey(material.data(), length, key);
        const int type = info["cryptoType"];
        const int mode = type <= 2 ? Crypto::Transformer::cmAes256Cbc : Crypto::Transformer::cmChaCha20;
        encryptor = Crypto::newEncryptor(mode, key, 256);
        decryptor = Crypto::newDecryptor(mode, key, 256);
        const int ivBytes = info["bytesInIvField"];
        if (ivBytes != 0) {
            Crypto::createRandomBytesFromPassphrase(key, sizeof(key), ivBytes, table, nullptr, nullptr);
            encryptor->setIvTable(table.get(), ivBytes / 2);
            decryptor->setIvTable(table.get(), ivBytes / 2);
        }
        session = info["sessionId"];
        counter = info["lastCtr"];
    }

    // Builds the 15-byte inner header and encrypts it with the payload: version bytes, op, four
    // zero bytes, the session, then the counter. The counter is incremented first, so the first
    // datagram carries lastCtr + 1.
    std::string seal(uint8_t op, const std::string& payload) {
        std::string inner =
            std::string("\x01\x00", 2) + static_cast<char>(op) + be32(0) + be32(session) + be32(++counter);
        const Crypto::Transformer::Source sources[2] = {
            {reinterpret_cast<const uint8_t*>(inner.data()), static_cast<int32_t>(inner.size())},
            {reinterpret_cast<const uint8_t*>(payload.data()), static_cast<int32_t>(payload.size())}};
        std::string out(inner.size() + payload.size() + 64, '\0');
        out.resize(encryptor->encryptSources(sources, 2, reinterpret_cast<uint8_t*>(out.data())));
        return out;
    }

    // The inner header and payload of a datagram from the router.
    std::string open(const std::string& datagram) {
        // Decrypts one datagram into its inner header followed by the payload; the 32 spare bytes
        // leave room for the output before it is cut to the returned size.
        std::string plain(datagram.size() + 32, '\0');
        plain.resize(decryptor->transform(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), 0,
                                          reinterpret_cast<uint8_t*>(plain.data())));
        return plain;
    }

    std::unique_ptr<Crypto::Transformer> encryptor;
    std::unique_ptr<Crypto::Transformer> decryptor;
    // Owns the IV table the transformers were given, so it lives as long as they do.
    std::unique_ptr<uint8_t[]> table;
    uint32_t session = 0;
    uint32_t counter = 0;
};

// Hello with the UDP streaming capability; returns the media streaming info.
nlohmann::json helloForStreamingInfo(BareClient& client) {
    // Type 19 hello naming the UDP streaming capability. Messages are read until the type 16
    // streaming info; a read failure returns null, which callers detect with is_object().
    EXPECT_TRUE(client.write(handMessage(19, 0, R"({"capabilities":["udpStreaming","sharedKeyAes256FullIv"]})")));
    HandMessage m;
    while (client.readMessage(m)) {
        if (m.type == 16) {
            return m.json;
        }
    }
    return nullptr;
}

// For crypto types 1 to 4: even types get an IV field. A probe of op 1 carrying an 8-byte stamp
// comes back as op 2 with the same session and stamp. The router logs one accepted datagram
// carrying counter lastCtr + 1.
TEST_F(TestRouterTest, UdpEndpointEchoesAnEncryptedKeepaliveProbe) {
    for (uint16_t type : {1, 2, 3, 4}) {
        SCOPED_TRACE("crypto type " + std::to_string(type));
        TestRouter::Options options;
        options.udpCryptoType = type;
        TestRouter router(options);
        ASSERT_TRUE(router.start());
        BareClient client;
        ASSERT_TRUE(client.connectTls(router.port(TestRouter::svTls)));
        const nlohmann::json info = helloForStreamingInfo(client);
        ASSERT_TRUE(info.is_object());
        EXPECT_EQ(info["address"], "127.0.0.1");
        EXPECT_EQ(info["port"], router.port(TestRouter::svUdp));
        EXPECT_EQ(info["bytesInIvField"] != 0, type % 2 == 0);
        EXPECT_NE(info["sessionId"], 0);

        HandSession session(info);
        const int udp = connectedUdp(info["port"]);
        const std::string stamp("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
        const std::string probe = session.seal(1, stamp);
        ASSERT_EQ(::send(udp, probe.data(), probe.size(), 0), static_cast<ssize_t>(probe.size()));
        std::string datagram;
        ASSERT_TRUE(receiveWithin(udp, datagram));
        const std::string plain = session.open(datagram);
        // 15 header bytes plus the 8-byte stamp.
        ASSERT_EQ(plain.size(), 15u + 8u);
        EXPECT_EQ(plain.substr(0, 3), std::string("\x01\x00\x02", 3));
        EXPECT_EQ(plain.substr(3, 8), be32(0) + be32(session.session));
        EXPECT_EQ(plain.substr(15), stamp);
        ::close(udp);
        const auto seen = router.datagrams();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].accepted);
        EXPECT_EQ(seen[0].header.op, 1);
        EXPECT_EQ(seen[0].header.counter, info["lastCtr"].get<uint32_t>() + 1);
    }
}

}  // namespace

namespace {

// Counts entries of /proc/self/fd other than "." and "..". The directory's own descriptor is
// counted too, equally in every call.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            n += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return n;
}

// A warm-up run first, so later counts exclude what libraries open once per process. Then 100
// routers start and stop, every tenth with a TCP and a QUIC connection still open at the stop.
// Descriptor and thread counts must end as they began.
TEST_F(TestRouterTest, StartAndStopLeaveNoThreadOrDescriptor) {
    ASSERT_TRUE(TestPki::shared().valid());
    {
        // The first run settles what the libraries open once per process.
        TestRouter warm;
        ASSERT_TRUE(warm.start());
        BareClient client;
        bool byTimeout = false;
        ASSERT_TRUE(client.connectQuic(warm.port(TestRouter::svQuic), "zvk-keltohub-v1", byTimeout));
    }
    const size_t descriptors = openDescriptors();
    const size_t threads = TestSupport::threadNames().size();
    for (int cycle = 0; cycle < 100; ++cycle) {
        TestRouter router;
        ASSERT_TRUE(router.start()) << cycle;
        if (cycle % 10 == 0) {
            // Connections open at the stop go with it.
            BareClient tls;
            ASSERT_TRUE(tls.connectTls(router.port(TestRouter::svWebSocket)));
            BareClient quic;
            bool byTimeout = false;
            ASSERT_TRUE(quic.connectQuic(router.port(TestRouter::svQuic), "zvk-keltohub-v1", byTimeout));
            ASSERT_TRUE(quic.write(handRegistration(1, 1, "x")));
            // Waits until the router has the QUIC connection open, so the stop has a live
            // connection to tear down.
            ASSERT_TRUE(router.waitFor([&] { return router.connectionsOpen(TestRouter::svQuic) == 1; }));
            router.stop();
            EXPECT_EQ(router.connectionsOpen(TestRouter::svWebSocket), 0u);
            EXPECT_EQ(router.connectionsOpen(TestRouter::svQuic), 0u);
        }
    }
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(TestSupport::threadNames().size(), threads);
}

}  // namespace

namespace {

// A router with one bare TLS client that registered stream "s" (token).
struct Linked {
    // Starts the router, connects, upgrades when the server is WebSocket, and registers stream "s"
    // with client token 1. Each step runs only if the previous one succeeded. ok reports the whole
    // chain; token and connection are filled only when it holds.
    explicit Linked(const TestRouter::Options& options = TestRouter::Options(),
                    TestRouter::Server_t server = TestRouter::svTls)
        : router(options) {
        ok = router.start() && client.connectTls(router.port(server));
        if (ok && server == TestRouter::svWebSocket) {
            std::string head;
            ok = client.write(upgradeRequest(kClientKey)) && client.readHead(head);
        }
        const std::string registration = handRegistration(1, 1, "s");
        ok = ok && client.write(server == TestRouter::svWebSocket ? handClientFrame(registration) : registration);
        HandMessage answer;
        ok = ok && (server == TestRouter::svWebSocket ? client.readFrameMessage(answer) : client.readAnswer(answer));
        if (ok) {
            token = answer.json["serverToken"].get<uint16_t>();
            connection = router.lastConnection(server)->id;
        }
    }

    // A UDP streaming session: hello, the streaming info, and one probe
    // answered (the router then knows the client's address).
    bool openUdp() {
        // After the probe's answer the router knows the client's UDP address, so it can send
        // stream data there.
        const nlohmann::json info = helloForStreamingInfo(client);
        if (!info.is_object()) {
            return false;
        }
        session = std::make_unique<HandSession>(info);
        udp = connectedUdp(info["port"]);
        const std::string probe = session->seal(1, std::string(8, '\x07'));
        std::string answer;
        return ::send(udp, probe.data(), probe.size(), 0) == static_cast<ssize_t>(probe.size()) &&
               receiveWithin(udp, answer);
    }

    // Only the UDP socket is closed here. The members are destroyed afterwards in reverse order,
    // so the client disconnects before the router.
    ~Linked() {
        if (udp >= 0) {
            ::close(udp);
        }
    }

    TestRouter router;
    BareClient client;
    bool ok = false;
    uint64_t connection = 0;
    uint16_t token = 0;
    std::unique_ptr<HandSession> session;
    int udp = -1;
};

// The counter and session of a router datagram, and its payload.
struct OpenedDatagram {
    // Fields read from a decrypted router datagram; zero and empty when it was shorter than the
    // 15-byte inner header.
    uint32_t session = 0;
    uint32_t counter = 0;
    std::string payload;
};

// Session from bytes 7 to 10 and counter from bytes 11 to 14, both high byte first; the payload
// starts at byte 15.
OpenedDatagram openDatagram(HandSession& session, const std::string& datagram) {
    const std::string plain = session.open(datagram);
    OpenedDatagram d;
    if (plain.size() >= 15) {
        auto byte = [&](size_t i) { return static_cast<uint8_t>(plain[i]); };
        d.session = (uint32_t(byte(7)) << 24) | (uint32_t(byte(8)) << 16) | (uint32_t(byte(9)) << 8) | byte(10);
        d.counter = (uint32_t(byte(11)) << 24) | (uint32_t(byte(12)) << 16) | (uint32_t(byte(13)) << 8) | byte(14);
        d.payload = plain.substr(15);
    }
    return d;
}

// Twice, the router asks for peer authentication (type 24) over fixed material. The client answers
// with type 25 holding its certificate and a hex SHA-256 signature, first over that material, then
// over other bytes. The router acks with type 19 under transaction 77, carrying OK or Failed, and
// logs the outcome.
TEST_F(TestRouterTest, PeerAuthenticationIsCheckedAndAcknowledged) {
    Linked l;
    ASSERT_TRUE(l.ok);
    const TestPki& pki = TestPki::shared();
    for (bool good : {true, false}) {
        SCOPED_TRACE(good ? "good signature" : "signature over other bytes");
        ASSERT_TRUE(l.router.requestPeerAuth(l.connection, "challenge-42"));
        HandMessage request;
        ASSERT_TRUE(l.client.readAnswer(request));
        ASSERT_EQ(request.type, 24);
        EXPECT_EQ(request.json["material"], "challenge-42");
        EXPECT_NE(request.transactionId, 0u);

        size_t length = 0;
        BIO* bio = BIO_new_mem_buf(pki.client().keyPem.data(), -1);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        const std::string signed_ = good ? "challenge-42" : "challenge-43";
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const uint8_t*>(signed_.data()), signed_.size());
        std::vector<uint8_t> bytes(length);
        EVP_DigestSign(md, bytes.data(), &length, reinterpret_cast<const uint8_t*>(signed_.data()), signed_.size());
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(key);
        const nlohmann::json response = {{"cert", pki.client().certificatePem},
                                         {"sig", Utils::bytesToHex(bytes.data(), length)}};
        ASSERT_TRUE(l.client.write(handMessage(25, 77, response.dump())));
        HandMessage ack;
        ASSERT_TRUE(l.client.readMessage(ack));
        EXPECT_EQ(ack.type, 19);
        EXPECT_EQ(ack.transactionId, 77u);
        EXPECT_EQ(ack.json["peerAuth"], good ? "OK" : "Failed");
        const auto seen = l.router.peerAuths();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().valid, good);
        EXPECT_EQ(seen.back().material, "challenge-42");
    }
}

// Opens UDP streaming, has the client enable it (type 17, answered with type 17) and sends stream
// data by UDP. The echo comes back by UDP. After the router's disable (type 18), stream data
// returns over TLS.
TEST_F(TestRouterTest, StreamDataGoesByUdpWhileUdpStreamingIsOn) {
    Linked l;
    ASSERT_TRUE(l.ok);
    ASSERT_TRUE(l.openUdp());
    // The link's enable is answered with the router's own.
    ASSERT_TRUE(l.client.write(handMessage(17, 0, "")));
    HandMessage m;
    ASSERT_TRUE(l.client.readMessage(m));
    EXPECT_EQ(m.type, 17);
    ASSERT_TRUE(l.router.waitFor([&] { return l.router.connection(l.connection)->udpStreamingOn; }));

    // Data from the link carries its header in host order; the echo comes
    // back by UDP with the header in network order.
    const std::string body = std::string(1, static_cast<char>(l.token >> 8)) + static_cast<char>(l.token) + "udp!";
    // Low byte first for this datagram: type 9 as 0x09 0x00, four zero bytes of transaction id,
    // then the length. Example: the 6-byte body gives 0x06 0x00.
    std::string hostOrder("\x01\x00\x09\x00\x00\x00\x00\x00", 8);
    hostOrder += static_cast<char>(body.size());
    hostOrder += '\0';
    const std::string data = l.session->seal(0, hostOrder + body);
    ASSERT_EQ(::send(l.udp, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    std::string datagram;
    ASSERT_TRUE(receiveWithin(l.udp, datagram));
    const OpenedDatagram echo = openDatagram(*l.session, datagram);
    EXPECT_EQ(echo.session, l.session->session);
    // The UDP echo carries the message in network order, exactly as handMessage builds it.
    EXPECT_EQ(echo.payload, handMessage(9, 0, body));
    const auto messages = l.router.messages(9);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].viaUdp);
    EXPECT_EQ(messages[0].streamBytes, "udp!");

    // After the router's disable, stream data goes by the stream link again.
    ASSERT_TRUE(l.router.sendDisableUdpStreaming(l.connection));
    ASSERT_TRUE(l.client.readMessage(m));
    EXPECT_EQ(m.type, 18);
    ASSERT_TRUE(l.router.sendStream(l.connection, l.token, "tcp again"));
    ASSERT_TRUE(l.client.readMessage(m));
    EXPECT_EQ(m.type, 9);
    EXPECT_EQ(m.payload.substr(2), "tcp again");
    EXPECT_TRUE(l.router.errors().empty());
}

// Messages that one read brings leave for the tap together: each still as a
// datagram of its own, in order, whatever their lengths, past the size of one
// batch.
TEST_F(TestRouterTest, ABurstReachesTheTapInOrderOneDatagramPerMessage) {
    // For both TCP servers: a burst of 3 * kTapBatch + 5 stream messages in one write must reach
    // the tap as one datagram per message, in order, each holding only the bytes after the token.
    // Lengths vary so batches mix sizes.
    for (auto server : {TestRouter::svTls, TestRouter::svWebSocket}) {
        SCOPED_TRACE(TestRouter::serverName(server));
        uint16_t tapPort = 0;
        const int tap = boundLoopbackUdp(tapPort, 4 << 20);

        TestRouter::Options options;
        options.streamMode = TestRouter::smTap;
        options.tapPort = tapPort;
        Linked l(options, server);
        ASSERT_TRUE(l.ok);
        constexpr size_t kBurst = 3 * TestRouter::kTapBatch + 5;
        auto bytesOf = [](size_t i) {
            // Example: i = 301 gives "301" and one 'p', since 301 % 300 is 1 and 301 % 26 is 15.
            return std::to_string(i) + std::string(i % 300, static_cast<char>('a' + i % 26));
        };
        std::string burst;
        for (size_t i = 0; i < kBurst; ++i) {
            const std::string message = handMessage(9, 0, be16(l.token) + bytesOf(i));
            burst += server == TestRouter::svWebSocket ? handClientFrame(message) : message;
        }
        ASSERT_TRUE(l.client.write(burst));
        for (size_t i = 0; i < kBurst; ++i) {
            std::string tapped;
            ASSERT_TRUE(receiveWithin(tap, tapped)) << i;
            ASSERT_EQ(tapped, bytesOf(i));
        }
        EXPECT_TRUE(l.router.errors().empty());
        ::close(tap);
    }
}

// In tap mode, stream data goes to the tap port without the token. A datagram sent to the first
// injection port arrives at the client as type 9 on stream "s", token prepended. injectStream
// returns 1 for the registered stream and 0 for an unknown one.
TEST_F(TestRouterTest, TapAndInjectionPorts) {
    uint16_t tapPort = 0;
    const int tap = boundLoopbackUdp(tapPort);

    TestRouter::Options options;
    options.streamMode = TestRouter::smTap;
    options.tapPort = tapPort;
    options.injectStreams = {"s"};
    Linked l(options);
    ASSERT_TRUE(l.ok);
    ASSERT_TRUE(l.client.write(handMessage(9, 0, be16(l.token) + "to the tap")));
    std::string tapped;
    ASSERT_TRUE(receiveWithin(tap, tapped));
    EXPECT_EQ(tapped, "to the tap");
    ::close(tap);

    const int injector = connectedUdp(l.router.injectPort(0));
    ASSERT_EQ(::send(injector, "injected", 8, 0), 8);
    ::close(injector);
    HandMessage m;
    ASSERT_TRUE(l.client.readAnswer(m));
    EXPECT_EQ(m.type, 9);
    EXPECT_EQ(m.payload, be16(l.token) + "injected");
    EXPECT_EQ(l.router.injectStream("s", "direct"), 1u);
    EXPECT_EQ(l.router.injectStream("unknown", "nowhere"), 0u);
}

}  // namespace

namespace {

// Every fault mode, each shown happening as scripted.
TEST_F(TestRouterTest, FaultModesHappenAsScripted) {
    using Faults = TestRouter::Faults;
    // A named check run under SCOPED_TRACE, so a failing assertion shows which fault it belongs
    // to.
    struct Case {
        const char* name;
        std::function<void()> check;
    };
    // Starts from default Faults each time, so each call replaces every earlier setting and sets
    // only what edit changes.
    auto withFaults = [](TestRouter& router, const std::function<void(Faults&)>& edit) {
        Faults f;
        edit(f);
        router.setFaults(f);
    };
    const std::vector<Case> cases = {
        {"silent after the TCP accept",
         [&] {
             // The router never sends a server hello, so the client's handshake would wait. A
             // second thread closes the connection once it is opened, and the handshake then fails
             // without a timeout, with the connection never marked secured.
             TestRouter router;
             ASSERT_TRUE(router.start());
             withFaults(router, [](Faults& f) { f.silentAfterAccept = true; });
             BareClient client;
             std::thread closer([&] {
                 router.waitFor([&] { return router.connectionsOpened(TestRouter::svTls) == 1; });
                 router.close(router.lastConnection(TestRouter::svTls)->id);
             });
             EXPECT_FALSE(client.connectTls(router.port(TestRouter::svTls)));
             EXPECT_FALSE(client.timedOut());  // ended by the close, no server hello before it
             closer.join();
             EXPECT_FALSE(router.lastConnection(TestRouter::svTls)->secured);
         }},
        {"delayed TLS",
         [&] {
             // The handshake still succeeds, but only after the scripted 300 ms.
             TestRouter router;
             ASSERT_TRUE(router.start());
             withFaults(router, [](Faults& f) { f.tlsDelayMs = 300; });
             BareClient client;
             const auto begin = std::chrono::steady_clock::now();
             EXPECT_TRUE(client.connectTls(router.port(TestRouter::svTls)));
             EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
         }},
        {"close after the accept",
         [&] {
             TestRouter router;
             ASSERT_TRUE(router.start());
             withFaults(router, [](Faults& f) { f.closeAfterAccept = true; });
             BareClient client;
             EXPECT_FALSE(client.connectTls(router.port(TestRouter::svTls)));
             EXPECT_FALSE(client.timedOut());
         }},
        {"close after two messages",
         [&] {
             // The registration was message one and the round trip message two, so the router
             // closes without the type 11 answer.
             Linked l;  // the registration was the first message
             ASSERT_TRUE(l.ok);
             withFaults(l.router, [](Faults& f) { f.closeAfterMessages = 2; });
             ASSERT_TRUE(l.client.write(handMessage(10, 5, R"({"clientTs":1})")));
             EXPECT_TRUE(l.client.closedByPeer());
             EXPECT_EQ(l.router.messages().size(), 2u);
             EXPECT_TRUE(l.router.messages(11).empty());
         }},
        {"header with a wrong version",
         [&] {
             // Version 2 and type 19 go out as given: 0x02, the zero byte, 0x00 0x13, four zero
             // transaction bytes, length 0x00 0x02, then "{}".
             Linked l;
             ASSERT_TRUE(l.ok);
             Wire::Header h;
             h.version = 2;
             h.type = 19;
             h.length = 2;
             ASSERT_TRUE(l.router.sendMessage(l.connection, h, "{}"));
             std::string bytes;
             ASSERT_TRUE(l.client.read(12, bytes));
             EXPECT_EQ(bytes, std::string("\x02\x00\x00\x13\x00\x00\x00\x00\x00\x02{}", 12));
         }},
        {"header with a length over the limit",
         [&] {
             // The header's length field is sent as set, 0x7C01, even though only two payload
             // bytes follow.
             Linked l;
             ASSERT_TRUE(l.ok);
             Wire::Header h;
             h.type = 19;
             h.length = 0x7C01;
             ASSERT_TRUE(l.router.sendMessage(l.connection, h, "{}"));
             std::string bytes;
             ASSERT_TRUE(l.client.read(10, bytes));
             EXPECT_EQ(bytes.substr(8), "\x7C\x01");
         }},
        {"requests left unanswered",
         [&] {
             // With type 10 unanswered, the first answer the client sees is the registration's,
             // transaction 6.
             Linked l;
             ASSERT_TRUE(l.ok);
             withFaults(l.router, [](Faults& f) { f.unanswered = {10}; });
             ASSERT_TRUE(l.client.write(handMessage(10, 5, R"({"clientTs":1})") + handRegistration(6, 2, "t")));
             HandMessage m;
             ASSERT_TRUE(l.client.readAnswer(m));
             EXPECT_EQ(m.type, 2);  // the round trip was passed over
             EXPECT_EQ(m.transactionId, 6u);
         }},
        {"registration refused or OK with token 0",
         [&] {
             // Each refusal result and an OK with token zero all come back with serverToken 0 and
             // the client's token 9.
             Linked l;
             ASSERT_TRUE(l.ok);
             struct Refusal {
                 std::string result;
                 bool tokenZero;
             };
             uint32_t id = 10;
             for (const Refusal& r : {Refusal{"NotAllowed", false}, Refusal{"Busy", false}, Refusal{"OK", true}}) {
                 withFaults(l.router, [&](Faults& f) {
                     f.registrationResult = r.result;
                     f.registrationTokenZero = r.tokenZero;
                 });
                 ++id;
                 ASSERT_TRUE(l.client.write(handRegistration(id, 9, "r" + std::to_string(id))));
                 HandMessage m;
                 ASSERT_TRUE(l.client.readAnswer(m));
                 EXPECT_EQ(m.json["result"], r.result);
                 EXPECT_EQ(m.json["serverToken"], 0);
                 EXPECT_EQ(m.json["clientToken"], 9);
             }
         }},
        {"WebSocket redirects",
         [&] {
             // A 302 with a full, an empty and a relative Location; the empty case sends no
             // Location header at all. The router closes after each answer.
             TestRouter router;
             ASSERT_TRUE(router.start());
             for (const std::string location : {"https://other.test:8443/x", "", "/relative"}) {
                 withFaults(router, [&](Faults& f) {
                     f.upgrade = TestRouter::upRedirect;
                     f.redirectStatus = 302;
                     f.redirectLocation = location;
                 });
                 BareClient client;
                 ASSERT_TRUE(client.connectTls(router.port(TestRouter::svWebSocket)));
                 ASSERT_TRUE(client.write(upgradeRequest(kClientKey)));
                 std::string head;
                 ASSERT_TRUE(client.readHead(head));
                 Utils::HttpResponse response(head);
                 EXPECT_EQ(response.statusCode, 302);
                 EXPECT_EQ(response.headerValue("location"), location);
                 EXPECT_EQ(response.headers.count("location"), location.empty() ? 0u : 1u);
                 EXPECT_TRUE(client.closedByPeer());
             }
         }},
        {"WebSocket accept key of another key",
         [&] {
             // The status is still 101, but the accept value does not match the key sent.
             TestRouter router;
             ASSERT_TRUE(router.start());
             withFaults(router, [](Faults& f) { f.upgrade = TestRouter::upWrongAcceptKey; });
             BareClient client;
             ASSERT_TRUE(client.connectTls(router.port(TestRouter::svWebSocket)));
             ASSERT_TRUE(client.write(upgradeRequest(kClientKey)));
             std::string head;
             ASSERT_TRUE(client.readHead(head));
             std::string why;
             EXPECT_EQ(Utils::HttpResponse(head).statusCode, 101);
             EXPECT_FALSE(Utils::validateWebSocketUpgradeResponse(Utils::HttpResponse(head), kClientKey, why));
         }},
        {"WebSocket silent after the upgrade request",
         [&] {
             // Waits until the router recorded the request, then closes; the client's read fails
             // at once with nothing before it.
             TestRouter router;
             ASSERT_TRUE(router.start());
             withFaults(router, [](Faults& f) { f.upgrade = TestRouter::upSilent; });
             BareClient client;
             ASSERT_TRUE(client.connectTls(router.port(TestRouter::svWebSocket)));
             ASSERT_TRUE(client.write(upgradeRequest(kClientKey)));
             ASSERT_TRUE(router.waitFor(
                 [&] { return !router.lastConnection(TestRouter::svWebSocket)->upgradeRequest.empty(); }));
             router.close(router.lastConnection(TestRouter::svWebSocket)->id);
             std::string bytes;
             EXPECT_FALSE(client.readOnce(bytes));  // the close, with nothing before it
             EXPECT_FALSE(client.timedOut());
         }},
        {"WebSocket head split over two writes",
         [&] {
             // The first read must lack the head's terminator; the rest then completes a valid
             // answer.
             TestRouter router;
             ASSERT_TRUE(router.start());
             withFaults(router, [](Faults& f) { f.upgrade = TestRouter::upSplitHead; });
             BareClient client;
             ASSERT_TRUE(client.connectTls(router.port(TestRouter::svWebSocket)));
             ASSERT_TRUE(client.write(upgradeRequest(kClientKey)));
             std::string first;
             ASSERT_TRUE(client.readOnce(first));
             EXPECT_EQ(first.find("\r\n\r\n"), std::string::npos);
             std::string rest;
             ASSERT_TRUE(client.readHead(rest));
             std::string why;
             EXPECT_TRUE(Utils::validateWebSocketUpgradeResponse(Utils::HttpResponse(first + rest), kClientKey, why))
                 << why;
         }},
        {"WebSocket head and first frame in one write",
         [&] {
             // The first read must hold the head and a FIN binary frame (0x82) large enough for a
             // message header.
             TestRouter router;
             ASSERT_TRUE(router.start());
             withFaults(router, [](Faults& f) { f.upgrade = TestRouter::upHeadWithFrame; });
             BareClient client;
             ASSERT_TRUE(client.connectTls(router.port(TestRouter::svWebSocket)));
             ASSERT_TRUE(client.write(upgradeRequest(kClientKey)));
             std::string first;
             ASSERT_TRUE(client.readOnce(first));
             const size_t end = first.find("\r\n\r\n");
             ASSERT_NE(end, std::string::npos);
             EXPECT_GT(first.size(), end + 4 + 10);  // a frame holding a message follows the head
             EXPECT_EQ(static_cast<uint8_t>(first[end + 4]), 0x82);
         }},
        {"WebSocket frames on demand",
         [&] {
             // Frames sent as given must arrive byte for byte. Example: RSV 4 on a binary frame
             // gives 0x80 | 0x40 | 0x02 = 0xC2. A 5-byte payload forced into the 64-bit form shows
             // length code 127.
             Linked l(TestRouter::Options(), TestRouter::svWebSocket);
             ASSERT_TRUE(l.ok);
             struct Sent {
                 Wire::Frame frame;
                 int lengthCode;
                 uint8_t firstByte;
             };
             auto frame = [](uint8_t opcode, const std::string& payload) {
                 Wire::Frame f;
                 f.opcode = opcode;
                 f.payload = payload;
                 return f;
             };
             Wire::Frame rsv = frame(2, "r");
             rsv.rsv = 4;
             Wire::Frame masked = frame(9, "m");
             masked.masked = true;
             Wire::Frame longForm = frame(2, "short");
             longForm.lengthForm = Wire::lf64;
             Wire::Frame declared = frame(2, "x");
             declared.declaredLength = 1u << 20;
             const Sent sent[] = {
                 {frame(9, "pi"), 2, 0x89},
                 {frame(10, "po"), 2, 0x8A},
                 {frame(8, ""), 0, 0x88},
                 {frame(1, "text"), 4, 0x81},
                 {rsv, 1, 0xC2},
                 {masked, 1, 0x89},
                 {longForm, 127, 0x82},
             };
             for (const auto& s : sent) {
                 ASSERT_TRUE(l.router.sendFrame(l.connection, s.frame));
                 BareClient::ServerFrame f;
                 ASSERT_TRUE(l.client.readFrame(f));
                 EXPECT_EQ(static_cast<uint8_t>((f.fin ? 0x80 : 0) | (f.rsv << 4) | f.opcode), s.firstByte);
                 EXPECT_EQ(f.lengthCode, s.lengthCode);
                 EXPECT_EQ(f.masked, s.frame.masked);
                 EXPECT_EQ(f.payload, s.frame.payload);
             }
             // A declared length beyond any message: the header says so.
             ASSERT_TRUE(l.router.sendFrame(l.connection, declared));
             std::string bytes;
             ASSERT_TRUE(l.client.read(10, bytes));
             // A declared length of 1 << 20 is 0x100000, sent after 0x82 0x7F as eight bytes high
             // first.
             EXPECT_EQ(bytes, std::string("\x82\x7F\x00\x00\x00\x00\x00\x10\x00\x00", 10));
         }},
        {"WebSocket messages masked and in the 64-bit length form",
         [&] {
             // With both faults set, an ordinary stream message arrives masked and in the 64-bit
             // length form.
             Linked l(TestRouter::Options(), TestRouter::svWebSocket);
             ASSERT_TRUE(l.ok);
             withFaults(l.router, [](Faults& f) {
                 f.maskFrames = true;
                 f.lengthForm = Wire::lf64;
             });
             ASSERT_TRUE(l.router.sendStream(l.connection, l.token, "abc"));
             BareClient::ServerFrame f;
             ASSERT_TRUE(l.client.readFrame(f));
             EXPECT_TRUE(f.masked);
             EXPECT_EQ(f.lengthCode, 127);
             EXPECT_EQ(f.payload, Wire::inverted(handMessage(9, 0, be16(l.token) + "abc")));
         }},
        {"QUIC with another ALPN identifier",
         [&] {
             // The router expects an identifier the client does not offer, so the handshake is
             // refused rather than timed out.
             TestRouter::Options options;
             options.quicAlpn = "other-protocol";
             TestRouter router(options);
             ASSERT_TRUE(router.start());
             BareClient client;
             bool byTimeout = true;
             EXPECT_FALSE(client.connectQuic(router.port(TestRouter::svQuic), "zvk-keltohub-v1", byTimeout));
             EXPECT_FALSE(byTimeout);
         }},
        {"UDP port that never answers",
         [&] {
             // Nothing ever answers on this port, so a short patience keeps the expected timeout
             // brief.
             TestRouter router;
             ASSERT_TRUE(router.start());
             ASSERT_NE(router.silentUdpPort(), 0);
             BareClient client;
             client.setPatience(500);  // silence: the handshake can only run out of time
             bool byTimeout = false;
             EXPECT_FALSE(client.connectQuic(router.silentUdpPort(), "zvk-keltohub-v1", byTimeout));
             EXPECT_TRUE(byTimeout);
         }},
        {"UDP from another session, replayed, stale, from another port",
         [&] {
             // Sends stream data by UDP normally, then with each UDP fault. Another session
             // carries a different session id but a later counter. A replay arrives twice, byte
             // for byte. A stale counter arrives one below the datagram before it. The last fault
             // sends from a port other than the endpoint's.
             Linked l;
             ASSERT_TRUE(l.ok);
             ASSERT_TRUE(l.openUdp());
             ASSERT_TRUE(l.router.sendStreamByUdp(l.connection, l.token, "base"));
             std::string datagram;
             ASSERT_TRUE(receiveWithin(l.udp, datagram));
             const OpenedDatagram base = openDatagram(*l.session, datagram);
             EXPECT_EQ(base.session, l.session->session);
             EXPECT_EQ(base.payload, handMessage(9, 0, be16(l.token) + "base"));

             ASSERT_TRUE(l.router.sendStreamByUdp(l.connection, l.token, "o", TestRouter::ufOtherSession));
             ASSERT_TRUE(receiveWithin(l.udp, datagram));
             const OpenedDatagram other = openDatagram(*l.session, datagram);
             EXPECT_NE(other.session, l.session->session);
             EXPECT_GT(other.counter, base.counter);

             ASSERT_TRUE(l.router.sendStreamByUdp(l.connection, l.token, "r", TestRouter::ufReplay));
             std::string first;
             std::string second;
             ASSERT_TRUE(receiveWithin(l.udp, first));
             ASSERT_TRUE(receiveWithin(l.udp, second));
             EXPECT_EQ(first, second);

             ASSERT_TRUE(l.router.sendStreamByUdp(l.connection, l.token, "s", TestRouter::ufStaleCounter));
             ASSERT_TRUE(receiveWithin(l.udp, first));
             ASSERT_TRUE(receiveWithin(l.udp, second));
             EXPECT_EQ(openDatagram(*l.session, second).counter + 1, openDatagram(*l.session, first).counter);

             // A socket not connected to the endpoint sees where the next one comes from.
             const int unconnected = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             sockaddr_in me{};
             socklen_t length = sizeof(me);
             ::getsockname(l.udp, reinterpret_cast<sockaddr*>(&me), &length);
             ::close(l.udp);
             l.udp = -1;
             // The new socket takes over the closed socket's local address. It is not connected,
             // so it also accepts datagrams from an unexpected source port, which recvfrom then
             // reports.
             ASSERT_EQ(::bind(unconnected, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);
             ASSERT_TRUE(l.router.sendStreamByUdp(l.connection, l.token, "p", TestRouter::ufOtherPort));
             pollfd p = {unconnected, POLLIN, 0};
             ASSERT_EQ(::poll(&p, 1, kRouterPatienceMs), 1);
             sockaddr_in from{};
             length = sizeof(from);
             char buffer[512];
             EXPECT_GT(::recvfrom(unconnected, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length),
                       0);
             EXPECT_NE(ntohs(from.sin_port), l.router.port(TestRouter::svUdp));
             ::close(unconnected);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

}  // namespace
