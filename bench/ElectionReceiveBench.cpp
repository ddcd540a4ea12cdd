// The election's receiving thread under a flood: how many junk datagrams a
// second it drops, against how many valid state packets a second it decodes
// and queues for the evaluation, in the same run, on a running machine (its
// evaluation task takes what waits meanwhile, on its own thread).
//
//  - BM_ReceiveHandler: the receive handler alone (what the transport's loop
//    thread runs for each datagram), called in a loop with batches of 4,096
//    datagrams: junk (random bytes of 1 to 1,200, a quarter behind the
//    packet's magic), state packets of three peers, state packets of
//    invented node ids naming other resources, each id new (the queue's
//    seniority table at work), and claims of invented node ids on the
//    node's own resource below its priority, each id new (they wait for
//    the evaluation and displace one another in the queue); on a raw wire
//    and on an encrypted one (junk the length of an envelope, and fresh
//    envelopes of the peers).
//  - BM_ReceiveSocket: the whole receiving thread (libevent, recvmmsg, the
//    handler), flooded over loopback multicast by two sender threads
//    (sendmmsg) for kBlast; the figures are what it took per second
//    ("handled", from the bytes it counted) and what the kernel dropped
//    because it did not keep up ("kernelDropped").
//  - BM_ReceiveSocketAtRate: the same node with all its threads on one CPU
//    (the last the process may use: taskset -c 5,6,7 gives it CPU 7), and a
//    sender on each of the others offering a steady rate between them
//    (datagrams a second, paced every millisecond) for kPaced, or as long as
//    they need ("offeredPerSec" is what they reached, over the time they
//    took). "droppedShare": the share of what was offered that the kernel
//    dropped for a full receive buffer, and so the share of any peer's
//    state packets among it that never reached the election; "nodeCpu": the
//    node's threads' CPU time over the sending time (1: the whole CPU); on
//    loopback the kernel delivers on the senders' CPUs. "receiveBufferBytes":
//    what the node's receive socket got (SO_RCVBUF as the system reports it:
//    twice what it grants, which net.core.rmem_max caps).
//
// Needs a network namespace of its own (root): it makes one at the start,
// where multicast on loopback touches no real network.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/PinnedThreads.h"
#include "bridge/config/NsmNode.h"
#include "bridge/election/NsmWireCrypto.h"
#include "bridge/election/StateMachine.h"
#include "bridge/election/WirePacket.h"
#include "common/pools/ReferencedBuffer.h"
#include "common/testing/PrivateNetworkForTests.h"

namespace {

constexpr const char* kGroup = "239.77.9.1";
constexpr int kPort = 18733;
constexpr const char* kPassword = "5a5b5c5d";
constexpr size_t kBatch = 4096;
constexpr auto kBlast = std::chrono::milliseconds(1000);
constexpr auto kPaced = std::chrono::milliseconds(3000);

enum Kind { Junk = 0, PeerStates = 1, InventedStates = 2, InventedClaims = 3 };

// The main thread enters a network namespace of its own, once; empty when
// it did, else why not.
const std::string& privateNetwork() {
    static const std::string failure = [] {
        if (::unshare(CLONE_NEWNET) != 0) {
            return std::string("needs a network namespace of its own (root): unshare failed");
        }
        if (!TestSupport::bringUpLoopbackWithMulticast()) {
            return std::string("cannot bring up lo with multicast");
        }
        return std::string();
    }();
    return failure;
}

// A running node holding "r" on loopback, its wire encrypted or not.
class Node {
public:
    explicit Node(bool encrypted) {
        ConfigurationObjects::NsmNode node;
        node.id = "bench-node";
        node.multicastInterfaceName = "lo";
        node.stateMachine.id = node.id;
        node.stateMachine.networking.address = kGroup;
        node.stateMachine.networking.port = kPort;
        ConfigurationObjects::NsmNodeResource resource;
        resource.id = "r";
        resource.priority = 1;
        node.stateMachine.resources.push_back(resource);
        machine.initFromNodeConfig(node, nullptr, "", "", nullptr);
        machine.configure(&node.stateMachine);
        machine.installWireCrypto(encrypted ? kPassword : "", nullptr);
        started = machine.start();
    }
    ~Node() { machine.stop(); }

