// The raw bridge end to end: tessalbridged as a process, its bridging
// configuration in a file, datagrams on loopback through two raw groups, and
// changes asked for by posting the configuration-check semaphore; a group
// behind the test router bridged with a direct one.

#include "bridge/daemon/server/DaemonTestSupport.h"
#include "config/ConfigurationObjectBase.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/codecs/library/OpusCodecDecoder.h"
#include "tessal/media/testing/CodecTestingForTests.h"
#include "tessal/media/testing/ToneForTests.h"
#include "tessal/transport/testing/TestRouter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using DaemonTestSupport::Daemon;
using DaemonTestSupport::freePort;
using DaemonTestSupport::freeUdpPort;
using DaemonTestSupport::kDeadlineMs;
using TimingForTests::waitUntil;

using Bytes = std::vector<uint8_t>;

class UdpSocket {
public:
    // Bound to the port on 127.0.0.1 (0: any free port).
    explicit UdpSocket(int port = 0) {
        // Close-on-exec: a daemon the test starts must not hold it too.
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zero-initialising the address keeps its padding at zero. Port 0 lets the kernel pick a
        // free port, which port() reads back afterwards.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // Tests also use a fresh UdpSocket as a probe: UdpSocket(rxA).bound() is true only when no
        // other socket, such as the daemon's, holds that port.
        _bound = ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~UdpSocket() { ::close(_fd); }
    // Copying is deleted because two copies would close the same descriptor twice. Callers that
    // must end a socket's life early hold it in a unique_ptr, as the holder in the port-waiting
    // test does.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool bound() const { return _bound; }

    // Asks the kernel for the address actually bound, so it also works after binding port 0. The
    // getsockname result is ignored; on failure the zeroed address makes this return 0.
    int port() const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    // Succeeds only when sendto accepts the whole datagram. A true result means the datagram was
    // handed to the kernel, not that anything received it.
    bool sendTo(int port, const Bytes& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next datagram within the time, or nothing.
    bool receive(Bytes& out, int timeoutMs) const {
        // With only one descriptor polled, any result other than 1 means a timeout or an error,
        // and both return false. A timeout of 0 only checks the queue, which drain() relies on.
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) {
            return false;
        }
        // 65536 bytes is above the largest UDP payload over IPv4, so no datagram is cut short. The
        // buffer then shrinks to the length recv returned.
        out.resize(65536);
        const ssize_t n = ::recv(_fd, out.data(), out.size(), 0);
        if (n < 0) {
            return false;
        }
        out.resize(static_cast<size_t>(n));
        return true;
    }

    // The next datagram that is not a path probe (probes may still be on their
    // way through the daemon after the path was found).
    bool receiveData(Bytes& out, int timeoutMs) const {
        // Each receive gets the full timeout again, so skipping several probes can take longer
        // than timeoutMs in total. An empty datagram counts as data.
        while (receive(out, timeoutMs)) {
            if (out.empty() || out[0] != kProbeTagByte) {
                return true;
            }
        }
        return false;
    }

    // Probes are told apart by their first byte. payload() puts the tag's top byte first, and the
    // probe loops count up from 0x7f000000, so every probe starts with 0x7f. The data tags used by
    // the tests stay far below that, so their first byte is 0.
    static constexpr uint8_t kProbeTagByte = 0x7f;

    // Empties the queue of datagrams already received.
    void drain() const {
        // Timeout 0: takes whatever is already queued and returns as soon as the queue is empty.
        Bytes ignored;
        while (receive(ignored, 0)) {
        }
    }

private:
    int _fd = -1;
    bool _bound = false;
};

// Builds deterministic test bytes: the tag, big-endian, in bytes 0 to 3, then a pattern. Example:
// for tag 1, byte 5 is (1*31 + 5*7) & 0xff = 66, while bytes 0 to 3 become 00 00 00 01. It writes
// b[3] unconditionally, so size must be at least 4; every call here asks for at least 71.
Bytes payload(uint32_t tag, size_t size = 172) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) {
        b[i] = static_cast<uint8_t>((tag * 31 + i * 7) & 0xff);
    }
    b[0] = static_cast<uint8_t>(tag >> 24);
    b[1] = static_cast<uint8_t>(tag >> 16);
    b[2] = static_cast<uint8_t>(tag >> 8);
    b[3] = static_cast<uint8_t>(tag);
    return b;
}

// Sends probes to rxPort until one arrives at sink (the groups join some time
// after the daemon starts); true once the path carries.
bool waitForPath(const UdpSocket& sender, int rxPort, const UdpSocket& sink) {
    // Pre-incremented, so the first probe carries 0x7f000001. Each attempt sends one probe and
    // listens 50 ms for any datagram at the sink, so a probe sent earlier can be the one that
    // counts.
    uint32_t tag = 0x7f000000;
    const bool carried = waitUntil(
        [&] {
            sender.sendTo(rxPort, payload(++tag));
            Bytes got;
            return sink.receive(got, 50);
        },
        kDeadlineMs);
    // Drops the probes that have already arrived so later reads see test data. Probes still in
    // flight can arrive later, which is why the tests read with receiveData.
    sink.drain();
    return carried;
}

// Opens only an existing semaphore (oflag 0 creates nothing), so this returns false until the
// daemon has created it. The handle is closed without unlinking, leaving the name to the daemon.
bool postSemaphore(const std::string& name) {
    sem_t* s = ::sem_open(name.c_str(), 0);
    if (s == SEM_FAILED) {
        return false;
    }
    const bool posted = ::sem_post(s) == 0;
    ::sem_close(s);
    return posted;
}

// The process id plus a per-process counter keep names apart between test processes and between
// tests in one process, e.g. "/tessal-e2e-e2e-4242-1". The leading slash is the form POSIX named
// semaphores take.
std::string uniqueSemaphoreName(const char* what) {
    static std::atomic<int> n{0};
    return "/tessal-e2e-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// The daemon listens on rxPort and sends what the group carries to txPort. A test socket bound on
// txPort therefore sees the group's output, and sending to rxPort feeds the group.
std::string rawGroup(const std::string& id, int rxPort, int txPort) {
    return R"({"id":")" + id + R"(","name":"group )" + id + R"(","type":3,"interfaceName":"lo","blockAdvertising":true,)" +
           R"("rx":{"address":"127.0.0.1","port":)" + std::to_string(rxPort) + R"(},)" +
           R"("tx":{"address":"127.0.0.1","port":)" + std::to_string(txPort) + "}}";
}

// Adds to the daemon fixture the bridging-file configuration and the name of the semaphore to
// post. _semaphore always belongs to the most recent bridgingDaemon call.
class BridgeEndToEndTest : public DaemonTestSupport::DaemonFixture {
protected:
    // A daemon configuration reading the bridging file once at start (check
    // interval 0) and on every post of its own semaphore.
    std::string bridgingDaemon(const std::string& name, const std::string& bridgingPath, const std::string& extra = "") {
        // Side effect: replaces _semaphore, so a test that starts two bridging daemons can post
        // only to the second. extra is appended verbatim after the closing quote, so it must begin
        // with a comma.
        _semaphore = uniqueSemaphoreName(name.c_str());
        return runnableConfiguration(name, R"(,"bridgingConfigurationFileName":")" + bridgingPath +
                                               R"(","bridgingConfigurationFileCheckSecs":0,)" +
                                               R"("configurationCheckSignalName":")" + _semaphore + "\"" + extra);
    }

    // bridges and groups are comma-joined JSON fragments. An empty bridges string yields an empty
    // array, which the first test uses to remove every bridge.
    std::string bridging(const std::string& bridges, const std::string& groups) {
        return R"({"bridges":[)" + bridges + R"(],"groups":[)" + groups + "]}";
    }

    std::string _semaphore;
};

