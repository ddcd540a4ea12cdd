#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/ReferenceCountedObject.h"
#include "common/base/UtilsTime.h"
#include "common/exec/SharedHighResolutionTimer.h"
#include "common/exec/IHighResTimerNotification.h"
#include "common/exec/TimerManager.h"
#include "common/packets/BlobPacket.h"
#include "common/packets/IPooledPacket.h"
#include "common/pools/BufferPool.h"
#include "common/pools/ThreadsafeObjectPool.h"
#include "common/sys/ProcessMonitor.h"
#include "config/DeviceDescriptors.h"
#include "config/EnginePolicy.h"
#include "config/Group.h"
#include "config/Identity.h"
#include "tessal/discovery/IDiscoveryListener.h"
#include "tessal/engine/IAudioRecordingNotifications.h"
#include "tessal/engine/IEngineNotifications.h"
#include "tessal/engine/transports/NetworkDeviceCallback.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/group/IGroupTimelineEventNotifier.h"
#include "tessal/media/audio/AudioDeviceCallback.h"
#include "tessal/media/audio/IMediaEngine.h"
#include "tessal/media/processing/AudioUtils.h"
#include "tessal/media/recording/IRecordingEngine.h"
#include "tessal/media/rtp/RtpPacket.h"
#include "tessal/transport/link/ILeafNotifications.h"

class AudioInput;
class AudioOutput;
class Bridge;
class CachedAudioResource;
class CertStore;
class DiscoveryManager;
class Group;
class IBridgeNotifications;
class IKeltohubNotifications;
class Leaf;
class LoadableModule;
class Recording;
class RtpPayloadManager;
class TaskExecutor;
class TimelineManager;
struct sqlite3;

// The process-wide admission of inbound RTP processors (jitter buffers and
// decoders of every group): a maximum (0: none) written by the engine's start
// task and the two decision counters; the active count is the processors'
// own (InboundRtpProcessor::getLiveCount). Any thread.
namespace RtpProcessorAdmission {
extern std::atomic<uint32_t> maximum;
extern std::atomic<uint64_t> allowed;
extern std::atomic<uint64_t> denied;
}  // namespace RtpProcessorAdmission

