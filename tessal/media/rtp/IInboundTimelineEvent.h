#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The receive event of a talker's transmission on the group's timeline, as an
// inbound RTP processor updates it. The engine's timeline event implements
// it; the processor holds one reference from beginTimelineEvent() until it
// ends the event. Called with the processor's lock held, on "engineMainQ".
class IInboundTimelineEvent {
public:
    virtual ~IInboundTimelineEvent() = default;

    // Fields "groupId" and "groupName".
    virtual void setGroup(const char* groupId, const char* groupName) = 0;
    // Fields "rxTxFlags", "rxTxPriority" and "txId".
    virtual void setRxTxFlags(uint16_t flags) = 0;
    virtual void setRxTxPriority(uint8_t priority) = 0;
    virtual void setTxId(uint32_t txId) = 0;
    virtual void setAlias(const char* alias) = 0;
    // Also marks the event modified.
    virtual void setNodeId(const char* nodeId) = 0;
    virtual void markModified() = 0;

    // Whether the event keeps the received audio; the recording's format and
    // its fixed size (the newest ms of audio) apply only then.
    virtual bool carriesAudio() = 0;
    virtual void setRecordingFormat(int32_t samplingRate, int32_t channels) = 0;
    virtual void setRecordingFixedSizeMs(int32_t ms) = 0;
    virtual void appendAudio(const int16_t* samples, size_t count) = 0;

    virtual std::string toJsonString() = 0;
    virtual void end() = 0;
    // Drops the reference beginTimelineEvent() gave the processor.
    virtual void releaseReference() = 0;
};
