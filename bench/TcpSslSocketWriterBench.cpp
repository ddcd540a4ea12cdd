// Messages per second that a router link sends over TLS on loopback: 1200-byte
// messages queued on a TcpSslSocketWriter (a stream message built into a
// pooled buffer as the link's stream sender does, or a JSON message through
// OutboundMessage::send) against a bare SSL_write loop of the same bytes on
// the same kind of connection, measured in the same run.
//
// Two peers: the test router (which parses and records every message, so it
// may be what limits all three), and a TLS sink that only reads, so that the
// figure is the sending side's own.
//
// Each run sends for 5 s and counts until the last message has been written;
// three runs, the median reported. The pool's active limit (1024 buffers)
// holds the producer back when the writer falls behind, as a link's pool
// limit does.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/pools/BufferPool.h"
#include "tessal/transport/link/ProtocolUtils.h"
#include "tessal/transport/link/TcpSslSocketWriter.h"
#include "tessal/transport/testing/TestLinkConnection.h"
#include "tessal/transport/testing/TestPki.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using TestSupport::TestLinkConnection;
using TestSupport::TestPki;
using TestSupport::TestRouter;

constexpr size_t kMessageBytes = 1200;
constexpr auto kRunTime = std::chrono::seconds(5);
constexpr uint64_t kPoolLimit = 1024;
constexpr uint16_t kStreamId = 0x1001;

using BenchClock = std::chrono::steady_clock;

// A TLS server on 127.0.0.1 that reads and discards whatever its one client
// at a time sends.
class DiscardTlsSink {
public:
    DiscardTlsSink() {
        _context = SSL_CTX_new(TLS_server_method());
        const TestPki& pki = TestPki::shared();
        BIO* bio = BIO_new_mem_buf(pki.server().certificatePem.data(), -1);
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_mem_buf(pki.server().keyPem.data(), -1);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        SSL_CTX_use_certificate(_context, certificate);
        SSL_CTX_use_PrivateKey(_context, key);
        X509_free(certificate);
        EVP_PKEY_free(key);

        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        ::bind(_listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(_listener, 4);
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&a), &length);
        _port = ntohs(a.sin_port);
        _thread = std::thread([this] { run(); });
    }
    ~DiscardTlsSink() {
        _running.store(false);
        ::shutdown(_listener, SHUT_RDWR);
        _thread.join();
        ::close(_listener);
        SSL_CTX_free(_context);
    }
    int port() const { return _port; }

