#pragma once

// Test aids of discovery: a listener that records every event and hands
// fetched configurations back to its manager on the executor (as the engine
// does), and a rig with an executor, a packet allocator and one manager.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exec/TaskExecutor.h"
#include "common/packets/BlobPacket.h"
#include "common/pools/ReferencedBuffer.h"
#include "common/pools/ThreadsafeObjectPool.h"
#include "tessal/discovery/DiscoveryManager.h"
#include "tessal/discovery/IDiscoveryListener.h"

namespace TestSupport {

class RecordingDiscoveryListener : public IDiscoveryListener {
public:
    struct Event {
        std::string kind;  // "assetDiscovered", ..., "groupUndiscovered"
        std::string id;
        std::string json;
    };

    // Fetched configurations go to this manager on this executor.
    void forwardTo(DiscoveryManager* manager, TaskExecutor* executor) {
        _manager = manager;
        _executor = executor;
    }

    void onAssetDiscovered(const char* id, const char* json) override { record("assetDiscovered", id, json); }
    void onAssetRediscovered(const char* id, const char* json) override { record("assetRediscovered", id, json); }
    void onAssetUndiscovered(const char* id, const char* json) override { record("assetUndiscovered", id, json); }
    void onGroupDiscovered(const char* id, const char* json) override { record("groupDiscovered", id, json); }
    void onGroupRediscovered(const char* id, const char* json) override { record("groupRediscovered", id, json); }
    void onGroupUndiscovered(const char* id, const char* json) override { record("groupUndiscovered", id, json); }
    void onForwardOrrelanQueryToActiveDiscoveryManager(const char* document) override {
        record("orrelanResult", "", document);
        if (_manager != nullptr) {
            _executor->submit("onForwardOrrelanQueryToActiveDiscoveryManager",
                              [m = _manager, d = std::string(document)] { m->onOrrelanQueryResult(d.c_str()); });
        }
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radio, const char* gateway) override {
        record("trelliswareResult", "", radio);
        if (_manager != nullptr) {
            _executor->submit("onForwardTrelliswareQueryToActiveDiscoveryManager",
                              [m = _manager, r = std::string(radio), g = std::string(gateway)] {
                                  m->onTrelliswareQueryResult(r.c_str(), g.c_str());
                              });
        }
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> guard(_lock);
        return _events;
    }
    std::vector<Event> eventsOf(const std::string& kind) {
        std::vector<Event> out;
        for (auto& e : events()) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(_lock);
        _events.clear();
    }
    // Waits (generously) until the condition over the events holds.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& condition, int timeoutMs = 30000) {
        std::unique_lock<std::mutex> guard(_lock);
        return _changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return condition(_events); });
    }

private:
    void record(const char* kind, const char* id, const char* json) {
        std::lock_guard<std::mutex> guard(_lock);
        _events.push_back({kind, id != nullptr ? id : "", json != nullptr ? json : ""});
        _changed.notify_all();
    }

    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Event> _events;
    DiscoveryManager* _manager = nullptr;
    TaskExecutor* _executor = nullptr;
};

// One manager on an executor of its own, as the engine sets it up.
class DiscoveryRig : public IPooledPacket::IAllocator {
public:
    explicit DiscoveryRig(const char* name = "discoveryQ") {
        _executor.setName(name);
        _executor.start();
        manager = new DiscoveryManager();
        manager->addRef();
        manager->setTaskExecutor(&_executor);
        manager->setPacketAllocator(this);
        manager->setListener(&listener);
        manager->setNodeId("{0b6d3b7e-3f53-4a8e-9d55-2f1d4ac2b001}");
        manager->setToolName("Tessal Engine 1.0.0");
        listener.forwardTo(manager, &_executor);
    }
    ~DiscoveryRig() override {
        run([this] { manager->stop(); });
        _executor.stop();
        manager->release();
    }

    IPooledPacket* allocatePacket(int32_t kind) override {
        return kind == pkBlob ? static_cast<BlobPacket*>(_blobs.allocate()) : nullptr;
    }

    // Runs fn on the manager's executor and waits for it.
    void run(std::function<void()> fn) { _executor.submitAndWait("test", std::move(fn)); }
    TaskExecutor& executor() { return _executor; }

    // Hands a datagram to the manager as a socket reader would, from sender.
    void deliver(uint64_t context, const std::string& bytes, const char* sender = "127.0.0.1",
                 uint16_t port = 50000) {
        ReferencedBuffer* buffer = manager->onPacketReceiverAllocateReferencedBuffer(
            context, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        struct sockaddr_storage from {};
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, sender, &a->sin_addr);
        buffer->sideData().assign(reinterpret_cast<const uint8_t*>(&from), sizeof(from));
        manager->onPacketReceived(context, buffer);
    }

    // configure + start on the executor; start's result.
    bool configureAndStart(const ConfigurationObjects::DiscoveryConfiguration& config) {
        bool ok = false;
        run([&] { ok = manager->configure(&config) && manager->start(); });
        return ok;
    }

    RecordingDiscoveryListener listener;
    DiscoveryManager* manager = nullptr;

private:
    TaskExecutor _executor;
    ThreadsafeObjectPool<BlobPacket> _blobs;
};

// A configuration that starts a manager without opening any socket: only the
// platform-browsed protocol is on.
inline ConfigurationObjects::DiscoveryConfiguration socketlessDiscovery() {
    ConfigurationObjects::DiscoveryConfiguration c;
    c.trellisware.enabled = true;
    c.trellisware.security.certificate = "cert-text";
    c.trellisware.security.key = "key-text";
    return c;
}

}  // namespace TestSupport
