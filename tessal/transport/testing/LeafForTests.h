#pragma once

// Test aid for tests of the router link (Leaf): a subscriber that records the
// link's events, a Leaf whose received messages are recorded and whose
// random values can be fixed, and cluster entries that point at a TestRouter
// with the test PKI's certificates. Header only; linked by the transport's
// tests.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include "common/base/UtilsTime.h"
#include "common/pools/BufferPool.h"
#include "common/pools/ReferencedBuffer.h"
#include "config/Keltohub.h"
#include "tessal/transport/link/ILeafNotifications.h"
#include "tessal/transport/link/IStreamNotifications.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/ProtocolUtils.h"
#include "tessal/transport/testing/TestRouter.h"

namespace TestSupport {

// "{%p}" of an object, as the link's log lines begin.
inline std::string objectText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "{%p}", p);
    return text;
}

// Waits on a condition variable until a condition holds; the shared part of
// the recorders below.
class Recorder {
public:
    // Re-tests the condition on every record and at least every 50 ms;
    // false at the deadline. The condition runs without the lock.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> guard(_lock);
        for (;;) {
            guard.unlock();
            const bool met = condition();
            guard.lock();
            if (met) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            _changed.wait_for(guard, std::chrono::milliseconds(50));
        }
    }

protected:
    void recorded() { _changed.notify_all(); }
    mutable std::mutex _lock;
    mutable std::condition_variable _changed;
};

// One event of the link, its detail the inner "keltohubConnectionDetail".
struct LeafEvent {
    std::string kind;  // "connecting", "pausing", "connected", "disconnected", "roundtrip"
    nlohmann::json detail;
    int64_t atMs = 0;  // Utils::steadyNowMs when it came
    int reason() const { return detail.value("reason", -1); }
    int port() const { return detail.value("port", -1); }
};

class LeafEventRecorder : public ILeafNotifications, public Recorder {
public:
    void onLeafConnecting(Leaf*, void*, const nlohmann::json* detail) override { add("connecting", detail); }
    void onLeafPausingConnectionAttempt(Leaf*, void*, const nlohmann::json* detail) override {
        add("pausing", detail);
    }
    void onLeafConnected(Leaf*, void*, const nlohmann::json* detail) override { add("connected", detail); }
    void onLeafDisconnected(Leaf*, void*, const nlohmann::json* detail) override { add("disconnected", detail); }
    void onLeafRoundtripReport(Leaf*, void*, const nlohmann::json* detail) override {
        add("roundtrip", detail);
        if (throwOnRoundtrip) {
            throw std::runtime_error("subscriber failure");
        }
    }

    std::vector<LeafEvent> events() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _events;
    }
    std::vector<LeafEvent> events(const std::string& kind) const {
        std::vector<LeafEvent> out;
        for (const LeafEvent& e : events()) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    size_t count(const std::string& kind) const { return events(kind).size(); }
    // The first event of the kind whose reason is given (-1: any), at or
    // after index `from` of events().
    std::optional<LeafEvent> find(const std::string& kind, int reason = -1, size_t from = 0) const {
        const auto all = events();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].kind == kind && (reason < 0 || all[i].reason() == reason)) {
                return all[i];
            }
        }
        return std::nullopt;
    }
    bool waitForEvent(const std::string& kind, int reason = -1, size_t from = 0, int timeoutMs = 20000) const {
        return waitFor([&] { return find(kind, reason, from).has_value(); }, timeoutMs);
    }
    size_t size() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _events.size();
    }
    void clear() {
        std::lock_guard<std::mutex> guard(_lock);
        _events.clear();
    }

    bool throwOnRoundtrip = false;

private:
    void add(const char* kind, const nlohmann::json* detail) {
        {
            std::lock_guard<std::mutex> guard(_lock);
            LeafEvent e;
            e.kind = kind;
            if (detail != nullptr && detail->contains("keltohubConnectionDetail")) {
                e.detail = detail->at("keltohubConnectionDetail");
            }
            e.atMs = Utils::steadyNowMs();
            _events.push_back(std::move(e));
        }
        recorded();
    }

    std::vector<LeafEvent> _events;
};

// One message the link received, as its dispatcher got it.
struct DeliveredMessage {
    ProtocolUtils::MessageHeader header{};  // host order
    std::string payload;
    bool viaUdp = false;
};

// A Leaf that records every message handed to its dispatcher (and then lets
// the dispatcher handle it when `dispatch` is set) and whose random values
// can be fixed.
class RecordingLeaf : public Leaf, public Recorder {
public:
    RecordingLeaf(ILeafNotifications* notifications, bool dispatch = false)
        : Leaf(notifications, nullptr, "test-device", "test-node"), _dispatch(dispatch) {}
    // The link's tasks call the overrides below: they end before this goes.
    ~RecordingLeaf() override {
        releaseQueue();
        stop();
        drainTasks();
    }

    std::vector<DeliveredMessage> delivered() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _delivered;
    }
    size_t deliveredCount() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _delivered.size();
    }
    bool waitForDelivered(size_t count, int timeoutMs = 20000) const {
        return waitFor([&] { return deliveredCount() >= count; }, timeoutMs);
    }
    using Leaf::runFailbackProbesForTests;
    using Leaf::setClientTokenCounter;
    // 0 to go back to the crypto library's values.
    void fixRandom(uint32_t value) { _fixedRandom.store(value); }
    // While held, the next message handed to the dispatcher (the first after
    // those delivered so far) is recorded, its buffer given back, and then
    // keeps "leafQ" busy until the release, as a slow handler would.
    void holdQueue() {
        std::lock_guard<std::mutex> guard(_lock);
        _hold = true;
        _holdFrom = _delivered.size();
    }
    void releaseQueue() {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _hold = false;
        }
        _changed.notify_all();
    }

