// The callback table and the adapters that fill it. Deliveries need
// "apiNotificationQ", so each case initialises the library in a process of
// its own and raises events through the adapters directly.

#include "tessal/api/NotificationAdapters.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/testing/ApiTestSupport.h"

namespace {

using ApiTestSupport::inFreshProcess;
using ApiTestSupport::testPolicy;
using ApiTestSupport::waitUntil;

// ---- What the callbacks received ----
struct Delivery {
    // Holds the index passed to SET_ENTRY (or 1000 plus the index for a reserved entry), which the
    // tests compare with the index the event should map to.
    size_t index = 0;
    // Each text argument in order, with a null recorded as "<null>" so it stays distinct from the
    // empty text the adapters send for a null detail.
    std::vector<std::string> texts;
    // Every integer argument, widened to int64_t, in order; the roundtrip report, for example,
    // records {25, 4}.
    std::vector<int64_t> numbers;
    // The pointer exactly as the callback received it; it is only compared (with kPayload or with
    // null) and never read after the callback returns.
    const uint8_t* bytes = nullptr;
    // The bytes copied while the callback runs, so their contents can still be checked after the
    // callback returns.
    std::vector<uint8_t> byteCopy;
    // The thread that ran the callback; the tests use it to check that all deliveries share one
    // thread and that it is not the test's own thread.
    std::thread::id thread;
};

// Callbacks run on the delivery thread while the test thread reads, so every access to
// g_deliveries takes this lock.
std::mutex g_lock;
std::vector<Delivery> g_deliveries;  // guarded by g_lock

// Returns a copy taken under the lock, so callers can loop over it while new deliveries are still
// arriving.
std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_deliveries;
}

// Turns one callback's arguments into a Delivery; it relies on each byte pointer being followed
// directly by its size.
struct DeliveryBuilder {
    Delivery d;
    const uint8_t* pendingBytes = nullptr;

    // Null becomes "<null>", not "", so the null-detail checks cannot pass by accident.
    void take(const char* text) { d.texts.emplace_back(text != nullptr ? text : "<null>"); }
    // Remembers the pointer so that the next integer argument is read as its length.
    void take(const uint8_t* bytes) {
        d.bytes = bytes;
        pendingBytes = bytes;
    }
    template <typename Integer>
    std::enable_if_t<std::is_integral_v<Integer>> take(Integer value) {
        // Only an integer that directly follows a byte pointer is taken as a length; for example
        // kPayload followed by 3 copies {1, 2, 3}, while the 12 of a membership count is only
        // recorded as a number.
        if (pendingBytes != nullptr) {
            d.byteCopy.assign(pendingBytes, pendingBytes + value);
            pendingBytes = nullptr;
        }
        // The length is also kept as a number, which is why an empty raw receipt records numbers
        // {0}.
        d.numbers.push_back(static_cast<int64_t>(value));
    }
};

// Only the function-pointer specialisation below is defined, so SET_ENTRY on a member that is not
// a plain function pointer fails to compile.
template <size_t Index, typename Fn>
struct Recorder;
template <size_t Index, typename... Args>
struct Recorder<Index, void (*)(Args...)> {
    // fn takes exactly the entry's parameters, so its address fits the table member it is stored
    // in.
    static void fn(Args... args) {
        DeliveryBuilder builder;
        builder.d.index = Index;
        builder.d.thread = std::this_thread::get_id();
        (builder.take(args), ...);
        // The delivery is built before the lock is taken; the lock covers only the push.
        std::lock_guard<std::mutex> guard(g_lock);
        g_deliveries.push_back(std::move(builder.d));
    }
};

// A reserved entry that is called records 1000 + its index.
template <size_t Index>
void reservedCalled() {
    // Uses 1000 + Index, so any call to a reserved slot appears as an index no expected list
    // contains and makes the size and order checks fail.
    Recorder<1000 + Index, void (*)()>::fn();
}

