#pragma once

#include <cstddef>
#include <cstdint>

#include "common/packets/IPooledPacket.h"

class AudioInput;
class AudioOutput;
class IAudioCapturedNotification;
class IDatagramSocketConnection;
class IGroupNotifications;
class IHighResTimerNotification;
class IPacketReceiver;
class Leaf;
class ReferencedBuffer;
class RtpPayloadManager;
class IGroupTimeline;
class TimerManager;
struct GroupHostSettings;

// Everything a group needs of the engine that owns it: pools, datagram
// connections, core timers, media objects, the services a group asks the
// engine for, the engine's values, and the sink of the group's events. A
// group reaches the engine only through this interface; the engine
// implements it, and the group tests stand a fake in its place.
//
// Threads: every operation is called on "engineMainQ" unless it says
// otherwise.
class IGroupHost {
public:
    virtual ~IGroupHost() = default;

    // ---- Pools --------------------------------------------------------------

    // A buffer of the inbound-packet pool with one reference, holding a copy
    // of size bytes; null when the pool refuses. Thread-safe: transport reader
    // threads call it for every datagram.
    virtual ReferencedBuffer* allocateInboundPacketBuffer(const uint8_t* bytes, size_t size) = 0;

    // A buffer of the input-audio pool with one reference holding a copy of
    // count samples; null when the pool refuses.
    virtual ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) = 0;

    // Kind 0 gives an RtpPacket with its decode area lent, kind 1 a
    // BlobPacket; null when the pool's limit of active packets is reached.
    virtual IPooledPacket::IAllocator* getPacketAllocator() = 0;

    // ---- Datagram connections -------------------------------------------

    // appTransportName: an application network device's name, or null or
    // empty. An application transport when a registered device has that name,
    // none when the name is not empty and no device has it, else a UDP
    // connection. queueKind as IDatagramSocketConnection takes it (0: pooled
    // packets). Null on failure.
    virtual IDatagramSocketConnection* createDatagramSocketConnection(const char* appTransportName, const char* name,
                                                                      int queueKind, IPacketReceiver* receiver,
                                                                      uint64_t connectionId) = 0;
    // Stops the connection, then deletes it. Null is ignored.
    virtual void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) = 0;

    // ---- Timers -------------------------------------------------------------

    // One core timer per distinct interval. A notification is registered at
    // most once per interval: the first registration takes a reference on its
    // owner (addHighResTimerRef), a repeated one changes nothing; the
    // unregistration of a registered one lets it go (releaseHighResTimerRef).
    // Each tick runs as the task "notifyHighResTimerRegistrants" on
    // "engineMainQ": pre-tick, tick and post-tick of every registrant of the
    // interval.
    virtual void registerForHighResTimer(IHighResTimerNotification* notification, uint64_t intervalNs) = 0;
    virtual void unregisterFromHighResTimer(IHighResTimerNotification* notification, uint64_t intervalNs) = 0;

    // The engine's millisecond timers (the inbound expiry check).
    virtual TimerManager* getTimerManager() = 0;

    // ---- Media ------------------------------------------------------------

    virtual RtpPayloadManager* getRtpPayloadManager() = 0;

    // A shared device with one use (and one reference) taken for the caller,
    // or null. The matching release drops both.
    virtual AudioInput* createAudioInput(int32_t deviceId) = 0;
    // A file microphone playing uri repeatCount times, with one use taken, or
    // null.
    virtual AudioInput* createAudioUriInput(const char* uri, int32_t repeatCount) = 0;
    virtual AudioOutput* createAudioOutput(int32_t deviceId) = 0;
    virtual void releaseAudioInput(AudioInput* input) = 0;
    virtual void releaseAudioOutput(AudioOutput* output) = 0;
    virtual bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* subscriber) = 0;
    virtual void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* subscriber) = 0;

    // True when the RTP packet pool has handed out three quarters of its
    // limit of active packets or more (never for a pool without a limit).
    // Any thread.
    virtual bool isRtpPacketPoolLow() = 0;

    // True when no maximum of active inbound processors is set or the count is
    // below it; the two counters count the decisions.
    virtual bool isRtpProcessorAllocationAllowed() = 0;
    virtual void countRtpProcessorAllocationAllowed() = 0;
    virtual void countRtpProcessorAllocationDenied() = 0;

    // The group's timeline with one reference for the caller, or null when
    // timelines are disabled.
    virtual IGroupTimeline* getOrCreateTimeline(const char* groupId, const char* groupName) = 0;

    // A processor of the group has played out after an end of transmission:
    // the host queues the task "onNotifyGroupInboundRtpProcessorDrained",
    // which tells the group (Group::notifyInboundRtpProcessorDrained) if it
    // still exists. Called while the group's output polls, so never
    // synchronously.
    virtual void onNotifyGroupInboundRtpProcessorDrained(const char* groupId, uint32_t ssrc) = 0;

    // ---- Services a group asks for ------------------------------------------

    // Posts the presence send of that group.
    virtual void updatePresenceForGroup(const char* groupId) = 0;
    virtual void advertiseGroup(const char* groupId, int32_t type, const char* rxAddress, int32_t rxPort,
                                const char* txAddress, int32_t txPort) = 0;
    virtual void unadvertiseGroup(const char* groupId) = 0;
    // Posts "endGroupTx": the group's transmission ends with reason 2.
    virtual void endGroupTx(const char* groupId) = 0;
    // Count one group's use of a shared router link.
    virtual void acquireLeaf(Leaf* leaf) = 0;
    virtual void releaseLeaf(Leaf* leaf) = 0;
    // Steady-clock ms of the next engine housekeeping run.
    virtual uint64_t getNextHousekeepingTime() = 0;

    // ---- Values and events ----------------------------------------------------

    virtual const GroupHostSettings& getGroupHostSettings() = 0;

    // "TESSAL_SYS_FLAGS_0" as the engine read it at start.
    virtual uint64_t getSystemFlags() const = 0;

    // A random 64-bit value (Crypto::randomUint64 in the engine): the spread of
    // presence sends, so that tests can fix it. Any thread.
    virtual uint64_t randomValue() = 0;

    // The steady clock in milliseconds (Utils::steadyNowMs in the engine):
    // the group's only time base, so that tests can set it. Any thread.
    virtual int64_t steadyNowMs() = 0;

    // Where the group reports its events (the engine's intake).
    virtual IGroupNotifications* getGroupNotifications() = 0;
};