    void receive(const std::string& datagram) {
        ReferencedBuffer* buffer = machine.onPacketReceiverAllocateReferencedBuffer(
            0, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
        if (buffer != nullptr) {
            machine.onPacketReceived(0, buffer);
        }
    }

    nsm::StateMachine machine;
    bool started = false;
};

std::string junkDatagram(std::mt19937& random, bool encrypted) {
    // Encrypted: the length of an envelope (16 + 16 k), so that every one is
    // decrypted before it fails.
    const size_t size = encrypted ? 16 + 16 * (2 + random() % 70) : 1 + random() % 1200;
    std::string junk(size, '\0');
    for (auto& c : junk) {
        c = static_cast<char>(random());
    }
    if (!encrypted && random() % 4 == 0) {
        junk.replace(0, std::min<size_t>(junk.size(), 6), std::string("ZVNS\x01\x01", 6));
    }
    return junk;
}

std::string statePacket(const std::string& node, const std::string& resource, uint32_t token) {
    return nsm::buildStatePacket(node, {{resource, 3, static_cast<int32_t>(token >> 1)}});
}

// One batch of datagrams of the kind; peers' envelopes are fresh each batch.
class Batches {
public:
    Batches(Kind kind, bool encrypted) : _kind(kind), _encrypted(encrypted) {
        for (auto& p : _peers) {
            p = std::make_unique<nsm::NsmWireCrypto>();
            p->initFromCryptoPassword(kPassword, nullptr);
        }
        _inventedCrypto.initFromCryptoPassword(kPassword, nullptr);
    }

    const std::vector<std::string>& next() {
        if (_kind == Junk && !_batch.empty()) {
            return _batch;  // junk stays junk
        }
        _batch.clear();
        for (size_t i = 0; i < kBatch; i++) {
            std::string packet;
            if (_kind == Junk) {
                _batch.push_back(junkDatagram(_random, _encrypted));
                continue;
            }
            if (_kind == PeerStates) {
                const size_t peer = i % 3;
                packet = statePacket("peer-" + std::to_string(peer), "r", 0x01000000u + _random() % 1000000);
                _batch.push_back(_encrypted ? _peers[peer]->wireEncrypt(packet) : packet);
            } else if (_kind == InventedStates) {
                const std::string id = std::to_string(_invented++);
                packet = statePacket("invented-" + id, "other-" + id, _random());
                _batch.push_back(_encrypted ? _inventedCrypto.wireEncrypt(packet) : packet);
            } else {
                // Priority 0, below the node's 1.
                packet = statePacket("invented-" + std::to_string(_invented++), "r", _random() & 0x1FFFFFFu);
                _batch.push_back(_encrypted ? _inventedCrypto.wireEncrypt(packet) : packet);
            }
        }
        return _batch;
    }

private:
    Kind _kind;
    bool _encrypted;
    std::mt19937 _random{12345};
    std::unique_ptr<nsm::NsmWireCrypto> _peers[3];
    nsm::NsmWireCrypto _inventedCrypto;
    uint64_t _invented = 0;
    std::vector<std::string> _batch;
};

const char* kindName(Kind kind) {
    return kind == Junk             ? "junk"
           : kind == PeerStates     ? "peer-states"
           : kind == InventedStates ? "invented-states"
                                    : "invented-lower-claims";
}

void BM_ReceiveHandler(benchmark::State& state) {
    if (!privateNetwork().empty()) {
        state.SkipWithError(privateNetwork().c_str());
        return;
    }
    const auto kind = static_cast<Kind>(state.range(0));
    const bool encrypted = state.range(1) != 0;
    state.SetLabel(std::string(kindName(kind)) + (encrypted ? ", encrypted" : ", raw"));
    Node node(encrypted);
    if (!node.started) {
        state.SkipWithError("the node did not start");
        return;
    }
    Batches batches(kind, encrypted);
    const uint64_t errorsBefore = node.machine.getReceiveErrors();
    for (auto _ : state) {
        state.PauseTiming();
        const auto& batch = batches.next();
        state.ResumeTiming();
        for (const auto& datagram : batch) {
            node.receive(datagram);
        }
    }
    const auto processed = static_cast<double>(state.iterations() * kBatch);
    state.SetItemsProcessed(static_cast<int64_t>(processed));
    // Junk must all count as receive errors; valid packets as none.
    state.counters["errorShare"] =
        static_cast<double>(node.machine.getReceiveErrors() - errorsBefore) / (processed > 0 ? processed : 1);
}
BENCHMARK(BM_ReceiveHandler)
    ->ArgsProduct({{Junk, PeerStates, InventedStates, InventedClaims}, {0, 1}})
    ->ArgNames({"kind", "encrypted"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// The kernel's count of UDP datagrams dropped for a full receive buffer.
uint64_t receiveBufferErrors() {
    std::ifstream in("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Udp: ", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(5));
        std::vector<std::string> fields;
        for (std::string w; words >> w;) {
            fields.push_back(w);
        }
        if (names.empty()) {
            names = fields;
            continue;
        }
        for (size_t i = 0; i < names.size() && i < fields.size(); i++) {
            if (names[i] == "RcvbufErrors") {
                return std::stoull(fields[i]);
            }
        }
    }
    return 0;
}

// A socket that sends to the group over loopback.
int groupSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr local{};
    inet_pton(AF_INET, "127.0.0.1", &local);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local));
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(static_cast<uint16_t>(kPort));
    inet_pton(AF_INET, kGroup, &group.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&group), sizeof(group));
    return fd;
}