// decltype of the member picks the Recorder whose signature matches that entry, so each entry
// records its own arguments under the given index.
#define SET_ENTRY(table, member, index) (table).member = &Recorder<index, decltype((table).member)>::fn

// Every table built here fills the six reserved slots, so a call to any of them would be recorded.
void fillReserved(TessalEventCallbacks& t) {
    t.reserved35 = reservedCalled<35>;
    t.reserved36 = reservedCalled<36>;
    t.reserved37 = reservedCalled<37>;
    t.reserved65 = reservedCalled<65>;
    t.reserved66 = reservedCalled<66>;
    t.reserved67 = reservedCalled<67>;
}

// Entries 0, 1, 7 to 15 and 55 to 59: the ones the daemon sets.
TessalEventCallbacks daemonTable() {
    // Value-initialised, so every entry not set below stays null and its events get no delivery.
    TessalEventCallbacks t{};
    SET_ENTRY(t, onEngineStarted, 0);
    SET_ENTRY(t, onEngineStopped, 1);
    SET_ENTRY(t, onGroupCreated, 7);
    SET_ENTRY(t, onGroupCreateFailed, 8);
    SET_ENTRY(t, onGroupDeleted, 9);
    SET_ENTRY(t, onGroupConnected, 10);
    SET_ENTRY(t, onGroupConnectFailed, 11);
    SET_ENTRY(t, onGroupDisconnected, 12);
    SET_ENTRY(t, onGroupJoined, 13);
    SET_ENTRY(t, onGroupJoinFailed, 14);
    SET_ENTRY(t, onGroupLeft, 15);
    SET_ENTRY(t, onBridgeCreated, 55);
    SET_ENTRY(t, onBridgeCreateFailed, 56);
    SET_ENTRY(t, onBridgeDeleted, 57);
    SET_ENTRY(t, onGroupStatsReport, 58);
    SET_ENTRY(t, onGroupStatsReportFailed, 59);
    fillReserved(t);
    return t;
}

TessalEventCallbacks fullTable() {
    // Adds 48 entries to the daemon table's 16 and its 6 reserved slots, so all 70 slots are
    // non-null.
    TessalEventCallbacks t = daemonTable();
    SET_ENTRY(t, onKhLeafPausingConnectionAttempt, 2);
    SET_ENTRY(t, onKhLeafConnecting, 3);
    SET_ENTRY(t, onKhLeafConnected, 4);
    SET_ENTRY(t, onKhLeafDisconnected, 5);
    SET_ENTRY(t, onKhLeafRoundtripReport, 6);
    SET_ENTRY(t, onGroupMembershipCountChanged, 16);
    SET_ENTRY(t, onGroupNodeDiscovered, 17);
    SET_ENTRY(t, onGroupNodeRediscovered, 18);
    SET_ENTRY(t, onGroupNodeUndiscovered, 19);
    SET_ENTRY(t, onGroupRxStarted, 20);
    SET_ENTRY(t, onGroupRxEnded, 21);
    SET_ENTRY(t, onGroupRxSpeakersChanged, 22);
    SET_ENTRY(t, onGroupRxMuted, 23);
    SET_ENTRY(t, onGroupRxUnmuted, 24);
    SET_ENTRY(t, onGroupTxStarted, 25);
    SET_ENTRY(t, onGroupTxEnded, 26);
    SET_ENTRY(t, onGroupTxFailed, 27);
    SET_ENTRY(t, onGroupTxUsurpedByPriority, 28);
    SET_ENTRY(t, onGroupMaxTxTimeExceeded, 29);
    SET_ENTRY(t, onGroupTxMuted, 30);
    SET_ENTRY(t, onGroupTxUnmuted, 31);
    SET_ENTRY(t, onGroupAssetDiscovered, 32);
    SET_ENTRY(t, onGroupAssetRediscovered, 33);
    SET_ENTRY(t, onGroupAssetUndiscovered, 34);
    SET_ENTRY(t, onGroupBlobSent, 38);
    SET_ENTRY(t, onGroupBlobSendFailed, 39);
    SET_ENTRY(t, onGroupBlobReceived, 40);
    SET_ENTRY(t, onGroupRtpSent, 41);
    SET_ENTRY(t, onGroupRtpSendFailed, 42);
    SET_ENTRY(t, onGroupRtpReceived, 43);
    SET_ENTRY(t, onGroupRawSent, 44);
    SET_ENTRY(t, onGroupRawSendFailed, 45);
    SET_ENTRY(t, onGroupRawReceived, 46);
    SET_ENTRY(t, onGroupTimelineEventStarted, 47);
    SET_ENTRY(t, onGroupTimelineEventUpdated, 48);
    SET_ENTRY(t, onGroupTimelineEventEnded, 49);
    SET_ENTRY(t, onGroupTimelineReport, 50);
    SET_ENTRY(t, onGroupTimelineReportFailed, 51);
    SET_ENTRY(t, onGroupTimelineGroomed, 52);
    SET_ENTRY(t, onGroupHealthReport, 53);
    SET_ENTRY(t, onGroupHealthReportFailed, 54);
    SET_ENTRY(t, onGroupRxVolumeChanged, 60);
    SET_ENTRY(t, onGroupRxDtmf, 61);
    SET_ENTRY(t, onEngineAudioDevicesRefreshed, 62);
    SET_ENTRY(t, onGroupReconfigured, 63);
    SET_ENTRY(t, onGroupReconfigurationFailed, 64);
    SET_ENTRY(t, onEngineGroupByGroupPcmPowerLevels, 68);
    SET_ENTRY(t, onEngineAudioDeviceEvent, 69);
    return t;
}

