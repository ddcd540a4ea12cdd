// Datagrams forwarded per second on loopback by two UdpSocketConnections
// (the first one's receiver copies each datagram into a pooled BlobPacket and
// enqueues it on the second), against a plain recvfrom/sendto forwarder
// thread measured in the same run, for 172- and 1200-byte datagrams.
//
// The generator offers more than either forwarder carries; the figure is what
// reaches the sink per second.
//
// Also: how long stop() takes from the reader's wait for datagrams and from
// its pause after a failed set-up (manual time, milliseconds).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/net/UtilsSockets.h"
#include "common/packets/BlobPacket.h"
#include "common/pools/BufferPool.h"
#include "common/pools/ThreadsafeObjectPool.h"
#include "tessal/transport/IPacketReceiver.h"
#include "tessal/transport/UdpSocketConnection.h"

namespace {

constexpr auto kBlast = std::chrono::milliseconds(500);
constexpr auto kQuiet = std::chrono::milliseconds(50);

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket on 127.0.0.1 (port 0: the system's choice) that gives up a
// blocking read after 100 ms.
Utils::SocketHandle boundSocket(uint16_t port = 0) {
    Utils::SocketHandle s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    const timeval tick{0, 100 * 1000};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
    return s;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Counts what arrives at the far end.
class Sink {
public:
    Sink() : _socket(boundSocket()), _thread([this] { run(); }) {}
    ~Sink() {
        _stop.store(true);
        _thread.join();
    }
    uint16_t port() { return portOf(_socket.fd()); }
    uint64_t count() const { return _count.load(std::memory_order_acquire); }

private:
    void run() {
        char buffer[2048];
        while (!_stop.load()) {
            if (::recv(_socket.fd(), buffer, sizeof(buffer), 0) > 0) {
                _count.fetch_add(1, std::memory_order_release);
            }
        }
    }
    Utils::SocketHandle _socket;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _count{0};
    std::thread _thread;
};

// The baseline: one thread, recvfrom and sendto.
class PlainForwarder {
public:
    explicit PlainForwarder(uint16_t sinkPort)
        : _socket(boundSocket()),
          _out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
          _target(loopback(sinkPort)),
          _thread([this] { run(); }) {}
    ~PlainForwarder() {
        _stop.store(true);
        _thread.join();
    }
    uint16_t port() { return portOf(_socket.fd()); }

private:
    void run() {
        uint8_t buffer[4096];
        while (!_stop.load()) {
            sockaddr_storage from{};
            socklen_t len = sizeof(from);
            const ssize_t n =
                ::recvfrom(_socket.fd(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) {
                ::sendto(_out.fd(), buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&_target),
                         sizeof(_target));
            }
        }
    }
    Utils::SocketHandle _socket;
    Utils::SocketHandle _out;
    sockaddr_in _target;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The first connection's receiver: a pooled copy of each datagram goes out on
// the second connection.
class ForwardingReceiver : public IPacketReceiver {
public:
    void onPacketReceiverConnected(uint64_t) override { connected.fetch_add(1); }
    void onPacketReceiverConnectFailed(uint64_t) override { failed.fetch_add(1); }
    void onPacketReceiverDisconnected(uint64_t) override {}
    int onPacketReceived(uint64_t, ReferencedBuffer* buffer) override {
        if (target != nullptr) {
            if (auto* packet = static_cast<BlobPacket*>(packets.allocate())) {
                packet->setData(buffer->data().data(), static_cast<size_t>(buffer->data().length()));
                target->enqueue(packet);
            }
        }
        buffer->release();
        return 0;
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* bytes, size_t count) override {
        return buffers.allocate(bytes, count);
    }

    std::atomic<int> connected{0};
    std::atomic<int> failed{0};
    IDatagramSocketConnection* target = nullptr;
    BufferPool buffers;
    ThreadsafeObjectPool<BlobPacket> packets;
};

void waitFor(const std::atomic<int>& counter, int value) {
    while (counter.load() < value) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Offers datagrams to port as fast as one thread can send them for kBlast,
// more than either forwarder can carry, and times each iteration from the
// first send to the last arrival at the sink: what arrives per second is the
// forwarder's rate at saturation. Datagrams the forwarder could not take are
// dropped by its socket and counted as "dropped".
void drive(benchmark::State& state, uint16_t port, const Sink& sink) {
    const std::string payload(static_cast<size_t>(state.range(0)), 'x');
    Utils::SocketHandle generator(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = loopback(port);
    uint64_t offered = 0;
    uint64_t forwarded = 0;
    for (auto _ : state) {
        const uint64_t base = sink.count();
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < kBlast) {
            for (int k = 0; k < 64; ++k) {
                ::sendto(generator.fd(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to));
            }
            offered += 64;
        }
        // The last arrival ends the iteration: wait until the sink is quiet.
        uint64_t seen = sink.count();
        auto lastArrival = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - lastArrival < kQuiet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const uint64_t now = sink.count();
            if (now != seen) {
                seen = now;
                lastArrival = std::chrono::steady_clock::now();
            }
        }
        forwarded += seen - base;
        state.SetIterationTime(std::chrono::duration<double>(lastArrival - begin).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(forwarded));
    state.counters["dropped"] = static_cast<double>(offered - forwarded);
}

void BM_PlainForwarder(benchmark::State& state) {
    Sink sink;
    PlainForwarder forwarder(sink.port());
    drive(state, forwarder.port(), sink);
}

void BM_UdpConnectionForwarder(benchmark::State& state) {
    Sink sink;
    ForwardingReceiver receiver;
    ForwardingReceiver unused;
    const uint16_t inPort = portOf(boundSocket().fd());
    UdpSocketConnection in("benchIn", 0, &receiver, 1);
    in.setNicName("lo");
    in.setRxAddress("127.0.0.1");
    in.setRxPort(inPort);
    UdpSocketConnection out("benchOut", 0, &unused, 2);
    out.setNicName("lo");
    out.setRxAddress("127.0.0.1");
    out.setRxPort(0);
    out.setTxAddress("127.0.0.1");
    out.setTxPort(sink.port());
    receiver.target = &out;
    if (!out.start() || !in.start()) {
        state.SkipWithError("cannot start the connections");
        return;
    }
    waitFor(unused.connected, 1);
    waitFor(receiver.connected, 1);
    drive(state, inPort, sink);
    in.stop();
    out.stop();
}

void BM_StopFromWaitForDatagrams(benchmark::State& state) {
    for (auto _ : state) {
        ForwardingReceiver receiver;
        UdpSocketConnection c("benchStop", 0, &receiver, 1);
        c.setNicName("lo");
        c.setRxAddress("127.0.0.1");
        c.setRxPort(0);
        c.start();
        waitFor(receiver.connected, 1);
        const auto begin = std::chrono::steady_clock::now();
        c.stop();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
}

void BM_StopFromSetupPause(benchmark::State& state) {
    for (auto _ : state) {
        ForwardingReceiver receiver;
        UdpSocketConnection c("benchStop", 0, &receiver, 1);
        c.setNicName("no-such-nic0");
        c.setRxAddress("127.0.0.1");
        c.setRxPort(0);
        c.start();
        waitFor(receiver.failed, 1);
        const auto begin = std::chrono::steady_clock::now();
        c.stop();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
}

}  // namespace

BENCHMARK(BM_PlainForwarder)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(4);
BENCHMARK(BM_UdpConnectionForwarder)->Arg(172)->Arg(1200)->UseManualTime()->Iterations(4);
BENCHMARK(BM_StopFromWaitForDatagrams)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopFromSetupPause)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