// The voice engine: owns the pools it lends to groups, two serial executors
// ("engineMainQ" for nearly everything, "slowIo" for file work), the
// millisecond timer manager, the payload table, the policy and the identity,
// the audio and network device registries and the shared audio devices.
//
// Every event a group, a timeline or a recording raises enters through the
// engine's own notification interfaces (the intake): the event is copied and
// posted under its own name to "engineMainQ", where it is looked up, filtered
// and handed to the subscriber the flat API set. The subscribers are read and
// written only there.
//
// Threads: the lifecycle operations (constructor, performInitialization,
// setCertStore, setInitParameter, setUserIdentity, setPolicy, start, stop,
// performCleanup) are called by the flat API on its own call queue, never on
// "engineMainQ"; their work on engine state runs as tasks on "engineMainQ".
// The pools, the admission counters and getNextHousekeepingTime are safe from
// any thread. After stop both executors drop new tasks unrun (a post still
// reports success) until start or performCleanup makes "engineMainQ" accept
// them again.
//
// Audio: the device registry is guarded by _audioRegistryLock and used from
// any thread (applications register their own devices on their threads); the
// shared devices, the delayed closures, the file recordings and the cached
// resources belong to "engineMainQ", except that the output map is also
// read, under _audioOutputLock, by an application draining its speaker.
//
// Router links: the shared-link list, each link's three counters and the
// mission id belong to "engineMainQ"; a link's events arrive on its own
// threads (ILeafNotifications) and are only copied and posted there.
class Engine : public IGroupNotifications,
               public ILeafNotifications,
               public IPooledPacket::IAllocator,
               public IGroupTimelineEventNotifier,
               public IEngineNotifications,
               public IAudioRecordingNotifications,
               public IHighResTimerNotification,
               public IGroupHost,
               public IMediaEngine,
               public IRecordingEngine,
               public IDiscoveryListener {
public:
    // Three dot-separated numbers: major, minor, build.
    static constexpr const char* kVersion = "1.0.0";

    Engine();
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- Lifecycle ----
    void performInitialization();
    void setCertStore(CertStore* store) { _certStore = store; }
    void setInitParameter(const char* text) { _initParameter = text != nullptr ? text : ""; }
    void setUserIdentity(const char* json);
    bool setPolicy(const char* json);
    bool start();
    void stop();
    void performCleanup();
    // On "engineMainQ".
    void deinitialize();
    void _internal_stop();
    void enableWatchdog(bool enabled);

    // Installed by the flat API: called at the end of the stop task when the
    // engine was started (delivers onEngineStopped, sets the run state).
    void setEngineStoppedCallback(std::function<void()> callback) { _engineStopped = std::move(callback); }

    // ---- Subscribers ----
    // Each posts a task that stores the reference (null removes it); events
    // posted before that task find the previous subscriber. Any thread.
    void setEngineNotificationSubscriber(IEngineNotifications* subscriber);
    void setGroupNotificationSubscriber(IGroupNotifications* subscriber);
    void setBridgeNotificationSubscriber(IBridgeNotifications* subscriber);
    void setKeltohubNotificationSubscriber(IKeltohubNotifications* subscriber);
    void setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber);

    // ---- Groups ----
    // Each copies its arguments, posts a task of the same name to
    // "engineMainQ" and returns; outcomes arrive as group events. Any thread.
    void createGroup(const char* json);
    void reconfigureGroup(const char* id, const char* json);
    void joinGroup(const char* id);
    void leaveGroup(const char* id);
    void deleteGroup(const char* id);
    void leaveAllGroups();
    void deleteAllGroups();

    // On "engineMainQ": the group of exactly that id, or null; no reference.
    Group* findGroup(const std::string& id) const;

    // ---- Group operations (any thread; the work runs on "engineMainQ") ----
    // Byte blocks are allocated with new[] by the caller and owned by the
    // engine from the call on: freed on every path, a dropped task included.
    void setGroupRxTag(const char* id, uint16_t tag);
    void muteGroupRx(const char* id);
    void unmuteGroupRx(const char* id);
    void muteGroupTx(const char* id);
    void unmuteGroupTx(const char* id);
    void setGroupRxVolume(const char* id, int32_t left, int32_t right);
    void setGroupRules(const char* id, const char* rulesJson);
    void sendGroupBlob(const char* id, const uint8_t* bytes, uint64_t size, const char* blobInfoJson);
    void sendGroupRtp(const char* id, const uint8_t* bytes, uint64_t size, const char* rtpHeaderJson);
    void sendGroupRaw(const char* id, const uint8_t* bytes, uint64_t size, const char* json);
    void registerGroupRtpHandler(const char* id, uint16_t payloadId);
    void unregisterGroupRtpHandler(const char* id, uint16_t payloadId);
    // Also the IGroupHost drain notice.
    void onNotifyGroupInboundRtpProcessorDrained(const char* id, uint32_t ssrc) override;
    void beginGroupTx(const char* id, int32_t priority, uint32_t flags);
    void beginGroupTxAdvanced(const char* id, const char* advancedTxJson, bool reBegin);
    void requestGroupTimelineReport(const char* id, const char* queryJson);
    void addGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* bytes, uint64_t size);
    void updateGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* bytes, uint64_t size);
    void deleteGroupTimelineEvent(const char* id, const char* eventJson);
    void requestGroupHealthReport(const char* id);
    void requestGroupStatsReport(const char* id);
    // An empty id updates every presence group.
    void updatePresenceDescriptor(const char* id, const char* descriptorJson, bool force);

    // ---- Bridges (any thread; the work runs on "engineMainQ") ----
    void createBridge(const char* json);
    void deleteBridge(const char* id);
    void deleteAllBridges();
    // On "engineMainQ": the bridge of exactly that id, or null; no reference.
    Bridge* getBridge(const std::string& id) const;
    // On "engineMainQ": clears every group's targets and gives each group
    // every other existing group bridged to it, directly or through others,
    // its direct partners first.
    void recomputeBridgeTargets();

    // ---- Core timers ----
    void startCoreTimer(uint64_t intervalNs);
    void stopCoreTimer(uint64_t intervalNs);
    void stopAllCoreTimers();
    // On the "HRT" thread: the ticks due, in order.
    static void _highResTimerCallback(void* context, const uint64_t* intervalsNs, size_t count);
    void notifyHighResTimerRegistrants(const uint64_t* intervalsNs, size_t count);

    // ---- IGroupNotifications: the intake (any thread) ----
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
    // Also the IGroupTimelineEventNotifier operations.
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

    // ---- IAudioRecordingNotifications: the intake (any thread) ----
    void onAudioRecordingStarted(const char* id, const char* detail) override;
    void onAudioRecordingFailed(const char* id, const char* detail) override;
    void onAudioRecordingEnded(const char* id, const char* detail) override;

    // ---- Discovery and platform glue (EngineDiscovery.cpp) ----
    // IDiscoveryListener, any thread: the asset slots enter the group intake,
    // the group slots only log, the two forwarding slots post the fetched
    // texts to the manager the engine holds when the task runs.
    void onAssetDiscovered(const char* id, const char* json) override;
    void onAssetRediscovered(const char* id, const char* json) override;
    void onAssetUndiscovered(const char* id, const char* json) override;
    void onGroupDiscovered(const char* id, const char* json) override;
    void onGroupRediscovered(const char* id, const char* json) override;
    void onGroupUndiscovered(const char* id, const char* json) override;
    void onForwardOrrelanQueryToActiveDiscoveryManager(const char* document) override;
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioDocument,
                                                           const char* gatewayDocument) override;
    // Services the platform found, and its change notices (a JSON array of
    // texts): each copies its texts and posts a task of its name to
    // "engineMainQ". Any thread.
    void platformServiceDiscovered(const char* key, const char* json);
    void platformServiceRediscovered(const char* key, const char* json);
    void platformServiceUndiscovered(const char* key);
    void platformNotifyChanges(const char* json);
    // On "engineMainQ": the engine's discovery manager, or null.
    DiscoveryManager* getDiscoveryManager() const { return _discoveryManager; }

    // ---- IEngineNotifications ----
    // The first two do nothing; the other three enter the intake (any thread).
    void onEngineStarted(const char*) override {}
    void onEngineStopped(const char*) override {}
    void onEngineAudioDevicesRefreshed(const char* detail) override;
    void onEngineGroupByGroupPcmPowerLevels(const char* detail) override;
    void onEngineAudioDeviceEvent(const char* detail) override;

    // ---- ILeafNotifications: the link intake (the link's threads) ----
    // Each copies the link's current host and the detail as compact JSON and
    // posts a task of the event's name; the task hands them to the Keltohub
    // subscriber of that moment. The round-trip report also reads "rtMs" and
    // "rating" (unsigned 32-bit) first: a missing or non-numeric one throws
    // the JSON library's type error back to the link, and nothing is posted.
    void onLeafConnecting(Leaf* leaf, void* context, const nlohmann::json* detail) override;
    void onLeafPausingConnectionAttempt(Leaf* leaf, void* context, const nlohmann::json* detail) override;
    void onLeafConnected(Leaf* leaf, void* context, const nlohmann::json* detail) override;
    void onLeafDisconnected(Leaf* leaf, void* context, const nlohmann::json* detail) override;
    void onLeafRoundtripReport(Leaf* leaf, void* context, const nlohmann::json* detail) override;

    // ---- Router links and missions ----
    // Stores the mission id the links of groups created from now on register
    // their streams with (null: the all-zero braced GUID). Runs on
    // "engineMainQ" and waits for it: never call it from there.
    void setMissionId(const char* missionId);
    // On "engineMainQ": the mission id, and the shared links in creation
    // order (owned by the engine; a caller neither keeps nor deletes them).
    const std::string& getMissionId() const { return _missionId; }
    const std::list<Leaf*>& getSharedLinks() const { return _sharedLinks; }
    // The identifier every link names this machine by: a braced UUID made
    // from a hash of the system's machine id (which never leaves the host),
    // the same across runs. Any thread.
    static const std::string& machineIdentifier();

    // ---- IHighResTimerNotification ----
    // The engine's own registration is the PCM power sampler (100 ms): its
    // tick reports the power of every tracked group; the rest does nothing.
    void onHighResTimerPreTick(uint64_t, uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t intervalNs, uint64_t count) override;
    void onHighResTimerPostTick(uint64_t, uint64_t, uint64_t) override {}
    void addHighResTimerRef() override {}
    void releaseHighResTimerRef() override {}

    // ---- PCM power tracking (any thread; the work runs on "engineMainQ") ----
    // Each posts a task of its name with a copy of the id. A tracked group's
    // receive and transmit power is reported every 100 ms as
    // [{"id","in","out"},...] through onEngineGroupByGroupPcmPowerLevels.
    void beginGroupPcmPowerTracking(const char* id);
    void endGroupPcmPowerTracking(const char* id);

    // ---- Housekeeping ----
    void startHousekeeper();
    void stopHousekeeper();
    // Posts the pass to "engineMainQ"; any thread.
    void performHousekeeping();
    static bool _housekeepingTimerCallback(uint64_t handle, void* context);
    void produceStatusReportIfNeeded();
    // Before start: the steady clock in ms that the engine and its groups go
    // by (a test may start it anywhere); Utils::steadyNowMs when not set.
    void setClockForTests(std::function<int64_t()> nowMs) { _clockForTests = std::move(nowMs); }

    // ---- Audio device registry ----
    // One entry of the registry: the device's descriptor and, for a device
    // the application registered, its device-control function (null for every
    // other entry). The registry holds one reference; whoever uses an entry
    // outside _audioRegistryLock holds one of its own.
    class RegistryAudioDevice : public ReferenceCountedObject {
    public:
        ConfigurationObjects::AudioDeviceDescriptor descriptor;
        TessalAudioDeviceCallback callback = nullptr;
    };

    // The name (and hardware id) of the null speaker's entry; the bridge
    // daemon looks the speaker's device id up by it.
    static constexpr const char* kNullSpeakerName = "76964560-4910-4523-9F06-0CA9ADCB7490";

    // Gathers the platform's (or the policy's) devices, the policy's named
    // devices and the null speaker, and merges them into the registry: a
    // known device keeps its entry and id and is marked present, a new one
    // gets the next id; with clear set the registry is emptied first. Every
    // entry the merge does not meet (application devices among them) is
    // marked not present. Nothing when audio is disabled. Any thread.
    void rebuildAudioDeviceRegistry(bool clear);
    // Posts "refreshAudioDevices": a rebuild without clear, then the device
    // list through onEngineAudioDevicesRefreshed. Any thread.
    void refreshAudioDevices();
    // The device list ({"list":[...]}, ascending ids). From another thread it
    // is built on "engineMainQ" while the caller waits (empty text once the
    // engine's stop has made that executor drop tasks); on "engineMainQ"
    // itself (an application callback run there) it is built at once.
    void getAudioDevicesJson(std::string& out);

    // Application devices, on the caller's thread. Register: the new device
    // id (0..65535) or -2 for a descriptor that does not read or has a rate
    // other than 8000 or 16000, a channel count other than 1 or 2 or a
    // direction other than 1 or 2. Unregister: 0 (a device that is not the
    // application's stays, with an error line).
    int32_t audioDeviceRegister(const char* json, TessalAudioDeviceCallback callback);
    int32_t audioDeviceUnregister(int16_t deviceId);
    // Hands count samples to the input keyed (device id, instance id), or to
    // the first input of that device id when the key is unknown, as the task
    // "audioDeviceWriteBuffer"; 0 when queued, -1 when no buffer could be
    // had. Samples for no input are dropped there.
    int32_t audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count);
    // Drains the application speaker keyed (device id, instance id): blocks
    // until it has mixed capacity samples and returns how many are valid (0
    // once it stops); -5 when no application speaker has that key.
    int32_t audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t capacity);

    // ---- Shared audio devices (on "engineMainQ") ----
    // createAudioInput, createAudioUriInput, createAudioOutput, their
    // releases and the (un)subscription are the IGroupHost operations below.
    // The output of the first registry entry of that exact name, or null.
    AudioOutput* createAudioOutputByName(const char* name);
    // Stops the delayed inputs whose closure time has come.
    void checkOnDelayedAudioInputs(uint64_t nowMs);
    void stopAllDelayedAudioInputs();
    // Stops every shared device; they stay in their maps for their users.
    void audioSystemShutdown();
    // A cached audio file with one reference for the caller, or null.
    CachedAudioResource* getAudioResource(const char* name);

    // ---- File recordings of the default input (any thread) ----
    // Each posts its work to "engineMainQ". A begin reads a file recording
    // request ({"id","fileName","maxMs"}) and reports started or failed; a
    // begin under an id already recording ends that recording first. An end
    // of a known id reports ended; an unknown id gives nothing.
    void beginFileRecording(const char* json);
    void endFileRecording(const char* id);

    // ---- Network device registry (any thread) ----
    // One application network device: its descriptor (deviceId the assigned
    // id) and its callback. The registry holds one reference.
    class RegistryNetworkDevice : public ReferenceCountedObject {
    public:
        ConfigurationObjects::NetworkDeviceDescriptor descriptor;
        TessalNetworkDeviceCallback callback = nullptr;
    };
    // The new id (1, 2, ...), or -2 for a text that does not parse. A given
    // "deviceId" is ignored.
    int32_t networkDeviceRegister(const char* json, TessalNetworkDeviceCallback callback);
    // 0, whether or not the id was registered.
    int32_t networkDeviceUnregister(int16_t deviceId);
    // The entry of the lowest id whose name equals name ignoring case, with a
    // reference for the caller, or null.
    RegistryNetworkDevice* findNetworkDevice(const char* name);

    // ---- Missions ----
    // A sample mission made with the certificate and key of an element of a
    // certificate-store file opened for this call (the element id, or the
    // first element tagged "-enginedefault" when it is empty), or, without a
    // file, with the policy's default identity. The empty text when no
    // certificate and key can be had. Touches no engine state but the
    // policy, which does not change after initialisation: any thread.
    std::string generateMissionUsingCertStore(const char* passPhrase, int groupCount, const char* keltohubHost,
                                              const char* missionName, const char* certStoreFileName,
                                              const char* certStorePassword, const char* certificateId);

    // ---- External codec modules (on "engineMainQ": the start task and _internal_stop) ----
    // Loads, initialises, describes and registers every module of the
    // policy's externalCodecs in order; the first failure (logged at fatal
    // level) ends the loading with false, and what was loaded before stays.
    bool loadExternalCodecModules();
    // De-initialises every loaded module, detaches it from the payload table
    // and closes its library, in load order.
    void unloadExternalCodecModules();
    size_t getExternalCodecModuleCount() const { return _codecModules.size(); }

    // ---- Database (on "engineMainQ": the start task and _internal_stop) ----
    // Opens the database named by the policy, creates its schema, decides
    // from the previous run's marker whether the timelines need maintenance
    // and marks the database in use. A failure leaves the engine without one.
    void openDatabase();
    // Marks an orderly shutdown and closes.
    void closeDatabase();
    // Posts a VACUUM ("cleanDatabase") to "slowIo" when the database changed.
    void cleanDatabase();
    sqlite3* getDatabase() const { return _database; }
    TimelineManager* getTimelineManager() const { return _timelineManager; }

    // ---- Accessors ----
    const ConfigurationObjects::EnginePolicy& getPolicy() const { return _policy; }
    const ConfigurationObjects::Identity& getIdentity() const { return _identity; }
    const std::string& getDatabaseName() const { return _databaseName; }
    bool isStarted() const { return _started.load(std::memory_order_acquire); }
    TaskExecutor* getMainExecutor() override { return _mainQ; }
    TaskExecutor* getSlowExecutor() { return _slowIo; }
    uint64_t getSystemFlags() const override { return _systemFlags; }
    const ConfigurationObjects::EnginePolicyAudio& getEngineAudioSettings() override { return _policy.audio; }
    ThreadsafeObjectPool<RtpPacket>& rtpPacketPool() { return _rtpPool; }
    ThreadsafeObjectPool<BlobPacket>& blobPacketPool() { return _blobPool; }
    BufferPool& inboundPacketBufferPool() { return _inboundPool; }
    BufferPool& inputAudioBufferPool() { return _inputAudioPool; }

    // ---- IPooledPacket::IAllocator ----
    // Kind 0: an RtpPacket lent the decode area of the calling thread (one
    // per thread, shared by every packet that thread takes: a packet is
    // decoded by the thread that took it, at once); kind 1: a BlobPacket.
    // Null when the pool's active limit is reached. Any thread.
    IPooledPacket* allocatePacket(int32_t kind) override;

    // ---- IGroupHost, first half ----
    ReferencedBuffer* allocateInboundPacketBuffer(const uint8_t* bytes, size_t size) override;
    ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) override;
    IPooledPacket::IAllocator* getPacketAllocator() override { return this; }
    TimerManager* getTimerManager() override { return &_timerManager; }
    RtpPayloadManager* getRtpPayloadManager() override { return _payloadManager; }
    bool isRtpProcessorAllocationAllowed() override;
    bool isRtpPacketPoolLow() override;
    void countRtpProcessorAllocationAllowed() override;
    void countRtpProcessorAllocationDenied() override;
    uint64_t getNextHousekeepingTime() override;
    int64_t steadyNowMs() override { return _clockForTests ? _clockForTests() : Utils::steadyNowMs(); }
    uint64_t randomValue() override;
    const GroupHostSettings& getGroupHostSettings() override { return _hostSettings; }
    IGroupNotifications* getGroupNotifications() override;

    // ---- IGroupHost, operations that need groups, sockets or devices ----
    IDatagramSocketConnection* createDatagramSocketConnection(const char* appTransportName, const char* name,
                                                              int queueKind, IPacketReceiver* receiver,
                                                              uint64_t connectionId) override;
    void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) override;
    void registerForHighResTimer(IHighResTimerNotification* notification, uint64_t intervalNs) override;
    void unregisterFromHighResTimer(IHighResTimerNotification* notification, uint64_t intervalNs) override;
    // Shared devices, one per requested device id (0: the direction's
    // default entry), made from the registry entry and the audio policy; each
    // creation raises the device's use count, each release lowers it, and
    // the release that brings it to 0 stops the device and lets it go. An
    // output that is not the application's comes wrapped in an
    // AbstractedSpeaker. A file input is never shared. Null when audio is
    // disabled or no entry (or application instance) can be had. Also the
    // IMediaEngine and IRecordingEngine operations of the same names.
    AudioInput* createAudioInput(int32_t deviceId) override;
    AudioInput* createAudioUriInput(const char* uri, int32_t repeatCount) override;
    AudioOutput* createAudioOutput(int32_t deviceId) override;
    void releaseAudioInput(AudioInput* input) override;
    void releaseAudioOutput(AudioOutput* output) override;
    // The first subscriber of an input starts it (taking it out of delayed
    // closure); after the last, the input stays open for
    // internals.delayedMicrophoneClosureSecs before the housekeeping stops it
    // (at once when that is 0).
    bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* subscriber) override;
    void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* subscriber) override;
    IGroupTimeline* getOrCreateTimeline(const char* groupId, const char* groupName) override;
    void updatePresenceForGroup(const char* groupId) override;
    void advertiseGroup(const char* groupId, int32_t type, const char* rxAddress, int32_t rxPort,
                        const char* txAddress, int32_t txPort) override;
    void unadvertiseGroup(const char* groupId) override;
    void endGroupTx(const char* groupId) override;
    void acquireLeaf(Leaf* leaf) override;
    void releaseLeaf(Leaf* leaf) override;

