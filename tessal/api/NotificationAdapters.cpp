/*
 * Turns engine notifications into calls on the application's registered C callback table. Each
 * handler logs a debug line and copies its string and byte arguments into a closure, then posts
 * that closure to the API notification queue. On that queue, the closure looks up the table entry
 * for its event at that moment. It calls the entry only if the library has been marked ready and
 * notifications are on; otherwise it logs a warning. The table is kept as one atomic pointer per
 * member, so registration and delivery share no lock, and each entry is cast back to its member's
 * type by its offset.
 */
#include "tessal/api/NotificationAdapters.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "tessal/api/TessalApiInternal.h"

namespace {

// The tag shared by the warning lines for events that were not delivered.
constexpr const char* kInterfaceTag = "====TessalInterface====";
constexpr size_t kEntryCount = TESSAL_EVENT_CALLBACK_COUNT;

// One slot per table member, in member order. Each slot is written by registerTable and read when
// an event is delivered.
std::atomic<TessalReservedCallback> g_entries[kEntryCount];
// Both flags are checked when a posted event runs, not when it is posted. An event queued while
// notifications were on is still dropped if they are off by the time it runs.
std::atomic<bool> g_libraryReady{false};
std::atomic<bool> g_notificationsEnabled{false};

// Handed to a callback for a byte event of length 0: a valid pointer.
const uint8_t kNoBytes[1] = {0};

// A null text arrives at the callback as an empty string, never as null.
std::string copyText(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// A null pointer or size 0 gives an empty copy. A null pointer with size 100 is therefore
// delivered as size 0.
std::vector<uint8_t> copyBytes(const uint8_t* bytes, uint64_t size) {
    if (bytes == nullptr || size == 0) {
        return {};
    }
    return std::vector<uint8_t>(bytes, bytes + size);
}

// An empty copy is handed over as kNoBytes with size 0, so the callback always gets a non-null
// pointer.
const uint8_t* bytesOf(const std::vector<uint8_t>& bytes) {
    return bytes.empty() ? kNoBytes : bytes.data();
}

// Calls the entry for one event when deliveries are on; otherwise warns.
template <typename Fn, typename... Args>
void notifyConsumer(Fn entry, const char* eventName, Args... args) {
    // The ready flag is stored after the enabled flag and read with acquire, so once it is seen
    // ready the enabled flag's earlier store is seen too.
    if (g_libraryReady.load(std::memory_order_acquire) && g_notificationsEnabled.load(std::memory_order_acquire) &&
        eventName != nullptr && eventName[0] != '\0') {
        // A member the application left null is skipped without a warning.
        if (entry != nullptr) {
            entry(args...);
        }
        return;
    }
    TESSAL_LOGW(kInterfaceTag, "abort notifyConsumer(%s)", eventName != nullptr ? eventName : "");
}

// The entry at index read now, as the callback type of its member.
template <typename Fn>
Fn entryAt(size_t index) {
    // Casts the stored reserved-type pointer back to the member's own callback type before it is
    // called.
    return reinterpret_cast<Fn>(g_entries[index].load(std::memory_order_acquire));
}

void post(const char* eventName, std::function<void()> task) {
    // When no notification queue is returned, the event is dropped and nothing is posted.
    if (TaskExecutor* queue = internal_getApiNotificationQ()) {
        // A refused post drops the event and its copies silently.
        queue->submit(eventName, std::move(task));
    }
}

}  // namespace

// The type and index of a table member.
#define TESSAL_ENTRY_TYPE(member) decltype(TessalEventCallbacks::member)
// Treats the table as an array of equally sized function pointers. For example, with 8-byte
// pointers a member at offset 16 has index 2. registerTable's static_assert checks that the sizes
// match.
#define TESSAL_ENTRY_INDEX(member) (offsetof(TessalEventCallbacks, member) / sizeof(TessalReservedCallback))
// The member name is used both as the callback slot and, stringised, as the event name in
// warnings.
#define TESSAL_DELIVER(member, ...) \
    notifyConsumer(entryAt<TESSAL_ENTRY_TYPE(member)>(TESSAL_ENTRY_INDEX(member)), #member, __VA_ARGS__)

// Shapes of the adapter operations.
#define TESSAL_DETAIL_EVENT(cls, member)                                              \
    void cls::member(const char* detail) {                                            \
        TESSAL_LOGD(_tag, #member);                                                   \
        post(#member, [d = copyText(detail)] { TESSAL_DELIVER(member, d.c_str()); }); \
    }

// The ids (and a connection's detail, which holds the group's id) in the
// adapters' lines: a group's id may come from the network (a discovered
// asset's), so it is shown in the printable form the engine's lines use
// (made only while debug lines are on).
#define TESSAL_ID_EVENT(cls, member)                                                                               \
    void cls::member(const char* id, const char* detail) {                                                         \
        TESSAL_LOGD(_tag, #member " '%s'", LimitedLog::Quoted(id).c_str());                                        \
        post(#member, [i = copyText(id), d = copyText(detail)] { TESSAL_DELIVER(member, i.c_str(), d.c_str()); }); \
    }

// Unlike the id events, the detail is also logged in quoted form, because a connection's detail
// holds the group's id.
#define TESSAL_CONNECTION_EVENT(cls, member)                                                                          \
    void cls::member(const char* id, const char* detail) {                                                            \
        TESSAL_LOGD(_tag, #member " '%s', [%s]", LimitedLog::Quoted(id).c_str(), LimitedLog::Quoted(detail).c_str()); \
        post(#member, [i = copyText(id), d = copyText(detail)] { TESSAL_DELIVER(member, i.c_str(), d.c_str()); });    \
    }

// Only the id is logged; the content and detail are copied and delivered but kept out of the debug
// line.
#define TESSAL_CONTENT_EVENT(cls, member)                                               \
    void cls::member(const char* id, const char* content, const char* detail) {         \
        TESSAL_LOGD(_tag, #member " '%s'", LimitedLog::Quoted(id).c_str());             \
        post(#member, [i = copyText(id), c = copyText(content), d = copyText(detail)] { \
            TESSAL_DELIVER(member, i.c_str(), c.c_str(), d.c_str());                    \
        });                                                                             \
    }

// The line logs the size the engine gave, while the callback receives the size of the copy, which
// is 0 when the pointer was null.
#define TESSAL_CONTENT_BYTES_EVENT(cls, member)                                                                      \
    void cls::member(const char* id, const char* content, const uint8_t* bytes, uint64_t size, const char* detail) { \
        TESSAL_LOGD(_tag, #member " '%s', %zu bytes", LimitedLog::Quoted(id).c_str(), static_cast<size_t>(size));    \
        post(#member, [i = copyText(id), c = copyText(content), b = copyBytes(bytes, size), d = copyText(detail)] {  \
            TESSAL_DELIVER(member, i.c_str(), c.c_str(), bytesOf(b), static_cast<uint64_t>(b.size()), d.c_str());    \
        });                                                                                                          \
    }

// ---- MyEngineNotifications ----
TESSAL_DETAIL_EVENT(MyEngineNotifications, onEngineStarted)
TESSAL_DETAIL_EVENT(MyEngineNotifications, onEngineStopped)
TESSAL_DETAIL_EVENT(MyEngineNotifications, onEngineAudioDevicesRefreshed)
TESSAL_DETAIL_EVENT(MyEngineNotifications, onEngineGroupByGroupPcmPowerLevels)
TESSAL_DETAIL_EVENT(MyEngineNotifications, onEngineAudioDeviceEvent)

// ---- MyGroupNotifications ----
TESSAL_ID_EVENT(MyGroupNotifications, onGroupCreated)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupCreateFailed)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupDeleted)
TESSAL_CONNECTION_EVENT(MyGroupNotifications, onGroupConnected)
TESSAL_CONNECTION_EVENT(MyGroupNotifications, onGroupConnectFailed)
TESSAL_CONNECTION_EVENT(MyGroupNotifications, onGroupDisconnected)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupJoined)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupJoinFailed)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupLeft)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupTxStarted)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupTxEnded)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupTxFailed)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupTxUsurpedByPriority)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupMaxTxTimeExceeded)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupRxStarted)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupRxEnded)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupRxSpeakersChanged)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupRxMuted)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupRxUnmuted)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupTxMuted)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupTxUnmuted)

