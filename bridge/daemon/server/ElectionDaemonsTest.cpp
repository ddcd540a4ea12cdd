// Three tessalbridged processes running one bridging file, each in a network
// namespace of its own made by the test, joined by veth links to a bridge in
// a fourth namespace: the election decides where the gated bridge runs and
// moves it when its daemon dies. Times are the election's own (V = 3 s with
// the defaults); every wait has a generous deadline.

#include "bridge/daemon/server/DaemonTestSupport.h"
#include "bridge/election/WirePacket.h"
#include "config/ConfigurationObjectBase.h"
#include "tessal/transport/testing/TestHttpResponder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ConfigurationObjects::json;
using DaemonTestSupport::freeUdpPort;
using DaemonTestSupport::kDeadlineMs;
using TimingForTests::sleepMs;
using TimingForTests::waitUntil;

constexpr const char* kElectionGroup = "239.77.3.1";
constexpr int kDaemons = 3;
constexpr int64_t kV = 3000;  // the transition time of the defaults, in ms

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The wall clock the daemons stamp their log lines with, in milliseconds.
int64_t systemMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One state change of r1 as a daemon logged it, at the moment it made it.
struct StateChange {
    int64_t atMs = 0;  // wall clock
    std::string from;
    std::string to;
};

// The state changes of r1 in a daemon's output, in order ("resource \"r1\"
// state IDLE -> GOING_ACTIVE", each line stamped with its local time to the
// millisecond).
std::vector<StateChange> stateChangesIn(const std::string& output) {
    std::vector<StateChange> changes;
    std::istringstream in(output);
    const std::string marker = "resource \"r1\" state ";
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(marker);
        if (at == std::string::npos || line.size() < 23) {
            continue;
        }
        std::tm parts{};
        int millis = 0;
        if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                        &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
            continue;
        }
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        parts.tm_isdst = -1;
        std::istringstream words(line.substr(at + marker.size()));
        StateChange change;
        std::string arrow;
        if (!(words >> change.from >> arrow >> change.to) || arrow != "->") {
            continue;
        }
        change.atMs = static_cast<int64_t>(std::mktime(&parts)) * 1000 + millis;
        changes.push_back(change);
    }
    return changes;
}

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A command's standard output.
std::string outputOf(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

// The namespace's UDP counters "InDatagrams" and "RcvbufErrors" (datagrams
// the kernel dropped for a full receive buffer), as a text.
std::string udpCounters(const std::string& ns) {
    std::istringstream in(outputOf("ip netns exec " + ns + " cat /proc/net/snmp"));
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
        std::string text;
        for (size_t i = 0; i < names.size() && i < fields.size(); i++) {
            if (names[i] == "InDatagrams" || names[i] == "RcvbufErrors") {
                text += (text.empty() ? "" : " ") + names[i] + " " + fields[i];
            }
        }
        return text;
    }
    return "";
}

// Runs body on a thread that has entered the namespace; sockets and threads
// it makes stay there.
bool inNamespace(const std::string& name, const std::function<void()>& body) {
    bool entered = false;
    std::thread t([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) {
            body();
        }
    });
    t.join();
    return entered;
}

// The namespaces: a hub holding a bridge, and one per daemon with its end
// of a veth pair ("eth0", 10.77.0.<n>/24) and loopback up.
class ElectionNetwork {
public:
    ElectionNetwork() {
        _prefix = "tnsm" + std::to_string(::getpid());
        if (!run("ip netns add " + hub())) {
            return;
        }
        _made.push_back(hub());
        bool ok = run("ip -n " + hub() + " link add br0 type bridge mcast_snooping 0") &&
                  run("ip -n " + hub() + " link set br0 up") && run("ip -n " + hub() + " link set lo up");
        for (int i = 0; ok && i < kDaemons + 1; i++) {
            const std::string ns = node(i);
            const std::string veth = "vh" + std::to_string(i);
            ok = run("ip netns add " + ns);
            if (ok) {
                _made.push_back(ns);
            }
            ok = ok && run("ip -n " + hub() + " link add " + veth + " type veth peer name eth0 netns " + ns) &&
                 run("ip -n " + hub() + " link set " + veth + " master br0 up") &&
                 run("ip -n " + ns + " addr add 10.77.0." + std::to_string(i + 1) + "/24 dev eth0") &&
                 run("ip -n " + ns + " link set eth0 up multicast on") && run("ip -n " + ns + " link set lo up");
        }
        _ready = ok;
    }
    ~ElectionNetwork() {
        for (auto it = _made.rbegin(); it != _made.rend(); ++it) {
            run("ip netns del " + *it);
        }
    }
    bool ready() const { return _ready; }
    std::string hub() const { return _prefix + "-hub"; }
    // Daemons 0 to 2; number 3 is the test's own listener.
    std::string node(int i) const { return _prefix + "-n" + std::to_string(i); }

private:
    std::string _prefix;
    std::vector<std::string> _made;
    bool _ready = false;
};