TEST_F(BridgeEndToEndTest, RawBridgeForwardsBothWaysAndFollowsItsFile) {
    UdpSocket sinkA;  // gA's tx
    UdpSocket sinkB;  // gB's tx
    UdpSocket sender;
    const int rxA = freeUdpPort();
    const int rxB = freeUdpPort();
    // Cross-wired: what enters gA at rxA leaves through gB to sinkB, and what enters gB at rxB
    // leaves through gA to sinkA.
    const std::string groups = rawGroup("gA", rxA, sinkA.port()) + "," + rawGroup("gB", rxB, sinkB.port());
    const std::string b1 = R"({"id":"b1","name":"bridge one","groups":["gA","gB"]})";
    const std::string file = writeFile("bridging.json", bridging(b1, groups));
    const int healthPort = freePort();
    Daemon d(outputFile("e2e"),
             {"-cfg:" + bridgingDaemon("e2e", file,
                                       R"(,"externalHealthCheckResponder":{"listenPort":)" +
                                           std::to_string(healthPort) + "}"),
              "-ll:4"});
    // Each direction is probed on its own, since each group joins in its own time.
    ASSERT_TRUE(waitForPath(sender, rxA, sinkB)) << d.output();
    ASSERT_TRUE(waitForPath(sender, rxB, sinkA)) << d.output();

    // Byte-identical, both ways.
    for (uint32_t i = 1; i <= 20; i++) {
        // Lengths grow from 137 to 840 bytes to check byte-identity across sizes. Tags 1 to 20 and
        // 1001 to 1020 have first byte 0, so receiveData never takes them for probes.
        const Bytes a = payload(i, 100 + i * 37);
        ASSERT_TRUE(sender.sendTo(rxA, a));
        Bytes got;
        ASSERT_TRUE(sinkB.receiveData(got, kDeadlineMs)) << i;
        EXPECT_EQ(got, a) << i;
        const Bytes b = payload(1000 + i);
        ASSERT_TRUE(sender.sendTo(rxB, b));
        ASSERT_TRUE(sinkA.receiveData(got, kDeadlineMs)) << i;
        EXPECT_EQ(got, b) << i;
    }
    EXPECT_TRUE(d.waitForOutput("onGroupConnected : 'gA'")) << d.output();
    EXPECT_TRUE(d.waitForOutput("onBridgeCreated : 'b1'")) << d.output();
    // The daemon runs the engine without hardware audio: the null speaker its
    // audio groups play into is the one device.
    EXPECT_TRUE(d.waitForOutput("onEngineStarted null speaker device ID is 1")) << d.output();

    // A malformed file changes nothing: b1 keeps forwarding.
    writeFile("bridging.json", "{\"bridges\": [");
    // The file is rewritten before the post so that the check the post asks for reads the new
    // content.
    ASSERT_TRUE(postSemaphore(_semaphore));
    ASSERT_TRUE(d.waitForOutput("loadBridgingConfigurationFromJson cannot deserialize json")) << d.output();
    // After the error is logged, the old bridge must still carry a fresh datagram unchanged.
    ASSERT_TRUE(sender.sendTo(rxA, payload(77)));
    Bytes got;
    ASSERT_TRUE(sinkB.receiveData(got, kDeadlineMs));
    EXPECT_EQ(got, payload(77));

    // Without b1 both groups go, and gA's receive port is free again.
    writeFile("bridging.json", bridging("", groups));
    // The new file keeps the group definitions but has no bridges. The log then shows both groups
    // being deleted, which means groups that no bridge uses are removed.
    ASSERT_TRUE(postSemaphore(_semaphore));
    ASSERT_TRUE(d.waitForOutput("checkOnBridges deleting unused bridge b1")) << d.output();
    EXPECT_TRUE(d.waitForOutput("checkOnGroups deleting unused group gA")) << d.output();
    EXPECT_TRUE(d.waitForOutput("checkOnGroups deleting unused group gB")) << d.output();
    // The temporary socket binds rxA and closes at once. Success means the daemon has released
    // gA's receive port.
    EXPECT_TRUE(waitUntil([&] { return UdpSocket(rxA).bound(); }, kDeadlineMs));

    // A clean SIGINT stop is expected to exit with status 0.
    d.signal(SIGINT);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
}

// Mode 1 with two raw groups: no test sockets are needed, because neither group nor the bridge may
// be created.
TEST_F(BridgeEndToEndTest, AudioModeRefusesRawGroups) {
    const int rxA = freeUdpPort();
    const std::string file = writeFile(
        "bridging.json", bridging(R"({"id":"b1","groups":["gA","gB"]})",
                                  rawGroup("gA", rxA, freeUdpPort()) + "," + rawGroup("gB", freeUdpPort(), freeUdpPort())));
    Daemon d(outputFile("audio"), {"-cfg:" + bridgingDaemon("audio", file, R"(,"mode":1)"), "-ll:4"});
    ASSERT_TRUE(d.waitForOutput("system mode is audio but group 'gA' is not of type 1 (gtAudio)")) << d.output();
    // Waiting for a checkOnBridges line makes sure a pass over the bridges has run, so the absence
    // of "creating" lines checked after exit is meaningful.
    ASSERT_TRUE(d.waitForOutput("checkOnBridges")) << d.output();
    // Any line written means the stop-signal handler is in place: the daemon
    // takes the signal over before it writes anything.
    d.signal(SIGINT);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
    EXPECT_EQ(d.output().find("creating group"), std::string::npos) << d.output();
    EXPECT_EQ(d.output().find("creating bridge"), std::string::npos) << d.output();
}