void BM_ReceiveSocket(benchmark::State& state) {
    if (!privateNetwork().empty()) {
        state.SkipWithError(privateNetwork().c_str());
        return;
    }
    const auto kind = static_cast<Kind>(state.range(0));
    const bool encrypted = state.range(1) != 0;
    state.SetLabel(std::string(kindName(kind)) + (encrypted ? ", encrypted" : ", raw"));
    Node node(encrypted);
    if (!node.started) {
        state.SkipWithError("the node did not start");
        return;
    }
    Batches batches(kind, encrypted);
    double handled = 0;
    double offered = 0;
    double dropped = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Enough for the blast at the rate the senders reach: a peer's
        // envelopes are each sent once.
        std::vector<std::string> datagrams;
        for (int b = 0; b < 160; b++) {
            const auto& batch = batches.next();
            datagrams.insert(datagrams.end(), batch.begin(), batch.end());
        }
        const uint64_t bytesBefore = node.machine.getBytesReceived();
        const uint64_t dropsBefore = receiveBufferErrors();
        std::atomic<uint64_t> bytesSent{0};
        std::atomic<uint64_t> sent{0};
        std::atomic<size_t> nextIndex{0};
        state.ResumeTiming();
        // Two sender threads, 64 datagrams a call: more than the receiving
        // thread takes.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> senders;
        for (int t = 0; t < 2; t++) {
            senders.emplace_back([&] {
                const int fd = groupSocket();
                constexpr size_t kSendBatch = 64;
                mmsghdr messages[kSendBatch];
                iovec parts[kSendBatch];
                while (std::chrono::steady_clock::now() - start < kBlast) {
                    const size_t first = nextIndex.fetch_add(kSendBatch);
                    if (first + kSendBatch > datagrams.size()) {
                        break;
                    }
                    std::memset(messages, 0, sizeof(messages));
                    for (size_t k = 0; k < kSendBatch; k++) {
                        const std::string& d = datagrams[first + k];
                        parts[k].iov_base = const_cast<char*>(d.data());
                        parts[k].iov_len = d.size();
                        messages[k].msg_hdr.msg_iov = &parts[k];
                        messages[k].msg_hdr.msg_iovlen = 1;
                    }
                    const int n = ::sendmmsg(fd, messages, kSendBatch, 0);
                    for (int k = 0; k < n; k++) {
                        bytesSent.fetch_add(datagrams[first + static_cast<size_t>(k)].size());
                    }
                    sent.fetch_add(n > 0 ? static_cast<uint64_t>(n) : 0);
                }
                ::close(fd);
            });
        }
        for (auto& t : senders) {
            t.join();
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // What is still in the socket is read meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.PauseTiming();
        const double share = bytesSent.load() > 0 ? static_cast<double>(node.machine.getBytesReceived() - bytesBefore) /
                                                        static_cast<double>(bytesSent.load())
                                                  : 0;
        handled += share * static_cast<double>(sent.load());
        offered += static_cast<double>(sent.load());
        dropped += static_cast<double>(receiveBufferErrors() - dropsBefore);
        seconds += elapsed;
        state.ResumeTiming();
    }
    state.counters["handledPerSec"] = handled / seconds;
    state.counters["offeredPerSec"] = offered / seconds;
    state.counters["kernelDroppedPerSec"] = dropped / seconds;
}
BENCHMARK(BM_ReceiveSocket)
    ->ArgsProduct({{Junk, PeerStates, InventedStates, InventedClaims}, {0, 1}})
    ->ArgNames({"kind", "encrypted"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---- One CPU at a given rate ----

using PinnedThreads::allowedCpus;
using PinnedThreads::pinThread;
using PinnedThreads::pinThreadsMadeSince;
using PinnedThreads::threadIds;
using PinnedThreads::threadsCpuNanos;

// The largest SO_RCVBUF among the process's UDP sockets bound to the port
// (the node's receive socket), 0 when none.
int receiveBufferOfPort(int port) {
    int largest = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir)) {
            const int fd = std::atoi(e->d_name);
            sockaddr_in a{};
            socklen_t length = sizeof(a);
            int type = 0;
            socklen_t typeLength = sizeof(type);
            if (e->d_name[0] == '.' || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
                type != SOCK_DGRAM || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
                a.sin_family != AF_INET || ntohs(a.sin_port) != port) {
                continue;
            }
            int bytes = 0;
            socklen_t bytesLength = sizeof(bytes);
            if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &bytesLength) == 0) {
                largest = std::max(largest, bytes);
            }
        }
        ::closedir(dir);
    }
    return largest;
}