// What one daemon's status report says of b1 and r1.
struct Seen {
    bool read = false;
    int bridgeState = -100;  // b1's record state, -100 when there is none
    std::string owner;       // r1's owner as this daemon knows it
};

class ElectionDaemonsTest : public DaemonTestSupport::DaemonFixture {
protected:
    void SetUp() override {
        _network = std::make_unique<ElectionNetwork>();
        if (!_network->ready()) {
            GTEST_SKIP() << "needs CAP_NET_ADMIN to make network namespaces (ip netns)";
        }
        _port = freeUdpPort();
        _bridging = writeFile("bridging.json", bridgingDocument());
    }

    // Groups on each daemon's own loopback: the bridge runs wherever r1 is
    // held, with nothing else to reach.
    std::string bridgingDocument(int lossGraceMs = 0) {
        auto group = [](const std::string& id, int rx, int tx) {
            return R"({"id":")" + id + R"(","name":")" + id + R"(","type":3,"interfaceName":"lo","blockAdvertising":true,)" +
                   R"("rx":{"address":"127.0.0.1","port":)" + std::to_string(rx) + R"(},)" +
                   R"("tx":{"address":"127.0.0.1","port":)" + std::to_string(tx) + "}}";
        };
        return R"({"bridges":[{"id":"b1","name":"gated","groups":["gA","gB"],"lossGraceMs":)" + std::to_string(lossGraceMs) +
               R"(,"nsmResource":{"id":"r1"}}],"groups":[)" +
               group("gA", freeUdpPort(), freeUdpPort()) + "," + group("gB", freeUdpPort(), freeUdpPort()) + "]}";
    }

    std::string statusPath(int i) { return _scratch.file("status-" + std::to_string(i) + ".json"); }
    std::string nodeStatusPath(int i) { return _scratch.file("node-" + std::to_string(i) + ".json"); }
    std::string daemonId(int i) { return "daemon" + std::to_string(i); }