// Every adapter operation but engine start and stop, each with the index the
// application's table gives its event, raised with a null detail.
struct RaisedEvent {
    // The application-table index the event should arrive at; everyEvent lists events in ascending
    // index, and the full-table test compares that order with the order of deliveries.
    size_t index;
    std::function<void()> raise;
};

// Source bytes for the three byte-carrying events; the tests expect the same contents behind a
// different pointer.
const uint8_t kPayload[3] = {1, 2, 3};

// The lambdas capture references to the process-wide adapters, which are never destroyed, so the
// list can be used at any later point in the process.
std::vector<RaisedEvent> everyEvent() {
    auto& e = processEngineNotifications();
    auto& g = processGroupNotifications();
    auto& b = processBridgeNotifications();
    auto& k = processKeltohubNotifications();
    return {
        {2, [&] { k.onKhLeafPausingConnectionAttempt("kh", nullptr); }},
        {3, [&] { k.onKhLeafConnecting("kh", nullptr); }},
        {4, [&] { k.onKhLeafConnected("kh", nullptr); }},
        {5, [&] { k.onKhLeafDisconnected("kh", nullptr); }},
        {6, [&] { k.onKhLeafRoundtripReport("kh", 25, 4, nullptr); }},
        {7, [&] { g.onGroupCreated("g", nullptr); }},
        {8, [&] { g.onGroupCreateFailed("g", nullptr); }},
        {9, [&] { g.onGroupDeleted("g", nullptr); }},
        {10, [&] { g.onGroupConnected("g", nullptr); }},
        {11, [&] { g.onGroupConnectFailed("g", nullptr); }},
        {12, [&] { g.onGroupDisconnected("g", nullptr); }},
        {13, [&] { g.onGroupJoined("g", nullptr); }},
        {14, [&] { g.onGroupJoinFailed("g", nullptr); }},
        {15, [&] { g.onGroupLeft("g", nullptr); }},
        {16, [&] { g.onGroupMembershipCountChanged("g", 12, nullptr); }},
        {17, [&] { g.onGroupNodeDiscovered("g", "{}", nullptr); }},
        {18, [&] { g.onGroupNodeRediscovered("g", "{}", nullptr); }},
        {19, [&] { g.onGroupNodeUndiscovered("g", "{}", nullptr); }},
        {20, [&] { g.onGroupRxStarted("g", nullptr); }},
        {21, [&] { g.onGroupRxEnded("g", nullptr); }},
        {22, [&] { g.onGroupRxSpeakersChanged("g", "{}", nullptr); }},
        {23, [&] { g.onGroupRxMuted("g", nullptr); }},
        {24, [&] { g.onGroupRxUnmuted("g", nullptr); }},
        {25, [&] { g.onGroupTxStarted("g", nullptr); }},
        {26, [&] { g.onGroupTxEnded("g", nullptr); }},
        {27, [&] { g.onGroupTxFailed("g", nullptr); }},
        {28, [&] { g.onGroupTxUsurpedByPriority("g", nullptr); }},
        {29, [&] { g.onGroupMaxTxTimeExceeded("g", nullptr); }},
        {30, [&] { g.onGroupTxMuted("g", nullptr); }},
        {31, [&] { g.onGroupTxUnmuted("g", nullptr); }},
        {32, [&] { g.onGroupAssetDiscovered("a", "{}", nullptr); }},
        {33, [&] { g.onGroupAssetRediscovered("a", "{}", nullptr); }},
        {34, [&] { g.onGroupAssetUndiscovered("a", "{}", nullptr); }},
        {38, [&] { g.onGroupBlobSent("g", nullptr); }},
        {39, [&] { g.onGroupBlobSendFailed("g", nullptr); }},
        {40, [&] { g.onGroupBlobReceived("g", "{}", kPayload, 3, nullptr); }},
        {41, [&] { g.onGroupRtpSent("g", nullptr); }},
        {42, [&] { g.onGroupRtpSendFailed("g", nullptr); }},
        {43, [&] { g.onGroupRtpReceived("g", "{}", kPayload, 3, nullptr); }},
        {44, [&] { g.onGroupRawSent("g", nullptr); }},
        {45, [&] { g.onGroupRawSendFailed("g", nullptr); }},
        {46, [&] { g.onGroupRawReceived("g", kPayload, 3, nullptr); }},
        {47, [&] { g.onGroupTimelineEventStarted("g", "{}", nullptr); }},
        {48, [&] { g.onGroupTimelineEventUpdated("g", "{}", nullptr); }},
        {49, [&] { g.onGroupTimelineEventEnded("g", "{}", nullptr); }},
        {50, [&] { g.onGroupTimelineReport("g", "{}", nullptr); }},
        {51, [&] { g.onGroupTimelineReportFailed("g", nullptr); }},
        {52, [&] { g.onGroupTimelineGroomed("g", "{}", nullptr); }},
        {53, [&] { g.onGroupHealthReport("g", "{}", nullptr); }},
        {54, [&] { g.onGroupHealthReportFailed("g", nullptr); }},
        {55, [&] { b.onBridgeCreated("b", nullptr); }},
        {56, [&] { b.onBridgeCreateFailed("b", nullptr); }},
        {57, [&] { b.onBridgeDeleted("b", nullptr); }},
        {58, [&] { g.onGroupStatsReport("g", "{}", nullptr); }},
        {59, [&] { g.onGroupStatsReportFailed("g", nullptr); }},
        {60, [&] { g.onGroupRxVolumeChanged("g", 40000, -1, nullptr); }},
        {61, [&] { g.onGroupRxDtmf("g", "{}", nullptr); }},
        {62, [&] { e.onEngineAudioDevicesRefreshed(nullptr); }},
        {63, [&] { g.onGroupReconfigured("g", nullptr); }},
        {64, [&] { g.onGroupReconfigurationFailed("g", nullptr); }},
        {68, [&] { e.onEngineGroupByGroupPcmPowerLevels(nullptr); }},
        {69, [&] { e.onEngineAudioDeviceEvent(nullptr); }},
    };
}

