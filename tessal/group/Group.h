#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/ReferenceCountedObject.h"
#include "common/base/SmartBuffer.h"
#include "common/exec/IHighResTimerNotification.h"
#include "common/pools/ThreadsafeObjectPool.h"
#include "config/Group.h"
#include "config/GroupReports.h"
#include "config/GroupStats.h"
#include "config/PresenceDescriptor.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupTimeline.h"
#include "tessal/group/ReceiveBatch.h"
#include "tessal/group/TransmissionEntry.h"
#include "tessal/media/audio/IAudioCapturedNotification.h"
#include "tessal/media/processing/IAudioEntityNotification.h"
#include "tessal/media/rtp/IInboundRtpProcessorOwner.h"
#include "tessal/transport/core/IPacketReceiver.h"
#include "tessal/transport/core/IPacketTransformerInformationProvider.h"
#include "tessal/transport/link/IStreamNotifications.h"

class AudioInput;
class AudioOutput;
class IDatagramSocketConnection;
class IEncoder;
class IGroupHost;
class IGroupNotifications;
class IPooledPacket;
class InboundRtpProcessor;
class Leaf;
class PCapper;
class TaskExecutor;

namespace Crypto {
class Transformer;
}

// The engine's object for one configured group: one voice (type 1 audio),
// presence (type 2) or raw datagram (type 3) channel this node is a member
// of. It holds its own copy of the group's configuration, its attachment to
// the network (direct datagram connections or streams on router links), its
// receive state (one inbound processor per talking SSRC), its transmit state
// (RTP identity, header extension, smoothing), presence, bridging, statistics
// and its links to the engine's audio devices and timeline.
//
// One class, one unit per concern; the members below are grouped the same
// way, each group naming its unit:
//   Group.cpp                 construction, destruction, what the group holds
//                             of objects whose code lives elsewhere, and the
//                             controls and paths later work fills in
//   GroupConfiguration.cpp    configuration, audio device changes, RTP
//                             identities, packet crypto
//   GroupConnections.cpp      join, leave, direct connections and their
//                             events, capture files
//   GroupLinkStreams.cpp      streams on router links and the multicast
//                             failover between them and the direct path
//   GroupReceive.cpp          the receive path
//   GroupAudioReceive.cpp     an audio group's share of the receive task
//   GroupInbounds.cpp         inbound processors (one per talker), reception
//                             start and end, the expiry check, and the group
//                             as the processors' owner
//   GroupRxControls.cpp       receive and transmit controls, receive rules,
//                             PCM power, timeline calls
//   GroupSend.cpp             the send path, and captured and encoded audio
//   GroupTransmit.cpp         the group's own transmissions: begin, end,
//                             arbitration, the played resource's events
//   GroupApplicationData.cpp  raw, blob and RTP data of the application
//   GroupBridging.cpp         bridge targets, raw forwarding, bridged transmit
//                             timing and the smoothing timer
//   GroupPresence.cpp         presence items and presence sends
//   GroupReports.cpp          health, statistics and talker reports, packet
//                             trace
//
// Threads: the engine creates, configures, joins, leaves and deletes a group
// on "engineMainQ", and every member is read and written there. The only
// exceptions are the IPacketReceiver and IStreamNotifications calls, which
// come on transport threads and touch nothing but _config, the drop switch,
// _impairmentKey, _rxCapture, _engine, _executor, _connectionGeneration,
// _receiveBatches (a thread-safe pool) and the reference count (each written
// before join starts the connections, or atomic); the two timer
// notifications, whose ticks the engine delivers as tasks on "engineMainQ";
// the inbound expiry timer's callback, on the timer manager's thread, and a
// played resource's events, on its own thread, which only post. The inbound
// processors call the group (IInboundRtpProcessorOwner) on "engineMainQ",
// from the receive task and from the output's polls. No member is guarded by
// a lock of the group's own. A raw group's receive task may run on the UDP
// reader's thread instead of the queue's worker (short batches, the queue
// idle; TaskExecutor::submitOrRunHere): "engineMainQ" runs nothing else
// meanwhile, so it is the queue's task all the same.
//
// Packet path: onPacketsReceived and onPacketReceived (reader thread; a batch
// of datagrams becomes one task), processReceivedPacket, processAudioPacket,
// processInboundRtp, forwardToBridgeTargets, sendRaw, sendOrQueue and
// sendPacket; and on the output's polls onAudioPolled and
// onRtpHeaderExtensionReceived.
//
// Lifetime: the engine holds the first reference; every task posted on the
// group's behalf holds one more, each core-timer registration one, and the
// inbound expiry timer one while it runs; the last release deletes the
// group.
class Group : public ReferenceCountedObject,
              public IPacketReceiver,
              public IAudioCapturedNotification,
              public IStreamNotifications,
              public IAudioEntityNotification,
              public IPacketTransformerInformationProvider,
              public IInboundRtpProcessorOwner {
public:
    // Result codes configure and reconfigure write (0: none in particular).
    enum Result_t : int32_t {
        rcReconfigured = 1,
        rcOutputChangeFailed = -5,
        rcCryptoSetupFailed = -6,
        rcInputFailed = -7,
        rcOutputFailedOrAudioDisabled = -8,
        rcNotAnAudioGroup = -9,
        rcInvalidAppTransport = -11,
    };

    // Interval of the bridging timer.
    static constexpr uint64_t kBridgingTimerIntervalNs = 100000000;

    // Work of one task over a group's talkers, bounded whatever their number
    // (a flood of senders makes thousands): the processors one expiry check
    // examines past their inactivity and cleans up, the zombies and the
    // bridged transmitters one housekeeping pass deletes. The rest waits for
    // the next tick or pass, in the same order.
    static constexpr size_t kExpirySlice = 256;
    static constexpr size_t kZombieRemovalSlice = 1024;
    static constexpr size_t kTransmitterRemovalSlice = 1024;
    // Header-only packets (end markers and other pending extensions) one
    // tick of the transmit smoothing timer sends for the bridged streams it
    // finishes: a quarter of the connection's send queue.
    static constexpr size_t kFinishPacketsPerTick = 256;
    // What a send burst holds for the direct connection at most before it
    // hands the packets over: a packet waits at most about a millisecond
    // for the ones encoded after it.
    static constexpr size_t kHeldSendsLimit = 16;
    static constexpr int64_t kHeldSendsMaxNs = 1000000;
    // Talkers up to which the list and the silence pass follow every batch;
    // beyond, the interval between two of them (the engine's audio tick).
    static constexpr size_t kTalkerPassImmediateTalkers = 64;
    static constexpr uint64_t kTalkerPassIntervalMs = 100;

    // New talkers (inbound processors made for SSRCs the group does not know,
    // zombies coming back excepted) an audio group admits: a burst of
    // kNewTalkerBurst at once, then kNewTalkersPerSecond. A flood of new
    // SSRCs past that is refused a packet at a time, as a processor over the
    // engine's maxActiveRtpProcessors is (the SSRC's next packet tries
    // again), and costs the group a map lookup per datagram instead of a
    // decoder, a jitter buffer and, on a multistream target, an encoder
    // each: the talkers already playing keep the engine's time and packets.
    // The values a group uses are its host's (GroupHostSettings), these by
    // default.
    static constexpr uint32_t kNewTalkerBurst = GroupHostSettings::kDefaultNewTalkerBurst;
    static constexpr uint32_t kNewTalkersPerSecond = GroupHostSettings::kDefaultNewTalkersPerSecond;

    // While the engine's RTP packet pool has handed out three quarters of
    // its packets, the last quarter is kept for the sends and for the
    // talkers already established, those played on kEstablishedTalkerPolls
    // polls of their output (a second of a 100 ms output): a new talker gets
    // no processor (refused as one past the budget is) and one not yet
    // established no packet (counted as a packet the pool refused), so that
    // talkers that flood the pool with their first packets do not silence
    // the ones playing. The pool is looked at every kRtpPoolCheckIntervalMs.
    static constexpr uint64_t kEstablishedTalkerPolls = 10;
    static constexpr uint64_t kRtpPoolCheckIntervalMs = 10;

    // How late a bridged stream may send, in ms after the datagram that
    // carried the audio (or, for a packet without audio, the talker's last
    // datagram) reached the source group's connection: frames older than
    // that are dropped from the talker's ring before they are encoded, and a
    // stream that ends later than that ends without its trailing header-only
    // packets. A source whose rtpProfile.jitterMinMs asks for more buffering
    // than its default (20 ms) extends it by the difference. The source's
    // processors hold their talkers' audio to the same bound: what their
    // queues keep past it is shed (InboundRtpProcessor::setLatenessBoundMs),
    // so that a backlog the engine worked through late neither costs the
    // targets' work nor keeps a talker's playout behind the bound for good.
    static constexpr uint64_t kBridgedLatenessBoundMs = 2000;

    // A target group whose bridged talkers had frames queued but from which
    // none left for kBridgeStallWindowMs says so, at most once per
    // kBridgeStallReportIntervalMs.
    static constexpr uint64_t kBridgeStallWindowMs = 1000;
    static constexpr uint64_t kBridgeStallReportIntervalMs = 30000;

    // Datagrams up to which a raw group's UDP reader runs the receive task
    // itself when "engineMainQ" is idle: at moderate rates it hands over one
    // or two at a time, and a sleeping queue would cost a wake-up for each.
    // Longer batches mean a busy reader; the queue's worker forwards them
    // while the reader reads on.
    static constexpr size_t kRunOnReaderBatch = 4;

    // The direct connections' ids, as their receive events carry them.
    static constexpr uint64_t kPrimaryConnectionId = 0;
    static constexpr uint64_t kRtcpPresenceConnectionId = 1;
    static constexpr uint64_t kPriorityTranslationConnectionId = 2;

    // The inner adapter through which one of the engine's core timers ticks
    // the group (the bridging timer, the transmit smoothing timer): each tick
    // calls the group's tick method. Holds a group reference while
    // registered.
    class CoreTimerNotification : public IHighResTimerNotification {
    public:
        CoreTimerNotification(Group* group, void (Group::*tick)()) : _group(group), _tick(tick) {}
        void onHighResTimerPreTick(uint64_t, uint64_t, uint64_t) override {}
        void onHighResTimerTick(uint64_t intervalNs, uint64_t counter) override;
        void onHighResTimerPostTick(uint64_t, uint64_t, uint64_t) override {}
        void addHighResTimerRef() override;
        void releaseHighResTimerRef() override;

    private:
        Group* const _group;
        void (Group::*const _tick)();
    };

    // RTP values of the encoder that serves the group's transmissions.
    struct CaptureInfo {
        uint16_t rtpPayloadType = 0;
        uint16_t rtpTsMultiplier = 0;
        uint16_t rtpFramingSize = 0;
        uint16_t blockCount = 0;
    };

    // The shared IV table of lbCrypto, handed to both transformers.
    struct IvTable {
        std::unique_ptr<uint8_t[]> bytes;
        size_t length = 0;
        bool set = false;
    };

    // One router link the engine attached to the group.
    struct LeafEntry {
        Leaf* leaf = nullptr;  // one counted use through the engine while joined
        std::string streamText;
        uint16_t streamId = 0;  // 0: no stream registered
    };

    // ---- Lifecycle and links (Group.cpp; "engineMainQ") ----
    // Reads TESSAL_GROUP_DROP_ALL_INCOMING last.
    Group();

    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Set by the engine right after construction.
    void setEngine(IGroupHost* engine) { _engine = engine; }
    void setExecutor(TaskExecutor* executor) { _executor = executor; }
    // Also makes the id's printable form, once (getLogId).
    void setId(const std::string& id);
    // The engine's creation number of the group (its key map's key).
    void setSequenceNumber(uint64_t sequence) { _sequenceNumber = sequence; }
    uint64_t getSequenceNumber() const { return _sequenceNumber; }

    // Appends a router-link entry with no stream yet.
    void addLeaf(Leaf* leaf, const char* streamText);
    // Appends every entry's link to out.
    void getLeaves(std::vector<Leaf*>& out) const;

    // ---- Configuration and crypto (GroupConfiguration.cpp; "engineMainQ") ----
    // Takes the configuration over: RTP identities, crypto, the bridged mixed
    // stream, audio devices, the timeline. False at the first failure, with
    // *result set (see Result_t); what was done so far stays. result may be
    // null.
    bool configure(const ConfigurationObjects::Group& config, int* result);

    // Changes the audio input and output of a running audio group. Reads only
    // txAudio.enabled, audio.inputId and audio.outputId of config; the group's
    // own copy is not replaced. Changes no device before every check and both
    // openings succeeded (a failed input opening does not stop the output
    // change).
    bool reconfigure(const ConfigurationObjects::Group& config, int* result);

    // (Re)builds the transformers and the IV table from the configuration.
    bool setupCrypto();
    void destroyTransformers();

    // A fresh SSRC, timestamp and sequence number (far enough from any
    // earlier ones that receivers do not take them for late packets), marker
    // pending.
    void resetRtpIdentity(TransmissionEntry& entry);

    // The group header extension's data part into output (zeroed,
    // GroupRtpHeaderExtension::kBufferBytes); returns its length.
    static size_t buildHeaderExtension(uint16_t flags, uint8_t priority, uint8_t extensionFlags, uint8_t* output,
                                       const uint8_t* alias, const uint8_t* nodeId, uint16_t subchannelTag,
                                       uint32_t txId);

    // ---- Join and leave (GroupConnections.cpp; "engineMainQ") ----
    // Opens the direct connections (or counts the router links), reports
    // onGroupJoined and asks for presence and advertising. Joining a joined
    // group only reports onGroupJoined again. Always true.
    bool join();
    // Undoes join; notify reports onGroupLeft and onGroupDisconnected (the
    // engine's leave task), deletion passes false. Always true.
    bool leave(bool notify);
    void openDirectConnections();
    void closeDirectConnections();
    void closeLinkStreams();
    // The capture files of rxCapture and txCapture under
    // <data directory>/capture/<group id>/. An id or prefix that could lead
    // the path elsewhere opens none.
    void openCaptures();
    void closeCaptures();
    // True once the direct send queue (and every link stream) is empty; false
    // when ms milliseconds pass first. Blocks the calling executor.
    bool waitForOutboundFlush(uint64_t ms);
    // Joined, or the active transport (direct or link stream) connected.
    bool isActiveTransportConnected() const;

    // ---- Send path (GroupSend.cpp; packet path, "engineMainQ") ----
    // Takes the packet over: impairments, ranger packets after a quiet
    // period, counting, trace, capture, then the direct connection (or the
    // link streams).
    void sendPacket(IPooledPacket* packet, bool media, bool allowRanger);
    // Queues for the smoothing timer when it runs and smoothing is on,
    // otherwise sends at once.
    void sendOrQueue(IPooledPacket* packet, bool media, bool smoothingAllowed, bool allowRanger);
    void flushOutboundQueue();
    // A burst of sends (a smoothing tick's frames, a flush): between begin
    // and end, packets for the direct connection are held and handed over a
    // few at a time (kHeldSendsLimit, or kHeldSendsMaxNs after the first of
    // them), so the connection's sender wakes once for several packets
    // rather than once for each. Order, counting, trace and capture stay
    // those of sendPacket. A burst begun inside another ends with it; the
    // outermost end hands over what is held.
    void beginSendBurst();
    void endSendBurst();
    void holdForConnection(IPooledPacket* packet);
    void handOverHeldSends();

    // ---- Application data (GroupApplicationData.cpp; "engineMainQ") ----
    // freeAfter: the call takes over bytes (new[]) and frees them. force also
    // sends on groups that are not raw groups (raw forwarding).
    bool sendRaw(const uint8_t* bytes, size_t size, const char* jsonParams, bool freeAfter, bool force);
    // The forced form without parameters, used by raw forwarding.
    bool sendRaw(const uint8_t* bytes, size_t size);
    bool sendBlob(const uint8_t* bytes, size_t size, const char* blobInfoJson, bool freeAfter, bool quiet);
    bool sendRtp(const uint8_t* payload, size_t size, const char* rtpHeaderJson, bool freeAfter);
    bool registerRtpHandler(uint16_t payloadType);
    bool unregisterRtpHandler(uint16_t payloadType);
    // The receive path's offers of a decrypted packet; true when taken.
    bool processAsRegisteredRtp(const uint8_t* bytes, size_t size);
    bool processAsBlob(const uint8_t* bytes, size_t size);

    // ---- Bridging (GroupBridging.cpp; "engineMainQ") ----
    // The engine's bridge rebuild: clear on every group, then add each
    // target. Targets are not referenced: the engine takes a group out of
    // every list before it deletes it.
    void addBridgeTarget(Group* target);
    void clearBridgeTargets();
    const std::vector<Group*>& getBridgeTargets() const { return _bridgeTargets; }

    // Sets a bridge encoder's framing and block count from txAudio, its input
    // to 8000 Hz mono, starts it and fixes the bridged transmit timing from
    // the first encoder started. False for none or a failed start.
    bool startBridgeEncoder(IEncoder* encoder);
    // Once per group: the bridge frame duration (_txTimerMs) and samples, and
    // the capture information unless the audio input gave it already.
    void initializeBridgeTxTiming(IEncoder* encoder);

    // Users of the transmit smoothing timer: the first starts it, the last (or
    // any, once the group is leaving) stops it.
    void addTxTimerUse();
    void releaseTxTimerUse();
    // Drops every bridging transmitter with its timer use, and the bridged
    // timing values.
    void clearBridgeTransmitters();

    // Queues a bridged talker's audio (PCM of the engine's format) or header
    // extension for this group as a target; either may be null. deadlineMs:
    // the steady-clock time after which nothing of what is queued may leave
    // (kBridgedLatenessBoundMs after the datagram reached the source; 0:
    // that long from now).
    void queueToTransmitter(uint32_t ssrc, ReferencedBuffer* extension, ReferencedBuffer* audio,
                            uint64_t deadlineMs = 0);
    // Removes the talker entries idle past their limit (housekeeping).
    void removeStaleTransmitter(uint64_t now);
    // Sends one packet of a bridged stream, with the extension when given;
    // extensionUsed tells whether the extension was spent even on failure.
    bool sendBridgedRtp(TransmissionEntry& entry, ReferencedBuffer* extension, const uint8_t* payload, size_t length,
                        uint64_t samples, bool& extensionUsed);
    size_t getTransmitterCount() const { return _transmitters.size(); }
    const TransmissionEntry* findTransmitter(uint32_t ssrc) const {
        auto it = _transmitters.find(ssrc);
        return it != _transmitters.end() ? &it->second : nullptr;
    }

    // ---- Presence items the engine maintains (GroupPresence.cpp; "engineMainQ") ----
    // True when presenceGroupAffinities is empty or names the presence group
    // (letter case ignored).
    bool hasPresenceGroupAffinity(const char* presenceGroupId) const;
    // Adds (or replaces, by exact group id) an item of this presence group's
    // own descriptor and brings the next presence send forward.
    void updatePresenceDescriptorGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item);
    // Removes the first item of that group id; brings the send forward anyway.
    void removePresenceDescriptorGroupItem(const char* groupId);

    // ---- Receive: audio (GroupAudioReceive.cpp) ----
    // An RTCP compound packet's sender name: ssrc and cname from its first
    // source description with an SSRC (cname empty without a CNAME item).
    // Read-only, every read inside the datagram and the packet's own length;
    // false for a packet without version 2 or one that runs past length.
    // Fewer than 4 bytes are no packet at all: true.
    static bool parseRtcp(const uint8_t* bytes, size_t length, std::optional<uint32_t>& ssrc, std::string& cname);

    // ---- Inbound processors (GroupInbounds.cpp; "engineMainQ") ----
    // The talker's processor (created, or resurrected from the zombies, on
    // the talker's first packet) takes the packet; the result as the receive
    // task counts it (17: no processor was allowed).
    int processInboundRtp(const uint8_t* bytes, size_t size, uint32_t ssrc, uint16_t sequence, uint64_t connectionId,
                          bool hasTargets, uint64_t now);
    // _lastInbound when it has that SSRC, else the live processor of the
    // SSRC (remembered in _lastInbound when asked), else null.
    InboundRtpProcessor* findInboundRtpProcessor(uint32_t ssrc, bool remember);
    // A resurrected zombie, or a new processor when the engine admits one.
    InboundRtpProcessor* createInboundRtpProcessor(uint32_t ssrc);
    // Silences every processor whose talker's priority is below the highest.
    void setInboundsSilenceBasedOnPriority();
    // What the receive path noted about the talkers, applied once for many
    // changes: the talker list (when it was noted changed) and the silence
    // pass (when a priority changed). The receive task applies it at the end
    // of each batch of datagrams, so that a burst of new talkers costs one
    // walk over all of them, not one per talker. Beyond
    // kTalkerPassImmediateTalkers talkers (a flood) each walk is long and
    // batches may be short: then at most one per kTalkerPassIntervalMs, the
    // rest applied by the next batch, expiry check or bridging tick after the
    // interval. A noted list goes out before any later event of the group
    // all the same (eventSink).
    void applyNotedTalkerChanges();
    // Reports the end of reception once no processor is attached and every
    // talker has ended or gone quiet.
    void checkForRxEnd();
    // Detaches the processor and keeps it as a zombie for zombieLifetimeMs;
    // then the end of reception, the talker list and the silence pass.
    void cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor);
    // The engine's drain notice: cleans the processor up unless the engine
    // policy keeps drained processors (enableLazySpeakerClosure).
    void notifyInboundRtpProcessorDrained(uint32_t ssrc);
    // Deletes the zombies due at now, at most kZombieRemovalSlice of them in
    // SSRC order (the rest at the next call); with now 0 every zombie.
    void removeExpiredZombies(uint64_t now);
    void removeAllZombies();
    // The repeating check for processors ready for removal, running while
    // processors exist; it holds a group reference while it runs.
    void startExpiryTimer();
    void stopExpiryTimer();
    // The timer's callback (timer thread): posts "checkForExpiredInbounds"
    // unless that task is already waiting. The task examines at most
    // kExpirySlice processors past their inactivity, in SSRC order from where
    // the last one stopped, and cleans up those ready; the others wait for
    // the next tick.
    void checkForExpiredInbounds();

    // ---- Receive and transmit controls (GroupRxControls.cpp; "engineMainQ") ----
    // Audio groups only; others refuse with a warning and report nothing.
    bool setRxTag(int16_t tag);
    bool setRxVolume(int32_t left, int32_t right);
    bool muteRx();
    bool unmuteRx();
    bool muteTx();
    bool unmuteTx();
    // Replaces the receive rules (by alias, node id or SSRC) with those of
    // the document's "rxAudio" list. Always true.
    bool setRules(const char* rulesJson);
    // While on, a history of the last 500 sample magnitudes: received PCM as
    // the processors play it, transmitted PCM as the transmit path encodes
    // it (addTxPcmPower).
    void setRxPcmPowerTracking(bool on);
    void setTxPcmPowerTracking(bool on);
    bool isRxPcmPowerTracking() const { return _rxPcmPower != nullptr; }
    bool isTxPcmPowerTracking() const { return _txPcmPower != nullptr; }
    // The average magnitude; 0 without history or samples.
    double getAverageRxPcmPower() const;
    double getAverageTxPcmPower() const;
    void addTxPcmPower(const int16_t* samples, size_t count);
    // With the timeline: its answer as onGroupTimelineReport; without,
    // onGroupTimelineReportFailed.
    void requestTimelineReport(const char* queryJson);
    // An application event (type 3, no audio) with the document (when it
    // parses) and a copy of the bytes, ended (saved) at once.
    void addTimelineEvent(const char* eventJson, const uint8_t* bytes, size_t size);
    // Not supported: logged.
    void updateTimelineEvent(const char* eventJson, const uint8_t* bytes, size_t size);
    void deleteTimelineEvent(const char* eventJson);

    // ---- Reports (GroupReports.cpp; "engineMainQ") ----
    void reportHealth();
    // Marks every processor's statistics reported, then reports the traffic.
    void reportStats();
    // The talkers of the live processors whose transmission has not ended,
    // in SSRC order; null when there is none.
    std::unique_ptr<ConfigurationObjects::GroupTalkers> getTalkers();
    // Reports the talker list when its text changed (no text: empty).
    void notifyRxSpeakersChanged();
    // Reports the list now when a change was noted (noteTalkersChanged).
    void reportNotedTalkers();
    // One entry of the talker list, from the processor of that SSRC
    // (duplicateCount 0).
    void fillTalkerInformation(ConfigurationObjects::TalkerInformation& info, uint32_t ssrc,
                               InboundRtpProcessor* processor);
    // The packet trace of TESSAL_LOG_ALL_TRAFFIC (debug level).
    void logPacket(const char* direction, const uint8_t* bytes, size_t size);

    // ---- Housekeeping (Group.cpp; "engineMainQ") ----
    // The group's periodic upkeep, called by the engine's housekeeping:
    // RTCP names not refreshed for rtcpPresenceTimeoutMs are forgotten, and
    // expired zombie processors deleted.
    void performHousekeeping();

    // ---- Transmit (GroupTransmit.cpp; "engineMainQ") ----
    // A begin with the priority and flags, the configured alias and the
    // engine's mute-on-transmit setting.
    bool beginTx(uint8_t priority, uint16_t flags);
    // Begins a transmission (reBegin: replaces the parameters and header
    // extension of the running one). Every outcome is reported as a
    // GroupTxDetail; true when the group transmits afterwards.
    bool beginTxAdvanced(const char* advancedTxJson, bool reBegin);
    // Ends the transmission with reason as its status: trailer, flush,
    // onGroupTxEnded when one was running. False only for groups that are
    // not audio groups.
    bool endTx(int reason);
    // True when no live talker stands in the way of a transmission at that
    // priority: none, all ended, or one still talking below it (with fdx:
    // below or at it).
    bool inboundsAllowTx(uint8_t priority) const;

    // ---- Presence sends (GroupPresence.cpp; "engineMainQ") ----
    // Sends this node's descriptor now when the current path is connected
    // (never in listenOnly), and schedules the next send.
    void sendPresence();
    // Moves the next send earlier after a change, or sends at once; within
    // minIntervalSecs of the last send nothing.
    void bringPresenceForward();
    // Enters this node into its own list of discovered nodes and reports it.
    void reportOwnPresence();

    // ---- Presence descriptor (GroupPresence.cpp; "engineMainQ") ----
    // Presence groups only (others refuse with an error line and false):
    // takes the identity texts, comment, disposition, location, custom,
    // connectivity and power of descriptor into this node's own; force sends
    // it at once. In listenOnly true without a change.
    bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor, bool force);

    // ---- Read by the engine and the tests ("engineMainQ") ----
    const std::string& getId() const { return _id; }
    // The id as every log line about the group shows it, the group's own and
    // the engine's: printable ASCII as it is, a backslash and every other
    // byte as \xNN, cut as LimitedLog::Quoted cuts. Ids come from outside
    // (a discovered asset's from a fetched document); events and reports
    // carry the id itself.
    const char* getLogId() const { return _logId.c_str(); }
    ConfigurationObjects::Group::Type_t getType() const { return _config.type; }
    const ConfigurationObjects::Group& getConfig() const { return _config; }
    bool isJoined() const { return _joined; }
    bool isTransmitting() const { return _transmitting; }
    bool isTxMuted() const { return _txMuted; }
    bool isRxMuted() const { return _config.audio.outputMuted; }
    int getAttachMode() const { return _attachMode; }
    const TransmissionEntry& getTxRtp() const { return _txRtp; }
    const TransmissionEntry& getBridgingMixingTransmissionEntry() const { return _bridgingMixingTransmissionEntry; }
    const CaptureInfo& getCaptureInfo() const { return _captureInfo; }
    double getTxTimerMs() const { return _txTimerMs; }
    uint64_t getBridgePcmSamplesNeededForTransmission() const { return _bridgePcmSamplesNeededForTransmission; }
    int getTxTimerUses() const { return _txTimerUses; }
    Crypto::Transformer* getEncryptor() const { return _encryptor.get(); }
    Crypto::Transformer* getDecryptor() const { return _decryptor.get(); }
    const IvTable& getIvTable() const { return _ivTable; }
    AudioInput* getAudioInput() const { return _audioInput; }
    AudioOutput* getAudioOutput() const { return _audioOutput; }
    bool isDroppingAllIncomingPackets() const { return _dropAllIncomingPackets; }
    const ConfigurationObjects::PresenceDescriptor& getMyPresence() const { return _myPresence; }
    IHighResTimerNotification* getBridgingTimerNotification() { return &_bridgingTimerNotification; }
    IHighResTimerNotification* getTxSmoothingTimerNotification() { return &_txSmoothingTimerNotification; }
    const ConfigurationObjects::GroupHealthReport& getHealth() const { return _health; }
    const ConfigurationObjects::TrafficCounter& getRxTraffic() const { return _rxTraffic; }
    // With the datagrams the direct connection discarded counted as errors
    // (collectTxDrops).
    const ConfigurationObjects::TrafficCounter& getTxTraffic() {
        collectTxDrops();
        return _txTraffic;
    }
    int getDirectState() const { return _directState; }
    int getCurrentPath() const { return _currentPath; }
    bool hasDirectConnection() const { return _connection != nullptr; }
    bool isRxCaptureOpen() const { return _rxCapture != nullptr; }
    bool isTxCaptureOpen() const { return _txCapture != nullptr; }
    size_t getInboundCount() const { return _inbounds.size(); }
    size_t getZombieCount() const { return _zombies.size(); }
    // The averaged jitter-buffer hints every new processor starts from.
    InboundRtpProcessor::_JitterBufferHints_t getPublishedJitterHints() const {
        return {_jitterHints.averages[0], _jitterHints.averages[1]};
    }
    bool isRxActive() const { return _rxActive; }
    uint8_t getHighestRxPriority() const { return _highestRxPriority; }
    uint64_t getRfc4733EventCount() const { return _rfc4733EventCount; }
    size_t getRtcpCnameCount() const { return _rtcpCnames.size(); }

    // Report flags that only the engine reads and writes ("engineMainQ"), so
    // that joined/left and transmit started/ended each reach its subscriber
    // once per change.
    bool _joinedReported = false;
    bool _txStartedReported = false;

    // ---- IPacketReceiver (transport reader threads) ----
    // Connection events (GroupConnections.cpp) are posted to "engineMainQ".
    void onPacketReceiverConnected(uint64_t connectionId) override;
    void onPacketReceiverConnectFailed(uint64_t connectionId) override;
    void onPacketReceiverDisconnected(uint64_t connectionId) override;
    // The receive path's entry (GroupReceive.cpp): impairments, capture and
    // the ranger check on the reader thread, the rest posted, one task per
    // call of either.
    int onPacketReceived(uint64_t connectionId, ReferencedBuffer* buffer) override;
    void onPacketsReceived(uint64_t connectionId, ReferencedBuffer* const* buffers, size_t count) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t connectionId, const uint8_t* bytes,
                                                               size_t count) override;

    // ---- IAudioCapturedNotification (GroupSend.cpp) ----
    bool onAudioCapturePreEncode(const int16_t* samples, size_t count, int32_t vadResult) override;
    void onAudioCaptureEncoded(const uint8_t* frame, size_t frameBytes, size_t samplesCovered,
                               int32_t vadResult) override;
    uint32_t getAudioCaptureEncoderId() override;
    int32_t getAudioCaptureFramingMs() override;
    int32_t getAudioCaptureBlockCount() override;
    uint8_t getAudioCaptureEncoderOption() override;
    void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                    uint16_t blockCount, double txDurationMs) override;

    // ---- IStreamNotifications ("leafQ"; packets in GroupReceive.cpp, placeholders in Group.cpp) ----
    void onStreamConnected(Leaf* leaf, uint16_t streamId) override;
    void onStreamDisconnected(Leaf* leaf, uint16_t streamId, DisconnectedReason_t reason) override;
    void onStreamPacketReceived(Leaf* leaf, uint16_t streamId, const uint8_t* bytes, size_t size) override;

    // ---- IAudioEntityNotification (GroupTransmit.cpp) ----
    // The played resource's events (any thread): posts
    // "onAudioEntityNotification", which ends the transmission when the
    // resource failed to start (-10), stopped or completed (2).
    void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) override;

    // ---- IPacketTransformerInformationProvider ----
    const PacketTransformerInformation* getPacketTransformerInformation() override { return nullptr; }

    // ---- IInboundRtpProcessorOwner (GroupInbounds.cpp, GroupRxControls.cpp; "engineMainQ") ----
    // Called by the group's processors, most with the processor's lock held
    // (see the interface); none calls back into the calling processor then.
    bool isSourceIgnored(const InboundTalkerRecord& talker) override;
    int32_t translateInboundRtpPayloadType(int32_t payloadType) override;
    // Copy the data into a pooled buffer and post a task of their own name.
    void onRtpHeaderExtensionReceived(InboundRtpProcessor* processor, const uint8_t* data, size_t length) override;
    void onAudioPolled(InboundRtpProcessor* processor, const int16_t* samples, size_t count) override;
    // The rule for the processor's talker (by alias, node id, then SSRC).
    bool getRxAudioTraits(InboundRtpProcessor* processor, bool& muted, int32_t& leftPercent, int32_t& rightPercent,
                          int32_t& gainPercent) override;
    void getGroupRxAudioState(GroupRxAudioState& state) override;
    // From the processor's thread: a record whose two values are not both
    // above 0 is ignored; otherwise a copy is averaged into the published
    // hints by the task "onInboundProcessorJitterBufferHintsUpdate".
    void onInboundProcessorJitterBufferHintsUpdate(const InboundRtpProcessor::_JitterBufferHints_t* hints) override;
    // A new event of the group's timeline (type 1; audio when the group
    // records audio), with a reference for the caller; null without timeline.
    IGroupTimelineEvent* beginTimelineEvent(int32_t direction) override;
    const char* getGroupId() override;
    const char* getGroupName() override;
    IPooledPacket::IAllocator* getPacketAllocator() override;
    RtpPayloadManager* getRtpPayloadManager() override;
    void onInboundRtpProcessorDrained(uint32_t ssrc) override;
    uint64_t getSystemFlags() override;
    uint64_t steadyNowMs() override;