    // One daemon's configuration: its election node on eth0, a status report
    // every second; nodeExtra and extra are added to the node and the daemon.
    std::string configurationOf(int i, const std::string& nodeExtra = "", const std::string& extra = "") {
        const std::string node = R"({"id":"node)" + std::to_string(i) +
                                 R"(","domainId":"d1","multicastInterfaceName":"eth0",)" +
                                 R"("statusReport":{"enabled":true,"intervalSecs":60,"fileName":")" +
                                 nodeStatusPath(i) + R"(","immediate":{"enabled":true,"minIntervalSecs":1}},)" +
                                 R"("stateMachine":{"networking":{"address":")" + kElectionGroup +
                                 R"(","port":)" + std::to_string(_port) + "}}" + nodeExtra + "}";
        return runnableConfiguration(
            daemonId(i), R"(,"bridgingConfigurationFileName":")" + _bridging +
                             R"(","bridgingConfigurationFileCheckSecs":0,"configurationCheckSignalName":"/tessal-nsm-)" +
                             std::to_string(::getpid()) + "-" + std::to_string(i) +
                             R"(","statusReport":{"enabled":true,"intervalSecs":1,"includeBridgeDetail":true,"fileName":")" +
                             statusPath(i) + R"("},"nsm":{"nodes":[)" + node + "]}" + extra);
    }

    void startDaemon(int i, const std::string& nodeExtra = "", const std::string& extra = "") {
        _daemons[i] = std::make_unique<DaemonTestSupport::Daemon>(
            outputFile(daemonId(i) + "-" + std::to_string(++_starts)),
            std::vector<std::string>{"-cfg:" + configurationOf(i, nodeExtra, extra), "-ll:4"}, false,
            _network->node(i));
    }

    Seen seen(int i) {
        Seen s;
        std::ifstream in(statusPath(i));
        const json report = json::parse(in, nullptr, false);
        if (!report.is_object()) {
            return s;
        }
        s.read = true;
        for (const auto& b : report.value("bridges", json::object()).value("detail", json::array())) {
            if (b.value("id", "") == "b1") {
                s.bridgeState = b.value("state", -100);
            }
        }
        for (const auto& r : report.value("resources", json::array())) {
            if (r.value("id", "") == "r1") {
                s.owner = r.value("owner", "");
            }
        }
        return s;
    }

    // The daemon that holds r1 and runs b1 while every other running daemon
    // names it; -1 when there is no such one.
    int settledOwner() {
        int owner = -1;
        for (int i = 0; i < kDaemons; i++) {
            if (!_daemons[i] || !_daemons[i]->running()) {
                continue;
            }
            const Seen s = seen(i);
            if (s.owner == daemonId(i) && s.bridgeState == 1) {
                if (owner != -1) {
                    return -1;
                }
                owner = i;
            }
        }
        if (owner == -1) {
            return -1;
        }
        for (int i = 0; i < kDaemons; i++) {
            if (i != owner && _daemons[i] && _daemons[i]->running() && seen(i).owner != daemonId(owner)) {
                return -1;
            }
        }
        return owner;
    }

    // The owner once one has settled; -1 when none does within the deadline.
    int waitForOwner() {
        int owner = -1;
        waitUntil([&] { return (owner = settledOwner()) >= 0; }, kDeadlineMs);
        return owner;
    }

    // How many running daemons run b1.
    int bridgeRunners() {
        int n = 0;
        for (int i = 0; i < kDaemons; i++) {
            if (_daemons[i] && _daemons[i]->running() && seen(i).bridgeState == 1) {
                n++;
            }
        }
        return n;
    }

    // What a node's own document says of r1's local state.
    std::string nodeLocalState(int i) {
        std::ifstream in(nodeStatusPath(i));
        const json doc = json::parse(in, nullptr, false);
        if (!doc.is_object()) {
            return "";
        }
        for (const auto& r : doc.value("resources", json::array())) {
            if (r.value("id", "") == "r1") {
                return r.value("localState", "");
            }
        }
        return "";
    }

    void stopAll() {
        std::vector<int> stopping;
        for (int i = 0; i < kDaemons; i++) {
            if (_daemons[i] && _daemons[i]->running()) {
                _daemons[i]->signal(SIGTERM);
                stopping.push_back(i);
            }
        }
        for (int i : stopping) {
            EXPECT_EQ(_daemons[i]->waitForExit(), 0) << outputs();
        }
    }

    // A socket of the test's own namespace that sends to the election group.
    int groupSender() {
        int fd = -1;
        EXPECT_TRUE(inNamespace(_network->node(3), [&] {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            in_addr local{};
            inet_pton(AF_INET, "10.77.0.4", &local);
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local));
            const unsigned char off = 0;
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off));
            sockaddr_in group{};
            group.sin_family = AF_INET;
            group.sin_port = htons(static_cast<uint16_t>(_port));
            inet_pton(AF_INET, kElectionGroup, &group.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&group), sizeof(group)) != 0) {
                ::close(fd);
                fd = -1;
            }
        }));
        return fd;
    }

    // How many running daemons see themselves as r1's owner.
    int selfOwners() {
        int n = 0;
        for (int i = 0; i < kDaemons; i++) {
            if (_daemons[i] && _daemons[i]->running() && seen(i).owner == daemonId(i)) {
                n++;
            }
        }
        return n;
    }

    void claimsBelowEveryDaemonAcrossAFailover(int inventedIds, int rate);

    std::string outputs() {
        std::string all;
        for (int i = 0; i < kDaemons; i++) {
            if (_daemons[i]) {
                all += "---- " + daemonId(i) + "\n" + _daemons[i]->output();
            }
        }
        return all;
    }

    std::unique_ptr<ElectionNetwork> _network;
    int _port = 0;
    std::string _bridging;
    std::unique_ptr<DaemonTestSupport::Daemon> _daemons[kDaemons];
    int _starts = 0;
};

