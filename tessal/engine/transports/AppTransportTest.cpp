// Application transports: registration of network devices, the named branch
// of the engine's datagram connections, a raw group carried by the
// application and bridged to a UDP group, and the transport's own start,
// read and stop rules.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exec/TaskExecutor.h"
#include "common/pools/ReferencedBuffer.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/ThreadNamesForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/testing/RawGroupJsonForTests.h"
#include "tessal/engine/transports/AppTransport.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"
#include "tessal/transport/core/IDatagramSink.h"
#include "tessal/transport/core/IPacketReceiver.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TestSupport::freePort;
using TestSupport::threadsNamed;

// Twenty seconds for anything the tests wait for.
constexpr int kAppTransportPatienceMs = 20000;

// Polls the condition until it holds or 20 seconds pass, and returns whether it held.
bool appTransportWaitFor(const std::function<bool()>& condition) {
    return TimingForTests::waitUntil(condition, kAppTransportPatienceMs);
}

// The application side of the tests: one process-wide stand-in, since the
// device callback is a plain function. Reads wait for a queued datagram up to
// their time-out, as a well-behaved application does.
struct AppTransportFakeApplication {
    // One recorded non-read call. bytes is filled only for writes.
    struct Call {
        int32_t deviceId;
        int32_t operation;
        std::string parameters;
        Bytes bytes;
        size_t size;
        int64_t value;
    };
    std::mutex lock;
    std::condition_variable changed;
    // Reads are not recorded here; they are tracked by the counters below instead.
    std::vector<Call> calls;      // every call but the reads
    std::deque<Bytes> toDeliver;  // what the next reads return
    int32_t startResult = 0;
    // Makes every read return at once with this count, which can exceed the buffer the transport
    // passed in.
    int32_t claimedReadCount = 0;  // when not 0, every read returns it (and fills nothing)
    int readsStarted = 0;
    // Counts reads that began after a stop call was recorded.
    int readsAfterStop = 0;
    bool stopSeen = false;
    // The time-out value of every read, in order.
    std::vector<int64_t> readTimeouts;

    // The fake is process-wide, so each test starts by clearing everything under the lock.
    void reset() {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        toDeliver.clear();
        startResult = 0;
        claimedReadCount = 0;
        readsStarted = 0;
        readsAfterStop = 0;
        stopSeen = false;
        readTimeouts.clear();
    }
    // Copies the matching calls under the lock, so a test can inspect them while a reader thread
    // is still calling in.
    std::vector<Call> callsOf(int32_t operation) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Call> out;
        for (const Call& c : calls) {
            if (c.operation == operation) {
                out.push_back(c);
            }
        }
        return out;
    }
    // Wakes a read that is waiting in handle.
    void deliver(const Bytes& bytes) {
        std::lock_guard<std::mutex> guard(lock);
        toDeliver.push_back(bytes);
        changed.notify_all();
    }

    // Non-read calls are recorded, a start returns startResult and the others return 0. A read
    // either returns the fixed claim without filling anything, or waits up to its time-out for a
    // queued datagram. It returns 0 when none arrives, -1 when the datagram exceeds size, and
    // otherwise the copied count.
    int32_t handle(int32_t deviceId, int32_t operation, const char* parameters, uint8_t* buffer, size_t size,
                   int64_t value) {
        std::unique_lock<std::mutex> guard(lock);
        if (operation != NetworkDeviceOperation::kRead) {
            // A null parameter text is recorded as "<null>", so it can be told apart from "{}".
            Call c{deviceId, operation, parameters != nullptr ? parameters : "<null>", {}, size, value};
            if (operation == NetworkDeviceOperation::kWrite && buffer != nullptr) {
                c.bytes.assign(buffer, buffer + size);
            }
            calls.push_back(c);
            if (operation == NetworkDeviceOperation::kStop) {
                stopSeen = true;
            }
            changed.notify_all();
            return operation == NetworkDeviceOperation::kStart ? startResult : 0;
        }
        readsStarted++;
        readsAfterStop += stopSeen ? 1 : 0;
        readTimeouts.push_back(value);
        if (claimedReadCount != 0) {
            return claimedReadCount;
        }
        // Honours the time-out; the stop does not cut it short.
        changed.wait_for(guard, std::chrono::milliseconds(value), [&] { return !toDeliver.empty(); });
        if (toDeliver.empty()) {
            return 0;
        }
        Bytes next = toDeliver.front();
        toDeliver.pop_front();
        if (next.size() > size) {
            return -1;
        }
        std::copy(next.begin(), next.end(), buffer);
        return static_cast<int32_t>(next.size());
    }
};

AppTransportFakeApplication g_appTransportApplication;