void MyGroupNotifications::onGroupMembershipCountChanged(const char* id, uint64_t count, const char* detail) {
    // The count is cast to size_t to match %zu.
    TESSAL_LOGD(_tag, "onGroupMembershipCountChanged '%s', count=%zu", LimitedLog::Quoted(id).c_str(),
                static_cast<size_t>(count));
    // Numbers are captured by value, and only pointer arguments are copied into strings.
    post("onGroupMembershipCountChanged", [i = copyText(id), count, d = copyText(detail)] {
        TESSAL_DELIVER(onGroupMembershipCountChanged, i.c_str(), count, d.c_str());
    });
}

TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupNodeDiscovered)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupNodeRediscovered)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupNodeUndiscovered)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupAssetDiscovered)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupAssetRediscovered)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupAssetUndiscovered)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupBlobSent)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupBlobSendFailed)
TESSAL_CONTENT_BYTES_EVENT(MyGroupNotifications, onGroupBlobReceived)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupRtpSent)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupRtpSendFailed)
TESSAL_CONTENT_BYTES_EVENT(MyGroupNotifications, onGroupRtpReceived)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupRawSent)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupRawSendFailed)

void MyGroupNotifications::onGroupRawReceived(const char* id, const uint8_t* bytes, uint64_t size, const char* detail) {
    TESSAL_LOGD(_tag, "onGroupRawReceived '%s', %zu bytes", LimitedLog::Quoted(id).c_str(), static_cast<size_t>(size));
    // Like the content-bytes events but with no content string.
    post("onGroupRawReceived", [i = copyText(id), b = copyBytes(bytes, size), d = copyText(detail)] {
        TESSAL_DELIVER(onGroupRawReceived, i.c_str(), bytesOf(b), static_cast<uint64_t>(b.size()), d.c_str());
    });
}

TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupTimelineEventStarted)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupTimelineEventUpdated)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupTimelineEventEnded)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupTimelineReport)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupTimelineReportFailed)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupTimelineGroomed)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupHealthReport)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupHealthReportFailed)
TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupStatsReport)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupStatsReportFailed)

void MyGroupNotifications::onGroupRxVolumeChanged(const char* id, int32_t left, int32_t right, const char* detail) {
    TESSAL_LOGD(_tag, "onGroupRxVolumeChanged '%s'", LimitedLog::Quoted(id).c_str());
    // The callback takes 16-bit volumes: the low 16 bits, read as signed.
    const auto l = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(left) & 0xFFFFu));
    const auto r = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(right) & 0xFFFFu));
    // For example, left 40000 (0x9C40) is delivered as -25536, left -1 stays -1, and left 70000
    // keeps 0x1170, which is 4464.
    post("onGroupRxVolumeChanged", [i = copyText(id), l, r, d = copyText(detail)] {
        TESSAL_DELIVER(onGroupRxVolumeChanged, i.c_str(), l, r, d.c_str());
    });
}

TESSAL_CONTENT_EVENT(MyGroupNotifications, onGroupRxDtmf)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupReconfigured)
TESSAL_ID_EVENT(MyGroupNotifications, onGroupReconfigurationFailed)

