#pragma once

// Shared by the forwarding benchmarks: loopback sockets, a sink that counts
// arrivals and keeps the one-way delay of stamped datagrams, the plain
// one-thread recvfrom/sendto forwarder that every forwarding path is measured
// against, its batched twin (recvmmsg/sendmmsg, kBatch per call), a batched
// generator and sink for rates above what one datagram per call reaches, the
// CPU time of a thread, the engine policy the engines are started with, and
// the two drivers:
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
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ForwardingBench {

constexpr auto kQuiet = std::chrono::milliseconds(50);
constexpr size_t kPayload = 172;
// Datagrams per recvmmsg/sendmmsg call of the batched peers.
constexpr unsigned kBatch = 32;
// What the forwarders ask of the kernel for each socket buffer.
constexpr int kForwarderSocketBufferBytes = 8 << 20;

// The engine policy a forwarding benchmark's engine starts with: its files
// under /tmp, a placeholder identity, no watchdog.
inline nlohmann::json enginePolicy() {
    nlohmann::json p;
    p["dataDirectory"] = "/tmp";
    p["security"]["certificate"]["certificate"] = "bench";
    p["security"]["certificate"]["key"] = "bench";
    p["internals"]["watchdog"]["enabled"] = false;
    return p;
}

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

// The one-minute load average (-1 when it cannot be read), for the record
// of a run.
inline double loadAverage() {
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// The middle value (the upper of the two middle ones for an even count), 0
// for none.
inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline void setSocketBuffers(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

// CPU time a thread of this process has used, in nanoseconds.
inline uint64_t threadCpuNanos(std::thread& thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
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

// A forwarder thread: reads what reaches its port and sends it on to the
// sink, with the loop it is given (plain or batched). Both sockets ask for
// kForwarderSocketBufferBytes.
class ForwarderThread {
public:
    // The loop runs until stop is set; in is the bound socket, out the one
    // toward target.
    using Loop = void (*)(int in, int out, sockaddr_in& target, const std::atomic<bool>& stop);

    ForwarderThread(uint16_t sinkPort, Loop loop)
        : _fd(boundSocket()), _out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), _target(loopback(sinkPort)) {
        setSocketBuffers(_fd, kForwarderSocketBufferBytes);
        setSocketBuffers(_out, kForwarderSocketBufferBytes);
        _thread = std::thread([this, loop] { loop(_fd, _out, _target, _stop); });
    }
    ~ForwarderThread() {
        _stop.store(true);
        _thread.join();
        ::close(_fd);
        ::close(_out);
    }
    ForwarderThread(const ForwarderThread&) = delete;
    ForwarderThread& operator=(const ForwarderThread&) = delete;
    uint16_t port() { return portOf(_fd); }
    uint64_t cpuNanos() { return threadCpuNanos(_thread); }

private:
    int _fd;
    int _out;
    sockaddr_in _target;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// One recvfrom and one sendto per datagram.
inline void forwardPlain(int in, int out, sockaddr_in& target, const std::atomic<bool>& stop) {
    uint8_t buffer[4096];
    while (!stop.load()) {
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(in, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
            ::sendto(out, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&target),
                     sizeof(target));
        }
    }
}

// Up to kBatch datagrams per recvmmsg and per sendmmsg.
inline void forwardBatched(int in, int out, sockaddr_in& target, const std::atomic<bool>& stop) {
    std::vector<uint8_t> buffers(kBatch * 4096);
    mmsghdr received[kBatch]{};
    mmsghdr sending[kBatch]{};
    iovec inVectors[kBatch]{};
    iovec outVectors[kBatch]{};
    for (unsigned i = 0; i < kBatch; ++i) {
        inVectors[i] = {buffers.data() + i * 4096, 4096};
        received[i].msg_hdr.msg_iov = &inVectors[i];
        received[i].msg_hdr.msg_iovlen = 1;
        sending[i].msg_hdr.msg_iov = &outVectors[i];
        sending[i].msg_hdr.msg_iovlen = 1;
        sending[i].msg_hdr.msg_name = &target;
        sending[i].msg_hdr.msg_namelen = sizeof(target);
    }
    while (!stop.load()) {
        const int n = ::recvmmsg(in, received, kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            continue;
        }
        for (int i = 0; i < n; ++i) {
            outVectors[i] = {inVectors[i].iov_base, received[i].msg_len};
        }
        int sent = 0;
        while (sent < n) {
            const int k = ::sendmmsg(out, sending + sent, static_cast<unsigned>(n - sent), 0);
            if (k <= 0) {
                break;
            }
            sent += k;
        }
    }
}

// The forwarder every forwarding path is measured against.
class PlainForwarder : public ForwarderThread {
public:
    explicit PlainForwarder(uint16_t sinkPort) : ForwarderThread(sinkPort, &forwardPlain) {}
};

// Its batched twin.
class BatchedForwarder : public ForwarderThread {
public:
    explicit BatchedForwarder(uint16_t sinkPort) : ForwarderThread(sinkPort, &forwardBatched) {}
};

// A sink that reads up to kBatch datagrams per call, for rates a one-datagram
// reader could not count; otherwise as Sink.
class BatchedSink {
public:
    BatchedSink() : _fd(boundSocket()) {
        setSocketBuffers(_fd, kForwarderSocketBufferBytes);
        _delays.reserve(1 << 20);
        _thread = std::thread([this] { run(); });
    }
    ~BatchedSink() {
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
        _delays.reserve(1 << 20);
        return out;
    }

private:
    void run() {
        constexpr size_t kBytes = 2048;
        std::vector<uint8_t> buffers(kBatch * kBytes);
        mmsghdr in[kBatch]{};
        iovec vectors[kBatch]{};
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {buffers.data() + i * kBytes, kBytes};
            in[i].msg_hdr.msg_iov = &vectors[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
        while (!_stop.load()) {
            const int n = ::recvmmsg(_fd, in, kBatch, MSG_WAITFORONE, nullptr);
            if (n <= 0) {
                continue;
            }
            const int64_t now = nowNs();
            {
                std::lock_guard<std::mutex> guard(_lock);
                for (int i = 0; i < n; ++i) {
                    const uint8_t* bytes = buffers.data() + static_cast<size_t>(i) * kBytes;
                    if (in[i].msg_len >= sizeof(int64_t) + 1 && bytes[0] == 'T') {
                        int64_t sent;
                        std::memcpy(&sent, bytes + 1, sizeof sent);
                        _delays.push_back(now - sent);
                    }
                }
            }
            _count.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
        }
    }
    int _fd;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _count{0};
    std::mutex _lock;
    std::vector<int64_t> _delays;  // guarded by _lock
    std::thread _thread;
};

// Offers payloadBytes-byte datagrams to the port as fast as sendmmsg takes
// them, kBatch per call, for the given time; the number offered.
inline uint64_t offerBatched(uint16_t port, std::chrono::milliseconds duration, size_t payloadBytes = kPayload) {
    const int generator = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setSocketBuffers(generator, kForwarderSocketBufferBytes);
    sockaddr_in to = loopback(port);
    const std::vector<uint8_t> payload(payloadBytes, 'x');
    mmsghdr out[kBatch]{};
    iovec vector{const_cast<uint8_t*>(payload.data()), payload.size()};
    for (auto& m : out) {
        m.msg_hdr.msg_iov = &vector;
        m.msg_hdr.msg_iovlen = 1;
        m.msg_hdr.msg_name = &to;
        m.msg_hdr.msg_namelen = sizeof(to);
    }
    uint64_t offered = 0;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        const int n = ::sendmmsg(generator, out, kBatch, 0);
        if (n > 0) {
            offered += static_cast<uint64_t>(n);
        }
    }
    ::close(generator);
    return offered;
}

// Waits until nothing more has reached the sink for kQuiet: the sink's count
// then, and when the last datagram arrived.
template <typename AnySink>
std::pair<uint64_t, std::chrono::steady_clock::time_point> waitForQuiet(const AnySink& sink) {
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
    return {seen, lastArrival};
}

// The q-quantile of delays sorted ascending (nanoseconds), in microseconds;
// 0 without any.
inline double quantileUs(const std::vector<int64_t>& sorted, double q) {
    return sorted.empty() ? 0.0 : static_cast<double>(sorted[static_cast<size_t>(q * (sorted.size() - 1))]) / 1000.0;
}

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
        const auto [seen, lastArrival] = waitForQuiet(sink);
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
    state.counters["p50us"] = quantileUs(delays, 0.50);
    state.counters["p99us"] = quantileUs(delays, 0.99);
    state.counters["received"] = static_cast<double>(delays.size());
    state.counters["lost"] = static_cast<double>(static_cast<int64_t>(packets) * state.iterations() -
                                                 static_cast<int64_t>(delays.size()));
}

}  // namespace ForwardingBench
