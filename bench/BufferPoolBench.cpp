// Allocate/release throughput of the packet pools against plain new/delete of
// the same objects, from one and four threads sharing one pool.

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

BufferPool& sharedBufferPool() {
    static BufferPool pool;
    return pool;
}

void BM_BufferPoolAllocateRelease(benchmark::State& state) {
    BufferPool& pool = sharedBufferPool();
    for (auto _ : state) {
        ReferencedBuffer* buffer = pool.allocate(kPayload.data(), kPayload.size());
        benchmark::DoNotOptimize(buffer->data().data());
        buffer->release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferPoolAllocateRelease)->Threads(1)->Threads(4)->UseRealTime();

ThreadsafeObjectPool<BlobPacket>& sharedBlobPool() {
    static ThreadsafeObjectPool<BlobPacket> pool;
    return pool;
}

void BM_ObjectPoolAllocateRelease(benchmark::State& state) {
    ThreadsafeObjectPool<BlobPacket>& pool = sharedBlobPool();
    for (auto _ : state) {
        auto* packet = static_cast<BlobPacket*>(pool.allocate());
        packet->setData(kPayload.data(), kPayload.size());
        benchmark::DoNotOptimize(packet->getData());
        packet->release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObjectPoolAllocateRelease)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