// ---- MyBridgeNotifications ----
TESSAL_ID_EVENT(MyBridgeNotifications, onBridgeCreated)
TESSAL_ID_EVENT(MyBridgeNotifications, onBridgeCreateFailed)
TESSAL_ID_EVENT(MyBridgeNotifications, onBridgeDeleted)

// ---- MyKeltohubNotifications ----
TESSAL_ID_EVENT(MyKeltohubNotifications, onKhLeafConnecting)
TESSAL_ID_EVENT(MyKeltohubNotifications, onKhLeafPausingConnectionAttempt)
TESSAL_ID_EVENT(MyKeltohubNotifications, onKhLeafConnected)
TESSAL_ID_EVENT(MyKeltohubNotifications, onKhLeafDisconnected)

void MyKeltohubNotifications::onKhLeafRoundtripReport(const char* id, uint32_t rtMs, uint32_t rating,
                                                      const char* detail) {
    TESSAL_LOGD(_tag, "onKhLeafRoundtripReport '%s'", LimitedLog::Quoted(id).c_str());
    // The round-trip time and the rating pass through unchanged as unsigned 32-bit values.
    post("onKhLeafRoundtripReport", [i = copyText(id), rtMs, rating, d = copyText(detail)] {
        TESSAL_DELIVER(onKhLeafRoundtripReport, i.c_str(), rtMs, rating, d.c_str());
    });
}

// ---- Instances ----
MyEngineNotifications& processEngineNotifications() {
    // Each adapter is created on first call and never deleted. Function-local static
    // initialisation runs once, even when first calls race.
    static auto* adapter = new MyEngineNotifications();
    return *adapter;
}
MyGroupNotifications& processGroupNotifications() {
    static auto* adapter = new MyGroupNotifications();
    return *adapter;
}
MyBridgeNotifications& processBridgeNotifications() {
    static auto* adapter = new MyBridgeNotifications();
    return *adapter;
}
MyKeltohubNotifications& processKeltohubNotifications() {
    static auto* adapter = new MyKeltohubNotifications();
    return *adapter;
}

// ---- Table ----
namespace EventCallbacks {

// Turns notifications on and then marks the library ready, so the first delivery that sees ready
// also sees them enabled.
void setLibraryReady() {
    g_notificationsEnabled.store(true, std::memory_order_release);
    g_libraryReady.store(true, std::memory_order_release);
}

// Copies the caller's table, so the caller's struct need not outlive the call. A null table is
// refused, and the entries registered before stay in place.
bool registerTable(const TessalEventCallbacks* table) {
    if (table == nullptr) {
        return false;
    }
    TessalReservedCallback entries[kEntryCount];
    static_assert(sizeof(entries) == sizeof(TessalEventCallbacks));
    // The table is copied raw into reserved-type pointers and then stored one slot at a time. An
    // event delivered meanwhile may see a mix of old and new entries, though each single entry is
    // whole.
    std::memcpy(entries, table, sizeof(entries));
    for (size_t i = 0; i < kEntryCount; i++) {
        g_entries[i].store(entries[i], std::memory_order_release);
    }
    return true;
}

// Can switch deliveries off again after setLibraryReady; events that run while off are dropped
// with a warning.
void enableNotifications(bool enabled) {
    g_notificationsEnabled.store(enabled, std::memory_order_release);
}

bool areNotificationsEnabled() {
    return g_notificationsEnabled.load(std::memory_order_acquire);
}

}  // namespace EventCallbacks

// Maps registerTable's refusal of a null table to the invalid-parameters result.
extern "C" int tessalRegisterEventCallbacks(const TessalEventCallbacks* callbacks) {
    return EventCallbacks::registerTable(callbacks) ? TESSAL_RESULT_OK : TESSAL_RESULT_INVALID_PARAMETERS;
}

// Any nonzero value enables notifications, and the call always reports success.
extern "C" int tessalEnableNotifications(int enable) {
    EventCallbacks::enableNotifications(enable != 0);
    return TESSAL_RESULT_OK;
}