// Raises a last event on entry 59 and waits until it arrives: everything
// raised before has been delivered by then (one thread, posting order).
void drain() {
    // Used only in the failure message, to show how many deliveries there were before the marker.
    const size_t before = deliveries().size();
    // Entry 59 is set in both the daemon and the full table, so the marker is delivered whichever
    // of the two is registered.
    processGroupNotifications().onGroupStatsReportFailed("end-of-test", nullptr);
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& d : deliveries()) {
            // texts[0] is the id argument, which carries the marker.
            if (d.index == 59 && !d.texts.empty() && d.texts[0] == "end-of-test") {
                return true;
            }
        }
        return false;
    })) << before;
    // Drops the marker so it does not count in later checks; it is the last delivery because one
    // thread delivers in posting order and nothing else is raised while the test waits.
    std::lock_guard<std::mutex> guard(g_lock);
    g_deliveries.pop_back();
}

// ---- The table's layout ----

TEST(NotificationAdaptersTest, TableEntriesSitAtTheirIndexes) {
    // Pairs a member's byte offset with the slot index the application expects it at.
    struct Case {
        size_t offset;
        size_t index;
    };
#define AT(member, index)                             \
    Case {                                            \
        offsetof(TessalEventCallbacks, member), index \
    }
    // Samples the first and last member of each run of entries, including the reserved slots, so a
    // member inserted or moved anywhere between them shifts an offset.
    for (const Case& c : {AT(onEngineStarted, 0),
                          AT(onKhLeafPausingConnectionAttempt, 2),
                          AT(onKhLeafRoundtripReport, 6),
                          AT(onGroupCreated, 7),
                          AT(onGroupLeft, 15),
                          AT(onGroupMembershipCountChanged, 16),
                          AT(onGroupRxStarted, 20),
                          AT(onGroupRxSpeakersChanged, 22),
                          AT(onGroupTxStarted, 25),
                          AT(onGroupTxMuted, 30),
                          AT(onGroupAssetUndiscovered, 34),
                          AT(reserved35, 35),
                          AT(reserved37, 37),
                          AT(onGroupBlobSent, 38),
                          AT(onGroupRawReceived, 46),
                          AT(onGroupHealthReportFailed, 54),
                          AT(onBridgeCreated, 55),
                          AT(onBridgeDeleted, 57),
                          AT(onGroupStatsReport, 58),
                          AT(onGroupRxVolumeChanged, 60),
                          AT(onEngineAudioDevicesRefreshed, 62),
                          AT(onGroupReconfigurationFailed, 64),
                          AT(reserved65, 65),
                          AT(reserved67, 67),
                          AT(onEngineGroupByGroupPcmPowerLevels, 68),
                          AT(onEngineAudioDeviceEvent, 69)}) {
        // Each entry must fill one pointer-sized slot with no padding; index 7 on a 64-bit build,
        // for example, must sit at offset 56.
        EXPECT_EQ(c.offset, c.index * sizeof(void*)) << c.index;
    }
#undef AT
    // Exactly 70 slots, so no member can be added at the end without this test failing.
    EXPECT_EQ(sizeof(TessalEventCallbacks), 70 * sizeof(void*));
}

