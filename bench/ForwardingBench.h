#pragma once

// Shared by the forwarding benchmarks: loopback sockets, a sink that counts
// arrivals and keeps the one-way delay of stamped datagrams, the plain
// one-thread recvfrom/sendto forwarder that every forwarding path is measured
// against, and the two drivers:
//  - throughput: a generator offers more than the forwarder carries for the
//    blast time; the figure is what reaches the sink (items per second), with
//    what was lost in "dropped";
//  - latency: datagrams paced at 10000 per second for the given count, each
//    stamped with its send time ('T' and the steady-clock nanoseconds); the
//    counters "p50us" and "p99us" give the one-way delay, "received" and
//    "lost" the arrivals.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ForwardingBench {

constexpr auto kQuiet = std::chrono::milliseconds(50);
constexpr size_t kPayload = 172;


inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline int boundSocket(uint16_t port = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    const timeval tick{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    return fd;
}

inline uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline uint16_t freePort() {
    const int fd = boundSocket();
    const uint16_t port = portOf(fd);
    ::close(fd);
    return port;
}

// Counts arrivals and, for datagrams stamped with their send time, keeps the
// one-way delay.
class Sink {
public:
    Sink() : _fd(boundSocket()), _thread([this] { run(); }) {}
    ~Sink() {
        _stop.store(true);
        _thread.join();
        ::close(_fd);
    }
    uint16_t port() { return portOf(_fd); }
    uint64_t count() const { return _count.load(std::memory_order_acquire); }
    std::vector<int64_t> takeDelays() {
        std::lock_guard<std::mutex> guard(_lock);
        std::vector<int64_t> out;
        out.swap(_delays);
        return out;
    }

private:
    void run() {
        uint8_t buffer[2048];
        while (!_stop.load()) {
            const ssize_t n = ::recv(_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                continue;
            }
            if (static_cast<size_t>(n) >= sizeof(int64_t) + 1 && buffer[0] == 'T') {
                int64_t sent;
                std::memcpy(&sent, buffer + 1, sizeof sent);
                std::lock_guard<std::mutex> guard(_lock);
                _delays.push_back(nowNs() - sent);
            }
            _count.fetch_add(1, std::memory_order_release);
        }
    }
    int _fd;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _count{0};
    std::mutex _lock;
    std::vector<int64_t> _delays;  // guarded by _lock
    std::thread _thread;
};

class PlainForwarder {
public:
    explicit PlainForwarder(uint16_t sinkPort)
        : _fd(boundSocket()), _out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), _target(loopback(sinkPort)),
          _thread([this] { run(); }) {}
    ~PlainForwarder() {
        _stop.store(true);
        _thread.join();
        ::close(_fd);
        ::close(_out);
    }
    uint16_t port() { return portOf(_fd); }

private:
    void run() {
        uint8_t buffer[4096];
        while (!_stop.load()) {
            sockaddr_storage from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) {
                ::sendto(_out, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&_target),
                         sizeof(_target));
            }
        }
    }
    int _fd;
    int _out;
    sockaddr_in _target;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

inline void driveThroughput(benchmark::State& state, uint16_t port, const Sink& sink,
                            std::chrono::milliseconds blast = std::chrono::milliseconds(500),
                            size_t payloadBytes = kPayload) {
    const std::string payload(payloadBytes, 'x');
    const int generator = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    uint64_t offered = 0;
    uint64_t forwarded = 0;
    for (auto _ : state) {
        const uint64_t base = sink.count();
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < blast) {
            for (int k = 0; k < 64; ++k) {
                ::sendto(generator, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            }
            offered += 64;
        }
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
    ::close(generator);
    state.SetItemsProcessed(static_cast<int64_t>(forwarded));
    state.counters["dropped"] = static_cast<double>(offered - forwarded);
}

inline void driveLatency(benchmark::State& state, uint16_t port, Sink& sink, int packets = 20000) {
    const int generator = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    uint8_t payload[kPayload] = {'T'};
    std::vector<int64_t> delays;
    for (auto _ : state) {
        sink.takeDelays();
        const auto begin = std::chrono::steady_clock::now();
        auto next = begin;
        for (int i = 0; i < packets; ++i) {
            std::this_thread::sleep_until(next);
            const int64_t sent = nowNs();
            std::memcpy(payload + 1, &sent, sizeof sent);
            ::sendto(generator, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            next += std::chrono::microseconds(100);
        }
        std::this_thread::sleep_for(kQuiet * 4);
        auto taken = sink.takeDelays();
        delays.insert(delays.end(), taken.begin(), taken.end());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    ::close(generator);
    std::sort(delays.begin(), delays.end());
    auto at = [&](double q) {
        return delays.empty() ? 0.0 : static_cast<double>(delays[static_cast<size_t>(q * (delays.size() - 1))]) / 1000.0;
    };
    state.counters["p50us"] = at(0.50);
    state.counters["p99us"] = at(0.99);
    state.counters["received"] = static_cast<double>(delays.size());
    state.counters["lost"] = static_cast<double>(static_cast<int64_t>(packets) * state.iterations() -
                                                 static_cast<int64_t>(delays.size()));
}

}  // namespace ForwardingBench
