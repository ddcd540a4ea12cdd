#pragma once

// The adapters that carry the engine's events to the application's callback
// table, and that table.
//
// An adapter operation runs on the thread that raises the event (as a rule
// "engineMainQ"; the caller of tessalStart for onEngineStarted). It logs the
// event at debug level under its class name, copies the arguments (a null
// detail becomes the empty text, bytes are copied exactly) and posts a task
// named after the event to "apiNotificationQ"; it never waits for the
// application. The task reads the event's table entry when it runs and calls
// it through notifyConsumer, which first checks that deliveries are on.
//
// One instance of each adapter exists for the whole process and is never
// destroyed, so late events during the teardown at process exit still find
// it; an adapter owns nothing.

#include <cstdint>

#include "tessal/api/TessalApi.h"
#include "tessal/engine/IBridgeNotifications.h"
#include "tessal/engine/IEngineNotifications.h"
#include "tessal/engine/IKeltohubNotifications.h"
#include "tessal/group/IGroupNotifications.h"

class MyEngineNotifications : public IEngineNotifications {
public:
    void onEngineStarted(const char* detail) override;
    void onEngineStopped(const char* detail) override;
    void onEngineAudioDevicesRefreshed(const char* detail) override;
    void onEngineGroupByGroupPcmPowerLevels(const char* detail) override;
    void onEngineAudioDeviceEvent(const char* detail) override;

private:
    const char* const _tag = "MyEngineNotifications";
};

class MyGroupNotifications : public IGroupNotifications {
public:
    void onGroupCreated(const char* id, const char* detail) override;
    void onGroupCreateFailed(const char* id, const char* detail) override;
    void onGroupDeleted(const char* id, const char* detail) override;
    void onGroupConnected(const char* id, const char* detail) override;
    void onGroupConnectFailed(const char* id, const char* detail) override;
    void onGroupDisconnected(const char* id, const char* detail) override;
    void onGroupJoined(const char* id, const char* detail) override;
    void onGroupJoinFailed(const char* id, const char* detail) override;
    void onGroupLeft(const char* id, const char* detail) override;
    void onGroupTxStarted(const char* id, const char* detail) override;
    void onGroupTxEnded(const char* id, const char* detail) override;
    void onGroupTxFailed(const char* id, const char* detail) override;
    void onGroupTxUsurpedByPriority(const char* id, const char* detail) override;
    void onGroupMaxTxTimeExceeded(const char* id, const char* detail) override;
    void onGroupRxStarted(const char* id, const char* detail) override;
    void onGroupRxEnded(const char* id, const char* detail) override;
    void onGroupRxSpeakersChanged(const char* id, const char* content, const char* detail) override;
    void onGroupRxMuted(const char* id, const char* detail) override;
    void onGroupRxUnmuted(const char* id, const char* detail) override;
    void onGroupTxMuted(const char* id, const char* detail) override;
    void onGroupTxUnmuted(const char* id, const char* detail) override;
    void onGroupMembershipCountChanged(const char* id, uint64_t count, const char* detail) override;
    void onGroupNodeDiscovered(const char* id, const char* content, const char* detail) override;
    void onGroupNodeRediscovered(const char* id, const char* content, const char* detail) override;
    void onGroupNodeUndiscovered(const char* id, const char* content, const char* detail) override;
    void onGroupAssetDiscovered(const char* id, const char* content, const char* detail) override;
    void onGroupAssetRediscovered(const char* id, const char* content, const char* detail) override;
    void onGroupAssetUndiscovered(const char* id, const char* content, const char* detail) override;
    void onGroupBlobSent(const char* id, const char* detail) override;
    void onGroupBlobSendFailed(const char* id, const char* detail) override;
    void onGroupBlobReceived(const char* id, const char* content, const uint8_t* bytes, uint64_t size,
                             const char* detail) override;
    void onGroupRtpSent(const char* id, const char* detail) override;
    void onGroupRtpSendFailed(const char* id, const char* detail) override;
    void onGroupRtpReceived(const char* id, const char* content, const uint8_t* bytes, uint64_t size,
                            const char* detail) override;
    void onGroupRawSent(const char* id, const char* detail) override;
    void onGroupRawSendFailed(const char* id, const char* detail) override;
    void onGroupRawReceived(const char* id, const uint8_t* bytes, uint64_t size, const char* detail) override;
    void onGroupTimelineEventStarted(const char* id, const char* content, const char* detail) override;
    void onGroupTimelineEventUpdated(const char* id, const char* content, const char* detail) override;
    void onGroupTimelineEventEnded(const char* id, const char* content, const char* detail) override;
    void onGroupTimelineReport(const char* id, const char* content, const char* detail) override;
    void onGroupTimelineReportFailed(const char* id, const char* detail) override;
    void onGroupTimelineGroomed(const char* id, const char* content, const char* detail) override;
    void onGroupHealthReport(const char* id, const char* content, const char* detail) override;
    void onGroupHealthReportFailed(const char* id, const char* detail) override;
    void onGroupStatsReport(const char* id, const char* content, const char* detail) override;
    void onGroupStatsReportFailed(const char* id, const char* detail) override;
    void onGroupRxVolumeChanged(const char* id, int32_t left, int32_t right, const char* detail) override;
    void onGroupRxDtmf(const char* id, const char* content, const char* detail) override;
    void onGroupReconfigured(const char* id, const char* detail) override;
    void onGroupReconfigurationFailed(const char* id, const char* detail) override;

private:
    const char* const _tag = "MyGroupNotifications";
};

class MyBridgeNotifications : public IBridgeNotifications {
public:
    void onBridgeCreated(const char* id, const char* detail) override;
    void onBridgeCreateFailed(const char* id, const char* detail) override;
    void onBridgeDeleted(const char* id, const char* detail) override;

private:
    const char* const _tag = "MyBridgeNotifications";
};

class MyKeltohubNotifications : public IKeltohubNotifications {
public:
    void onKhLeafConnecting(const char* id, const char* detail) override;
    void onKhLeafPausingConnectionAttempt(const char* id, const char* detail) override;
    void onKhLeafConnected(const char* id, const char* detail) override;
    void onKhLeafDisconnected(const char* id, const char* detail) override;
    void onKhLeafRoundtripReport(const char* id, uint32_t rtMs, uint32_t rating, const char* detail) override;

private:
    const char* const _tag = "MyKeltohubNotifications";
};

// The four process-wide adapters.
MyEngineNotifications& processEngineNotifications();
MyGroupNotifications& processGroupNotifications();
MyBridgeNotifications& processBridgeNotifications();
MyKeltohubNotifications& processKeltohubNotifications();

// The library's copy of the table and its two delivery flags. Entries and
// flags are atomics: registration and switching may overlap deliveries.
namespace EventCallbacks {
// Set once by the one-time initialisation, never cleared.
void setLibraryReady();
// Copies all 70 entries; false (nothing changed) for null.
bool registerTable(const TessalEventCallbacks* table);
void enableNotifications(bool enabled);
bool areNotificationsEnabled();
}  // namespace EventCallbacks