TEST_F(BridgeEndToEndTest, ElectionBindingWithoutAndWithNodes) {
    UdpSocket sender;
    {
        // The first daemon and sinkB live only in this block, so their ports are released before
        // the second daemon starts.
        UdpSocket sinkB;
        const int rxA = freeUdpPort();
        const std::string file = writeFile(
            "bridging.json",
            bridging(R"({"id":"b1","groups":["gA","gB"],"nsmResource":{"id":"r1"}})",
                     rawGroup("gA", rxA, freeUdpPort()) + "," + rawGroup("gB", freeUdpPort(), sinkB.port())));
        Daemon d(outputFile("nonodes"), {"-cfg:" + bridgingDaemon("nonodes", file)});
        // The path carrying shows that b1 runs despite its failed binding. The log line is then
        // checked once, since it must have been written before the bridge forwarded.
        ASSERT_TRUE(waitForPath(sender, rxA, sinkB)) << d.output();
        EXPECT_NE(d.output().find("bridge 'b1' nsmResource 'r1' NSM binding failed (no NSM nodes configured) "
                                  "\xE2\x80\x94 ignoring resource gating"),
                  std::string::npos)
            << d.output();
        d.signal(SIGINT);
        ASSERT_EQ(d.waitForExit(), 0) << d.output();
    }

    // One configured node: b1 is bound to it and does not run (no machine
    // runs for it here); b2 is not gated and forwards.
    UdpSocket sinkB;
    UdpSocket sinkD;
    const int rxA = freeUdpPort();
    const int rxC = freeUdpPort();
    const std::string file = writeFile(
        "bridging2.json",
        bridging(R"({"id":"b1","groups":["gA","gB"],"nsmResource":{"id":"r1"}},{"id":"b2","groups":["gC","gD"]})",
                 rawGroup("gA", rxA, freeUdpPort()) + "," + rawGroup("gB", freeUdpPort(), sinkB.port()) + "," +
                     rawGroup("gC", rxC, freeUdpPort()) + "," + rawGroup("gD", freeUdpPort(), sinkD.port())));
    Daemon d(outputFile("onenode"),
             {"-cfg:" + bridgingDaemon("onenode", file,
                                       R"(,"nsm":{"nodes":[{"id":"n1","domainId":"d1","stateMachine":)"
                                       R"({"networking":{"address":"239.255.77.1","port":47977}}}]})"),
              "-ll:4"});
    // Only b2's path is probed; b1 must stay down.
    ASSERT_TRUE(waitForPath(sender, rxC, sinkD)) << d.output();
    EXPECT_TRUE(d.waitForOutput("processBridgingConfiguration bridge b1 is inactive (enabled=1, active=0, "
                                "nsmDomainId='d1', resource='r1')"))
        << d.output();
    // No creation line for b1 must exist, not merely none yet.
    EXPECT_EQ(d.output().find("checkOnBridges creating bridge b1"), std::string::npos) << d.output();
    EXPECT_TRUE(UdpSocket(rxA).bound()) << "gA is bridged by no running bridge and was never created";
    d.signal(SIGINT);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
}

// A slow bridging command run for a semaphore post does not hold
// "bridgeSrvMainQ", whose watchdog (on, aborting on a hang of 2 s) would
// otherwise end the daemon.
TEST_F(BridgeEndToEndTest, SlowCommandForAPostDoesNotEndTheDaemon) {
    // Same bridge setup, but the content comes from a shell command that takes 5 s, longer than
    // the 2 s hang limit configured below.
    UdpSocket sinkB;
    UdpSocket sender;
    const int rxA = freeUdpPort();
    const std::string file = writeFile(
        "bridging.json", bridging(R"({"id":"b1","groups":["gA","gB"]})",
                                  rawGroup("gA", rxA, freeUdpPort()) + "," + rawGroup("gB", freeUdpPort(), sinkB.port())));
    _semaphore = uniqueSemaphoreName("slow");
    const std::string command = "sleep 5; cat " + file;
    const std::string path = runnableConfiguration(
        "slow", R"(,"bridgingConfigurationFileCommand":")" + command +
                    R"(","bridgingConfigurationFileCheckSecs":0,"configurationCheckSignalName":")" + _semaphore +
                    R"(","internals":{"watchdog":{"enabled":true,"hangDetectionMs":2000,"abortOnHang":true}})");
    Daemon d(outputFile("slow"), {"-cfg:" + path, "-ll:4"});
    // The startup run of the command also sleeps 5 s, so this wait must fit that delay within
    // kDeadlineMs.
    ASSERT_TRUE(waitForPath(sender, rxA, sinkB)) << d.output();

    ASSERT_TRUE(postSemaphore(_semaphore));
    ASSERT_TRUE(d.waitForOutput("requestImmediateConfigurationCheck(signalled)")) << d.output();
    // The command's output is processed once it ends, 5 s later.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string out = d.output();
            size_t n = 0;
            for (size_t at = out.find("processBridgingContentChange"); at != std::string::npos;
                 at = out.find("processBridgingContentChange", at + 1)) {
                n++;
            }
            return n >= 2;
        },
        kDeadlineMs))
        << d.output();
    EXPECT_FALSE(d.poll()) << d.output();
    // A datagram forwarded after the slow run proves the daemon outlived the 2 s watchdog limit.
    ASSERT_TRUE(sender.sendTo(rxA, payload(5)));
    Bytes got;
    EXPECT_TRUE(sinkB.receiveData(got, kDeadlineMs));
    d.signal(SIGINT);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
}

// Two daemons listening on one semaphore name both stop in order, although
// either may take the post meant to wake the other's listener.
TEST_F(BridgeEndToEndTest, TwoDaemonsSharingASemaphoreBothStop) {
    // Neither daemon has a bridging file; they share only the semaphore name, which is what the
    // test is about.
    const std::string shared = uniqueSemaphoreName("shared");
    const std::string extra = R"(,"configurationCheckSignalName":")" + shared + "\"";
    Daemon first(outputFile("first"), {"-cfg:" + runnableConfiguration("first", extra)});
    Daemon second(outputFile("second"), {"-cfg:" + runnableConfiguration("second", extra)});
    ASSERT_TRUE(first.waitForOutput("reached non-interactive running state")) << first.output();
    ASSERT_TRUE(second.waitForOutput("reached non-interactive running state")) << second.output();
    // Both are signalled back to back, so both shut down while sharing the name. A "hung shutdown"
    // line in either output fails the test.
    first.signal(SIGINT);
    second.signal(SIGINT);
    EXPECT_EQ(first.waitForExit(), 0) << first.output();
    EXPECT_EQ(second.waitForExit(), 0) << second.output();
    EXPECT_EQ(first.output().find("hung shutdown"), std::string::npos);
    EXPECT_EQ(second.output().find("hung shutdown"), std::string::npos);
}

