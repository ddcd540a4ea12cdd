#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessal/media/rtp/IInboundTimeline.h"
#include "tessal/media/rtp/IInboundTimelineEvent.h"

// One event of a group's timeline as the group fills it: what an inbound
// processor sets on a receive event, plus the fields only the group sets (the
// subchannel tag of its own transmissions, and the JSON document and bytes of
// an application event). The engine's timeline event implements it.
//
// Threads: called on "engineMainQ" (an inbound processor calls the inherited
// setters with its own lock held). References: the timeline's list of open
// events holds one from createEvent until the event ends; whoever keeps the
// event beyond the call that created it takes its own with addReference and
// drops it with releaseReference.
class IGroupTimelineEvent : public IInboundTimelineEvent {
public:
    ~IGroupTimelineEvent() override = default;

    virtual void addReference() = 0;

    // Field "rxTxSubchannelTag".
    virtual void setRxTxSubchannelTag(uint16_t tag) = 0;
    // Field "jsonAttachment": the document jsonText holds. False, and nothing
    // changed, when the text does not parse.
    virtual bool setJsonAttachment(const char* jsonText) = 0;
    // Field "blobAttachment": a copy of size bytes.
    virtual void setBlobAttachment(const uint8_t* bytes, size_t size) = 0;
};

// A group's timeline as the group uses it: it makes the events of the group's
// transmissions, of its received talkers (through the inbound processors) and
// of the application, reports their changes and answers queries. The engine's
// timeline implements it; the group gets it from its host's
// getOrCreateTimeline with one reference, which it drops when it is deleted.
//
// Threads: any thread may call it; the group calls it on "engineMainQ".
class IGroupTimeline : public IInboundTimeline {
public:
    // Event types and media kinds the group uses.
    enum EventType_t : uint32_t { etGroupAudio = 1, etApplication = 3 };
    enum MediaKind_t : int32_t { mkAudio = 1, mkNone = 6 };
    // Directions: 0 for application events.
    enum Direction_t : int32_t { dirNone = 0, dirReceive = 1, dirTransmit = 2 };

    ~IGroupTimeline() override = default;

    virtual void addReference() = 0;
    virtual void releaseReference() = 0;

    // A new open event of this timeline (id, start time, node id, group id
    // and name filled in), or null. audioLimit bounds the memory of an audio
    // event's samples (0: none); groups pass their host's timeline audio
    // limit x 1 000 000. The only reference is the one the open events hold.
    // No start is reported: the creator does that with notifyEventChange once
    // it has filled in its fields.
    virtual IGroupTimelineEvent* createEvent(uint32_t type, int32_t mediaKind, int32_t direction,
                                             uint64_t audioLimit) = 0;
    // Takes the event out of the open events and drops their reference;
    // nothing when it is not open.
    virtual void removeEvent(IGroupTimelineEvent* event) = 0;
    // The answer (JSON text) to a query (JSON text).
    virtual std::string query(const char* queryJson) = 0;
};