// ---- Deliveries ----

TEST(NotificationAdaptersTest, DaemonTableReceivesOnlyItsEntriesOnOneThread) {
    // The library is initialised once per process, so each case starts in a process of its own.
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        const TessalEventCallbacks table = daemonTable();
        // A table can be registered before tessalInitialize; 0 means accepted.
        ASSERT_EQ(tessalRegisterEventCallbacks(&table), 0);
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        // Starting the engine delivers entry 0, which is why the expected order begins with 0.
        ASSERT_EQ(tessalStart(), 0);
        // everyEvent leaves out entries 0 and 1; those come from tessalStart and tessalStop.
        for (const auto& event : everyEvent()) {
            event.raise();
        }
        ASSERT_EQ(tessalStop(), 0);
        // Entry 1 arrives from tessalStop on the delivery thread, so the test waits for it before
        // draining.
        ASSERT_TRUE(waitUntil([] {
            for (const auto& d : deliveries()) {
                if (d.index == 1) {
                    return true;
                }
            }
            return false;
        }));
        drain();

        std::vector<size_t> indexes;
        for (const auto& d : deliveries()) {
            indexes.push_back(d.index);
            ASSERT_FALSE(d.texts.empty());
            // The detail is always the last text argument, so a null detail must arrive as "".
            EXPECT_EQ(d.texts.back(), "") << "a null detail arrives as the empty text, entry " << d.index;
            EXPECT_EQ(d.thread, deliveries().front().thread);
            // Delivery never runs on the thread that raised the event.
            EXPECT_NE(d.thread, std::this_thread::get_id());
        }
        // Only the daemon's entries arrive, in the order they were raised, with stop (1) last;
        // events whose entry is null produce nothing.
        EXPECT_EQ(indexes, (std::vector<size_t>{0, 7, 8, 9, 10, 11, 12, 13, 14, 15, 55, 56, 57, 58, 59, 1}));
        // Events with a null entry are skipped without the warning that switched-off deliveries
        // produce.
        EXPECT_EQ(capture.countContaining(ILogger::Warning, "abort notifyConsumer"), 0u);
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

TEST(NotificationAdaptersTest, EveryAdapterOperationReachesItsOwnEntryWithItsArguments) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        // No tessalStart here: the adapters are called directly, and deliveries need only
        // tessalInitialize.
        const TessalEventCallbacks table = fullTable();
        ASSERT_EQ(tessalRegisterEventCallbacks(&table), 0);
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);

        const auto events = everyEvent();
        for (const auto& event : events) {
            event.raise();
        }
        drain();
        const auto got = deliveries();
        // One delivery per event: nothing lost, nothing doubled, and no reserved slot called.
        ASSERT_EQ(got.size(), events.size());
        for (size_t i = 0; i < events.size(); i++) {
            EXPECT_EQ(got[i].index, events[i].index) << "event " << i;
        }

        // Returns a copy of the first delivery with that index, or an empty Delivery if there is
        // none.
        auto at = [&](size_t index) {
            for (const auto& d : got) {
                if (d.index == index) {
                    return d;
                }
            }
            return Delivery{};
        };
        // Arguments keep the adapter's order: roundtrip time 25, then rating 4.
        EXPECT_EQ(at(6).numbers, (std::vector<int64_t>{25, 4})) << "roundtrip time, then rating";
        EXPECT_EQ(at(16).numbers, (std::vector<int64_t>{12}));
        // 40000 is 0x9C40; read as a signed 16-bit value it is 40000 - 65536 = -25536, while -1
        // passes through as -1.
        EXPECT_EQ(at(60).numbers, (std::vector<int64_t>{-25536, -1})) << "volumes keep their low 16 bits";
        // Entries 40, 43 and 46 are the three events that carry bytes.
        for (size_t index : {40u, 43u, 46u}) {
            EXPECT_EQ(at(index).byteCopy, (std::vector<uint8_t>{1, 2, 3})) << index;
            // The pointer differs from kPayload because the adapter hands the callback its own
            // copy of the bytes.
            EXPECT_NE(at(index).bytes, kPayload) << "the callback gets a copy, entry " << index;
        }
        // Blob receipt passes id, content and detail as texts; the null detail arrives as "".
        EXPECT_EQ(at(40).texts, (std::vector<std::string>{"g", "{}", ""}));
        // The debug line reports the byte count, not the bytes themselves.
        EXPECT_EQ(capture.count(ILogger::Debug, "MyGroupNotifications", "onGroupRawReceived 'g', 3 bytes"), 1u);
        EXPECT_EQ(capture.count(ILogger::Debug, "MyGroupNotifications", "onGroupMembershipCountChanged 'g', count=12"),
                  1u);
        EXPECT_EQ(capture.count(ILogger::Debug, "MyKeltohubNotifications", "onKhLeafConnecting 'kh'"), 1u);
        EXPECT_EQ(capture.count(ILogger::Debug, "MyBridgeNotifications", "onBridgeDeleted 'b'"), 1u);

        // Zero-length data still comes with a valid pointer.
        processGroupNotifications().onGroupRawReceived("g", nullptr, 0, "{}");
        // Draining makes sure the zero-length event has arrived; after the marker is removed it is
        // the last delivery.
        drain();
        const Delivery empty = deliveries().back();
        EXPECT_EQ(empty.index, 46u);
        // The raiser passed a null pointer, but the callback still gets a non-null one.
        EXPECT_NE(empty.bytes, nullptr);
        // The size is still passed to the callback, as 0.
        EXPECT_EQ(empty.numbers, (std::vector<int64_t>{0}));
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