// The status file and the console of a running raw bridge: every detail flag
// on, the records' states, gA's receive counter, no election, the health-check
// count; "b" shows b1 and its groups "OK", "cfg" masks the secrets.
TEST_F(BridgeEndToEndTest, StatusFileAndConsoleShowTheBridge) {
    using ConfigurationObjects::json;
    UdpSocket sinkA;
    UdpSocket sinkB;
    UdpSocket sender;
    const int rxA = freeUdpPort();
    const int rxB = freeUdpPort();
    const std::string groups = rawGroup("gA", rxA, sinkA.port()) + "," + rawGroup("gB", rxB, sinkB.port());
    const std::string file =
        writeFile("bridging.json", bridging(R"({"id":"b1","name":"bridge one","groups":["gA","gB"]})", groups));
    const int healthPort = freePort();
    const std::string status = _scratch.file("status.json");
    // The configuration also carries two secrets, checked later to be masked in the console and
    // absent from the output.
    Daemon d(outputFile("report"),
             {"-cfg:" + bridgingDaemon("report", file,
                                       R"(,"externalHealthCheckResponder":{"listenPort":)" +
                                           std::to_string(healthPort) +
                                           R"(},"certStorePasswordHex":"C0FFEE00","statusUpload":{"apiKey":"k3y"},)" +
                                           R"("statusReport":{"enabled":true,"intervalSecs":1,"fileName":")" + status +
                                           R"(","includeGroupDetail":true,"includeBridgeDetail":true,)" +
                                           R"("includeBridgeGroupDetail":true})"),
              "-interactive"},
             true);

    // The file is replaced whole, so every read parses.
    json report;
    // Parses with exceptions off, so a missing, empty or bad file yields a discarded value instead
    // of throwing. The "groups" key must also be present before the report counts as ready.
    auto read = [&] {
        std::ifstream in(status, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        report = json::parse(s.str(), nullptr, false);
        return !report.is_discarded() && report.is_object() && report.contains("groups");
    };
    // Non-const operator[] on nlohmann json inserts nulls for missing members rather than
    // throwing, so comparisons stay false until the report has them.
    auto state = [&](const char* list, size_t i) { return report[list]["detail"][i]["state"]; };
    ASSERT_TRUE(waitUntil(
        [&] {
            return read() && report["bridges"]["count"] == 1 && report["groups"]["count"] == 2 &&
                   state("bridges", 0) == 1 && state("groups", 0) == 1 && state("groups", 1) == 1;
        },
        kDeadlineMs))
        << report.dump() << d.output();
    // Compared as a whole object, so any extra or missing member in the bridge detail fails.
    EXPECT_EQ(report["bridges"]["detail"][0],
              json::parse(R"({"id":"b1","name":"bridge one","state":1,"enabled":true,"active":true,)"
                          R"("groups":["gA","gB"]})"));
    EXPECT_EQ(report["groups"]["detail"][0]["id"], "gA");
    EXPECT_EQ(report["groups"]["detail"][1]["id"], "gB");
    // No NSM nodes and no resources are configured, so both lists must be empty.
    EXPECT_EQ(report["nsm"], json::parse(R"({"nodes":[]})"));
    EXPECT_EQ(report["resources"], json::array());

    // Only these datagrams go to gA's receive port (the path is probed the
    // other way).
    ASSERT_TRUE(waitForPath(sender, rxB, sinkA)) << d.output();
    const int sent = 25;
    for (int i = 0; i < sent; i++) {
        ASSERT_TRUE(sender.sendTo(rxA, payload(static_cast<uint32_t>(i))));
        Bytes got;
        // Plain receive suffices here: no probes were sent from rxA, so nothing but these
        // datagrams reaches sinkB.
        ASSERT_TRUE(sinkB.receive(got, kDeadlineMs)) << i;
    }
    // Exact equality: a count above 25 would mean something else reached gA's receive port.
    EXPECT_TRUE(waitUntil([&] { return read() && report["groups"]["detail"][0]["rxTraffic"]["packets"] == sent; },
                          kDeadlineMs))
        << report.dump();

    const int k = 4;
    for (int i = 0; i < k; i++) {
        int fd = -1;
        // fd is set inside the predicate, so the successful connection is the one closed. Each of
        // the four connections must count as one health check.
        ASSERT_TRUE(waitUntil([&] { return (fd = DaemonTestSupport::connectTo(healthPort)) >= 0; }, kDeadlineMs));
        ::close(fd);
    }
    EXPECT_TRUE(waitUntil([&] { return read() && report["healthChecks"]["count"] == k; }, kDeadlineMs))
        << report.dump();

    d.type("b\n");
    // The console's "b" listing pads names into fixed-width columns; the spaces match that layout
    // exactly.
    EXPECT_TRUE(d.waitForOutput(std::string("\nb1 (bridge one)") + std::string(41, ' ') + " " +
                                std::string(12, ' ') + "OK\n"))
        << d.output();
    EXPECT_TRUE(d.waitForOutput(std::string(16, ' ') + "gA " + std::string(24, ' ') + "(group gA) " +
                                std::string(12, ' ') + "OK"))
        << d.output();
    EXPECT_TRUE(d.waitForOutput(std::string(16, ' ') + "gB " + std::string(24, ' ') + "(group gB) " +
                                std::string(12, ' ') + "OK"))
        << d.output();
    d.type("cfg\n");
    EXPECT_TRUE(d.waitForOutput("\"certStorePasswordHex\": \"********\"")) << d.output();
    EXPECT_TRUE(d.waitForOutput("\"apiKey\": \"********\"")) << d.output();
    d.type("q\n");
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
    // After exit, the raw password must appear nowhere in the output, not even in the
    // configuration the console printed.
    EXPECT_EQ(d.output().find("C0FFEE00"), std::string::npos);
}

// Overlapping matches count because the search restarts one past each hit: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

// The bridging file as an operator edits it, watched every second: each bad
// version is told once (file and reason), the bridges of the last good one go
// on forwarding throughout, and the next good version is applied.
TEST_F(BridgeEndToEndTest, BadVersionsOfTheFileAreToldOnceEachWhileTheLastGoodOneRuns) {
    UdpSocket sinkB;
    UdpSocket sinkD;
    UdpSocket sender;
    const int rxA = freeUdpPort();
    const int rxC = freeUdpPort();
    const std::string b1 = R"({"id":"b1","groups":["gA","gB"]})";
    const std::string groups = rawGroup("gA", rxA, freeUdpPort()) + "," + rawGroup("gB", freeUdpPort(), sinkB.port());
    const std::string file = writeFile("bridging.json", bridging(b1, groups));
    // Each version replaces the file whole, as an editor saving through a
    // temporary file does: the watcher never sees one half written.
    auto replace = [&](const std::string& text) {
        // rename replaces the target in one step when both paths are on one filesystem, so the
        // watcher sees either the old or the new content.
        const std::string temporary = writeFile("bridging.json.tmp", text);
        ASSERT_EQ(::rename(temporary.c_str(), file.c_str()), 0);
    };
    _semaphore = uniqueSemaphoreName("edits");
    const std::string path = runnableConfiguration(
        "edits", R"(,"bridgingConfigurationFileName":")" + file +
                     R"(","bridgingConfigurationFileCheckSecs":1,"configurationCheckSignalName":")" + _semaphore + "\"");
    Daemon d(outputFile("edits"), {"-cfg:" + path});
    ASSERT_TRUE(waitForPath(sender, rxA, sinkB)) << d.output();

    uint32_t tag = 0;
    // tag keeps counting across calls, so no datagram repeats. The tags stay small, so their first
    // byte is 0 and receiveData keeps them.
    auto crosses = [&](int count) {
        for (int i = 0; i < count; i++) {
            const Bytes bytes = payload(++tag);
            ASSERT_TRUE(sender.sendTo(rxA, bytes));
            Bytes got;
            ASSERT_TRUE(sinkB.receiveData(got, kDeadlineMs)) << tag;
            EXPECT_EQ(got, bytes) << tag;
        }
    };
    const std::string source = "E/BridgeServer: bridging configuration from file '" + file + "' ";
    struct Bad {
        std::string text;
        std::string line;
    };
    // Three bad versions: invalid JSON, a "bridges" that is not an array, and an empty file. The
    // first two contain "s3cret", which is checked at the end never to reach the output.
    const std::vector<Bad> bad{
        {R"({"bridges":[{"id":"b1","apiKey":s3cret)",
         source + "is not valid JSON: parse error at line 1, column 33: syntax error while parsing value - invalid "
                  "literal (byte 33)"},
        {R"({"bridges":{"id":"s3cret"}})", source + "has a \"bridges\" member that is not an array"},
        {"", "E/BridgeServer: bridging configuration file '" + file + "' is empty"},
    };
    // told is the number of bad versions written so far; each must add exactly one generic
    // load-failure line.
    size_t told = 0;
    for (const Bad& b : bad) {
        replace(b.text);
        ASSERT_TRUE(waitUntil([&] { return d.output().find(b.line) != std::string::npos; }, kDeadlineMs))
            << b.line << "\n" << d.output();
        told++;
        crosses(30);  // the watcher polls on meanwhile
        const std::string out = d.output();
        // Exactly once: while the file stays unchanged, the same bad version must not be reported
        // again.
        EXPECT_EQ(occurrences(out, b.line), 1u) << out;
        EXPECT_EQ(occurrences(out, "loadBridgingConfigurationFromJson cannot deserialize json") +
                      occurrences(out, "could not read bridging configuration from"),
                  told)
            << out;
    }

    // A file that is gone: its reason, once.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    const std::string gone =
        "E/BridgeServer: cannot read bridging configuration file '" + file + "': No such file or directory";
    ASSERT_TRUE(d.waitForOutput(gone)) << d.output();
    crosses(30);
    EXPECT_EQ(occurrences(d.output(), gone), 1u) << d.output();

    // Fixed, with a second bridge: applied.
    const std::string b2 = R"({"id":"b2","groups":["gC","gD"]})";
    // Written while the watcher runs, with no post: the periodic check alone must pick up b2 and
    // its two groups.
    replace(bridging(b1 + "," + b2,
                     groups + "," + rawGroup("gC", rxC, freeUdpPort()) + "," + rawGroup("gD", freeUdpPort(), sinkD.port())));
    ASSERT_TRUE(waitForPath(sender, rxC, sinkD)) << d.output();
    crosses(5);
    EXPECT_EQ(d.output().find("s3cret"), std::string::npos);
    // SIGTERM must also give a clean exit with status 0.
    d.signal(SIGTERM);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
}