private:
    void run() {
        while (_running.load()) {
            const int fd = ::accept(_listener, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            SSL* ssl = SSL_new(_context);
            // Whole socket reads rather than two per record: the sink should
            // cost as little as it can, so that the sender sets the pace.
            SSL_set_read_ahead(ssl, 1);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char buffer[65536];
                while (SSL_read(ssl, buffer, sizeof(buffer)) > 0) {
                }
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    SSL_CTX* _context = nullptr;
    int _listener = -1;
    int _port = 0;
    std::atomic<bool> _running{true};
    std::thread _thread;
};

TestRouter& router() {
    static TestRouter* instance = [] {
        std::signal(SIGPIPE, SIG_IGN);
        TestRouter::Options options;
        options.webSocket = false;
        options.quic = false;
        options.udp = false;
        auto* r = new TestRouter(options);
        r->start();
        // Taken without an answer, so only the sender's bytes cross.
        for (uint16_t type :
             {TestSupport::RouterWire::tForwardStreamMessage, TestSupport::RouterWire::tRoundtripRequest}) {
            r->setHandler(type, [](TestRouter&, const TestRouter::Received&) {});
        }
        return r;
    }();
    return *instance;
}

DiscardTlsSink& sink() {
    static DiscardTlsSink* instance = new DiscardTlsSink();
    return *instance;
}

enum Peer_t { peRouter = 0, peSink = 1 };

bool connectTo(TestLinkConnection& link, Peer_t peer) {
    return link.connectTls(peer == peRouter ? router().port(TestRouter::svTls) : sink().port());
}

// Keeps the router's observations from growing through the run.
class ObservationTrimmer {
public:
    explicit ObservationTrimmer(Peer_t peer) {
        if (peer == peRouter) {
            _thread = std::thread([this] {
                while (_running.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    router().clearObservations();
                }
            });
        }
    }
    ~ObservationTrimmer() {
        _running.store(false);
        if (_thread.joinable()) {
            _thread.join();
        }
    }

private:
    std::atomic<bool> _running{true};
    std::thread _thread;
};

// A JSON payload that makes the whole message kMessageBytes long.
std::string jsonFill() {
    return std::string(kMessageBytes - ProtocolUtils::kHeaderSize - 8, 'j');  // {"p":"..."}
}

void report(benchmark::State& state, uint64_t messages, BenchClock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = static_cast<double>(messages) / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(messages * kMessageBytes));
}

// The baseline: the same message bytes (header in network order) written by
// one SSL_write each on the benchmark's own thread.
void BM_BareSslWrite(benchmark::State& state) {
    const auto peer = static_cast<Peer_t>(state.range(0));
    ObservationTrimmer trimmer(peer);
    for (auto _ : state) {
        TestLinkConnection link;
        if (!connectTo(link, peer)) {
            state.SkipWithError("no TLS connection");
            return;
        }
        const std::string data(kMessageBytes - ProtocolUtils::kHeaderSize - ProtocolUtils::kStreamIdSize, 's');
        std::string message(kMessageBytes, '\0');
        ProtocolUtils::writeHeader(reinterpret_cast<ProtocolUtils::MessageHeader*>(message.data()), 0,
                                   ProtocolUtils::MessageType::forwardStreamMessage, 0,
                                   reinterpret_cast<const uint8_t*>(data.data()), data.size(), kStreamId);
        auto* header = reinterpret_cast<ProtocolUtils::MessageHeader*>(message.data());
        header->type = htons(header->type);
        header->payloadLength = htons(header->payloadLength);
        uint64_t sent = 0;
        const auto start = BenchClock::now();
        while (BenchClock::now() - start < kRunTime) {
            for (int i = 0; i < 64; ++i) {
                if (SSL_write(link.ssl(), message.data(), static_cast<int>(message.size())) <= 0) {
                    state.SkipWithError("SSL_write failed");
                    return;
                }
                ++sent;
            }
        }
        report(state, sent, BenchClock::now() - start);
    }
}

// Stream messages as the link's stream sender builds them, or JSON messages
// through OutboundMessage::send, queued on a writer.
void BM_Writer(benchmark::State& state) {
    const auto peer = static_cast<Peer_t>(state.range(0));
    const bool json = state.range(1) != 0;
    ObservationTrimmer trimmer(peer);
    const std::string fill = jsonFill();
    const std::string data(kMessageBytes - ProtocolUtils::kHeaderSize - ProtocolUtils::kStreamIdSize, 's');
    for (auto _ : state) {
        BufferPool pool;
        pool.setMaxActiveObjects(kPoolLimit);
        std::mutex connectionLock;
        TestLinkConnection link;
        TcpSslSocketWriter writer;
        if (!connectTo(link, peer)) {
            state.SkipWithError("no TLS connection");
            return;
        }
        writer.setConnectionLock(&connectionLock);
        writer.start(link.ssl());

        uint64_t sent = 0;
        const auto start = BenchClock::now();
        while (BenchClock::now() - start < kRunTime) {
            for (int i = 0; i < 64; ++i) {
                bool queued = false;
                while (!queued) {
                    if (json) {
                        ProtocolUtils::OutboundMessage message(&pool, ProtocolUtils::MessageType::roundtrip_Request,
                                                               &writer);
                        message.setString("p", fill);
                        queued = message.send(0) != 0;
                    } else if (ReferencedBuffer* buffer = pool.allocate(nullptr, kMessageBytes)) {
                        ProtocolUtils::writeHeader(
                            reinterpret_cast<ProtocolUtils::MessageHeader*>(buffer->data().data()), 0,
                            ProtocolUtils::MessageType::forwardStreamMessage, 0,
                            reinterpret_cast<const uint8_t*>(data.data()), data.size(), kStreamId);
                        writer.enqueue(buffer);
                        buffer->release();
                        queued = true;
                    }
                    if (!queued) {
                        // The pool's limit: the writer is behind by a
                        // thousand messages, several milliseconds of work.
                        // Sleep rather than spin, so that the producer leaves
                        // the cores to the writer and the peer.
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                }
                ++sent;
            }
        }
        // Counted until the last one has been written.
        PoolStats stats;
        do {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            pool.getStats(stats);
        } while (stats.activeObjects != 0);
        report(state, sent, BenchClock::now() - start);
        writer.stop();
    }
}

void peers(benchmark::internal::Benchmark* b) {
    b->ArgNames({"sink"})->Arg(peRouter)->Arg(peSink);
}

void writerCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"sink", "json"});
    for (int peer : {peRouter, peSink}) {
        b->Args({peer, 0})->Args({peer, 1});
    }
}

}  // namespace

BENCHMARK(BM_BareSslWrite)
    ->Apply(peers)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Writer)
    ->Apply(writerCases)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
