#pragma once

#include <cstddef>
#include <cstdint>

#include "common/packets/IPooledPacket.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

class IInboundTimelineEvent;
class RtpPayloadManager;
struct InboundTalkerRecord;

// Everything an inbound RTP processor asks of the audio group that owns it,
// and through the group of the engine: ignored sources, payload-type
// translation, the reports of received header extensions and polled audio,
// receive traits, the receive timeline event, the packet pool, the payload
// table, the drain notice, the engine's system flags and the clock. The group
// implements it; the media tests stand a fake group in its place.
//
// Threads: the processor calls it from process(), pollSourceAudio() and
// getSourceMixParameters(), all on "engineMainQ". Every call but
// onInboundRtpProcessorDrained(), onInboundProcessorJitterBufferHintsUpdate(),
// getRxAudioTraits() and getGroupRxAudioState() is made with the processor's
// lock held, so none of those may call back into the processor; the four may
// (the traits lookup reads the processor's talker).
class IInboundRtpProcessorOwner {
public:
    // The group's own receive state, used when no receive rule names the talker.
    struct GroupRxAudioState {
        bool rxMuted = false;       // the group's reception is muted
        bool transmitting = false;  // the group transmits now
        bool fullDuplex = false;    // its transmit audio is full duplex ("fdx")
        int32_t leftPercent = 100;
        int32_t rightPercent = 100;
        int32_t gainPercent = 0;
    };

    virtual ~IInboundRtpProcessorOwner() = default;

    // ---- Group ------------------------------------------------------------

    // True when the talker matches one of the group's ignored sources.
    virtual bool isSourceIgnored(const InboundTalkerRecord& talker) = 0;
    // The group's inbound translations (external to internal); unmapped types
    // pass unchanged.
    virtual int32_t translateInboundRtpPayloadType(int32_t payloadType) = 0;
    // While the processor's notify flag is set: the data of every group header
    // extension received (after its 4-byte header) and its length in bytes.
    virtual void onRtpHeaderExtensionReceived(InboundRtpProcessor* processor, const uint8_t* data, size_t length) = 0;
    // While the notify flag is set: every block of samples the processor hands
    // to the output device.
    virtual void onAudioPolled(InboundRtpProcessor* processor, const int16_t* samples, size_t count) = 0;
    // The receive rule that applies to the processor's talker; false when none.
    virtual bool getRxAudioTraits(InboundRtpProcessor* processor, bool& muted, int32_t& leftPercent,
                                  int32_t& rightPercent, int32_t& gainPercent) = 0;
    virtual void getGroupRxAudioState(GroupRxAudioState& state) = 0;
    // The levels the processor's playout settled on, once it has settled and
    // then whenever they changed (at most once a second); the record is the
    // caller's, the owner copies what it keeps.
    virtual void onInboundProcessorJitterBufferHintsUpdate(const InboundRtpProcessor::_JitterBufferHints_t* hints) = 0;
    // A new receive event (direction 1) with one reference for the caller, or
    // null. Only asked while the processor has a timeline.
    virtual IInboundTimelineEvent* beginTimelineEvent(int32_t direction) = 0;
    virtual const char* getGroupId() = 0;
    virtual const char* getGroupName() = 0;

    // ---- Engine -------------------------------------------------------------

    // Kind 0 gives an RtpPacket with its decode area lent.
    virtual IPooledPacket::IAllocator* getPacketAllocator() = 0;
    // The codec payload table; its engine format is the policy's internal
    // audio format.
    virtual RtpPayloadManager* getRtpPayloadManager() = 0;
    // The processor of ssrc has played out after an end of transmission;
    // called without the processor's lock. The engine queues the task that
    // tells the group.
    virtual void onInboundRtpProcessorDrained(uint32_t ssrc) = 0;
    // "TESSAL_SYS_FLAGS_0" as the engine read it at start.
    virtual uint64_t getSystemFlags() = 0;
    // The steady clock in milliseconds (Utils::steadyNowMs in the engine).
    virtual uint64_t steadyNowMs() = 0;
};