TEST(NotificationAdaptersTest, DeliveriesSwitchedOffAreDroppedWithAWarningAndNotReplayed) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        const TessalEventCallbacks table = daemonTable();
        ASSERT_EQ(tessalRegisterEventCallbacks(&table), 0);
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);

        // Switches deliveries off; the adapters still copy and post, and the task drops the event
        // when it runs.
        ASSERT_EQ(tessalEnableNotifications(0), 0);
        processGroupNotifications().onGroupCreated("dropped", nullptr);
        // The drop is logged once, as a warning under the library tag, when the task runs.
        ASSERT_TRUE(waitUntil([&] {
            return capture.count(ILogger::Warning, "====TessalInterface====", "abort notifyConsumer(onGroupCreated)") ==
                   1;
        }));
        // The adapter logged the event before posting, so it is logged even though it is dropped.
        EXPECT_EQ(capture.count(ILogger::Debug, "MyGroupNotifications", "onGroupCreated 'dropped'"), 1u);

        ASSERT_EQ(tessalEnableNotifications(1), 0);
        processGroupNotifications().onGroupCreated("delivered", nullptr);
        // Only the event raised after switching back on is delivered; the dropped one is not
        // queued and replayed.
        drain();
        const auto got = deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].texts[0], "delivered");
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