private:
    void startTask();
    void setUpWatchdogs();
    void housekeepingPass();
    // Trims the heap once the talker objects (inbound processors and bridged
    // transmitters of every group) have fallen to half their most since the
    // last trim, and by kTrimAfterTalkerObjectsGone at least.
    void trimHeapAfterTalkersLeft(uint64_t talkerObjects);
    static constexpr uint64_t kTrimAfterTalkerObjectsGone = 256;
    void refreshHostSettings();
    static void writeStatusReport(std::string fileName, std::string runCmd, std::string text);

    // ---- Intake ----
    // What an intake task does besides looking the group up and forwarding.
    enum IntakeRule_t : uint8_t {
        irForward,     // look up, forward
        irNoLookup,    // forward whether or not the group exists
        irJoined,      // once per join: _joinedReported false -> true
        irLeft,        // _joinedReported true -> false
        irTxStarted,   // trace; _txStartedReported false -> true
        irTxEnded,     // trace; _txStartedReported true -> false
        irTraced,      // trace, forward
        irConnected,   // forward; a presence group then refreshes every group's presence
        irBlob,        // blob-information check and target filter
        irRtpData,     // forward; an unknown group is logged
        irRawData,     // forward; an unknown group is logged
        irNode,        // node events: debug line, look up, forward
        irAssetDiscovered,    // an asset becomes a group of its own
        irAssetRediscovered,  // forwarded while a group of its id exists
        irAssetUndiscovered,  // the group made from the asset is deleted
    };
    // The rules whose intake reads the content itself (besides handing it on).
    static constexpr bool readsContent(IntakeRule_t rule) {
        return rule == irNode || rule == irAssetDiscovered || rule == irAssetRediscovered ||
               rule == irAssetUndiscovered;
    }
    using GroupDelivery = std::function<void(IGroupNotifications* subscriber, const char* id)>;
    // Producer side: posts the intake task under name. content is kept only
    // for the rules that read it (irBlob).
    void postGroupEvent(const char* name, const char* id, IntakeRule_t rule, GroupDelivery deliver,
                        std::string content = std::string());
    // On "engineMainQ".
    void runGroupIntake(const char* name, const std::string& id, IntakeRule_t rule, const GroupDelivery& deliver,
                        const std::string& content);
    bool isBlobForThisNode(const Group& group, const std::string& content) const;

    // ---- Group lifecycle bodies (on "engineMainQ") ----
    void createGroupTask(const std::string& json);
    void reconfigureGroupTask(const std::string& id, const std::string& json);
    void joinGroupTask(const std::string& id);
    void leaveGroupTask(const std::string& id);
    void deleteGroupTask(const std::string& id);
    // Posts name; the task calls found with the group, or notFound.
    void postGroupOperation(const char* name, const char* id, std::function<void(Group*, const std::string&)> found,
                            std::function<void(const std::string&)> notFound);
    void deliverTxFailed(const std::string& id, int32_t status);
    void createBridgeTask(const std::string& json);
    void deleteBridgeTask(const std::string& id);

    // ---- Discovery (EngineDiscovery.cpp; on "engineMainQ") ----
    // Made at initialisation, configured and started by the start task when a
    // protocol is on, stopped by _internal_stop, released by deinitialize.
    void createDiscoveryManager();
    void releaseDiscoveryManager();
    void setUpDiscovery();
    void applyPlatformChanges(const std::string& text);
    // Tells every shared router link that the network went up or down.
    void notifyLinksOfNetwork(bool up);
    void logNodeEvent(const char* name, const std::string& id, const std::string& content);
    void runAssetIntake(IntakeRule_t rule, const std::string& id, const std::string& content,
                        const GroupDelivery& deliver);

    // One core timer per interval and its registrants, in registration order;
    // the intervals tick on the one _coreTicks thread.
    struct CoreTimer {
        bool running = false;
        std::vector<std::pair<IHighResTimerNotification*, uint64_t>> registrants;
    };
    // The task "notifyHighResTimerRegistrants": every tick handed over since
    // the last one ran, in order.
    void runDueTicksTask();
    void notifyRegistrantsTask(uint64_t intervalNs);
    bool anyGroupTracksPcmPower() const;
    void postEngineEvent(const char* name, const char* detail,
                         void (IEngineNotifications::*operation)(const char*));
    void postRecordingEvent(const char* name, const char* id, const char* detail,
                            void (IAudioRecordingNotifications::*operation)(const char*, const char*));

    // ---- Router links (EngineLinks.cpp; on "engineMainQ") ----
    // Create step for a group that names Keltohubs: completes its cluster,
    // finds or makes the shared link and attaches it with the mission id.
    void attachSharedLink(Group* group, const ConfigurationObjects::Group& config);
    // A deleted group's links: one use less each; the last use stops and
    // destroys the link.
    void detachSharedLinks(Group* group);
    // Housekeeping: the links' upkeep, round trips and deferred stops.
    void linkHousekeeping(uint64_t now, bool roundtripDue);
    // Stop: every link stopped and destroyed.
    void stopAllSharedLinks();
    // The intake's producer side.
    void postLeafEvent(const char* name, Leaf* leaf, const nlohmann::json* detail,
                       void (IKeltohubNotifications::*operation)(const char*, const char*));

    // ---- Members ----
    uint64_t _systemFlags = 0;
    CertStore* _certStore = nullptr;  // not owned
    BufferPool _inputAudioPool;
    BufferPool _inboundPool;
    ConfigurationObjects::EnginePolicy _policy;
    ConfigurationObjects::Identity _identity;
    std::atomic<bool> _started{false};  // "HRT" threads read it
    TaskExecutor* _mainQ = nullptr;     // owned
    RtpPayloadManager* _payloadManager = nullptr;  // owned
    ThreadsafeObjectPool<RtpPacket> _rtpPool;
    ThreadsafeObjectPool<BlobPacket> _blobPool;
    TimerManager _timerManager;
    TaskExecutor* _slowIo = nullptr;  // owned

    // Housekeeping, on "engineMainQ" (the last pass time also elsewhere).
    // A duty's stamp is empty until it first runs after a start, so the first
    // pass does each duty at once, however long the machine has been up.
    bool _housekeeperActive = false;
    uint64_t _housekeepingTimer = 0;
    std::optional<uint64_t> _lastTaskQueueStatsMs;
    std::optional<uint64_t> _lastDatabaseCleanupMs;
    std::atomic<uint64_t> _lastHousekeepingMs{0};
    std::optional<uint64_t> _lastTimelineHousekeepingMs;
    std::optional<uint64_t> _lastDiscoveryHousekeepingMs;
    std::optional<uint64_t> _lastRoundtripTestMs;
    // Most talker objects (inbound processors, zombies among them, and
    // bridged transmitters) seen since the heap was last trimmed.
    uint64_t _talkerObjectsHighWater = 0;
    uint64_t _nextStatusReportMs = 0;
    uint64_t _startTimeMs = 0;  // wall-clock ms of the last start
    std::function<int64_t()> _clockForTests;  // set before start only
    std::atomic<bool> _databaseChanged{true};  // stored with a full fence by the writers on "slowIo"

    // Database and timelines, on "engineMainQ": open (created) by the start
    // task, closed (deleted) by _internal_stop. The connection is shared with
    // "slowIo" in SQLite's serialized mode.
    sqlite3* _database = nullptr;
    bool _maintenance = false;  // from the open to the end of the start task
    TimelineManager* _timelineManager = nullptr;  // owned; null unless timelines are enabled

    std::string _initParameter;
    uint8_t _nodeIdBytes[16] = {};
    std::string _databaseName;
    GroupHostSettings _hostSettings;  // changed only on the caller's thread before start
    Sys::ProcessMonitor _processMonitor;
    std::function<void()> _engineStopped;

    // Subscribers, not owned; read and written on "engineMainQ" only.
    IEngineNotifications* _engineSubscriber = nullptr;
    IGroupNotifications* _groupSubscriber = nullptr;
    IBridgeNotifications* _bridgeSubscriber = nullptr;
    IAudioRecordingNotifications* _recordingSubscriber = nullptr;
    IKeltohubNotifications* _keltohubSubscriber = nullptr;

    // Shared router links in creation order, owned; and the mission id new
    // groups' links register with. Both on "engineMainQ".
    std::list<Leaf*> _sharedLinks;
    std::string _missionId;

    // Discovery, on "engineMainQ": the manager (one reference) and, per asset
    // id, the sequence number of the group made from that asset; only that
    // group goes when the asset does.
    DiscoveryManager* _discoveryManager = nullptr;
    std::map<std::string, uint64_t> _assetGroups;

    uint64_t _groupSequence = 0;  // on "engineMainQ"
    std::unordered_map<uint64_t, Group*> _groupKeys;  // on "engineMainQ"; by sequence number
    std::map<std::string, Bridge*> _bridges;          // on "engineMainQ"; one reference each

    std::recursive_mutex _coreTimerLock;  // recursive: a tick's registrant may (un)register
    std::unordered_map<uint64_t, std::unique_ptr<CoreTimer>> _coreTimers;  // guarded by _coreTimerLock
    // Ticks handed over by the "HRT" thread and not yet run, in order, and
    // whether a task to run them is posted and not yet started: ticks due
    // while it waits join it rather than posting (and waking "engineMainQ")
    // again. Guarded by _dueTicksLock; reserved once, so a tick allocates
    // nothing in the steady state.
    std::mutex _dueTicksLock;
    std::vector<uint64_t> _dueTicks;
    bool _dueTicksPosted = false;
    std::vector<uint64_t> _runningTicks;  // on "engineMainQ": the ticks the task took
    // Every running core timer's interval ticks here, on one "HRT" thread;
    // started and stopped under _coreTimerLock. Its thread never takes that
    // lock: it only hands the ticks due to _dueTicks (declared before it,
    // so they outlive the thread).
    SharedHighResolutionTimer _coreTicks{&Engine::_highResTimerCallback, this};

    // ---- Audio device registry ----
    // With _audioRegistryLock held: marks every entry absent, then finds or
    // adds each candidate in turn (the candidate inputs, the named inputs, the
    // candidate outputs, the named outputs).
    void mergeAudioDevices(const std::vector<AudioUtils::PlatformAudioDevice>& inputs,
                           const std::vector<AudioUtils::PlatformAudioDevice>& outputs);
    // With _audioRegistryLock held: the device list text.
    std::string audioDevicesJsonLocked();
    // Empties both registries, each under its lock, releasing every entry.
    void releaseDeviceRegistries();
    // With the registry's lock held.
    template <typename Registry>
    static void releaseRegistry(Registry& registry) {
        for (auto& entry : registry) {
            entry.second->release();
        }
        registry.clear();
    }
    // With the registry's lock held: raises the counter (past the largest
    // value it starts again at 1) until its low 16 bits are an id the
    // registry does not hold, and gives that id.
    template <typename Registry>
    static int16_t nextFreeDeviceId(int32_t& last, const Registry& registry) {
        int16_t id = 0;
        do {
            last = (last < 1 || last == INT32_MAX) ? 1 : last + 1;
            id = static_cast<int16_t>(last & 0xffff);
        } while (registry.count(id) != 0);
        return id;
    }

    // ---- Shared audio devices (on "engineMainQ") ----
    // The entry a creation of direction (1 input, 2 output) for requested id
    // uses, with a reference for the caller; null when there is none. what
    // names the operation in the log lines.
    RegistryAudioDevice* pickAudioDevice(int32_t requested, int32_t direction, const char* what);
    // What inputs and outputs share: engine, requested id, formats, buffering
    // defaults and the denoiser.
    void configureAudioDevice(AudioEntity& device, const RegistryAudioDevice& entry, int32_t requested,
                              bool denoise);
    // Opens the raw capture file of a new device when the policy asks for it.
    void openAudioCaptureFile(AudioEntity& device, bool input, const std::string& what);
    static uint64_t audioDeviceKey(AudioEntity& device);
    void storeAudioOutput(AudioOutput* output);
    void delayAudioInputClosure(AudioInput* input, const char* caller);
    void audioDeviceWriteBufferTask(int16_t deviceId, int16_t instanceId, ReferencedBuffer* buffer);
    void beginFileRecordingTask(const std::string& json);
    void endFileRecordingTask(const std::string& id);
    // De-initialisation: what the application or the groups left behind.
    void releaseRemainingAudio();

    std::mutex _audioRegistryLock;
    std::map<int16_t, RegistryAudioDevice*> _audioRegistry;  // guarded by _audioRegistryLock; one reference each
    int32_t _lastAudioDeviceId = 0;                          // guarded by _audioRegistryLock

    // The shared devices by key (device id x 65536 | instance id | the file
    // input's serial), one reference each. Both maps are changed only on
    // "engineMainQ"; the output map's changes also take _audioOutputLock,
    // which an application draining its speaker takes to look it up.
    std::mutex _audioOutputLock;
    std::map<uint64_t, AudioOutput*> _audioOutputs;
    std::map<uint64_t, AudioInput*> _audioInputs;
    uint64_t _fileInputSerial = 0;
    // Inputs waiting to close, in insertion order, with their steady-clock
    // deadline; one reference each.
    std::list<std::pair<AudioInput*, uint64_t>> _delayedClosures;
    std::unordered_map<std::string, std::pair<AudioInput*, Recording*>> _fileRecordings;  // owned recordings
    std::map<std::string, CachedAudioResource*> _audioResources;                          // one reference each

    // Loaded external codec modules in policy order, owned; on "engineMainQ".
    std::vector<LoadableModule*> _codecModules;

    // ---- Network device registry ----
    std::mutex _networkRegistryLock;  // registration and removal (application threads), look-ups ("engineMainQ")
    std::map<int16_t, RegistryNetworkDevice*> _networkRegistry;  // guarded; one reference each
    int32_t _lastNetworkDeviceId = 0;                            // guarded by _networkRegistryLock


protected:
    // The platform's audio devices of one direction (0 inputs, 1 outputs),
    // from which a registry rebuild starts when the policy lists none; tests
    // stand devices of their own in.
    virtual void listPlatformAudioDevices(int32_t direction, std::vector<AudioUtils::PlatformAudioDevice>& list);

    // Groups by id, on "engineMainQ" (filled by group creation).
    std::map<std::string, Group*> _groups;
};