// The plain-function adapter that the engine and the transport call; the last two arguments are
// unused.
int32_t appTransportFakeDevice(int32_t deviceId, int32_t operation, const char* parameters, uint8_t* buffer,
                               size_t size, int64_t value, int64_t, int64_t) {
    return g_appTransportApplication.handle(deviceId, operation, parameters, buffer, size, value);
}

// What a receiver of the transport saw.
class AppTransportRecordingReceiver : public IPacketReceiver {
public:
    void onPacketReceiverConnected(uint64_t) override { connected++; }
    void onPacketReceiverConnectFailed(uint64_t) override {}
    void onPacketReceiverDisconnected(uint64_t) override { disconnected++; }
    int onPacketReceived(uint64_t, ReferencedBuffer* buffer) override {
        buffer->release();
        received++;
        return 0;
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t*, size_t count) override {
        allocations++;
        lastCount = count;
        return nullptr;  // dropped: counting the offers is enough here
    }
    std::atomic<int> connected{0}, disconnected{0}, received{0}, allocations{0};
    std::atomic<size_t> lastCount{0};
};

// The number of entries in /proc/self/fd, including "." and ".." and the directory's own
// descriptor. Only the difference between two counts is meaningful.
size_t appTransportOpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            n++;
        }
        closedir(d);
    }
    return n;
}

class AppTransportTest : public ::testing::Test {
protected:
    // Each test gets its own engine on a scratch directory, with the watchdog and timelines off.
    void SetUp() override {
        g_appTransportApplication.reset();
        engine = new Engine();
        engine->performInitialization();
        nlohmann::json p;
        p["dataDirectory"] = scratch.path();
        p["security"]["certificate"]["certificate"] = "cert-text";
        p["security"]["certificate"]["key"] = "key-text";
        p["internals"]["watchdog"]["enabled"] = false;
        p["timelines"]["enabled"] = false;
        ASSERT_TRUE(engine->setPolicy(p.dump().c_str()));
        engine->setGroupNotificationSubscriber(&groups);
        ASSERT_TRUE(engine->start());
    }
    void TearDown() override {
        engine->stop();
        engine->performCleanup();
        delete engine;
    }
    // Runs fn on the engine's main executor and waits for it; connections are created and
    // destroyed there.
    void onMain(const std::function<void()>& fn) { engine->getMainExecutor()->submitAndWait("test", fn); }

    TestSupport::ScratchDirectory scratch;
    Engine* engine = nullptr;
    TestSupport::RecordingGroupNotifications groups;
};

// Ids are assigned in registration order: a deviceId in the descriptor is ignored, and "[]"
// registers with an empty name. Empty, null and unparsable texts are refused with -2, and these
// three cases account for the three parse-error logs.
TEST_F(AppTransportTest, RegistrationAssignsItsOwnIds) {
    TestSupport::LogCapture capture;
    struct Case {
        const char* json;
        int32_t expected;
        const char* name;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"name":"AppNet","model":"m1"})", 1, "AppNet"},
             {R"({"name":"second"})", 2, "second"},
             {"[]", 3, ""},
             {R"({"deviceId":7,"name":"seven"})", 4, "seven"},
             {"", -2, nullptr},
             {nullptr, -2, nullptr},
             {"{not json", -2, nullptr},
         }) {
        EXPECT_EQ(engine->networkDeviceRegister(c.json, &appTransportFakeDevice), c.expected)
            << (c.json ? c.json : "null");
        if (c.name != nullptr) {
            // Found by name; the entry's reference is then released.
            Engine::RegistryNetworkDevice* entry = engine->findNetworkDevice(c.name);
            ASSERT_NE(entry, nullptr) << c.name;
            EXPECT_EQ(entry->descriptor.deviceId, c.expected);
            entry->release();
        }
    }
    EXPECT_EQ(capture.count(ILogger::Error, "Engine", "cannot parse network device descriptor JSON configuration"), 3u);
    EXPECT_EQ(capture.count(ILogger::Debug, "Engine", "networkDeviceRegister returning an id of 4"), 1u);
}

