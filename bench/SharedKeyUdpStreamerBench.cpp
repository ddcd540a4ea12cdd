// Stream datagrams per second that a router link sends by the shared-key UDP
// path on loopback: stream packets of 172 or 1200 bytes handed to
// Leaf::sendStreamBlob (a hand-off to "leafQ", the wire message built in a
// pooled buffer, encrypted into a pooled datagram by the streamer and sent by
// its sender thread), against a baseline in the same run: the crypto layer's
// Transformer encrypting the same inner header and message and one send() of
// the result on a connected UDP socket, on the benchmark's thread.
//
// The link is connected to the test router over TLS, registers one stream
// and takes the router's UDP offer; then the offer is repeated naming a UDP
// sink of the benchmark (which only counts what arrives) and the router
// enables UDP streaming, so that the figure is the sending side's own. Both
// sides count datagrams arrived at the sink, with at most 256 in flight (a
// stall of 20 ms counts the missing ones lost and goes on). AES-256-CBC
// (cipher type 1) and ChaCha20 (type 3), full IVs. Each run sends for 5 s;
// three runs, the median reported.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/Transformer.h"
#include "common/pools/BufferPool.h"
#include "config/EnginePolicyNetworking.h"
#include "tessal/transport/link/ILeafNotifications.h"
#include "tessal/transport/link/IStreamNotifications.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/ProtocolUtils.h"
#include "tessal/transport/testing/LeafForTests.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using TestSupport::TestRouter;
namespace Wire = TestSupport::RouterWire;

constexpr auto kSkusRunTime = std::chrono::seconds(5);
constexpr uint64_t kWindow = 256;
constexpr auto kStall = std::chrono::milliseconds(20);
using SkusClock = std::chrono::steady_clock;

// A UDP socket on 127.0.0.1 that counts the datagrams it gets.
class CountingSink {
public:
    CountingSink() {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int size = 8 << 20;
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &length);
        _port = ntohs(a.sin_port);
        _thread = std::thread([this] {
            char buffer[4096];
            while (_running.load()) {
                pollfd p{_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(_fd, buffer, sizeof(buffer), 0) > 0) {
                    _count.fetch_add(1);
                }
            }
        });
    }
    ~CountingSink() {
        _running.store(false);
        _thread.join();
        ::close(_fd);
    }
    int port() const { return _port; }
    uint64_t count() const { return _count.load(); }

private:
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _running{true};
    std::atomic<uint64_t> _count{0};
    std::thread _thread;
};

class SilentOwner : public IStreamNotifications {
public:
    void onStreamConnected(Leaf*, uint16_t) override { connected.store(true); }
    void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) override {}
    void onStreamPacketReceived(Leaf*, uint16_t, const uint8_t*, size_t) override {}
    std::atomic<bool> connected{false};
};

// Sends with at most kWindow datagrams not yet at the sink; returns the
// datagrams that arrived within the run time.
template <typename SendOne>
uint64_t runWindowed(CountingSink& sink, SendOne sendOne, SkusClock::duration& elapsed) {
    const uint64_t base = sink.count();
    uint64_t sent = 0;
    uint64_t lost = 0;
    const auto start = SkusClock::now();
    while (SkusClock::now() - start < kSkusRunTime) {
        auto waitingSince = SkusClock::now();
        uint64_t arrived = sink.count() - base;
        while (sent - lost - arrived >= kWindow) {
            if (SkusClock::now() - waitingSince > kStall) {
                lost = sent - arrived;
                break;
            }
            std::this_thread::yield();
            const uint64_t now = sink.count() - base;
            if (now != arrived) {
                arrived = now;
                waitingSince = SkusClock::now();
            }
        }
        sendOne();
        ++sent;
    }
    elapsed = SkusClock::now() - start;
    return sink.count() - base;
}

void reportRate(benchmark::State& state, uint64_t datagrams, SkusClock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    state.SetIterationTime(seconds);
    state.counters["dgrams_per_s"] = static_cast<double>(datagrams) / seconds;
}