TEST_F(ElectionDaemonsTest, OneDaemonRunsTheBridgeAndAnotherTakesOverWhenItDies) {
    for (int i = 0; i < kDaemons; i++) {
        startDaemon(i);
    }
    int owner = -1;
    ASSERT_TRUE(waitUntil([&] { return (owner = settledOwner()) >= 0; }, kDeadlineMs)) << outputs();
    // The node's own document names it too.
    std::ifstream in(nodeStatusPath(owner));
    const json nodeDoc = json::parse(in, nullptr, false);
    ASSERT_TRUE(nodeDoc.is_object()) << outputs();
    EXPECT_EQ(nodeDoc["id"], "node" + std::to_string(owner));

    _daemons[owner]->kill();
    int next = -1;
    int mostOwners = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            mostOwners = std::max(mostOwners, selfOwners());
            next = settledOwner();
            sleepMs(200);
            return next >= 0;
        },
        kDeadlineMs))
        << outputs();
    EXPECT_NE(next, owner);
    EXPECT_LE(mostOwners, 1) << outputs();
    for (int i = 0; i < kDaemons; i++) {
        if (i != owner) {
            _daemons[i]->signal(SIGTERM);
            EXPECT_EQ(_daemons[i]->waitForExit(), 0) << outputs();
        }
    }
}

