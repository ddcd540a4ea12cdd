#pragma once

#include <cstdint>

// The sink of every group event, with the group id first. Implemented by the
// engine (whose intake copies each event, posts it to "engineMainQ" and
// forwards it to the subscriber) and by the flat API's adapter (the
// subscriber). A group calls its sink on "engineMainQ".
//
// Arguments:
//   id       the group's id (an asset id for the asset events); never null
//   content  a JSON text carrying the event's substance; never null
//   detail   a JSON text, possibly empty; a producer may pass null
//   bytes    read-only, valid only during the call, size bytes long
//
// The order of the operations is part of the interface between the engine,
// its groups and the flat API: keep it.
class IGroupNotifications {
public:
    virtual ~IGroupNotifications() = default;

    virtual void onGroupCreated(const char* id, const char* detail) = 0;
    virtual void onGroupCreateFailed(const char* id, const char* detail) = 0;
    virtual void onGroupDeleted(const char* id, const char* detail) = 0;
    virtual void onGroupConnected(const char* id, const char* detail) = 0;
    virtual void onGroupConnectFailed(const char* id, const char* detail) = 0;
    virtual void onGroupDisconnected(const char* id, const char* detail) = 0;
    virtual void onGroupJoined(const char* id, const char* detail) = 0;
    virtual void onGroupJoinFailed(const char* id, const char* detail) = 0;
    virtual void onGroupLeft(const char* id, const char* detail) = 0;
    virtual void onGroupTxStarted(const char* id, const char* detail) = 0;
    virtual void onGroupTxEnded(const char* id, const char* detail) = 0;
    virtual void onGroupTxFailed(const char* id, const char* detail) = 0;
    virtual void onGroupTxUsurpedByPriority(const char* id, const char* detail) = 0;
    virtual void onGroupMaxTxTimeExceeded(const char* id, const char* detail) = 0;
    virtual void onGroupRxStarted(const char* id, const char* detail) = 0;
    virtual void onGroupRxEnded(const char* id, const char* detail) = 0;
    virtual void onGroupRxSpeakersChanged(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupRxMuted(const char* id, const char* detail) = 0;
    virtual void onGroupRxUnmuted(const char* id, const char* detail) = 0;
    virtual void onGroupTxMuted(const char* id, const char* detail) = 0;
    virtual void onGroupTxUnmuted(const char* id, const char* detail) = 0;
    virtual void onGroupMembershipCountChanged(const char* id, uint64_t count, const char* detail) = 0;
    virtual void onGroupNodeDiscovered(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupNodeRediscovered(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupNodeUndiscovered(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupAssetDiscovered(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupAssetRediscovered(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupAssetUndiscovered(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupBlobSent(const char* id, const char* detail) = 0;
    virtual void onGroupBlobSendFailed(const char* id, const char* detail) = 0;
    virtual void onGroupBlobReceived(const char* id, const char* content, const uint8_t* bytes, uint64_t size,
                                     const char* detail) = 0;
    virtual void onGroupRtpSent(const char* id, const char* detail) = 0;
    virtual void onGroupRtpSendFailed(const char* id, const char* detail) = 0;
    virtual void onGroupRtpReceived(const char* id, const char* content, const uint8_t* bytes, uint64_t size,
                                    const char* detail) = 0;
    virtual void onGroupRawSent(const char* id, const char* detail) = 0;
    virtual void onGroupRawSendFailed(const char* id, const char* detail) = 0;
    virtual void onGroupRawReceived(const char* id, const uint8_t* bytes, uint64_t size, const char* detail) = 0;
    virtual void onGroupTimelineEventStarted(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupTimelineEventUpdated(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupTimelineEventEnded(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupTimelineReport(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupTimelineReportFailed(const char* id, const char* detail) = 0;
    virtual void onGroupTimelineGroomed(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupHealthReport(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupHealthReportFailed(const char* id, const char* detail) = 0;
    virtual void onGroupStatsReport(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupStatsReportFailed(const char* id, const char* detail) = 0;
    virtual void onGroupRxVolumeChanged(const char* id, int32_t left, int32_t right, const char* detail) = 0;
    virtual void onGroupRxDtmf(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupReconfigured(const char* id, const char* detail) = 0;
    virtual void onGroupReconfigurationFailed(const char* id, const char* detail) = 0;
};