TEST(NotificationAdaptersTest, RegisteringAgainReplacesTheWholeTableAndNullKeepsIt) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        const TessalEventCallbacks first = fullTable();
        ASSERT_EQ(tessalRegisterEventCallbacks(&first), 0);
        // Only onGroupDeleted is set, so this registration tests that every other entry from the
        // first table is cleared.
        TessalEventCallbacks second{};
        SET_ENTRY(second, onGroupDeleted, 9);
        ASSERT_EQ(tessalRegisterEventCallbacks(&second), 0);
        // A null table is rejected with INVALID_PARAMETERS and leaves the second table in place.
        EXPECT_EQ(tessalRegisterEventCallbacks(nullptr), TESSAL_RESULT_INVALID_PARAMETERS);
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);

        // Ten events in a row: the ones with an entry arrive in order.
        for (int i = 0; i < 10; i++) {
            // onGroupCreated had an entry in the first table but not in the second, so these ten
            // events must produce nothing.
            processGroupNotifications().onGroupCreated("c", nullptr);
            // The id is a temporary that dies right after the call; the test passes only because
            // the adapter copies it before returning.
            processGroupNotifications().onGroupDeleted(std::to_string(i).c_str(), "{\"n\":1}");
        }
        // Waits for exactly the ten deletions; any onGroupCreated delivery would push the count
        // past ten.
        ASSERT_TRUE(waitUntil([] { return deliveries().size() == 10; }));
        const auto got = deliveries();
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(got[i].index, 9u);
            // Ids 0 to 9 arrive in order, each with its detail unchanged.
            EXPECT_EQ(got[i].texts, (std::vector<std::string>{std::to_string(i), "{\"n\":1}"}));
        }
        EXPECT_EQ(tessalShutdown(), 0);
    });
}

}  // namespace