// A target group whose receive port another socket holds retries its bind;
// what is bridged to it meanwhile waits in its connection's send queue and
// leaves, in order, once the port is free and its sender runs. The status
// report then counts what the receiver saw.
TEST_F(BridgeEndToEndTest, DatagramsForAGroupWaitingForItsPortLeaveOnceItJoins) {
    using ConfigurationObjects::json;
    UdpSocket sinkB;
    UdpSocket sender;
    const int rxA = freeUdpPort();
    // Binds a free port first and gives its number to gB as its receive port, so the daemon's bind
    // for gB fails until holder is reset.
    auto holder = std::make_unique<UdpSocket>();  // gB's receive port, taken
    const int rxB = holder->port();
    const std::string file = writeFile(
        "bridging.json", bridging(R"({"id":"b1","groups":["gA","gB"]})",
                                  rawGroup("gA", rxA, freeUdpPort()) + "," + rawGroup("gB", rxB, sinkB.port())));
    const std::string status = _scratch.file("status.json");
    Daemon d(outputFile("held"),
             {"-cfg:" + bridgingDaemon("held", file,
                                       R"(,"statusReport":{"enabled":true,"intervalSecs":1,"fileName":")" + status +
                                           R"(","includeGroupDetail":true,"includeBridgeDetail":true})"),
              "-ll:4"});
    // gB's failure comes first, yet the bridge is still created and gA joins.
    ASSERT_TRUE(d.waitForOutput("onGroupConnectFailed : 'gB'")) << d.output();
    ASSERT_TRUE(d.waitForOutput("onBridgeCreated : 'b1'")) << d.output();
    ASSERT_TRUE(d.waitForOutput("onGroupConnected : 'gA'")) << d.output();

    json report;
    // Returns gB's entry in the status report, or a null json when the file, the detail list or gB
    // is missing.
    auto gB = [&]() -> json {
        std::ifstream in(status, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        report = json::parse(text.str(), nullptr, false);
        if (report.is_discarded() || !report.contains("groups") || !report["groups"].contains("detail")) {
            return json();
        }
        for (const json& g : report["groups"]["detail"]) {
            if (g["id"] == "gB") {
                return g;
            }
        }
        return json();
    };
    const int early = 10;
    for (int i = 0; i < early; i++) {
        ASSERT_TRUE(sender.sendTo(rxA, payload(static_cast<uint32_t>(i))));
    }
    // Handed to gB's connection while its bind still fails.
    ASSERT_TRUE(waitUntil(
        [&] {
            const json g = gB();
            // The report counts ten packets sent for gB while its bind still fails, so they were
            // counted when handed to its connection, before leaving.
            return g.is_object() && g["txTraffic"]["packets"] == early;
        },
        kDeadlineMs))
        << report.dump() << d.output();
    Bytes got;
    // Timeout 0 only checks that nothing has arrived yet.
    EXPECT_FALSE(sinkB.receive(got, 0)) << "gB sent before it could bind";

    // Closing the holder frees rxB. The ten queued datagrams must then arrive in order, tags 0 to
    // 9.
    holder.reset();
    for (int i = 0; i < early; i++) {
        ASSERT_TRUE(sinkB.receive(got, kDeadlineMs)) << i << d.output();
        EXPECT_EQ(got, payload(static_cast<uint32_t>(i))) << i;
    }
    ASSERT_TRUE(d.waitForOutput("onGroupConnected : 'gB'")) << d.output();
    const int later = 5;
    for (int i = early; i < early + later; i++) {
        ASSERT_TRUE(sender.sendTo(rxA, payload(static_cast<uint32_t>(i))));
        ASSERT_TRUE(sinkB.receive(got, kDeadlineMs)) << i;
        EXPECT_EQ(got, payload(static_cast<uint32_t>(i))) << i;
    }
    // A check with timeout 0: no extra datagram, so nothing queued was sent twice.
    EXPECT_FALSE(sinkB.receive(got, 0)) << "nothing twice";
    ASSERT_TRUE(waitUntil(
        [&] {
            const json g = gB();
            // In the end gB is connected with 15 sent (10 queued plus 5 later), and no errors are
            // counted.
            return g.is_object() && g["state"] == 1 && g["txTraffic"]["packets"] == early + later;
        },
        kDeadlineMs))
        << report.dump();
    EXPECT_EQ(gB()["txTraffic"]["errors"], 0);
    d.signal(SIGTERM);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
}

// ---------------------------------------------------------------------------
// Audio bridges: G.711 spoken into gA leaves gB as Opus
// ---------------------------------------------------------------------------

std::string audioGroup(const std::string& id, int rxPort, int txPort, int encoder) {
    // Audio groups take the encoder id chosen by the caller and 20 ms framing for what they send.
    return R"({"id":")" + id + R"(","name":"audio )" + id + R"(","type":1,"interfaceName":"lo","blockAdvertising":true,)" +
           R"("rx":{"address":"127.0.0.1","port":)" + std::to_string(rxPort) + R"(},)" +
           R"("tx":{"address":"127.0.0.1","port":)" + std::to_string(txPort) + R"(},)" +
           R"("txAudio":{"encoder":)" + std::to_string(encoder) + R"(,"framingMs":20}})";
}

constexpr int kUlaw = 1;       // G.711 mu-law
constexpr int kOpus16k = 25;   // Opus at 16 kbit/s, payload type 118
// At 8000 Hz, 20 ms is 160 samples, the packet size and timestamp step used by talk().
constexpr int kRate = 8000;
constexpr double kToneAmplitude = 8231.0;  // -15 dBFS RMS

