// Allocate/release throughput of the packet pools against plain new/delete of
// the same objects, from one and four threads sharing one pool. The pools run
// without limits (limits:0), with an active and a count limit (limits:1), and
// with an active and a byte limit (limits:2); the limits are far above what
// the threads hold, as in a bridge that is not overloaded.

#include <benchmark/benchmark.h>

#include <vector>

#include "common/packets/BlobPacket.h"
#include "common/pools/BufferPool.h"
#include "common/pools/ThreadsafeObjectPool.h"

namespace {

constexpr size_t kPacketBytes = 200;
const std::vector<uint8_t> kPayload(kPacketBytes, 0x42);

// Baseline: what the pools save, a fresh object and array per packet.
void BM_NewDeleteBlobPacket(benchmark::State& state) {
    for (auto _ : state) {
        auto* packet = new BlobPacket();
        packet->setData(kPayload.data(), kPayload.size());
        benchmark::DoNotOptimize(packet->getData());
        delete packet;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewDeleteBlobPacket)->Threads(1)->Threads(4)->UseRealTime();

void applyLimits(IPoolBase& pool, int64_t kind) {
    if (kind == 1) {
        pool.setMaxActiveObjects(100000);
        pool.setMaxPooledObjects(10000);
    } else if (kind == 2) {
        pool.setMaxActiveObjects(100000);
        pool.setMaxPooledBytes(16 * 1024 * 1024);
    }
}

BufferPool& sharedBufferPool(int64_t kind) {
    static BufferPool pools[3];
    static bool ready = [] {
        for (int64_t k = 0; k < 3; ++k) {
            applyLimits(pools[k], k);
        }
        return true;
    }();
    (void)ready;
    return pools[kind];
}

void BM_BufferPoolAllocateRelease(benchmark::State& state) {
    BufferPool& pool = sharedBufferPool(state.range(0));
    for (auto _ : state) {
        ReferencedBuffer* buffer = pool.allocate(kPayload.data(), kPayload.size());
        benchmark::DoNotOptimize(buffer->data().data());
        buffer->release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferPoolAllocateRelease)->ArgName("limits")->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();

ThreadsafeObjectPool<BlobPacket>& sharedBlobPool(int64_t kind) {
    static ThreadsafeObjectPool<BlobPacket> pools[3];
    static bool ready = [] {
        for (int64_t k = 0; k < 3; ++k) {
            applyLimits(pools[k], k);
        }
        return true;
    }();
    (void)ready;
    return pools[kind];
}

void BM_ObjectPoolAllocateRelease(benchmark::State& state) {
    ThreadsafeObjectPool<BlobPacket>& pool = sharedBlobPool(state.range(0));
    for (auto _ : state) {
        auto* packet = static_cast<BlobPacket*>(pool.allocate());
        packet->setData(kPayload.data(), kPayload.size());
        benchmark::DoNotOptimize(packet->getData());
        packet->release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObjectPoolAllocateRelease)->ArgName("limits")->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