protected:
    // Only the last release deletes a group.
    ~Group() override;

private:
    // PCM power history of 500 samples, present while tracking is on: the
    // magnitudes of the newest samples and their sum.
    struct PcmPowerHistory {
        static constexpr size_t kCapacity = 500;
        size_t count = 0;
        int64_t sum = 0;
        int16_t samples[kCapacity] = {};
        size_t writePosition = 0;

        // |s| of each sample (-32768 counts as 32767), the oldest giving way.
        void add(const int16_t* values, size_t n);
        double average() const;
    };

    // What a receive rule sets for a talker.
    struct RxTraits {
        bool muted = false;
        int32_t leftPerc = 100;
        int32_t rightPerc = 100;
        int32_t gainPerc = 0;
    };

    struct RtcpCname {
        uint64_t lastReportAt = 0;
        std::string cname;  // at most 16 characters
    };

    struct DiscoveredNode {
        uint64_t staleAt = 0;
        std::string descriptor;
    };

    // Averaged jitter-buffer hints of the group's processors: the running
    // averages over the reports so far and the published values (truncated);
    // "engineMainQ" only.
    struct JitterHints {
        uint64_t averages[2] = {};
        double updateCount = 0;
        double runningAverages[2] = {};
    };
    void averageJitterHints(const InboundRtpProcessor::_JitterBufferHints_t& hints);

    // Receive results of the receive task.
    enum ReceiveResult_t : int {
        rrHandled = 0,
        rrNotRtp = 1,
        rrDropped = 2,  // dropped without error
        rrDecryptionFailed = 3,
        rrNoPayload = 5,
        rrNoDecoder = 6,
        rrPresenceUnreadable = 13,
        rrGeneralError = 14,
        rrNoProcessor = 17,
    };
    // Which direct-connection event a posted task carries.
    enum ConnectionEvent_t : int { ceConnected, ceConnectFailed, ceDisconnected };

    // The ranger packet: a marker datagram sent ahead of traffic after a
    // quiet period (to wake the path up); receivers drop it.
    static constexpr const char* kRangerMarker = "275RR";
    static constexpr size_t kRangerMarkerBytes = 5;

    // The group's time base: its host's steady clock.
    uint64_t nowMs() const;
    bool isAudioGroup() const { return _config.type == ConfigurationObjects::Group::gtAudio; }

    // ---- Held objects whose code lives elsewhere (Group.cpp) ----
    // Drops the group's references on the timeline and its event.
    void releaseTimelineLinks();

    // ---- Configuration (GroupConfiguration.cpp) ----
    // The mixed stream's header extension, part of configure.
    void prepareMixedStreamHeaderExtension();

    // ---- Connection events (GroupConnections.cpp) ----
    // Reader-thread side of a connection event: log, then post the task for
    // the primary connection.
    void postConnectionEvent(uint64_t connectionId, ConnectionEvent_t event);
    // The tasks (on "engineMainQ"); generation is the connection set the
    // event came from.
    void onConnectionEventTask(ConnectionEvent_t event, uint64_t generation);
    std::string directConnectionDetail() const;

    // ---- Link streams (GroupLinkStreams.cpp) ----
    // "leafQ" side of a stream event: the host text, a reference, the task.
    void postStreamEvent(Leaf* leaf, uint16_t streamId, bool connected, DisconnectedReason_t reason);
    void onStreamEventTask(Leaf* leaf, uint16_t streamId, bool connected, DisconnectedReason_t reason,
                           const std::string& host);
    // Whether this join registered that stream on that link.
    bool holdsStream(Leaf* leaf, uint16_t streamId) const;
    // reason: null except on stream loss.
    std::string streamConnectionDetail(const std::string& host, const char* reason) const;

    // ---- Receive path (GroupReceive.cpp; the receive task on "engineMainQ") ----
    // The reader-thread stage of one datagram, under the rx loss percentage
    // and jitter that apply: true when it goes on to the receive task;
    // otherwise its buffer has been released.
    bool admitReceivedPacket(ReferencedBuffer* buffer, int32_t loss, int32_t jitter);
    // The reader-thread stage of a call of either entry; onReader: from a
    // UDP connection's reader, which may run the task itself.
    void receivePackets(uint64_t connectionId, ReferencedBuffer* const* buffers, size_t count, bool onReader);
    // Posts the receive task of a batch (reader thread), or runs it there
    // when runHere and the queue is idle; a refused post releases the batch
    // and its buffers.
    void postReceiveBatch(ReceiveBatch* batch, bool runHere);
    // The receive task: each datagram of the batch in order.
    void runReceiveBatch(ReceiveBatch* batch);
    void processReceivedPacket(uint64_t connectionId, ReferencedBuffer* buffer);
    int processPresencePacket(const uint8_t* bytes, size_t size, uint64_t now);
    // detail: the received size (result 3) or the payload type (result 6).
    void applyReceiveResult(int result, size_t detail, uint64_t now);

    // ---- Receive: audio (GroupAudioReceive.cpp) ----
    // The audio steps of the receive task. bytes and size may be replaced by
    // a rebuilt packet (kept in buffer); forward says whether a handled
    // packet goes on to the bridge targets; resultDetail as
    // applyReceiveResult takes it.
    int processAudioPacket(uint64_t connectionId, ReferencedBuffer* buffer, const uint8_t*& bytes, size_t& size,
                           uint64_t now, bool hasTargets, bool& forward, size_t& resultDetail);
    // A blob of talker details becomes an empty packet of the talker's own
    // stream carrying them as its header extension: 1 rebuilt (bytes and
    // size now the buffer's), 0 not such a blob, -1 the packet ends here.
    int rebuildTalkerDetailBlob(ReferencedBuffer* buffer, const uint8_t*& bytes, size_t& size, size_t headerLength);
    void noteRtcpCname(uint32_t ssrc, const std::string& received, uint64_t now);
    int processRfc4733(const uint8_t* payload, size_t payloadLength, uint8_t payloadType, bool marker,
                       uint16_t sequence, uint32_t timestamp, uint32_t ssrc);

    // ---- Inbound processors (GroupInbounds.cpp) ----
    // Puts a processor into _inbounds; a different one of the same SSRC
    // there is deleted.
    void insertInbound(InboundRtpProcessor* processor);
    void deleteInbound(InboundRtpProcessor* processor);
    // What a processor made (or resurrected) for a packet gets from the group.
    void prepareNewInbound(InboundRtpProcessor* processor, uint64_t connectionId, bool hasTargets);
    // Steps of a clean-up up to the zombie state: off the output and out of
    // _inbounds, into _zombies. What follows for the group (end of reception,
    // talker list, silence pass) is its caller's, once for all it retires.
    void retireInbound(InboundRtpProcessor* processor);
    // The talker list changed; it is reported before the group's next event
    // or when the noted changes are applied (applyNotedTalkerChanges),
    // whichever comes first.
    void noteTalkersChanged() { _talkersChanged = true; }
    // The notification sink, after the talker list a change was noted for:
    // every event goes out in the order its cause happened.
    IGroupNotifications* eventSink();
    void applySpecializerMute(InboundRtpProcessor* processor, const InboundTalkerRecord& talker);
    // Deletes every processor and zombie (leave, deletion, bridge changes).
    void deleteInboundProcessors();
    // Unregisters every inbound processor from one output and registers it
    // with the other (either may be null).
    void moveInboundsToOutput(AudioOutput* from, AudioOutput* to);
    static bool onExpiryTimer(uint64_t handle, void* token);
    void expireInbounds();
    // Posts the task name, which runs task with the processor's SSRC and the
    // buffer (whose reference the task takes over).
    void postHandOver(const char* name, uint32_t ssrc, ReferencedBuffer* buffer, uint64_t deadlineMs,
                      void (Group::*task)(uint32_t, ReferencedBuffer*, uint64_t));
    // The tasks of onAudioPolled and onRtpHeaderExtensionReceived.
    void onPolledAudioTask(uint32_t ssrc, ReferencedBuffer* samples, uint64_t deadlineMs);
    void onReceivedHeaderExtensionTask(uint32_t ssrc, ReferencedBuffer* extension, uint64_t deadlineMs);
    // The new-talker budget: true (and one taken) when a new processor may
    // be made now.
    bool takeNewTalkerToken(uint64_t now);
    // How long bridged audio may take from this group's connection to the
    // wire of its targets (kBridgedLatenessBoundMs, extended by a source's
    // extra buffering), and when audio that reached this group at
    // arrivedAtMs must have left them.
    uint64_t bridgedLatenessBoundMs() const;
    uint64_t bridgedDeadline(uint64_t arrivedAtMs) const;

    // ---- Transmit (GroupTransmit.cpp) ----
    // Reports a GroupTxDetail of the current parameters with that status
    // through report; remotePriority and the hang time travel with -6 and -7.
    void reportTxDetail(void (IGroupNotifications::*report)(const char*, const char*), int32_t status,
                        int32_t remotePriority = 0, int64_t hangRemainingMs = 0);
    // The transmit side of a received talker's accepted packet: the usurp
    // rule while transmitting. True when the transmission ended.
    bool arbitrateTxAgainstTalker(uint8_t remotePriority, uint32_t remoteSsrc, uint16_t remoteSequence);
    // Stops listening to the played resource, unsubscribes from it and
    // releases it.
    void releaseTxAudioInput();
    // The header extension of the parameters and its begin-notice form
    // (start flag) into beginNotice; length of the latter.
    size_t buildTxHeaderExtensions(bool fresh, uint8_t* beginNotice);
    // A new RTP identity, or the stream continued after the idle time.
    void prepareTxRtpIdentity(uint64_t now);
    void sendTxBeginNotices(const uint8_t* extension, size_t extensionLength);
    void sendTxTrailer();
    void onAudioEntityNotificationTask(AudioInput* input, NotificationEvent_t event);
    // Fills a 16-byte alias field from the parameters (cut to leave room for
    // the specializer when receivers are asked to mute by it); true when the
    // specializer is in it.
    static bool fillAliasField(uint8_t* field, const ConfigurationObjects::AdvancedTxParams& params);

    // ---- Controls (GroupRxControls.cpp) ----
    bool setMute(bool& flag, bool muted, const char* refusal,
                 void (IGroupNotifications::*report)(const char*, const char*));

    // ---- Send path and application data (GroupSend.cpp, GroupApplicationData.cpp) ----
    // Adds what the direct connection discarded since the last call to the
    // transmit errors (kept there when the connection goes).
    void collectTxDrops();
    // Encrypts a packet about to be sent when the group has crypto; on a
    // failure logs and counts it, releases the packet and returns false.
    bool encryptForSend(IPooledPacket* packet);
    // {"params": P} of the send events.
    static std::string sendEventDetail(const char* jsonParams);

    // ---- Bridging (GroupBridging.cpp) ----
    void forwardToBridgeTargets(const uint8_t* bytes, size_t size);
    // The ticks of the two timers.
    void pollInboundsForBridging();
    void serviceMultistreamTransmitter();
    void serviceMultistreamEntries(uint64_t now, uint64_t frameSamples);
    void serviceMixedStream(uint64_t now, uint64_t frameSamples);
    // Encodes one frame into _bridgeScratch; its length (0: none).
    size_t encodeBridgeFrame(IEncoder* encoder, const int16_t* samples, uint64_t count, uint64_t& encodedSamples);
    // packetTaken: a pooled packet was had (what follows may still fail).
    bool sendEntryRtp(TransmissionEntry& entry, const uint8_t* extension, size_t extensionLength,
                      const uint8_t* payload, size_t length, uint64_t samples, bool& packetTaken);
    void queueBridgedMarkers(TransmissionEntry& entry, uint16_t flags, int count);
    void queueBridgedBeginMarkers(TransmissionEntry& entry);
    void flushBridgedHeaderExtensions(TransmissionEntry& entry);
    // Flushes the pending extensions, empties the ring, marks it finished.
    void finishBridgedEntry(TransmissionEntry& entry);
    // The encoder and ring the first audio needs; false: nothing queued.
    bool prepareBridgedEntry(TransmissionEntry& entry, int mode);
    void writeBridgedPcm(TransmissionEntry& entry, const int16_t* samples, size_t count, uint64_t deadlineMs);
    // With the ring's lock held: drops the samples whose deadline passed
    // (counted in _bridgeStall).
    void dropLateBridgedPcm(TransmissionEntry& entry, uint64_t now);
    // The stall warning's bookkeeping, once per smoothing tick.
    void checkBridgeStall(uint64_t now);

    // ---- Presence (GroupPresence.cpp) ----
    // A path became connected: the engine's presence items, and this node's
    // descriptor (soon, with reduceImmediacy).
    void announcePresenceOnConnect();
    void resetPresenceTiming();
    // Housekeeping: stale nodes reported and removed, a due send made.
    void housekeepPresence(uint64_t now);
    // The descriptor as compact JSON ("{}" when it cannot be written).
    std::string presenceJson(bool self) const;

    // ---- Links and identity ----
    // Set on "engineMainQ" before the group is configured, constant after;
    // the transport threads read _engine and _executor.
    IGroupHost* _engine = nullptr;      // not owned
    TaskExecutor* _executor = nullptr;  // "engineMainQ", not owned
    std::string _id;
    std::string _logId;  // the printable form of _id, made with it
    uint64_t _sequenceNumber = 0;
    bool _dropAllIncomingPackets = false;
    bool _logAllTraffic = false;  // TESSAL_LOG_ALL_TRAFFIC, read at construction

    // ---- Configuration and crypto (GroupConfiguration.cpp) ----
    // Written by configure on "engineMainQ" before join starts the
    // connections; the reader threads read _config (impairments) and
    // _impairmentKey while they run.
    ConfigurationObjects::Group _config;
    std::string _impairmentKey;  // "group:" + id, at most 95 characters; set by configure
    std::unique_ptr<Crypto::Transformer> _encryptor;
    std::unique_ptr<Crypto::Transformer> _decryptor;
    IvTable _ivTable;

    // ---- Audio devices and timeline (opened by configure and reconfigure,
    // released by the destructor; "engineMainQ") ----
    AudioInput* _audioInput = nullptr;                // one use through the engine
    AudioInput* _txAudioInput = nullptr;              // one use through the engine
    AudioOutput* _audioOutput = nullptr;              // one use through the engine
    IGroupTimeline* _timeline = nullptr;              // one reference
    IGroupTimelineEvent* _txTimelineEvent = nullptr;  // one reference

    // ---- Network attachment (GroupConnections.cpp; "engineMainQ") ----
    IDatagramSocketConnection* _connection = nullptr;                     // id 0
    IDatagramSocketConnection* _rtcpPresenceConnection = nullptr;         // id 1
    IDatagramSocketConnection* _priorityTranslationConnection = nullptr;  // id 2
    IDatagramSocketConnection* _txConnection = nullptr;                   // alias of _connection
    std::vector<LeafEntry> _leaves;
    int _attachMode = 0;  // 0 never joined, 1 direct, 2 router-link streams
    int _directState = 0;
    int _streamState = 0;
    int _currentPath = 0;
    uint64_t _multicastFailoverDueAt = 0;
    // Counts the sets of direct connections closed; a connection event task
    // of an earlier set changes nothing. Read on reader threads.
    std::atomic<uint64_t> _connectionGeneration{0};
    bool _primaryStartFailed = false;  // set by openDirectConnections, reported by join
    bool _joined = false;
    bool _leaving = false;
    // Batches of received datagrams: taken on reader threads, given back on
    // "engineMainQ".
    ThreadsafeObjectPool<ReceiveBatch> _receiveBatches;
    // Opened before join starts the connections and closed after leave
    // stopped them: the reader threads write _rxCapture in between.
    std::unique_ptr<PCapper> _rxCapture;
    std::unique_ptr<PCapper> _txCapture;

    // ---- Receive (GroupReceive.cpp; "engineMainQ") ----
    std::map<uint32_t, InboundRtpProcessor*> _inbounds;  // owned
    InboundRtpProcessor* _lastInbound = nullptr;
    std::map<uint32_t, InboundRtpProcessor*> _zombies;  // owned
    bool _rxActive = false;
    uint64_t _rxStartedAt = 0;
    uint8_t _highestRxPriority = 0;
    uint32_t _lastInboundTxId = 0;
    uint64_t _lastInboundTxIdAt = 0;
    std::map<uint32_t, RtcpCname> _rtcpCnames;
    uint64_t _rfc4733EventCount = 0;
    JitterHints _jitterHints;
    uint64_t _expiryTimer = 0;                // handle in the engine's timer manager; 0 while none
    uint64_t _expiryTimerToken = 0;           // the timer's name for the group in the timers' registry
    std::optional<uint64_t> _lastStatsLogAt;  // none since the join
    // Set on the timer thread when the expiry task is posted, cleared by the
    // task when it starts: one waits at most.
    std::atomic<bool> _expiryTaskWaiting{false};
    uint32_t _expiryResumeSsrc = 0;  // where the next expiry check starts
    // Noted by the receive path, applied by applyNotedTalkerChanges.
    bool _talkersChanged = false;
    bool _silencePassDue = false;
    std::optional<uint64_t> _lastTalkerPassAt;  // noted changes last applied; none yet
    // The new-talker budget, in thousandths of a talker; refilled from
    // _newTalkerTokensAt on (full before the first new talker).
    uint64_t _newTalkerTokens = 0;
    std::optional<uint64_t> _newTalkerTokensAt;
    // The RTP packet pool's last quarter is held back for established
    // talkers (see kEstablishedTalkerPolls); looked at when.
    bool _rtpPacketsHeldBack = false;
    std::optional<uint64_t> _rtpPoolCheckedAt;
    // Set by the receive task for the datagrams of one batch: when the
    // connection's reader took them (0 outside a batch).
    uint64_t _batchArrivedAtMs = 0;
    SmartBuffer<uint8_t> _decryptBuffer;
    std::map<std::string, RxTraits> _rxRulesByAlias;   // key: 16-byte alias field
    std::map<std::string, RxTraits> _rxRulesByNodeId;  // key: 16-byte UUID
    std::map<uint32_t, RxTraits> _rxRulesBySsrc;
    std::unique_ptr<PcmPowerHistory> _rxPcmPower;
    int16_t _rxSubchannelTag = 0;
    bool _rxMuted = false;

    // ---- Transmit (GroupSend.cpp; "engineMainQ") ----
    TransmissionEntry _txRtp;
    CaptureInfo _captureInfo;
    bool _captureInfoReceived = false;  // set by the first capture information only
    bool _captureActive = false;
    bool _transmitting = false;
    bool _txMuted = false;
    uint64_t _pcmSamplesNeededForTransmission = 0;  // internal-format samples of one transmit frame
    std::unique_ptr<PcmPowerHistory> _txPcmPower;
    SmartBuffer<uint8_t> _encryptScratch;
    std::deque<IPooledPacket*> _outboundQueue;  // owned until sent or released
    // A send burst's packets for the direct connection, owned until handed
    // over (reserved once: a burst allocates nothing).
    std::vector<IPooledPacket*> _heldSends;
    int _sendBursts = 0;       // bursts begun and not yet ended
    int64_t _heldSinceNs = 0;  // steady clock: when the first held packet came
    // None since the join: the first packet counts as sent after a silence,
    // however long the machine has been up.
    std::optional<uint64_t> _lastTxAt;
    uint64_t _txDropsSeen = 0;  // the direct connection's drop count at the last collectTxDrops

    // ---- Application data (GroupApplicationData.cpp; "engineMainQ") ----
    std::set<uint16_t> _rtpHandlers;    // payload types the application registered
    SmartBuffer<uint8_t> _blobScratch;  // a presence blob is assembled here before it is copied into its packet

    // ---- Bridging and the smoothing timer (GroupBridging.cpp; "engineMainQ") ----
    std::vector<Group*> _bridgeTargets;  // not owned
    TransmissionEntry _bridgingMixingTransmissionEntry;
    std::map<uint32_t, TransmissionEntry> _transmitters;
    bool _bridgeTxTimingInitialized = false;
    uint64_t _bridgePcmSamplesNeededForTransmission = 0;
    SmartBuffer<uint8_t> _bridgeScratch;
    SmartBuffer<short> _bridgeMixBuffer;
    SmartBuffer<int16_t> _bridgePollScratch;  // what the bridging poll discards
    int _txTimerUses = 0;
    double _txTimerMs = 0;
    uint64_t _txTimerRegisteredNs = 0;  // interval of the running smoothing timer; 0 while stopped
    // Frames of the bridged talkers in the current stall window: queued into
    // the rings, sent, and why the rest did not leave.
    struct BridgeStall {
        std::optional<uint64_t> windowStartedAt;  // none before the first tick
        uint64_t samplesQueued = 0;  // into the rings
        uint64_t framesSent = 0;
        uint64_t noPacket = 0;       // no pooled RTP packet for a frame
        uint64_t encodeFailed = 0;   // frames the encoder gave nothing for
        uint64_t lateSamples = 0;    // samples dropped past their deadline
        std::optional<uint64_t> lastReportAt;
    };
    BridgeStall _bridgeStall;
    // Each registration holds a group reference; the engine delivers their
    // ticks on "engineMainQ".
    CoreTimerNotification _bridgingTimerNotification{this, &Group::pollInboundsForBridging};
    CoreTimerNotification _txSmoothingTimerNotification{this, &Group::serviceMultistreamTransmitter};

    // ---- Presence (GroupPresence.cpp; "engineMainQ") ----
    ConfigurationObjects::PresenceDescriptor _myPresence;
    std::map<std::string, DiscoveredNode> _discoveredNodes;
    uint64_t _lastPresenceSentAt = 0;
    uint64_t _nextPresenceDueAt = 0;
    bool _presenceAnnounced = false;

    // ---- Reports (GroupReports.cpp; "engineMainQ") ----
    ConfigurationObjects::GroupHealthReport _health;
    uint64_t _lastHealthReportAt = 0;
    ConfigurationObjects::TrafficCounter _rxTraffic;
    ConfigurationObjects::TrafficCounter _txTraffic;
    std::string _lastTalkersJson;
};