// A flood at the election port, for longer than V: junk, and well-formed
// state packets of invented node ids naming other resources, while the owner
// is killed. The datagrams a node cannot decode cost it no evaluation, and the
// invented ids never displace the peers heard before: one owner within the
// failover bound, and never two at once in any node's status. The rate is
// TESSAL_FLOOD_RATE datagrams a second when set (20,000 by default).
TEST_F(ElectionDaemonsTest, AFloodOfJunkAndInventedNodesNeverGivesTwoOwners) {
    for (int i = 0; i < kDaemons; i++) {
        startDaemon(i);
    }
    const int owner = waitForOwner();
    ASSERT_GE(owner, 0) << outputs();

    // Half junk (random bytes, some behind the packet's magic), half state
    // packets of 4,096 invented nodes, each naming a resource of its own.
    std::mt19937 random(12345);
    std::vector<std::string> datagrams;
    for (int i = 0; i < 4096; i++) {
        if (i % 2 == 0) {
            std::string junk(static_cast<size_t>(1 + random() % 1200), '\0');
            for (auto& c : junk) {
                c = static_cast<char>(random());
            }
            if (i % 8 == 0) {
                junk.replace(0, std::min<size_t>(junk.size(), 6), std::string("ZVNS\x01\x01", 6));
            }
            datagrams.push_back(junk);
        } else {
            const std::string node = "invented-" + std::to_string(i);
            const std::string resource = "other-" + std::to_string(i);
            datagrams.push_back(nsm::buildStatePacket(
                node, {{resource, static_cast<uint8_t>(i % 4 == 1 ? 3 : 2), static_cast<int32_t>(random() >> 1)}}));
        }
    }
    const char* rateText = std::getenv("TESSAL_FLOOD_RATE");
    const int rate = rateText != nullptr && std::atoi(rateText) > 0 ? std::atoi(rateText) : 20000;
    const int fd = groupSender();
    ASSERT_GE(fd, 0);

    // The flood: paced in steps of 1 ms, for 3 V after the kill and more.
    const int64_t floodMs = 5 * kV;
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const int64_t start = steadyMs();
        size_t next = 0;
        uint64_t due = 0;
        while (!stop.load() && steadyMs() - start < floodMs) {
            due = static_cast<uint64_t>((steadyMs() - start + 1) * rate / 1000);
            while (sent.load() < due) {
                const std::string& d = datagrams[next++ % datagrams.size()];
                ::send(fd, d.data(), d.size(), 0);
                sent.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const int64_t floodStart = steadyMs();
    sleepMs(static_cast<int>(kV / 2));
    _daemons[owner]->kill();
    const int64_t killedAt = steadyMs();

    // Every node's status, sampled until the flood ends: never two owners,
    // and a new one settled within the failover bound (2 V + 3 s), plus the
    // second the status reports may lag.
    int mostOwners = 0;
    int mostRunners = 0;
    int64_t settledAt = -1;
    int next = -1;
    while (steadyMs() - floodStart < floodMs) {
        mostOwners = std::max(mostOwners, selfOwners());
        mostRunners = std::max(mostRunners, bridgeRunners());
        if (settledAt < 0 && (next = settledOwner()) >= 0) {
            settledAt = steadyMs();
        }
        sleepMs(100);
    }
    stop.store(true);
    flood.join();
    ::close(fd);
    const double secondsFlooded = static_cast<double>(steadyMs() - floodStart) / 1000.0;
    std::printf("flood: %llu datagrams in %.1f s (%.0f a second); new owner settled %lld ms after the kill\n",
                static_cast<unsigned long long>(sent.load()), secondsFlooded,
                static_cast<double>(sent.load()) / secondsFlooded,
                static_cast<long long>(settledAt < 0 ? -1 : settledAt - killedAt));
    for (int i = 0; i < kDaemons; i++) {
        std::printf("  %s%s: %s\n", daemonId(i).c_str(), i == owner ? " (killed)" : "",
                    udpCounters(_network->node(i)).c_str());
    }
    EXPECT_GT(static_cast<double>(sent.load()), 0.5 * rate * (floodMs / 1000.0));
    EXPECT_LE(mostOwners, 1) << outputs();
    EXPECT_LE(mostRunners, 1) << outputs();
    ASSERT_GE(settledAt, 0) << outputs();
    EXPECT_NE(next, owner);
    EXPECT_LE(settledAt - killedAt, 2 * kV + 3000 + 1000) << outputs();
    // And it holds once the flood is over.
    EXPECT_EQ(waitForOwner(), next) << outputs();
    stopAll();
}

// Invented node ids claiming the bridged resource (GOING_ACTIVE and ACTIVE,
// in turn) at priority 0, below the daemons' 3, 2 and 1, from 2 V before the
// owner's SIGKILL to 5 V after it. Judged from the state changes every
// daemon logs as it makes them: the claims move no daemon while the owner
// lives, never give r1 two owners at once, and leave one owner within 2 V +
// 3 s of the kill; afterwards the status reports agree on it.
void ElectionDaemonsTest::claimsBelowEveryDaemonAcrossAFailover(int inventedIds, int rate) {
    for (int i = 0; i < kDaemons; i++) {
        startDaemon(i, R"(,"defaultPriority":)" + std::to_string(kDaemons - i));
    }
    ASSERT_EQ(waitForOwner(), 0) << outputs();

    std::mt19937 random(777);
    std::vector<std::string> claims;
    for (int round = 0; round < 2; round++) {
        for (int id = 0; id < inventedIds; id++) {
            const auto state = static_cast<uint8_t>(round == 0 ? 2 : 3);
            claims.push_back(nsm::buildStatePacket("invented-" + std::to_string(id),
                                                   {{"r1", state, static_cast<int32_t>(random() & 0xFFFFFF)}}));
        }
    }
    const int fd = groupSender();
    ASSERT_GE(fd, 0);
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const int64_t start = steadyMs();
        while (!stop.load()) {
            const auto due = static_cast<uint64_t>((steadyMs() - start + 1) * rate / 1000);
            while (sent.load() < due) {
                const std::string& claim = claims[sent.load() % claims.size()];
                ::send(fd, claim.data(), claim.size(), 0);
                sent.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const int64_t claimsFrom = systemMs();
    sleepMs(static_cast<int>(2 * kV));
    const int64_t killedFrom = systemMs();
    _daemons[0]->kill();
    const int64_t killedAt = systemMs();
    // The claims go on for 5 V after the kill, and in any case until a
    // survivor has logged that it took the resource over.
    sleepMs(static_cast<int>(5 * kV));
    waitUntil(
        [&] {
            for (int i = 1; i < kDaemons; i++) {
                for (const auto& c : stateChangesIn(_daemons[i]->output())) {
                    if (c.to == "ACTIVE" && c.atMs >= killedAt) {
                        return true;
                    }
                }
            }
            return false;
        },
        kDeadlineMs, 200);
    stop.store(true);
    sender.join();
    ::close(fd);
    const int64_t claimsUntil = systemMs();
    std::printf("%llu claims of %d invented id(s) in %.1f s\n", static_cast<unsigned long long>(sent.load()),
                inventedIds, static_cast<double>(claimsUntil - claimsFrom) / 1000.0);
    EXPECT_GT(static_cast<double>(sent.load()), 0.5 * rate * static_cast<double>(claimsUntil - claimsFrom) / 1000.0);

    // Each daemon's spans as owner: from a change to ACTIVE to the next
    // change away from it, the killed one's up to its end at the latest.
    struct Span {
        int daemon;
        int64_t from;
        int64_t to;
    };
    std::vector<Span> spans;
    int64_t firstNewOwnerAt = -1;
    for (int i = 0; i < kDaemons; i++) {
        const auto changes = stateChangesIn(_daemons[i]->output());
        int64_t activeFrom = -1;
        int changesWhileOwnerLived = 0;
        int changesAfterKill = 0;
        for (const auto& c : changes) {
            changesWhileOwnerLived += (c.atMs >= claimsFrom && c.atMs < killedFrom) ? 1 : 0;
            changesAfterKill += c.atMs >= killedAt ? 1 : 0;
            if (c.to == "ACTIVE") {
                activeFrom = c.atMs;
                if (i != 0 && c.atMs >= killedAt && firstNewOwnerAt < 0) {
                    firstNewOwnerAt = c.atMs;
                }
            } else if (c.from == "ACTIVE" && activeFrom >= 0) {
                spans.push_back({i, activeFrom, c.atMs});
                activeFrom = -1;
            }
        }
        if (activeFrom >= 0) {
            spans.push_back({i, activeFrom, i == 0 ? killedAt : claimsUntil});
        }
        EXPECT_EQ(changesWhileOwnerLived, 0) << daemonId(i);
        if (i != 0) {
            // One round of competing at most: no flapping.
            EXPECT_LE(changesAfterKill, 4) << daemonId(i);
        }
    }
    for (size_t a = 0; a < spans.size(); a++) {
        for (size_t b = a + 1; b < spans.size(); b++) {
            if (spans[a].daemon != spans[b].daemon) {
                EXPECT_FALSE(spans[a].from < spans[b].to && spans[b].from < spans[a].to)
                    << daemonId(spans[a].daemon) << " owned r1 from " << spans[a].from << " to " << spans[a].to
                    << " ms, " << daemonId(spans[b].daemon) << " from " << spans[b].from << " to " << spans[b].to;
            }
        }
    }
    ASSERT_GE(firstNewOwnerAt, 0) << outputs();
    std::printf("new owner %lld ms after the kill\n", static_cast<long long>(firstNewOwnerAt - killedAt));
    EXPECT_LE(firstNewOwnerAt - killedAt, 2 * kV + 3000);
    if (HasFailure()) {
        ADD_FAILURE() << outputs();
    }
    const int next = waitForOwner();
    EXPECT_GT(next, 0) << outputs();
    stopAll();
}

TEST_F(ElectionDaemonsTest, OneInventedIdClaimingBelowEveryDaemonNeverGivesTwoOwners) {
    claimsBelowEveryDaemonAcrossAFailover(1, 3);
}

TEST_F(ElectionDaemonsTest, AFloodOfInventedIdsClaimingBelowEveryDaemonNeverGivesTwoOwners) {
    claimsBelowEveryDaemonAcrossAFailover(250, 5000);
}

TEST_F(ElectionDaemonsTest, APartitionHealsIntoOneOwner) {
    for (int i = 0; i < kDaemons; i++) {
        startDaemon(i);
    }
    const int owner = waitForOwner();
    ASSERT_GE(owner, 0) << outputs();
    const std::string veth = "vh" + std::to_string(owner);
    ASSERT_TRUE(run("ip -n " + _network->hub() + " link set " + veth + " down"));
    // The others elect one of their own while the old owner holds on alone.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (int i = 0; i < kDaemons; i++) {
                if (i != owner && seen(i).owner == daemonId(i)) {
                    return true;
                }
            }
            return false;
        },
        kDeadlineMs))
        << outputs();
    ASSERT_TRUE(run("ip -n " + _network->hub() + " link set " + veth + " up"));
    ASSERT_GE(waitForOwner(), 0) << outputs();
    // From then on: one owner, one bridge.
    for (int sample = 0; sample < 25; sample++) {
        EXPECT_LE(selfOwners(), 1) << outputs();
        EXPECT_LE(bridgeRunners(), 1) << outputs();
        sleepMs(200);
    }
    stopAll();
}