// One RTP packet as it left gB.
struct HeardRtp {
    uint32_t ssrc = 0;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    Bytes payload;
};

// Parses an RTP header: 12 fixed bytes, 4 more per CSRC (low nibble of byte 0), and, when the X
// bit 0x10 is set, a 4-byte extension header plus its length in 32-bit words. Packets under 12
// bytes give the default record: SSRC 0 and no payload. For byte 0 = 0x80 the payload starts at
// byte 12. If the extension claims more than the packet holds, the payload stays empty.
HeardRtp readHeard(const Bytes& b) {
    HeardRtp h;
    if (b.size() < 12) {
        return h;
    }
    // The mask drops the marker bit, leaving the 7-bit payload type.
    h.payloadType = b[1] & 0x7f;
    h.sequence = static_cast<uint16_t>((b[2] << 8) | b[3]);
    h.timestamp = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
    h.ssrc = (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
    size_t at = 12 + 4 * (b[0] & 0x0f);
    if ((b[0] & 0x10) != 0 && b.size() >= at + 4) {
        at += 4 + 4 * ((b[at + 2] << 8) | b[at + 3]);
    }
    if (at <= b.size()) {
        h.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
    }
    return h;
}

class AudioBridgeEndToEndTest : public BridgeEndToEndTest {
protected:
    // Talkers of tones (hz each, one socket each, their own SSRC) into rxPort
    // for the seconds, one 20 ms mu-law packet per talker every 20 ms.
    static void talk(int rxPort, const std::vector<double>& hz, double seconds) {
        // The mu-law tables are set up before linearToUlaw is used below.
        G711::initializeTables();
        std::vector<std::unique_ptr<UdpSocket>> talkers;
        for (size_t t = 0; t < hz.size(); t++) {
            talkers.push_back(std::make_unique<UdpSocket>());
        }
        // 50 packets per second of 20 ms: 5 s gives 250 packets per talker, and 3 s gives 150.
        const int packets = static_cast<int>(seconds * 50);
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; n < packets; n++) {
            for (size_t t = 0; t < hz.size(); t++) {
                // Starting each tone at sample n*160 keeps it continuous from one packet to the
                // next.
                const auto pcm = TestSupport::sineTone(hz[t], kToneAmplitude, kRate, size_t(n) * 160, 160);
                // 0x80 is RTP version 2 with no padding, extension or CSRC. The second byte sets
                // the marker on the first packet only and payload type 0, PCMU.
                Bytes packet{0x80, static_cast<uint8_t>(n == 0 ? 0x80 : 0x00)};
                const uint16_t sequence = static_cast<uint16_t>(n + 1);
                const uint32_t timestamp = static_cast<uint32_t>(n * 160);
                // Talkers differ in the low byte of their SSRC, so each is a separate source to
                // the daemon.
                const uint32_t ssrc = 0x51000000u + static_cast<uint32_t>(t);
                packet.push_back(static_cast<uint8_t>(sequence >> 8));
                packet.push_back(static_cast<uint8_t>(sequence));
                for (uint32_t v : {timestamp, ssrc}) {
                    for (int shift = 24; shift >= 0; shift -= 8) {
                        packet.push_back(static_cast<uint8_t>(v >> shift));
                    }
                }
                for (int16_t s : pcm) {
                    packet.push_back(G711::linearToUlaw(s));
                }
                ASSERT_TRUE(talkers[t]->sendTo(rxPort, packet));
            }
            next += std::chrono::milliseconds(20);
            // Sleeping until an absolute time keeps the 20 ms pace from drifting as the per-packet
            // work adds up.
            std::this_thread::sleep_until(next);
        }
    }

    // Talks as talk() does while a thread hears what reaches the sink: from
    // the first packet until the sink stays quiet for 3 s (the bridged
    // streams end a moment after the talk).
    static std::vector<HeardRtp> talkAndHear(int rxPort, const std::vector<double>& hz, double seconds,
                                             const UdpSocket& sink) {
        std::vector<HeardRtp> heard;
        // heard is written only by this thread and read only after join, so it needs no lock.
        std::thread hearing([&] {
            Bytes b;
            // The first packet may take up to kDeadlineMs; after that, 3 s without a packet ends
            // the hearing.
            for (int quietMs = kDeadlineMs; sink.receive(b, quietMs); quietMs = 3000) {
                heard.push_back(readHeard(b));
            }
        });
        talk(rxPort, hz, seconds);
        hearing.join();
        return heard;
    }

    // The decoded audio of one SSRC's packets that carry a payload, checking
    // on the way that they are consecutive Opus packets of 20 ms.
    static std::vector<int16_t> decodeStream(const std::vector<HeardRtp>& heard, uint32_t ssrc) {
        OpusCodecDecoder decoder;
        // Decoding at 8 kHz mono makes each 20 ms Opus frame 160 samples, which is checked below.
        TestSupport::setEngineFormat(decoder, kRate, 1);
        EXPECT_TRUE(decoder.start());
        std::vector<int16_t> decoded;
        std::vector<int16_t> out(4000);
        const HeardRtp* previous = nullptr;
        const HeardRtp* previousAudio = nullptr;
        for (const HeardRtp& h : heard) {
            if (h.ssrc != ssrc) {
                continue;
            }
            if (previous != nullptr) {
                // The sequence check covers header-only packets too, and the uint16_t cast lets
                // 65535 be followed by 0.
                EXPECT_EQ(h.sequence, static_cast<uint16_t>(previous->sequence + 1)) << "consecutive";
            }
            previous = &h;
            if (h.payload.empty()) {
                continue;  // a header-only marker
            }
            EXPECT_EQ(h.payloadType, 118);
            if (previousAudio != nullptr) {
                // The unsigned subtraction also gives 960 across a timestamp wrap.
                EXPECT_EQ(h.timestamp - previousAudio->timestamp, 960u) << "20 ms at the 48 kHz clock";
            }
            previousAudio = &h;
            const int32_t n = decoder.decode(h.payload.data(), h.payload.size(), out.data(), out.size());
            EXPECT_EQ(n, 160);
            if (n > 0) {
                decoded.insert(decoded.end(), out.begin(), out.begin() + n);
            }
        }
        return decoded;
    }

    // Started on a two-group audio bridge in the mode, with its status file;
    // returns once both groups are connected and b1 exists.
    std::unique_ptr<Daemon> startAudioBridge(int mode, int rxA, int rxB, int sinkB) {
        // gA's output is mu-law and gB's is Opus. sinkB is the port of the test socket that
        // receives gB's output.
        _status = _scratch.file("status.json");
        const std::string file = writeFile(
            "bridging.json", bridging(R"({"id":"b1","groups":["gA","gB"]})",
                                      audioGroup("gA", rxA, freeUdpPort(), kUlaw) + "," +
                                          audioGroup("gB", rxB, sinkB, kOpus16k)));
        auto d = std::make_unique<Daemon>(
            outputFile("audio"),
            std::vector<std::string>{
                "-cfg:" + bridgingDaemon("audio", file,
                                         R"(,"mode":)" + std::to_string(mode) +
                                             R"(,"statusReport":{"enabled":true,"intervalSecs":1,"fileName":")" +
                                             _status + R"(","includeGroupDetail":true})"),
                "-ll:4"});
        // EXPECT rather than ASSERT because the function returns a value; the test goes on and
        // fails later if the bridge is missing.
        EXPECT_TRUE(d->waitForOutput("onBridgeCreated : 'b1'")) << d->output();
        EXPECT_TRUE(d->waitForOutput("onGroupConnected : 'gA'")) << d->output();
        EXPECT_TRUE(d->waitForOutput("onGroupConnected : 'gB'")) << d->output();
        return d;
    }

    // gA's received packets in the status file, once it says so many.
    bool statusCountsReceived(int packets) {
        // Exact equality: waitUntil gives up and returns false if the count overshoots and never
        // equals packets.
        return waitUntil(
            [&] {
                std::ifstream in(_status, std::ios::binary);
                std::stringstream text;
                text << in.rdbuf();
                const auto report = ConfigurationObjects::json::parse(text.str(), nullptr, false);
                if (report.is_discarded() || !report.contains("groups") || !report["groups"].contains("detail")) {
                    return false;
                }
                for (const auto& g : report["groups"]["detail"]) {
                    if (g["id"] == "gA") {
                        return g["rxTraffic"]["packets"] == packets;
                    }
                }
                return false;
            },
            kDeadlineMs);
    }

    static std::map<uint32_t, size_t> audioPacketsBySsrc(const std::vector<HeardRtp>& heard) {
        std::map<uint32_t, size_t> n;
        for (const HeardRtp& h : heard) {
            // A header-only packet still creates its SSRC's entry with a count of 0, so the map's
            // size is the number of SSRCs heard.
            n[h.ssrc] += h.payload.empty() ? 0 : 1;
        }
        return n;
    }

    std::string _status;
};