TEST_F(AppTransportTest, NamedConnectionsFollowTheRegistry) {
    AppTransportRecordingReceiver receiver;
    ASSERT_EQ(engine->networkDeviceRegister(R"({"name":"Radio"})", &appTransportFakeDevice), 1);
    ASSERT_EQ(engine->networkDeviceRegister(R"({"name":"RADIO"})", &appTransportFakeDevice), 2);

    // Equal names ignoring case: the lower id serves.
    IDatagramSocketConnection* c = nullptr;
    onMain([&] { c = engine->createDatagramSocketConnection("radio", "GRP:x", 0, &receiver, 9); });
    auto* transport = dynamic_cast<AppTransport*>(c);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->getDeviceId(), 1);
    // The log tag is "dgs." followed by the construction name. No socket is ever opened, so both
    // socket values stay -1.
    EXPECT_EQ(transport->getLogTag(), "dgs.GRP:x");
    EXPECT_EQ(transport->getRxSocket(), -1);
    EXPECT_EQ(transport->getTxSocket(), -1);
    EXPECT_TRUE(transport->isQueueEmpty());

    // A stop of a stopped transport calls nothing; the destroy stops first.
    EXPECT_TRUE(transport->stop());
    onMain([&] { engine->destroyDatagramSocketConnection(c); });
    EXPECT_TRUE(g_appTransportApplication.callsOf(NetworkDeviceOperation::kStop).empty());

    // A name nobody registered: no connection, and no socket either.
    const size_t before = appTransportOpenDescriptors();
    onMain([&] { c = engine->createDatagramSocketConnection("nobody", "GRP:y", 0, &receiver, 9); });
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(appTransportOpenDescriptors(), before);

    // Unregistered: the next lookup finds the other device.
    EXPECT_EQ(engine->networkDeviceUnregister(1), 0);
    // Unregistering an id a second time also returns 0.
    EXPECT_EQ(engine->networkDeviceUnregister(1), 0);
    // With device 1 gone, "Radio" now reaches device 2.
    onMain([&] { c = engine->createDatagramSocketConnection("Radio", "GRP:z", 0, &receiver, 9); });
    ASSERT_NE(dynamic_cast<AppTransport*>(c), nullptr);
    EXPECT_EQ(dynamic_cast<AppTransport*>(c)->getDeviceId(), 2);
    onMain([&] { engine->destroyDatagramSocketConnection(c); });
}

// Group A uses UDP, and group B is carried by the device registered as "AppNet" and looked up as
// "appnet". The bridge joins them, so datagrams cross between UDP and the application in both
// directions.
TEST_F(AppTransportTest, RawGroupCarriedByTheApplicationAndBridgedToUdp) {
    ASSERT_EQ(engine->networkDeviceRegister(R"({"name":"AppNet"})", &appTransportFakeDevice), 1);
    TestSupport::LoopbackSocket outA, sender;
    const int rxA = freePort();
    engine->createGroup(EngineTestSupport::rawGroup("A", rxA, outA.port()).dump().c_str());
    nlohmann::json b = EngineTestSupport::rawGroup("B", freePort(), freePort());
    b["appTransport"]["enabled"] = true;
    b["appTransport"]["id"] = "appnet";
    engine->createGroup(b.dump().c_str());
    engine->createBridge(R"({"id":"AB","groups":["A","B"]})");
    engine->joinGroup("A");
    engine->joinGroup("B");
    ASSERT_TRUE(groups.waitFor("onGroupConnected", 2));
    // Joining B started the device once and left exactly one reader.
    ASSERT_EQ(g_appTransportApplication.callsOf(NetworkDeviceOperation::kStart).size(), 1u);
    EXPECT_EQ(threadsNamed("appTransRdr"), 1u);

    // UDP into A: one write of the same bytes through the application.
    Bytes payload(700);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    ASSERT_TRUE(sender.sendTo(rxA, payload));
    ASSERT_TRUE(
        appTransportWaitFor([] { return !g_appTransportApplication.callsOf(NetworkDeviceOperation::kWrite).empty(); }));
    const auto writes = g_appTransportApplication.callsOf(NetworkDeviceOperation::kWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].deviceId, 1);
    EXPECT_EQ(writes[0].parameters, "{}");
    // The write went to device 1 with "{}" and carried exactly the bytes sent into A.
    EXPECT_EQ(writes[0].bytes, payload);

    // The application's read into B leaves A's transmit port unchanged.
    Bytes back(4096);
    for (size_t i = 0; i < back.size(); ++i) {
        back[i] = static_cast<uint8_t>(255 - i % 251);
    }
    g_appTransportApplication.deliver(back);
    // The datagram is read through B's reader, crosses the bridge and leaves through A's transmit
    // side.
    EXPECT_EQ(outA.receive(), back);

    engine->leaveGroup("B");
    ASSERT_TRUE(groups.waitFor("onGroupLeft", 1));
    // Leaving B stops its transport: one stop call, and the reader thread exits.
    EXPECT_EQ(g_appTransportApplication.callsOf(NetworkDeviceOperation::kStop).size(), 1u);
    EXPECT_TRUE(appTransportWaitFor([] { return threadsNamed("appTransRdr") == 0; }));
}