// The baseline: encryption of the inner header and the message, and one send.
void BM_TransformerAndSend(benchmark::State& state) {
    const auto cipherType = static_cast<uint16_t>(state.range(0));
    const size_t bytes = static_cast<size_t>(state.range(1));
    uint8_t key[32];
    for (size_t i = 0; i < sizeof(key); ++i) {
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    auto encryptor = Crypto::newEncryptor(
        cipherType <= 2 ? Crypto::Transformer::cmAes256Cbc : Crypto::Transformer::cmChaCha20, key, 256);
    CountingSink sink;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(sink.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    const std::string message(ProtocolUtils::kHeaderSize + ProtocolUtils::kStreamIdSize + bytes, 'm');
    uint8_t header[15] = {1, 0, 0};
    std::vector<uint8_t> out(message.size() + 64);
    for (auto _ : state) {
        SkusClock::duration elapsed{};
        const uint64_t arrived = runWindowed(
            sink,
            [&] {
                const Crypto::Transformer::Source sources[2] = {
                    {header, 15},
                    {reinterpret_cast<const uint8_t*>(message.data()), static_cast<int32_t>(message.size())}};
                const size_t n = encryptor->encryptSources(sources, 2, out.data());
                (void)::send(fd, out.data(), n, 0);
            },
            elapsed);
        reportRate(state, arrived, elapsed);
    }
    ::close(fd);
}

// The link: sendStreamBlob with UDP allowed.
void BM_LinkSendStreamBlob(benchmark::State& state) {
    const auto cipherType = static_cast<uint16_t>(state.range(0));
    const size_t bytes = static_cast<size_t>(state.range(1));
    std::signal(SIGPIPE, SIG_IGN);
    TestRouter::Options options;
    options.webSocket = false;
    options.quic = false;
    options.udpCryptoType = cipherType;
    options.udpIvTableBytes = 0;
    options.streamMode = TestRouter::smDrop;
    TestRouter router(options);
    if (!router.start()) {
        state.SkipWithError("no router");
        return;
    }
    CountingSink sink;
    TestSupport::LeafEventRecorder events;
    Leaf leaf(&events, nullptr, "bench-device", "bench-node");
    leaf.setCluster(TestSupport::clusterOf({TestSupport::routerEntry(router, TestRouter::svTls)}));
    ConfigurationObjects::EngineNetworkingKhUdpStreaming settings;
    settings.enabled = true;
    leaf.setUdpStreamingSettings(settings);
    SilentOwner owner;
    const uint16_t token = leaf.registerStream(&owner, "bench", "stream");
    leaf.start();
    // The router's own offer taken (its endpoint saw the probes), then the
    // sink named in a second offer and UDP switched on.
    const bool up = router.waitFor(
        [&] {
            return owner.connected.load() && !router.datagrams().empty() &&
                   router.connection(router.lastConnection(TestRouter::svTls)->id)->udpSession != 0;
        },
        20000);
    if (!up) {
        state.SkipWithError("link or UDP set-up not up");
        return;
    }
    const uint64_t connection = router.lastConnection(TestRouter::svTls)->id;
    router.sendMediaStreamingInfo(connection, [&](nlohmann::json& j) { j["port"] = sink.port(); });
    router.sendEnableUdpStreaming(connection);
    // The sink gets the new streamer's five probes once it runs; data then
    // goes by UDP.
    const auto deadline = SkusClock::now() + std::chrono::seconds(20);
    while (sink.count() < 5 && SkusClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    BufferPool pool;
    const std::string payload(bytes, 'p');
    for (auto _ : state) {
        router.clearObservations();
        SkusClock::duration elapsed{};
        const uint64_t arrived = runWindowed(
            sink,
            [&] {
                ReferencedBuffer* b = pool.allocate(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
                if (b != nullptr) {
                    leaf.sendStreamBlob(token, b, true);
                    b->release();
                }
            },
            elapsed);
        reportRate(state, arrived, elapsed);
    }
    if (!router.messages(Wire::tForwardStreamMessage).empty()) {
        state.SkipWithError("stream data went by the stream link");
    }
    leaf.stop();
}

void skusCases(benchmark::internal::Benchmark* b) {
    for (int cipher : {1, 3}) {
        for (int bytes : {172, 1200}) {
            b->Args({cipher, bytes});
        }
    }
}

}  // namespace

BENCHMARK(BM_TransformerAndSend)
    ->Apply(skusCases)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkSendStreamBlob)
    ->Apply(skusCases)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