TEST_F(ElectionDaemonsTest, AHigherPriorityTakesOverAndTheOldBridgeStopsAfterItsGrace) {
    writeFile("bridging.json", bridgingDocument(2000));
    for (int i = 0; i < kDaemons; i++) {
        startDaemon(i);
    }
    const int owner = waitForOwner();
    ASSERT_GE(owner, 0) << outputs();
    const int challenger = (owner + 1) % kDaemons;
    _daemons[challenger]->signal(SIGTERM);
    ASSERT_EQ(_daemons[challenger]->waitForExit(), 0) << outputs();
    ::unlink(statusPath(challenger).c_str());
    startDaemon(challenger, R"(,"defaultPriority":9)");
    ASSERT_TRUE(waitUntil([&] { return seen(challenger).owner == daemonId(challenger); }, kDeadlineMs)) << outputs();
    // The old owner's b1 outlives the loss by its grace of 2 s only, with no
    // other change to the bridging file.
    ASSERT_TRUE(waitUntil([&] { return seen(owner).bridgeState != 1; }, kDeadlineMs)) << outputs();
    EXPECT_NE(_daemons[owner]->output().find("nsm-loss-grace-elapsed"), std::string::npos) << outputs();
    ASSERT_TRUE(waitUntil([&] { return settledOwner() == challenger; }, kDeadlineMs)) << outputs();
    stopAll();
}