// Mode 1: each talker of gA leaves gB as a stream of its own, Opus of the
// talker's tone at the talker's level.
TEST_F(AudioBridgeEndToEndTest, OneOpusStreamPerTalker) {
    UdpSocket sinkB;
    const int rxA = freeUdpPort();
    auto d = startAudioBridge(1, rxA, freeUdpPort(), sinkB.port());
    const std::vector<HeardRtp> heard = talkAndHear(rxA, {1000.0, 600.0}, 5.0, sinkB);
    const auto streams = audioPacketsBySsrc(heard);
    ASSERT_EQ(streams.size(), 2u) << d->output();
    std::map<double, double> levelByTone;
    for (const auto& [ssrc, packets] : streams) {
        // Up to 50 packets may go missing, for example while the streams start.
        EXPECT_GE(packets, 200u) << "5 s are 250 packets";
        EXPECT_LE(packets, 250u);
        const std::vector<int16_t> decoded = decodeStream(heard, ssrc);
        // More than 8000 samples (1 s) keeps the middle, 2000 samples in from each end, longer
        // than 4000 samples.
        ASSERT_GT(decoded.size(), 8000u);
        // The steady middle, past the codec's start.
        const int16_t* middle = decoded.data() + 2000;
        const size_t count = decoded.size() - 4000;
        const double peak = TestSupport::strongestFrequency(middle, count, kRate);
        // Keyed by the detected peak frequency, so two separate tones give two entries. Size 2
        // then shows the streams carry different tones.
        levelByTone[peak] = TestSupport::rmsDbfs(middle, count);
    }
    ASSERT_EQ(levelByTone.size(), 2u);
    const double low = levelByTone.begin()->first;
    const double high = levelByTone.rbegin()->first;
    EXPECT_NEAR(low, 600.0, 20.0);
    EXPECT_NEAR(high, 1000.0, 20.0);
    // One reference suffices because both talkers use the same amplitude; one second of the 1000
    // Hz tone gives its RMS level.
    const double input = TestSupport::rmsDbfs(TestSupport::sineTone(1000.0, kToneAmplitude, kRate, 0, 8000).data(), 8000);
    for (const auto& [hz, level] : levelByTone) {
        EXPECT_NEAR(level, input, 3.0) << hz << " Hz";
    }
    // 500 is 2 talkers times 250 packets, all counted at gA.
    EXPECT_TRUE(statusCountsReceived(500)) << "both talkers' packets";
    d->signal(SIGINT);
    ASSERT_EQ(d->waitForExit(), 0) << d->output();
}

// Mode 2: the talkers of gA leave gB mixed into one stream that holds both
// tones.
TEST_F(AudioBridgeEndToEndTest, OneMixedOpusStream) {
    UdpSocket sinkB;
    const int rxA = freeUdpPort();
    auto d = startAudioBridge(2, rxA, freeUdpPort(), sinkB.port());
    const std::vector<HeardRtp> heard = talkAndHear(rxA, {1000.0, 600.0}, 3.0, sinkB);
    const auto streams = audioPacketsBySsrc(heard);
    ASSERT_EQ(streams.size(), 1u) << d->output();
    const std::vector<int16_t> decoded = decodeStream(heard, streams.begin()->first);
    ASSERT_GT(decoded.size(), 8000u);
    const int16_t* middle = decoded.data() + 2000;
    const size_t count = decoded.size() - 4000;
    // 800 Hz lies between the two tones. Each tone must carry over 100 times the power found
    // there.
    const double at1000 = TestSupport::tonePower(middle, count, 1000.0, kRate);
    const double at600 = TestSupport::tonePower(middle, count, 600.0, kRate);
    const double between = TestSupport::tonePower(middle, count, 800.0, kRate);
    EXPECT_GT(at1000, 100.0 * between) << "the 1000 Hz talker is in the mix";
    EXPECT_GT(at600, 100.0 * between) << "the 600 Hz talker is in the mix";
    // 300 is 2 talkers times 150 packets.
    EXPECT_TRUE(statusCountsReceived(300));
    d->signal(SIGINT);
    ASSERT_EQ(d->waitForExit(), 0) << d->output();
}

}  // namespace

// ---- A group behind a router link ----

namespace {

using TestSupport::TestRouter;

// The test PKI's client identity and CA in files, as an operator names them.
struct LinkIdentityFiles {
    std::string certificate, key, ca;
};

std::string linkEntry(const LinkIdentityFiles& files, int port, int protocol) {
    return R"({"host":{"address":"127.0.0.1","port":)" + std::to_string(port) + R"(},"protocol":)" +
           std::to_string(protocol) + R"(,"certificate":"@file://)" + files.certificate +
           R"(","certificateKey":"@file://)" + files.key + R"(","caCertificates":["@file://)" + files.ca +
           R"("],"verifyPeer":true,"sni":"localhost"})";
}

std::string linkedRawGroup(const std::string& id, const std::string& entry) {
    std::string g = rawGroup(id, freeUdpPort(), freeUdpPort());
    // rawGroup ends with the group's closing brace. Removing it lets the link array be added as
    // another member before closing it again.
    g.pop_back();
    return g + R"(,"keltohubs":[)" + entry + "]}";
}

class BridgeLinkEndToEndTest : public BridgeEndToEndTest {
protected:
    LinkIdentityFiles identityFiles(const TestRouter& router) {
        LinkIdentityFiles f;
        f.certificate = writeFile("link.crt", router.pki().client().certificatePem);
        f.key = writeFile("link.key", router.pki().client().keyPem);
        ::chmod(f.key.c_str(), 0600);
        f.ca = writeFile("link-ca.pem", router.pki().caPem());
        return f;
    }
};