protected:
    void processInboundMessage(ReferencedBuffer* buffer, bool viaUdp) override {
        size_t index = 0;
        {
            std::lock_guard<std::mutex> guard(_lock);
            index = _delivered.size();
            DeliveredMessage m;
            const uint8_t* bytes = buffer->data().data();
            const size_t length = buffer->data().length();
            if (length >= ProtocolUtils::kHeaderSize) {
                std::memcpy(&m.header, bytes, ProtocolUtils::kHeaderSize);
                m.payload.assign(reinterpret_cast<const char*>(bytes) + ProtocolUtils::kHeaderSize,
                                 length - ProtocolUtils::kHeaderSize);
            }
            m.viaUdp = viaUdp;
            _delivered.push_back(std::move(m));
        }
        recorded();
        if (_dispatch) {
            Leaf::processInboundMessage(buffer, viaUdp);
        } else {
            buffer->release();
        }
        std::unique_lock<std::mutex> guard(_lock);
        _changed.wait(guard, [&] { return !_hold || index < _holdFrom; });
    }
    uint32_t randomValue() override {
        const uint32_t fixed = _fixedRandom.load();
        return fixed != 0 ? fixed : Leaf::randomValue();
    }

private:
    const bool _dispatch;
    std::atomic<uint32_t> _fixedRandom{0};
    std::vector<DeliveredMessage> _delivered;  // guarded by _lock
    bool _hold = false;                        // guarded by _lock
    size_t _holdFrom = 0;                      // guarded by _lock
};

// A stream owner that records what the link tells it.
class StreamRecorder : public IStreamNotifications, public Recorder {
public:
    struct Event {
        std::string kind;  // "connected", "disconnected", "packet"
        uint16_t token = 0;
        int reason = -1;     // disconnected
        std::string bytes;   // packet
    };

    void onStreamConnected(Leaf*, uint16_t token) override { add({"connected", token, -1, {}}); }
    void onStreamDisconnected(Leaf*, uint16_t token, DisconnectedReason_t reason) override {
        add({"disconnected", token, static_cast<int>(reason), {}});
    }
    void onStreamPacketReceived(Leaf*, uint16_t token, const uint8_t* bytes, size_t size) override {
        add({"packet", token, -1, std::string(reinterpret_cast<const char*>(bytes), size)});
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> guard(_lock);
        return _events;
    }
    std::vector<Event> events(const std::string& kind) const {
        std::vector<Event> out;
        for (const Event& e : events()) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    size_t count(const std::string& kind) const { return events(kind).size(); }
    bool waitForCount(const std::string& kind, size_t count, int timeoutMs = 20000) const {
        return waitFor([&] { return events(kind).size() >= count; }, timeoutMs);
    }

private:
    void add(Event e) {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _events.push_back(std::move(e));
        }
        recorded();
    }

    std::vector<Event> _events;
};

// Sends bytes on a stream as a group does: a pooled buffer whose reference
// the link copies.
inline void sendStreamBytes(Leaf& leaf, BufferPool& pool, uint16_t token, const std::string& bytes,
                            bool mayUseUdp) {
    ReferencedBuffer* b = pool.allocate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    leaf.sendStreamBlob(token, b, mayUseUdp);
    b->release();
}

// A cluster entry for a router's server, with the PKI's client certificate
// and CA, verifying the router.
inline ConfigurationObjects::Keltohub routerEntry(const TestRouter& router, TestRouter::Server_t server,
                                                  const std::string& host = "127.0.0.1") {
    ConfigurationObjects::Keltohub entry;
    const bool v6 = host.find(':') != std::string::npos;
    const std::string hostPart = v6 ? "[" + host + "]" : host;
    const char* scheme = server == TestRouter::svWebSocket ? "wss" : (server == TestRouter::svQuic ? "quic" : "tcp");
    entry.host.address = std::string(scheme) + "://" + hostPart + ":" + std::to_string(router.port(server));
    entry.certificate = router.pki().client().certificatePem;
    entry.certificateKey = router.pki().client().keyPem;
    entry.verifyPeer = true;
    entry.caCertificates = {router.pki().caPem()};
    entry.connectionTimeoutSecs = 5;
    return entry;
}

inline ConfigurationObjects::KeltohubCluster clusterOf(const std::vector<ConfigurationObjects::Keltohub>& entries) {
    ConfigurationObjects::KeltohubCluster cluster;
    cluster.keltohubs = entries;
    return cluster;
}

// Runs body on a thread of its own whose name lookups read `hosts` as the
// hosts file (a mount namespace of that thread with the text bound over
// /etc/hosts); threads the body starts see the same. Returns the empty text
// when it ran, else why it could not (the body did not run).
inline std::string runWithHostsFile(const std::string& hosts, const std::string& scratchFile,
                                    const std::function<void()>& body) {
    {
        std::ofstream out(scratchFile);
        out << hosts;
        if (!out) {
            return "cannot write " + scratchFile;
        }
    }
    std::string failure;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            failure = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(scratchFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            failure = std::string("mount: ") + std::strerror(errno);
            return;
        }
        body();
    });
    t.join();
    return failure;
}

}  // namespace TestSupport
