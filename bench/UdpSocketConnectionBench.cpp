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

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/ForwardingBench.h"
#include "common/packets/BlobPacket.h"
#include "common/pools/BufferPool.h"
#include "common/pools/ThreadsafeObjectPool.h"
#include "tessal/transport/core/IPacketReceiver.h"
#include "tessal/transport/udp/UdpSocketConnection.h"

namespace {

using ForwardingBench::driveThroughput;
using ForwardingBench::freePort;
using ForwardingBench::PlainForwarder;
using ForwardingBench::Sink;

constexpr auto kBlast = std::chrono::milliseconds(500);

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

// Offers datagrams of the benchmark's size to port for kBlast, more than
// either forwarder can carry; what arrives per second is the forwarder's rate
// at saturation, and what its socket could not take is "dropped".
void drive(benchmark::State& state, uint16_t port, const Sink& sink) {
    driveThroughput(state, port, sink, kBlast, static_cast<size_t>(state.range(0)));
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
    const uint16_t inPort = freePort();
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