// Sends datagrams from sender to port until one reaches sink; true once the
// path carries.
bool waitForPathTo(const std::function<void(const Bytes&)>& send, const UdpSocket& sink) {
    uint32_t tag = 0x7f000000;
    const bool carried = waitUntil(
        [&] {
            send(payload(++tag));
            Bytes got;
            return sink.receive(got, 50);
        },
        kDeadlineMs);
    sink.drain();
    return carried;
}

}  // namespace

// gA direct, gL behind the router over wss: datagrams cross both ways byte
// for byte, the status file shows both groups connected, and the link comes
// back by itself after the router was away for 3 s.
TEST_F(BridgeLinkEndToEndTest, DirectGroupBridgedWithAGroupBehindTheRouter) {
    UdpSocket tap, sinkA, sender;
    TestRouter::Options options;
    options.tls = false;
    options.quic = false;
    options.streamMode = TestRouter::smTap;
    options.tapPort = tap.port();
    options.injectStreams = {"gL"};
    auto router = std::make_unique<TestRouter>(options);
    ASSERT_TRUE(router->start());
    const LinkIdentityFiles files = identityFiles(*router);

    const int rxA = freeUdpPort();
    const std::string groups =
        rawGroup("gA", rxA, sinkA.port()) + "," +
        linkedRawGroup("gL", linkEntry(files, router->port(TestRouter::svWebSocket), 1));
    const std::string file = writeFile("bridging.json", bridging(R"({"id":"b1","groups":["gA","gL"]})", groups));
    const std::string status = _scratch.file("status.json");
    Daemon d(outputFile("linked"),
             {"-cfg:" + bridgingDaemon("linked", file,
                                       R"(,"statusReport":{"enabled":true,"intervalSecs":1,"fileName":")" + status +
                                           R"(","includeGroupDetail":true})"),
              "-ll:4"});
    const auto toA = [&](const Bytes& b) { sender.sendTo(rxA, b); };
    // Datagrams sent to the router's first inject port enter gL's stream and, bridged, leave at
    // sinkA.
    const auto injected = [&](const Bytes& b) { sender.sendTo(router->injectPort(0), b); };
    const auto routerSays = [&] {
        std::string text;
        for (const std::string& e : router->errors()) {
            text += e + "\n";
        }
        return text + std::to_string(router->messages(TestSupport::RouterWire::tForwardStreamMessage).size()) +
               " stream messages at the router\n";
    };
    // Probing first carries datagrams from gA to the tap, then from the router's injection to
    // sinkA.
    ASSERT_TRUE(waitForPathTo(toA, tap)) << routerSays() << d.output();
    ASSERT_TRUE(waitForPathTo(injected, sinkA)) << routerSays() << d.output();

    for (uint32_t i = 1; i <= 50; i++) {
        const Bytes a = payload(i, 100 + i * 23);
        ASSERT_TRUE(sender.sendTo(rxA, a));
        Bytes got;
        ASSERT_TRUE(tap.receiveData(got, kDeadlineMs)) << i;
        EXPECT_EQ(got, a) << i;
        const Bytes b = payload(1000 + i, 60 + i * 11);
        ASSERT_TRUE(sender.sendTo(router->injectPort(0), b));
        ASSERT_TRUE(sinkA.receiveData(got, kDeadlineMs)) << i;
        EXPECT_EQ(got, b) << i;
    }

    ConfigurationObjects::json report;
    // True once the report shows two groups, both in state 1; report keeps the last parse for the
    // failure message.
    const auto bothConnected = [&] {
        std::ifstream in(status, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        report = ConfigurationObjects::json::parse(s.str(), nullptr, false);
        return !report.is_discarded() && report.contains("groups") && report["groups"]["count"] == 2 &&
               report["groups"]["detail"][0]["state"] == 1 && report["groups"]["detail"][1]["state"] == 1;
    };
    EXPECT_TRUE(waitUntil(bothConnected, kDeadlineMs)) << report.dump();

    // The router away for 3 s, then back on the same ports.
    const int wssPort = router->port(TestRouter::svWebSocket);
    const int injectPort = router->injectPort(0);
    router->stop();
    router.reset();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    options.fixedPorts[TestRouter::svWebSocket] = wssPort;
    options.injectFixedPorts = {injectPort};
    router = std::make_unique<TestRouter>(options);
    ASSERT_TRUE(router->start());
    // After the 3 s gap, both directions must carry again without the daemon being restarted.
    ASSERT_TRUE(waitForPathTo(toA, tap)) << d.output();
    ASSERT_TRUE(waitForPathTo(injected, sinkA)) << d.output();

    d.signal(SIGINT);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
}

// -kh: puts every group behind the router (here over QUIC): both groups share
// one link, and what the router injects into gA's stream leaves on gL's.
TEST_F(BridgeLinkEndToEndTest, OverrideSharesOneQuicLink) {
    UdpSocket tap;
    TestRouter::Options options;
    options.tls = false;
    options.webSocket = false;
    options.streamMode = TestRouter::smTap;
    options.tapPort = tap.port();
    options.injectStreams = {"gA"};
    TestRouter router(options);
    ASSERT_TRUE(router.start());
    const LinkIdentityFiles files = identityFiles(router);
    // A single link entry using QUIC, protocol 2, given with -kh: instead of inside the groups.
    const std::string overrideFile = writeFile("kh.json", linkEntry(files, router.port(TestRouter::svQuic), 2));

    // Neither group has links of its own, so any router traffic comes from the override.
    const std::string groups = rawGroup("gA", freeUdpPort(), freeUdpPort()) + "," +
                               rawGroup("gL", freeUdpPort(), freeUdpPort());
    const std::string file = writeFile("bridging.json", bridging(R"({"id":"b1","groups":["gA","gL"]})", groups));
    Daemon d(outputFile("override"), {"-cfg:" + bridgingDaemon("override", file), "-kh:" + overrideFile, "-ll:4"});
    UdpSocket sender;
    // What the router injects into gA's stream reaches the tap only after crossing the bridge to
    // gL.
    ASSERT_TRUE(waitForPathTo([&](const Bytes& b) { sender.sendTo(router.injectPort(0), b); }, tap)) << d.output();
    // Exactly one QUIC connection carrying two streams, one named for each group, shows the groups
    // share one link.
    EXPECT_EQ(router.connectionsOpened(TestRouter::svQuic), 1u);
    const auto connection = router.lastConnection(TestRouter::svQuic);
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(connection->streams.size(), 2u);
    EXPECT_TRUE(router.stream(connection->id, "gA").has_value());
    EXPECT_TRUE(router.stream(connection->id, "gL").has_value());

    // After the path is found, one 300-byte datagram must cross unchanged.
    const Bytes b = payload(42, 300);
    ASSERT_TRUE(sender.sendTo(router.injectPort(0), b));
    Bytes got;
    ASSERT_TRUE(tap.receiveData(got, kDeadlineMs));
    EXPECT_EQ(got, b);

    d.signal(SIGINT);
    ASSERT_EQ(d.waitForExit(), 0) << d.output();
}
