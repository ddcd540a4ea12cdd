// An application that carries a group's datagrams itself: it registers a
// network device named "loopnet" and bridges a raw group over that device
// ("N") to a raw group on UDP ("U": receives on 127.0.0.1:47021, sends to
// 127.0.0.1:47022).
//
// The device stands for the application's own medium. Here the medium sends
// every datagram back, as if a peer on it answered with the same bytes: what
// reaches U's receive port crosses the bridge into N, is written to the
// device, comes back as a read on N and crosses back into U, leaving on U's
// send port. Watch it with the probe tools (docs/TRYING.md: "Application transports").
//
// Usage: tessal-app-transport-example [data directory [certificate.pem key.pem]]
// (Ctrl-C stops it). The engine needs an identity certificate and key even
// where, as here, nothing is signed or encrypted; by default the examples'
// identity that scripts/make-example-identity.sh makes, run from the project
// root: build/run/identity/tessalbridged.crt and .key.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessal/api/TessalApi.h"

namespace {

std::atomic<bool> g_stop{false};

// The medium: datagrams written wait here until the device's reader takes
// them back.
std::mutex g_lock;
std::condition_variable g_arrived;
std::deque<std::vector<uint8_t>> g_inFlight;  // guarded by g_lock
std::atomic<uint64_t> g_written{0};
std::atomic<uint64_t> g_read{0};

int32_t loopnetDevice(int32_t deviceId, int32_t operation, const char*, uint8_t* buffer, size_t size, int64_t value,
                      int64_t, int64_t) {
    switch (operation) {
        case 0:  // start: 0 accepts
            std::printf("device %d started\n", deviceId);
            return 0;
        case 1:  // stop: lets a waiting read return at once
            std::printf("device %d stopped\n", deviceId);
            g_arrived.notify_all();
            return 0;
        case 2: {  // write: the engine sends size bytes
            std::lock_guard<std::mutex> guard(g_lock);
            g_inFlight.emplace_back(buffer, buffer + size);
            g_written++;
            g_arrived.notify_all();
            return 0;
        }
        case 3: {  // read: wait at most value ms; the byte count placed in buffer
            std::unique_lock<std::mutex> guard(g_lock);
            g_arrived.wait_for(guard, std::chrono::milliseconds(value), [] { return !g_inFlight.empty(); });
            if (g_inFlight.empty()) {
                return 0;
            }
            std::vector<uint8_t> datagram = std::move(g_inFlight.front());
            g_inFlight.pop_front();
            if (datagram.size() > size) {
                return 0;  // larger than the engine's buffer: dropped
            }
            std::memcpy(buffer, datagram.data(), datagram.size());
            g_read++;
            return static_cast<int32_t>(datagram.size());
        }
        default:
            return 0;
    }
}

void onSignal(int) {
    g_stop = true;
}

std::string rawGroup(const char* id, const char* extra) {
    return std::string(R"({"type":3,"id":")") + id + R"(","name":")" + id +
           R"(","interfaceName":"lo","blockAdvertising":true,"timeline":{"enabled":false},)" + extra + "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 1 && argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: tessal-app-transport-example [data directory [certificate.pem key.pem]]\n");
        return 2;
    }
    const std::string dataDirectory = argc > 1 ? argv[1] : "build/run";
    const std::string certificate = argc > 2 ? argv[2] : "build/run/identity/tessalbridged.crt";
    const std::string key = argc > 2 ? argv[3] : "build/run/identity/tessalbridged.key";
    if (access(certificate.c_str(), R_OK) != 0 || access(key.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "cannot read %s or %s (scripts/make-example-identity.sh makes them)\n",
                     certificate.c_str(), key.c_str());
        return 1;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);

    // Timelines off, and off in each group: nothing here is recorded.
    const std::string policy = R"({"dataDirectory":")" + dataDirectory +
                               R"(","security":{"certificate":{"certificate":"@file://)" + certificate +
                               R"(","key":"@file://)" + key +
                               R"("}},"timelines":{"enabled":false},"networking":{"defaultNic":"lo"}})";
    if (tessalInitialize(policy.c_str(), "{}", nullptr) != 0 || tessalStart() != 0) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    const int device = tessalNetworkDeviceRegister(R"({"name":"loopnet","type":"example"})", &loopnetDevice);
    std::printf("network device 'loopnet' has id %d\n", device);

    tessalCreateGroup(rawGroup("U", R"("rx":{"address":"127.0.0.1","port":47021},)"
                                    R"("tx":{"address":"127.0.0.1","port":47022})")
                          .c_str());
    tessalCreateGroup(rawGroup("N", R"("appTransport":{"enabled":true,"id":"loopnet"})").c_str());
    tessalCreateBridge(R"({"id":"UN","groups":["U","N"]})");
    tessalJoinGroup("U");
    tessalJoinGroup("N");
    std::printf("U: 127.0.0.1:47021 -> device 'loopnet' -> back out to 127.0.0.1:47022; Ctrl-C stops\n");

    uint64_t shownWritten = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (g_written != shownWritten) {
            shownWritten = g_written;
            std::printf("device: %llu datagrams written, %llu read back\n",
                        static_cast<unsigned long long>(g_written.load()),
                        static_cast<unsigned long long>(g_read.load()));
        }
    }
    tessalStop();
    tessalNetworkDeviceUnregister(static_cast<int16_t>(device));
    tessalShutdown();
    return 0;
}
