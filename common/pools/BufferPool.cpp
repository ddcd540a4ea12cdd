#include "common/pools/BufferPool.h"

BufferPool::~BufferPool() {
    for (ReferencedBuffer* buffer : _held) {
        delete buffer;
    }
}

ReferencedBuffer* BufferPool::allocate(const uint8_t* source, uint64_t count) {
    ReferencedBuffer* buffer = nullptr;
    {
        std::unique_lock<std::mutex> guard(_lock);
        if (activeLimitReached()) {
            _denials++;
            return nullptr;
        }
        if (!_held.empty()) {
            buffer = _held.back();
            _held.pop_back();
            _pooledObjects--;
            _pooledBytes -= buffer->getFootprintBytes();
            _allocations++;
            _hits++;
        } else {
            guard.unlock();
            buffer = new ReferencedBuffer(this);
            guard.lock();
            _allocations++;
            _misses++;
        }
    }
    if (!buffer->_sideData.isFixed()) {
        buffer->_sideData.setLength(0);
    }
    buffer->assign(source, count);
    buffer->addRef();
    return buffer;
}

void BufferPool::release(ReferencedBuffer* buffer) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _releases++;
        const uint64_t footprint = buffer->getFootprintBytes();
        if (!mustFreeOnRelease(footprint)) {
            _held.push_back(buffer);
            _pooledObjects++;
            _pooledBytes += footprint;
            return;
        }
    }
    delete buffer;
}

std::string BufferPool::getStatsText() {
    std::lock_guard<std::mutex> guard(_lock);
    return formatStatsText();
}

void BufferPool::setMaxPooledBytes(uint64_t value) {
    std::lock_guard<std::mutex> guard(_lock);
    _maxPooledBytes = value;
}

void BufferPool::setMaxPooledObjects(uint64_t value) {
    std::lock_guard<std::mutex> guard(_lock);
    _maxPooledObjects = value;
}

void BufferPool::setMaxActiveObjects(uint64_t value) {
    std::lock_guard<std::mutex> guard(_lock);
    _maxActiveObjects = value;
}

void BufferPool::getStats(PoolStats& stats) {
    std::lock_guard<std::mutex> guard(_lock);
    fillStats(stats);
}