TEST_F(ElectionDaemonsTest, AnUnhealthyOwnerGivesUpAndAGateTakesANodeOff) {
    std::string health[kDaemons];
    std::string gate[kDaemons];
    for (int i = 0; i < kDaemons; i++) {
        health[i] = writeFile("health-" + std::to_string(i), "1\n");
        gate[i] = writeFile("gate-" + std::to_string(i), "1\n");
        startDaemon(i, R"(,"activeHealthCheck":{"enabled":true,"runCmd":"cat ')" + health[i] +
                           R"(' #"},"electionGate":{"enabled":true,"intervalSecs":1,"runCmd":"cat ')" + gate[i] +
                           R"('"})");
    }
    const int owner = waitForOwner();
    ASSERT_GE(owner, 0) << outputs();
    writeFile("health-" + std::to_string(owner), "0\n");
    ASSERT_TRUE(waitUntil(
        [&] {
            return _daemons[owner]->output().find("resource \"r1\" released due to active health failure; cooldown 30 "
                                                  "sec(s)") != std::string::npos;
        },
        kDeadlineMs))
        << outputs();
    // The departure goes out once the machine's mutex is released, after the
    // release's own line.
    EXPECT_TRUE(_daemons[owner]->waitForOutput("sent departure announcement (1 copy/copies)")) << outputs();
    EXPECT_NE(_daemons[owner]->output().find("resource \"r1\" active health check failed; grace 5000 ms started"),
              std::string::npos);
    int next = -1;
    ASSERT_TRUE(waitUntil([&] { return (next = settledOwner()) >= 0 && next != owner; }, kDeadlineMs)) << outputs();

    // The gate takes the new owner's node off the wire, then back.
    writeFile("gate-" + std::to_string(next), "0\n");
    ASSERT_TRUE(waitUntil([&] { return nodeLocalState(next) == "none"; }, kDeadlineMs)) << outputs();
    const int third = kDaemons - owner - next;  // the one left of 0, 1 and 2
    ASSERT_TRUE(waitUntil([&] { return seen(third).owner == daemonId(third); }, kDeadlineMs)) << outputs();
    writeFile("gate-" + std::to_string(next), "1\n");
    ASSERT_TRUE(waitUntil([&] { return nodeLocalState(next) == "idle"; }, kDeadlineMs)) << outputs();
    stopAll();
}

