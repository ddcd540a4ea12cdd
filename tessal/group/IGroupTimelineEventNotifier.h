#pragma once

// Where timelines and the timeline manager report their events, with the group
// id, the event's (or the grooming summary's) JSON and a detail. The engine
// implements these with the operations of the same names of
// IGroupNotifications, so a timeline's report enters the engine's intake
// exactly like a group's. Called on whatever thread runs the timeline's work.
//
// The order of the operations is part of the interface: keep it.
class IGroupTimelineEventNotifier {
public:
    virtual ~IGroupTimelineEventNotifier() = default;

    virtual void onGroupTimelineEventStarted(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupTimelineEventUpdated(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupTimelineEventEnded(const char* id, const char* content, const char* detail) = 0;
    virtual void onGroupTimelineGroomed(const char* id, const char* content, const char* detail) = 0;
};
