// The test router's own ceiling: 1200-byte stream messages echoed per second
// to a bare client over TLS and over QUIC, with 32 messages in flight. Each
// is measured beside a baseline in the same run: a bare echo server on the
// same transport (one thread reading and writing back the bytes, no parsing),
// so the ratio is what the router's reading, recording and answering cost.
//
// The tap's ceiling (BM_*Tap): a bare client writes stream messages of 172
// and 1200 bytes as fast as the connection takes them, 32 to a write; the
// router in tap mode sends each message's bytes on as one datagram to a sink
// that reads them in batches. "median_pps" is the median of three 2 s runs
// counted at the sink, "ratio" that against the baseline of the same
// transport and size measured earlier in the same run: a bare reader that
// cuts the stream into messages and sends each on with one sendto, without
// parsing or recording anything. "load" is the 1-minute load average.
//
// The router must not be the bottleneck of the link benchmarks it serves.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/ForwardingBench.h"

#include "tessal/transport/testing/TestPki.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using TestSupport::TestPki;
using TestSupport::TestRouter;

constexpr size_t kStreamBytes = 1200;
constexpr int kInFlight = 32;

std::string be16(uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string message(uint16_t type, const std::string& payload) {
    return std::string("\x01\x00", 2) + be16(type) + std::string(4, '\0') +
           be16(static_cast<uint16_t>(payload.size())) + payload;
}

X509* pemCertificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

EVP_PKEY* pemKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

void useServerCertificate(SSL_CTX* context) {
    const TestPki::Credential& server = TestPki::shared().server();
    X509* certificate = pemCertificate(server.certificatePem);
    EVP_PKEY* key = pemKey(server.keyPem);
    SSL_CTX_use_certificate(context, certificate);
    SSL_CTX_use_PrivateKey(context, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

int loopbackSocket(int type, int port, bool bindIt) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bindIt) {
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// The bare client: blocking TLS or QUIC, whole messages out and in.
class EchoClient {
public:
    ~EchoClient() {
        if (_ssl != nullptr) {
            SSL_free(_ssl);
        }
        SSL_CTX_free(_context);
        if (_fd >= 0) {
            ::close(_fd);
        }
    }

    bool connect(int port, bool quic) {
        _context = SSL_CTX_new(quic ? OSSL_QUIC_client_method() : TLS_client_method());
        X509* ca = pemCertificate(TestPki::shared().caPem());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(_context), ca);
        X509_free(ca);
        SSL_CTX_set_verify(_context, SSL_VERIFY_PEER, nullptr);
        _fd = loopbackSocket(quic ? SOCK_DGRAM : SOCK_STREAM, port, false);
        const int one = 1;
        if (!quic) {
            ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        } else {
            ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
        }
        _ssl = SSL_new(_context);
        SSL_set_tlsext_host_name(_ssl, TestPki::kServerName);
        if (quic) {
            static const unsigned char alpn[] = "\x0fzvk-keltohub-v1";
            SSL_set_alpn_protos(_ssl, alpn, sizeof(alpn) - 1);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            BIO_ADDR* peer = BIO_ADDR_new();
            BIO_ADDR_rawmake(peer, AF_INET, &a.sin_addr, sizeof(a.sin_addr), a.sin_port);
            SSL_set1_initial_peer_addr(_ssl, peer);
            BIO_ADDR_free(peer);
        }
        SSL_set_fd(_ssl, _fd);
        return SSL_connect(_ssl) == 1;
    }

    bool write(const std::string& bytes) {
        size_t written = 0;
        return SSL_write_ex(_ssl, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
    }

    bool read(size_t n, std::string& out) {
        out.resize(n);
        size_t have = 0;
        while (have < n) {
            size_t got = 0;
            if (SSL_read_ex(_ssl, out.data() + have, n - have, &got) != 1) {
                return false;
            }
            have += got;
        }
        return true;
    }

private:
    SSL_CTX* _context = nullptr;
    SSL* _ssl = nullptr;
    int _fd = -1;
};

// The baseline: one thread that writes back every byte it reads, on one TLS
// connection or on the first stream of one QUIC connection. Given a tap port,
// it instead cuts what it reads into router messages and sends the bytes
// after each one's header and stream token to the port, one sendto each.
class BareEcho {
public:
    explicit BareEcho(bool quic, uint16_t tapPort = 0) : _quic(quic) {
        if (tapPort != 0) {
            _tap = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            _tapAddress = ForwardingBench::loopback(tapPort);
        }
        _context = SSL_CTX_new(quic ? OSSL_QUIC_server_method() : TLS_server_method());
        useServerCertificate(_context);
        if (quic) {
            SSL_CTX_set_alpn_select_cb(
                _context,
                [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned int,
                   void*) {
                    *out = in + 1;
                    *outLength = in[0];
                    return SSL_TLSEXT_ERR_OK;
                },
                nullptr);
        }
        _fd = loopbackSocket(quic ? SOCK_DGRAM : SOCK_STREAM, 0, true);
        _port = portOf(_fd);
        if (!quic) {
            ::listen(_fd, 4);
        } else {
            ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
        }
        _thread = std::thread([this] { _quic ? runQuic() : runTls(); });
    }

    ~BareEcho() {
        _stop = true;
        ::shutdown(_fd, SHUT_RDWR);
        if (_connection >= 0) {
            ::shutdown(_connection, SHUT_RDWR);
        }
        _thread.join();
        ::close(_fd);
        if (_tap >= 0) {
            ::close(_tap);
        }
        SSL_CTX_free(_context);
    }

    int port() const { return _port; }

private:
    void runTls() {
        _connection = ::accept(_fd, nullptr, nullptr);
        if (_connection < 0) {
            return;
        }
        const int one = 1;
        ::setsockopt(_connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL* ssl = SSL_new(_context);
        SSL_set_fd(ssl, _connection);
        if (SSL_accept(ssl) == 1) {
            echo(ssl);
        }
        SSL_free(ssl);
        ::close(_connection);
    }

    void runQuic() {
        SSL* listener = SSL_new_listener(_context, 0);
        SSL_set_fd(listener, _fd);
        SSL_set_blocking_mode(listener, 0);
        SSL_listen(listener);
        SSL* connection = nullptr;
        SSL* stream = nullptr;
        char buffer[16384];
        while (!_stop.load()) {
            pollfd p = {_fd, POLLIN, 0};
            timeval tv{};
            int infinite = 1;
            SSL_get_event_timeout(listener, &tv, &infinite);
            ::poll(&p, 1, infinite ? 50 : std::min<int>(50, static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000)));
            SSL_handle_events(listener);
            if (connection == nullptr &&
                (connection = SSL_accept_connection(listener, SSL_ACCEPT_CONNECTION_NO_BLOCK)) != nullptr) {
                SSL_set_default_stream_mode(connection, SSL_DEFAULT_STREAM_MODE_NONE);
            }
            if (connection != nullptr && stream == nullptr) {
                stream = SSL_accept_stream(connection, SSL_ACCEPT_STREAM_NO_BLOCK);
            }
            size_t got = 0;
            while (stream != nullptr && SSL_read_ex(stream, buffer, sizeof(buffer), &got) == 1) {
                if (_tap >= 0) {
                    tapOut(buffer, got);
                    continue;
                }
                size_t done = 0;
                while (done < got) {
                    size_t written = 0;
                    if (SSL_write_ex(stream, buffer + done, got - done, &written) == 1) {
                        done += written;
                    } else {
                        SSL_handle_events(connection);
                    }
                }
            }
        }
        SSL_free(stream);
        SSL_free(connection);
        SSL_free(listener);
    }

    // Sends on every whole message of what came in, keeping a partial one.
    void tapOut(const char* bytes, size_t length) {
        _pending.append(bytes, length);
        size_t at = 0;
        while (_pending.size() - at >= 10) {
            const size_t payload =
                (static_cast<uint8_t>(_pending[at + 8]) << 8) | static_cast<uint8_t>(_pending[at + 9]);
            if (_pending.size() - at < 10 + payload) {
                break;
            }
            if (payload > 2) {
                ::sendto(_tap, _pending.data() + at + 12, payload - 2, 0,
                         reinterpret_cast<const sockaddr*>(&_tapAddress), sizeof(_tapAddress));
            }
            at += 10 + payload;
        }
        _pending.erase(0, at);
    }

    void echo(SSL* ssl) {
        char buffer[16384];
        size_t got = 0;
        while (SSL_read_ex(ssl, buffer, sizeof(buffer), &got) == 1) {
            if (_tap >= 0) {
                tapOut(buffer, got);
                continue;
            }
            size_t written = 0;
            if (SSL_write_ex(ssl, buffer, got, &written) != 1) {
                return;
            }
        }
    }

    bool _quic;
    int _tap = -1;
    sockaddr_in _tapAddress{};
    std::string _pending;  // tap: bytes of a message not whole yet
    SSL_CTX* _context = nullptr;
    int _fd = -1;
    std::atomic<int> _connection{-1};
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Registers the stream when asked to (the router wants it); the token to use.
bool registerStream(EchoClient& client, uint16_t& token) {
    const std::string registration = message(1, R"({"clientToken":1,"missionId":"m","streamId":"bench"})");
    std::string header;
    std::string payload;
    if (!client.write(registration) || !client.read(10, header) ||
        !client.read((static_cast<uint8_t>(header[8]) << 8) | static_cast<uint8_t>(header[9]), payload)) {
        return false;
    }
    const size_t at = payload.find("\"serverToken\":");
    token = static_cast<uint16_t>(std::stoi(payload.substr(at + 14)));
    return true;
}

// Connects the client to the port and, for the router, registers the
// stream (token: the one to send with); false, with the run skipped, when
// either fails.
bool openClient(benchmark::State& state, EchoClient& client, int port, bool quic, bool registerFirst,
                uint16_t& token) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a peer that went fails instead of ending the run
    if (!client.connect(port, quic)) {
        state.SkipWithError("cannot connect");
        return false;
    }
    token = 0x1234;
    if (registerFirst && !registerStream(client, token)) {
        state.SkipWithError("no registration answer");
        return false;
    }
    return true;
}

// Echoes 1200-byte stream messages through whatever listens on the port,
// kInFlight at a time; for the router, after registering the stream.
void runEcho(benchmark::State& state, int port, bool quic, bool registerFirst) {
    EchoClient client;
    uint16_t token = 0;
    if (!openClient(state, client, port, quic, registerFirst, token)) {
        return;
    }
    const std::string out = message(9, be16(token) + std::string(kStreamBytes, 'x'));
    std::string in;
    for (int i = 0; i < kInFlight; ++i) {
        client.write(out);
    }
    for (auto _ : state) {
        if (!client.write(out) || !client.read(out.size(), in)) {
            state.SkipWithError("echo broke off");
            break;
        }
    }
    for (int i = 0; i < kInFlight; ++i) {
        client.read(out.size(), in);
    }
    state.SetItemsProcessed(state.iterations());
}

using ForwardingBench::loadAverage;
using ForwardingBench::median;

// The baseline's median by transport (quic) and size.
std::map<std::pair<bool, size_t>, double>& tapBaselines() {
    static std::map<std::pair<bool, size_t>, double> medians;
    return medians;
}

// Writes stream messages of the state's size through whatever listens on the
// port, 32 to a write, for 2 s a run, and counts what reaches the sink.
void runTap(benchmark::State& state, int port, bool quic, bool registerFirst, bool baseline,
            const ForwardingBench::BatchedSink& sink) {
    const size_t size = static_cast<size_t>(state.range(0));
    EchoClient client;
    uint16_t token = 0;
    if (!openClient(state, client, port, quic, registerFirst, token)) {
        return;
    }
    std::string batch;
    for (int i = 0; i < kInFlight; ++i) {
        batch += message(9, be16(token) + std::string(size, 'x'));
    }
    const double load = loadAverage();
    constexpr auto kWindow = std::chrono::seconds(2);
    std::vector<double> rates;
    uint64_t inWindow = 0;
    for (auto _ : state) {
        const uint64_t base = sink.count();
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < kWindow) {
            if (!client.write(batch)) {
                state.SkipWithError("write broke off");
                return;
            }
        }
        const auto end = std::chrono::steady_clock::now();
        const uint64_t atEnd = sink.count();
        ForwardingBench::waitForQuiet(sink);
        const double seconds = std::chrono::duration<double>(end - begin).count();
        inWindow += atEnd - base;
        rates.push_back(static_cast<double>(atEnd - base) / seconds);
        state.SetIterationTime(seconds);
    }
    const double pps = median(rates);
    state.SetItemsProcessed(static_cast<int64_t>(inWindow));
    state.counters["median_pps"] = pps;
    state.counters["load"] = load;
    if (baseline) {
        tapBaselines()[{quic, size}] = pps;
    } else if (const auto it = tapBaselines().find({quic, size}); it != tapBaselines().end() && it->second > 0) {
        state.counters["ratio"] = pps / it->second;
    }
}

void BM_BaselineTap(benchmark::State& state, bool quic) {
    ForwardingBench::BatchedSink sink;
    BareEcho tap(quic, sink.port());
    runTap(state, tap.port(), quic, false, true, sink);
}

void BM_RouterTap(benchmark::State& state, bool quic) {
    ForwardingBench::BatchedSink sink;
    TestRouter::Options options;
    options.tls = !quic;
    options.quic = quic;
    options.webSocket = false;  // the UDP part stays: it owns the tap's socket
    options.observationLimit = 16;
    options.streamMode = TestRouter::smTap;
    options.tapPort = sink.port();
    TestRouter router(options);
    router.start();
    runTap(state, router.port(quic ? TestRouter::svQuic : TestRouter::svTls), quic, true, false, sink);
}

void BM_RouterEchoTls(benchmark::State& state) {
    TestRouter::Options options;
    options.webSocket = options.quic = options.udp = false;
    options.observationLimit = 16;
    TestRouter router(options);
    router.start();
    runEcho(state, router.port(TestRouter::svTls), false, true);
}

void BM_BaselineEchoTls(benchmark::State& state) {
    BareEcho echo(false);
    runEcho(state, echo.port(), false, false);
}

void BM_RouterEchoQuic(benchmark::State& state) {
    TestRouter::Options options;
    options.tls = options.webSocket = options.udp = false;
    options.observationLimit = 16;
    TestRouter router(options);
    router.start();
    runEcho(state, router.port(TestRouter::svQuic), true, true);
}

void BM_BaselineEchoQuic(benchmark::State& state) {
    BareEcho echo(true);
    runEcho(state, echo.port(), true, false);
}

}  // namespace

BENCHMARK(BM_BaselineEchoTls)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RouterEchoTls)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BaselineEchoQuic)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RouterEchoQuic)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_BaselineTap, tls, false)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RouterTap, tls, false)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_BaselineTap, quic, true)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RouterTap, quic, true)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(3);