void BM_ReceiveSocketAtRate(benchmark::State& state) {
    if (!privateNetwork().empty()) {
        state.SkipWithError(privateNetwork().c_str());
        return;
    }
    static const std::vector<int> cpus = allowedCpus();
    if (cpus.size() < 2) {
        state.SkipWithError("needs two CPUs (taskset -c 6,7)");
        return;
    }
    const auto kind = static_cast<Kind>(state.range(0));
    const auto rate = static_cast<uint64_t>(state.range(1));
    state.SetLabel(kindName(kind));
    const std::vector<int> senders(cpus.begin(), cpus.end() - 1);
    pinThread(0, senders);
    const std::set<pid_t> before = threadIds();
    Node node(false);
    if (!node.started) {
        pinThread(0, cpus);
        state.SkipWithError("the node did not start");
        return;
    }
    const std::set<pid_t> nodeThreads = pinThreadsMadeSince(before, {cpus.back()});
    Batches batches(kind, false);
    const auto wanted = static_cast<size_t>(rate * static_cast<uint64_t>(kPaced.count()) / 1000);
    std::vector<std::string> datagrams;
    while (datagrams.size() < wanted) {
        const auto& batch = batches.next();
        datagrams.insert(datagrams.end(), batch.begin(), batch.end());
    }
    double offered = 0;
    double handled = 0;
    double dropped = 0;
    double nodeCpu = 0;
    double seconds = 0;
    for (auto _ : state) {
        const uint64_t cpuBefore = threadsCpuNanos(nodeThreads);
        const uint64_t bytesBefore = node.machine.getBytesReceived();
        const uint64_t dropsBefore = receiveBufferErrors();
        std::atomic<uint64_t> bytesSent{0};
        std::atomic<size_t> sent{0};
        // One sender per CPU left, each its share of the rate and of the
        // datagrams.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (size_t t = 0; t < senders.size(); t++) {
            threads.emplace_back([&, t] {
                pinThread(0, {senders[t]});
                const size_t from = wanted * t / senders.size();
                const size_t to = wanted * (t + 1) / senders.size();
                const double share = static_cast<double>(rate) / static_cast<double>(senders.size());
                const int fd = groupSocket();
                size_t next = from;
                for (auto slice = start; next < to; slice += std::chrono::milliseconds(1)) {
                    std::this_thread::sleep_until(slice);
                    const double elapsed =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    const size_t due = std::min(to, from + static_cast<size_t>(elapsed * share) + 1);
                    while (next < due) {
                        constexpr size_t kSendBatch = 64;
                        mmsghdr messages[kSendBatch];
                        iovec parts[kSendBatch];
                        std::memset(messages, 0, sizeof(messages));
                        const size_t n = std::min(kSendBatch, due - next);
                        for (size_t k = 0; k < n; k++) {
                            const std::string& d = datagrams[next + k];
                            parts[k].iov_base = const_cast<char*>(d.data());
                            parts[k].iov_len = d.size();
                            messages[k].msg_hdr.msg_iov = &parts[k];
                            messages[k].msg_hdr.msg_iovlen = 1;
                        }
                        const int done = ::sendmmsg(fd, messages, static_cast<unsigned>(n), 0);
                        if (done <= 0) {
                            break;
                        }
                        for (int k = 0; k < done; k++) {
                            bytesSent += datagrams[next + static_cast<size_t>(k)].size();
                        }
                        next += static_cast<size_t>(done);
                        sent += static_cast<size_t>(done);
                    }
                }
                ::close(fd);
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // What is still in the socket is read meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double share = bytesSent.load() > 0 ? static_cast<double>(node.machine.getBytesReceived() - bytesBefore) /
                                                        static_cast<double>(bytesSent.load())
                                                  : 0;
        offered += static_cast<double>(sent.load());
        handled += share * static_cast<double>(sent.load());
        dropped += static_cast<double>(receiveBufferErrors() - dropsBefore);
        nodeCpu += static_cast<double>(threadsCpuNanos(nodeThreads) - cpuBefore) / 1e9;
    }
    state.counters["nodeCpu"] = nodeCpu / seconds;
    state.counters["offeredPerSec"] = offered / seconds;
    state.counters["handledPerSec"] = handled / seconds;
    state.counters["kernelDroppedPerSec"] = dropped / seconds;
    state.counters["droppedShare"] = offered > 0 ? dropped / offered : 0;
    state.counters["receiveBufferBytes"] = receiveBufferOfPort(kPort);
    pinThread(0, cpus);
}
BENCHMARK(BM_ReceiveSocketAtRate)
    ->ArgsProduct({{Junk, InventedStates}, {20000, 80000, 160000, 320000, 640000, 1280000}})
    ->ArgNames({"kind", "rate"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