TEST(AppTransportOwnTest, StartRefusedLeavesNoReader) {
    g_appTransportApplication.reset();
    // Any nonzero start result is a refusal.
    g_appTransportApplication.startResult = 1;
    AppTransportRecordingReceiver receiver;
    AppTransport t("GRP:r", 0, &receiver, 4, 3, &appTransportFakeDevice);
    const size_t readers = threadsNamed("appTransRdr");
    EXPECT_FALSE(t.start());
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(threadsNamed("appTransRdr"), readers);
    EXPECT_EQ(receiver.connected.load(), 0);
    // A transport that never ran stops without calling the application.
    EXPECT_TRUE(t.stop());
    EXPECT_TRUE(g_appTransportApplication.callsOf(NetworkDeviceOperation::kStop).empty());

    // Accepted the second time; a repeated start calls nothing more.
    g_appTransportApplication.startResult = 0;
    EXPECT_TRUE(t.start());
    EXPECT_TRUE(t.start());
    // One call came from the refused start and one from the accepted start; the repeated start
    // added none.
    EXPECT_EQ(g_appTransportApplication.callsOf(NetworkDeviceOperation::kStart).size(), 2u);
    // The reader tells the receiver right after it signalled its start.
    EXPECT_TRUE(appTransportWaitFor([&] { return receiver.connected.load() == 1; }));
    EXPECT_TRUE(t.stop());
    // Already 1 with no wait, because stop returns only after the reader's disconnect callback.
    EXPECT_EQ(receiver.disconnected.load(), 1);
}

TEST(AppTransportOwnTest, OversizedReadsDeliverNothing) {
    TestSupport::LogCapture capture;
    g_appTransportApplication.reset();
    // Every read returns 5000 at once, above the 4096-byte capacity, so the reader loops quickly.
    g_appTransportApplication.claimedReadCount = 5000;
    AppTransportRecordingReceiver receiver;
    AppTransport t("GRP:big", 0, &receiver, 4, 3, &appTransportFakeDevice);
    ASSERT_TRUE(t.start());
    // More than 50 reads within far less than the 30 s warning interval.
    ASSERT_TRUE(appTransportWaitFor([] {
        std::lock_guard<std::mutex> guard(g_appTransportApplication.lock);
        return g_appTransportApplication.readsStarted > 50;
    }));
    EXPECT_TRUE(t.stop());
    // No oversized claim reached the receiver.
    EXPECT_EQ(receiver.allocations.load(), 0);
    EXPECT_EQ(capture.countContaining(ILogger::Warning, "exceeds the 4096-byte buffer"), 1u)
        << "told once, not at every read";

    // The caller's own read: the same rule.
    struct Sink : IDatagramSink {
        void onDatagram(const uint8_t*, size_t count) override { counts.push_back(count); }
        std::vector<size_t> counts;
    } sink;
    // After the stop no reader runs, so the buffer is the caller's. The raw 5000 comes back, but
    // nothing reaches the sink.
    EXPECT_EQ(t.receiveOnce(&sink, 10), 5000);
    EXPECT_TRUE(sink.counts.empty());
    g_appTransportApplication.claimedReadCount = 0;
    // A read of exactly the capacity is delivered.
    g_appTransportApplication.deliver(Bytes(4096, 7));
    EXPECT_EQ(t.receiveOnce(&sink, 10), 4096);
    EXPECT_EQ(sink.counts, std::vector<size_t>{4096});
}

// The stop does not cut the application's read short: it waits for the read
// in progress (500 ms time-out) and no further read starts after it.
TEST(AppTransportOwnTest, StopWaitsForTheReadInProgressOnly) {
    g_appTransportApplication.reset();
    AppTransportRecordingReceiver receiver;
    AppTransport t("GRP:s", 0, &receiver, 4, 3, &appTransportFakeDevice);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(appTransportWaitFor([] {
        std::lock_guard<std::mutex> guard(g_appTransportApplication.lock);
        return g_appTransportApplication.readsStarted >= 1;
    }));
    EXPECT_TRUE(t.stop());
    std::lock_guard<std::mutex> guard(g_appTransportApplication.lock);
    // A read already under way when the stop arrived may still count here, but none that started
    // later can.
    EXPECT_LE(g_appTransportApplication.readsAfterStop, 1) << "at most a read that began as the stop came";
    // Every read used kReadTimeoutMs.
    for (int64_t timeout : g_appTransportApplication.readTimeouts) {
        EXPECT_EQ(timeout, AppTransport::kReadTimeoutMs);
    }
    // The reader ended through its normal exit path.
    EXPECT_EQ(receiver.disconnected.load(), 1);
}

}  // namespace