TEST_F(ElectionDaemonsTest, EncryptedWireUploadsAndAPromptExit) {
    // The sink runs in daemon 0's namespace, on its loopback.
    TestSupport::TestHttpResponder sink;
    bool started = false;
    ASSERT_TRUE(inNamespace(_network->node(0), [&] { started = sink.start(); }));
    ASSERT_TRUE(started);
    // The listener of the test's own namespace captures what the nodes send.
    int capture = -1;
    ASSERT_TRUE(inNamespace(_network->node(3), [&] {
        capture = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(capture, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(static_cast<uint16_t>(_port));
        inet_pton(AF_INET, kElectionGroup, &group.sin_addr);
        ::bind(capture, reinterpret_cast<sockaddr*>(&group), sizeof(group));
        ip_mreq membership{};
        membership.imr_multiaddr = group.sin_addr;
        inet_pton(AF_INET, "10.77.0.4", &membership.imr_interface);
        ::setsockopt(capture, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
        timeval timeout{0, 200000};
        ::setsockopt(capture, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }));
    ASSERT_GE(capture, 0);

    const std::string crypto = R"(,"stateMachine":{"networking":{"address":")" + std::string(kElectionGroup) +
                               R"(","port":)" + std::to_string(_port) + R"(,"cryptoPassword":"0a1b2c3d"}})";
    const std::string upload = R"(,"statusUpload":{"baseUrl":")" + sink.url() + R"(up","apiKey":"k-9"})";
    for (int i = 0; i < kDaemons; i++) {
        // The node's settings after its stateMachine: the later key wins.
        startDaemon(i, crypto + (i == 0 ? upload : ""), i == 0 ? upload : "");
    }
    int owner = -1;
    ASSERT_TRUE(waitUntil([&] { return (owner = settledOwner()) >= 0; }, kDeadlineMs)) << outputs();

    // No datagram of the wire begins with the packet's magic.
    int datagrams = 0;
    for (int i = 0; i < 20; i++) {
        char buffer[4096];
        const ssize_t n = ::recv(capture, buffer, sizeof(buffer), 0);
        if (n > 0) {
            datagrams++;
            EXPECT_NE(std::string(buffer, static_cast<size_t>(std::min<ssize_t>(n, 4))), "ZVNS");
        }
    }
    ::close(capture);
    EXPECT_GT(datagrams, 0);

    // Daemon 0 uploads its report and its node's.
    ASSERT_TRUE(sink.waitFor(
        [&] {
            bool daemonReport = false;
            bool nodeReport = false;
            for (const auto& r : sink.requests()) {
                daemonReport |= r.target == "/up/jqz";
                nodeReport |= r.target == "/up/nsm";
            }
            return daemonReport && nodeReport;
        },
        kDeadlineMs))
        << outputs();
    for (const auto& r : sink.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.headers.at("x-tessal-api-key"), "k-9");
    }

    // An upload endpoint that answers 500 is one warning per report.
    TestSupport::TestHttpResponder::Response refusal;
    refusal.status = 500;
    refusal.reason = "Internal Server Error";
    sink.setResponse(refusal);
    ASSERT_TRUE(waitUntil(
        [&] { return _daemons[0]->output().find("status upload POST failed (http=500, reason=none, bytes=") != std::string::npos; },
        kDeadlineMs))
        << outputs();
    for (int i = 0; i < kDaemons; i++) {
        _daemons[i]->signal(SIGTERM);
    }
    for (int i = 0; i < kDaemons; i++) {
        EXPECT_EQ(_daemons[i]->waitForExit(), 0) << outputs();
    }
}

TEST_F(ElectionDaemonsTest, SigtermWithAnUnreachableUploadExitsCleanly) {
    // Nothing answers at 10.77.0.200: every upload waits out its time limit.
    const std::string upload = R"(,"statusUpload":{"baseUrl":"http://10.77.0.200:9/","timeoutSecs":30})";
    startDaemon(0, upload, upload);
    ASSERT_TRUE(waitUntil([&] { return seen(0).owner == daemonId(0); }, kDeadlineMs)) << outputs();
    _daemons[0]->signal(SIGTERM);
    EXPECT_EQ(_daemons[0]->waitForExit(), 0) << outputs();
}

}  // namespace
