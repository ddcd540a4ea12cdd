#pragma once

// Test helper: an IGroupHost that stands in for the engine in group tests,
// with a sink that records every group event.
//
// The test's own thread plays "engineMainQ": it configures, joins and deletes
// groups and calls tick() for the core timers. Everything the host is asked
// for is counted, so a test can tell which services a group used. Pools and
// UDP connections are real; the payload table is the built-in one in the
// engine format of the settings. Audio inputs are opaque handles with a use
// count; audio outputs are real null speakers with a use count, which the
// host (as their IMediaEngine) ticks with tick(100 ms); played resources are
// file microphones that never start and go with their last use.
// Subscriptions to inputs are recorded (the test plays the input by calling
// the subscriber). getOrCreateTimeline hands out the test's timeline (with a
// reference), or null.
//
// The clock is the steady clock until a test sets it (setNowMs), from then on
// it moves only when told. Drain notices of processors are recorded and, once
// a test gave setMainExecutor and onDrained, posted there to the handler.
//
// forbidMedia(): any use of the payload table, audio devices or audio
// subscriptions fails the test (raw and presence groups must not touch them).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/UtilsTime.h"
#include "common/crypto/Transformer.h"
#include "common/exec/IHighResTimerNotification.h"
#include "common/exec/TaskExecutor.h"
#include "common/exec/TimerManager.h"
#include "common/packets/BlobPacket.h"
#include "common/pools/BufferPool.h"
#include "common/pools/ThreadsafeObjectPool.h"
#include "config/EnginePolicyAudio.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/group/IGroupTimeline.h"
#include "tessal/media/audio/IMediaEngine.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/devices/FileMicrophone.h"
#include "tessal/media/devices/NullSpeaker.h"
#include "tessal/media/rtp/RtpPacket.h"
#include "tessal/transport/udp/UdpSocketConnection.h"

namespace TestSupport {

// Records every group event with its arguments. Any thread may report; a
// test may wait for an event.
class RecordingGroupNotifications : public IGroupNotifications {
public:
    struct Event {
        std::string name;
        std::string id;
        std::string content;
        std::string detail;
        bool detailNull = false;  // the producer passed null, not an empty text
        std::vector<uint8_t> bytes;
        int64_t numbers[2] = {0, 0};  // count, or left and right
    };

    std::vector<Event> events() {
        std::lock_guard<std::mutex> guard(_lock);
        return _events;
    }
    size_t count(const std::string& name) {
        std::lock_guard<std::mutex> guard(_lock);
        return static_cast<size_t>(
            std::count_if(_events.begin(), _events.end(), [&](const Event& e) { return e.name == name; }));
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const Event& e : events()) {
            out.push_back(e.name);
        }
        return out;
    }
    // Waits until at least n events of that name arrived; false after the
    // deadline.
    bool waitFor(const std::string& name, size_t n = 1,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
        std::unique_lock<std::mutex> guard(_lock);
        return _changed.wait_for(guard, deadline, [&] {
            return static_cast<size_t>(std::count_if(_events.begin(), _events.end(),
                                                     [&](const Event& e) { return e.name == name; })) >= n;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> guard(_lock);
        _events.clear();
    }

#define TESSAL_FAKE_DETAIL_EVENT(op)                       \
    void op(const char* id, const char* detail) override { \
        record(#op, id, nullptr, detail);                  \
    }
#define TESSAL_FAKE_CONTENT_EVENT(op)                                           \
    void op(const char* id, const char* content, const char* detail) override { \
        record(#op, id, content, detail);                                       \
    }
    TESSAL_FAKE_DETAIL_EVENT(onGroupCreated)
    TESSAL_FAKE_DETAIL_EVENT(onGroupCreateFailed)
    TESSAL_FAKE_DETAIL_EVENT(onGroupDeleted)
    TESSAL_FAKE_DETAIL_EVENT(onGroupConnected)
    TESSAL_FAKE_DETAIL_EVENT(onGroupConnectFailed)
    TESSAL_FAKE_DETAIL_EVENT(onGroupDisconnected)
    TESSAL_FAKE_DETAIL_EVENT(onGroupJoined)
    TESSAL_FAKE_DETAIL_EVENT(onGroupJoinFailed)
    TESSAL_FAKE_DETAIL_EVENT(onGroupLeft)
    TESSAL_FAKE_DETAIL_EVENT(onGroupTxStarted)
    TESSAL_FAKE_DETAIL_EVENT(onGroupTxEnded)
    TESSAL_FAKE_DETAIL_EVENT(onGroupTxFailed)
    TESSAL_FAKE_DETAIL_EVENT(onGroupTxUsurpedByPriority)
    TESSAL_FAKE_DETAIL_EVENT(onGroupMaxTxTimeExceeded)
    TESSAL_FAKE_DETAIL_EVENT(onGroupRxStarted)
    TESSAL_FAKE_DETAIL_EVENT(onGroupRxEnded)
    TESSAL_FAKE_CONTENT_EVENT(onGroupRxSpeakersChanged)
    TESSAL_FAKE_DETAIL_EVENT(onGroupRxMuted)
    TESSAL_FAKE_DETAIL_EVENT(onGroupRxUnmuted)
    TESSAL_FAKE_DETAIL_EVENT(onGroupTxMuted)
    TESSAL_FAKE_DETAIL_EVENT(onGroupTxUnmuted)
    void onGroupMembershipCountChanged(const char* id, uint64_t count, const char* detail) override {
        record("onGroupMembershipCountChanged", id, nullptr, detail, nullptr, 0, static_cast<int64_t>(count));
    }
    TESSAL_FAKE_CONTENT_EVENT(onGroupNodeDiscovered)
    TESSAL_FAKE_CONTENT_EVENT(onGroupNodeRediscovered)
    TESSAL_FAKE_CONTENT_EVENT(onGroupNodeUndiscovered)
    TESSAL_FAKE_CONTENT_EVENT(onGroupAssetDiscovered)
    TESSAL_FAKE_CONTENT_EVENT(onGroupAssetRediscovered)
    TESSAL_FAKE_CONTENT_EVENT(onGroupAssetUndiscovered)
    TESSAL_FAKE_DETAIL_EVENT(onGroupBlobSent)
    TESSAL_FAKE_DETAIL_EVENT(onGroupBlobSendFailed)
    void onGroupBlobReceived(const char* id, const char* content, const uint8_t* bytes, uint64_t size,
                             const char* detail) override {
        record("onGroupBlobReceived", id, content, detail, bytes, size);
    }
    TESSAL_FAKE_DETAIL_EVENT(onGroupRtpSent)
    TESSAL_FAKE_DETAIL_EVENT(onGroupRtpSendFailed)
    void onGroupRtpReceived(const char* id, const char* content, const uint8_t* bytes, uint64_t size,
                            const char* detail) override {
        record("onGroupRtpReceived", id, content, detail, bytes, size);
    }
    TESSAL_FAKE_DETAIL_EVENT(onGroupRawSent)
    TESSAL_FAKE_DETAIL_EVENT(onGroupRawSendFailed)
    void onGroupRawReceived(const char* id, const uint8_t* bytes, uint64_t size, const char* detail) override {
        record("onGroupRawReceived", id, nullptr, detail, bytes, size);
    }
    TESSAL_FAKE_CONTENT_EVENT(onGroupTimelineEventStarted)
    TESSAL_FAKE_CONTENT_EVENT(onGroupTimelineEventUpdated)
    TESSAL_FAKE_CONTENT_EVENT(onGroupTimelineEventEnded)
    TESSAL_FAKE_CONTENT_EVENT(onGroupTimelineReport)
    TESSAL_FAKE_DETAIL_EVENT(onGroupTimelineReportFailed)
    TESSAL_FAKE_CONTENT_EVENT(onGroupTimelineGroomed)
    TESSAL_FAKE_CONTENT_EVENT(onGroupHealthReport)
    TESSAL_FAKE_DETAIL_EVENT(onGroupHealthReportFailed)
    TESSAL_FAKE_CONTENT_EVENT(onGroupStatsReport)
    TESSAL_FAKE_DETAIL_EVENT(onGroupStatsReportFailed)
    void onGroupRxVolumeChanged(const char* id, int32_t left, int32_t right, const char* detail) override {
        record("onGroupRxVolumeChanged", id, nullptr, detail, nullptr, 0, left, right);
    }
    TESSAL_FAKE_CONTENT_EVENT(onGroupRxDtmf)
    TESSAL_FAKE_DETAIL_EVENT(onGroupReconfigured)
    TESSAL_FAKE_DETAIL_EVENT(onGroupReconfigurationFailed)
#undef TESSAL_FAKE_DETAIL_EVENT
#undef TESSAL_FAKE_CONTENT_EVENT

private:
    void record(const char* name, const char* id, const char* content, const char* detail,
                const uint8_t* bytes = nullptr, uint64_t size = 0, int64_t first = 0, int64_t second = 0) {
        Event e;
        e.name = name;
        e.id = id != nullptr ? id : "";
        e.content = content != nullptr ? content : "";
        e.detail = detail != nullptr ? detail : "";
        e.detailNull = detail == nullptr;
        if (bytes != nullptr && size > 0) {
            e.bytes.assign(bytes, bytes + size);
        }
        e.numbers[0] = first;
        e.numbers[1] = second;
        {
            std::lock_guard<std::mutex> guard(_lock);
            _events.push_back(std::move(e));
        }
        _changed.notify_all();
    }

    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Event> _events;  // guarded by _lock
};

// Kind 0: a pooled RtpPacket lent the calling thread's decode area, as the
// engine lends it; kind 1: a pooled BlobPacket.
class FakePacketAllocator : public IPooledPacket::IAllocator {
public:
    IPooledPacket* allocatePacket(int32_t kind) override {
        if (kind == pkRtp) {
            auto* packet = static_cast<RtpPacket*>(_rtpPool.allocate());
            if (packet != nullptr) {
                thread_local std::unique_ptr<int16_t[]> area;
                if (!area) {
                    area.reset(new int16_t[RtpPacket::kDecodeAreaSamples]);
                }
                packet->setDecodeArea(area.get());
            }
            return packet;
        }
        if (kind == pkBlob) {
            return static_cast<BlobPacket*>(_blobPool.allocate());
        }
        return nullptr;
    }

    ThreadsafeObjectPool<RtpPacket>& rtpPool() { return _rtpPool; }
    ThreadsafeObjectPool<BlobPacket>& blobPool() { return _blobPool; }

private:
    ThreadsafeObjectPool<RtpPacket> _rtpPool;
    ThreadsafeObjectPool<BlobPacket> _blobPool;
};

class FakeGroupHost : public IGroupHost, public IMediaEngine {
public:
    // A device handed out by the fake: a counted use of an opaque handle.
    struct DeviceRecord {
        int32_t deviceId = 0;
        int uses = 0;
    };

    FakeGroupHost() {
        settings.identityNodeId = "{11111111-2222-3333-4444-555555555555}";
        settings.identityUserId = "user@example.test";
        settings.identityDisplayName = "Test Node";
        settings.nodeId = settings.identityNodeId;
        Utils::stringToUuid(settings.nodeId.c_str(), settings.nodeIdBytes);
        settings.dataDirectory = "/tmp";
        _payloads.setRtpMap(RtpPayloadManager::defaultRtpMap());
        setEngineFormat(settings.internalRate, settings.internalChannels);
        _timerManager.start();
    }

    ~FakeGroupHost() override {
        _timerManager.stop();
        for (auto& [handle, record] : outputs) {
            auto* speaker = static_cast<NullSpeaker*>(handle);
            speaker->unregisterAllSources();
            speaker->stopDevice();
            speaker->release();
        }
        for (FileMicrophone* microphone : _fileInputs) {
            microphone->release();
        }
        // Connections a test left behind.
        for (IDatagramSocketConnection* connection : _liveConnections) {
            connection->stop();
            delete connection;
        }
    }

    // ---- Test controls ----
    GroupHostSettings settings;
    RecordingGroupNotifications notifications;

    // Any later use of the payload table or audio calls fails the test.
    void forbidMedia() { _mediaForbidden = true; }
    // Device ids for which creation fails.
    std::vector<int32_t> failingInputs;
    std::vector<int32_t> failingOutputs;
    // Refuse inbound buffers after this many (0: no limit).
    void setInboundBufferLimit(uint64_t limit) { _inboundPool.setMaxActiveObjects(limit); }
    // The engine's internal audio format: the settings, the audio policy the
    // outputs read and the payload table's engine format. Before groups
    // configure.
    void setEngineFormat(int32_t rate, int32_t channels) {
        settings.internalRate = rate;
        settings.internalChannels = channels;
        _audio.internalRate = rate;
        _audio.internalChannels = channels;
        _payloads.setEngineFormat(rate, channels);
    }
    // The executor playing "engineMainQ" (null: none), for the outputs' tasks
    // and the drain notices.
    void setMainExecutor(TaskExecutor* executor) { _mainExecutor = executor; }
    // The clock stands at ms from now on, until set or advanced again.
    void setNowMs(int64_t ms) {
        _nowMs = ms;
        _manualClock = true;
    }
    void advanceMs(int64_t ms) { setNowMs(steadyNowMs() + ms); }
    // Called (on the main executor) for every drain notice.
    std::function<void(const std::string& groupId, uint32_t ssrc)> onDrained;
    // What randomValue gives (unset: random).
    std::optional<uint64_t> fixedRandom;
    // While false, the admission of inbound processors refuses.
    bool admitProcessors = true;
    // What getOrCreateTimeline hands out (not owned).
    IGroupTimeline* timeline = nullptr;

    // Runs one tick of the core timer of that interval: pre-tick, tick and
    // post-tick of every registrant, on the calling thread.
    void tick(uint64_t intervalNs) {
        std::vector<IHighResTimerNotification*> registrants = registrantsOf(intervalNs);
        const uint64_t counter = _tickCounters[intervalNs]++;
        for (IHighResTimerNotification* n : registrants) {
            n->onHighResTimerPreTick(intervalNs, counter + 1, counter);
        }
        for (IHighResTimerNotification* n : registrants) {
            n->onHighResTimerTick(intervalNs, counter);
        }
        for (IHighResTimerNotification* n : registrants) {
            n->onHighResTimerPostTick(intervalNs, counter + 1, counter);
        }
    }
    std::vector<IHighResTimerNotification*> registrantsOf(uint64_t intervalNs) {
        auto it = _timers.find(intervalNs);
        return it != _timers.end() ? it->second : std::vector<IHighResTimerNotification*>();
    }
    bool isRegistered(IHighResTimerNotification* notification, uint64_t intervalNs) {
        auto r = registrantsOf(intervalNs);
        return std::find(r.begin(), r.end(), notification) != r.end();
    }
    size_t registrationCount() const {
        size_t n = 0;
        for (const auto& [interval, list] : _timers) {
            n += list.size();
        }
        return n;
    }

    // Counters of what was asked.
    int connectionsCreated = 0;
    int connectionsDestroyed = 0;
    std::vector<std::string> connectionNames;
    int leavesAcquired = 0;
    int leavesReleased = 0;
    int timelinesRequested = 0;
    int payloadManagerRequests = 0;
    std::vector<std::string> presenceUpdates;
    std::vector<std::string> advertised;
    std::vector<std::string> unadvertised;
    std::vector<std::string> txEnds;
    std::vector<std::pair<std::string, uint32_t>> drains;
    uint64_t systemFlags = 0;
    uint64_t processorAllocationsAllowed = 0;
    uint64_t processorAllocationsDenied = 0;
    std::map<AudioInput*, DeviceRecord> inputs;
    std::map<AudioOutput*, DeviceRecord> outputs;
    int inputsCreated = 0;
    int outputsCreated = 0;
    // Subscriptions to audio inputs; while false, subscribing fails.
    std::set<std::pair<AudioInput*, IAudioCapturedNotification*>> subscriptions;
    bool subscriptionsSucceed = true;

    // Uses still taken on played resources (inputs of device id -1).
    int openFileInputUses() const {
        int n = 0;
        for (const auto& [handle, record] : inputs) {
            n += record.deviceId == -1 ? record.uses : 0;
        }
        return n;
    }

    // Uses still taken on devices.
    int openInputUses() const {
        int n = 0;
        for (const auto& [handle, record] : inputs) {
            n += record.uses;
        }
        return n;
    }
    int openOutputUses() const {
        int n = 0;
        for (const auto& [handle, record] : outputs) {
            n += record.uses;
        }
        return n;
    }

    RtpPayloadManager& payloads() { return _payloads; }
    FakePacketAllocator& packets() { return _packets; }
    // What the pools keep for reuse, and what they have handed out, each as
    // the pools count them (all four together).
    PoolStats poolTotals() {
        PoolStats total;
        for (IPoolBase* pool : std::initializer_list<IPoolBase*>{&_inboundPool, &_audioPool, &_packets.rtpPool(),
                                                                 &_packets.blobPool()}) {
            PoolStats s;
            pool->getStats(s);
            total.pooledBytes += s.pooledBytes;
            total.pooledObjects += s.pooledObjects;
            total.activeObjects += s.activeObjects;
        }
        return total;
    }

    // ---- IGroupHost ----
    ReferencedBuffer* allocateInboundPacketBuffer(const uint8_t* bytes, size_t size) override {
        return _inboundPool.allocate(bytes, size);
    }
    ReferencedBuffer* allocateInputAudioBuffer(const int16_t* samples, size_t count) override {
        return _audioPool.allocate(reinterpret_cast<const uint8_t*>(samples), count * sizeof(int16_t));
    }
    IPooledPacket::IAllocator* getPacketAllocator() override { return &_packets; }

    IDatagramSocketConnection* createDatagramSocketConnection(const char* appTransportName, const char* name,
                                                              int queueKind, IPacketReceiver* receiver,
                                                              uint64_t connectionId) override {
        connectionsCreated++;
        connectionNames.push_back(name != nullptr ? name : "");
        // No application network devices are registered here.
        if (appTransportName != nullptr && *appTransportName != '\0') {
            return nullptr;
        }
        auto* connection = new UdpSocketConnection(name, queueKind, receiver, connectionId);
        _liveConnections.push_back(connection);
        return connection;
    }
    void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) override {
        if (connection == nullptr) {
            return;
        }
        connectionsDestroyed++;
        _liveConnections.erase(std::remove(_liveConnections.begin(), _liveConnections.end(), connection),
                               _liveConnections.end());
        connection->stop();
        delete connection;
    }

    void registerForHighResTimer(IHighResTimerNotification* notification, uint64_t intervalNs) override {
        auto& list = _timers[intervalNs];
        if (std::find(list.begin(), list.end(), notification) != list.end()) {
            return;
        }
        list.push_back(notification);
        notification->addHighResTimerRef();
    }
    void unregisterFromHighResTimer(IHighResTimerNotification* notification, uint64_t intervalNs) override {
        auto it = _timers.find(intervalNs);
        if (it == _timers.end()) {
            return;
        }
        auto& list = it->second;
        auto found = std::find(list.begin(), list.end(), notification);
        if (found == list.end()) {
            return;
        }
        list.erase(found);
        if (list.empty()) {
            _timers.erase(it);
        }
        notification->releaseHighResTimerRef();
    }
    TimerManager* getTimerManager() override { return &_timerManager; }

    RtpPayloadManager* getRtpPayloadManager() override {
        checkMediaAllowed("getRtpPayloadManager");
        payloadManagerRequests++;
        return &_payloads;
    }
    AudioInput* createAudioInput(int32_t deviceId) override {
        checkMediaAllowed("createAudioInput");
        if (std::find(failingInputs.begin(), failingInputs.end(), deviceId) != failingInputs.end()) {
            return nullptr;
        }
        inputsCreated++;
        auto* handle = reinterpret_cast<AudioInput*>(newHandle());
        inputs[handle] = DeviceRecord{deviceId, 1};
        return handle;
    }
    // A real file microphone (never started), so that a group can listen to
    // its events; device id -1.
    AudioInput* createAudioUriInput(const char* uri, int32_t repeatCount) override {
        checkMediaAllowed("createAudioUriInput");
        if (uri == nullptr || *uri == '\0') {
            return nullptr;
        }
        inputsCreated++;
        auto* microphone = new FileMicrophone();
        microphone->addRef();
        microphone->setFileName(uri);
        microphone->setRepeatCount(repeatCount);
        _fileInputs.push_back(microphone);
        inputs[microphone] = DeviceRecord{-1, 1};
        return microphone;
    }
    AudioOutput* createAudioOutput(int32_t deviceId) override {
        checkMediaAllowed("createAudioOutput");
        if (std::find(failingOutputs.begin(), failingOutputs.end(), deviceId) != failingOutputs.end()) {
            return nullptr;
        }
        outputsCreated++;
        auto* speaker = new NullSpeaker();
        speaker->addRef();
        speaker->setEngine(this);
        speaker->setEngineSamplingRate(settings.internalRate);
        speaker->setEngineChannels(settings.internalChannels);
        outputs[speaker] = DeviceRecord{deviceId, 1};
        return speaker;
    }
    void releaseAudioInput(AudioInput* input) override {
        checkMediaAllowed("releaseAudioInput");
        auto it = inputs.find(input);
        EXPECT_TRUE(it != inputs.end() && it->second.uses > 0) << "release of an input not handed out";
        if (it != inputs.end()) {
            it->second.uses--;
            // A played resource goes with its last use, as in the engine.
            auto file = std::find(_fileInputs.begin(), _fileInputs.end(), input);
            if (it->second.uses == 0 && file != _fileInputs.end()) {
                inputs.erase(it);
                _fileInputs.erase(file);
                input->release();
            }
        }
    }
    void releaseAudioOutput(AudioOutput* output) override {
        checkMediaAllowed("releaseAudioOutput");
        auto it = outputs.find(output);
        EXPECT_TRUE(it != outputs.end() && it->second.uses > 0) << "release of an output not handed out";
        if (it != outputs.end()) {
            it->second.uses--;
            if (it->second.uses == 0) {
                // A source left behind would be polled after its owner went.
                EXPECT_EQ(static_cast<NullSpeaker*>(output)->getSourceCount(), 0u) << "output released with sources";
            }
        }
    }
    bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* subscriber) override {
        checkMediaAllowed("subscribeToAudioInput");
        if (!subscriptionsSucceed) {
            return false;
        }
        subscriptions.insert({input, subscriber});
        return true;
    }
    void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* subscriber) override {
        checkMediaAllowed("unsubscribeFromAudioInput");
        subscriptions.erase({input, subscriber});
    }

    bool isRtpProcessorAllocationAllowed() override { return admitProcessors; }
    bool isRtpPacketPoolLow() override {
        PoolStats stats;
        _packets.rtpPool().getStats(stats);
        return stats.maxActiveObjects > 0 && stats.activeObjects * 4 >= stats.maxActiveObjects * 3;
    }
    void countRtpProcessorAllocationAllowed() override { processorAllocationsAllowed++; }
    void countRtpProcessorAllocationDenied() override { processorAllocationsDenied++; }

    IGroupTimeline* getOrCreateTimeline(const char*, const char*) override {
        timelinesRequested++;
        if (timeline != nullptr) {
            timeline->addReference();
        }
        return timeline;
    }
    void onNotifyGroupInboundRtpProcessorDrained(const char* groupId, uint32_t ssrc) override {
        const std::string id = groupId != nullptr ? groupId : "";
        drains.emplace_back(id, ssrc);
        if (_mainExecutor != nullptr && onDrained) {
            _mainExecutor->submit("onNotifyGroupInboundRtpProcessorDrained", [this, id, ssrc] { onDrained(id, ssrc); });
        }
    }

    void updatePresenceForGroup(const char* groupId) override { presenceUpdates.emplace_back(groupId); }
    void advertiseGroup(const char* groupId, int32_t, const char*, int32_t, const char*, int32_t) override {
        advertised.emplace_back(groupId);
    }
    void unadvertiseGroup(const char* groupId) override { unadvertised.emplace_back(groupId); }
    void endGroupTx(const char* groupId) override { txEnds.emplace_back(groupId); }
    void acquireLeaf(Leaf*) override { leavesAcquired++; }
    void releaseLeaf(Leaf*) override { leavesReleased++; }
    uint64_t getNextHousekeepingTime() override { return static_cast<uint64_t>(steadyNowMs()) + 1000; }

    const GroupHostSettings& getGroupHostSettings() override { return settings; }
    IGroupNotifications* getGroupNotifications() override { return &notifications; }
    uint64_t getSystemFlags() const override { return systemFlags; }

    uint64_t randomValue() override { return fixedRandom ? *fixedRandom : Crypto::randomUint64(); }

    // ---- IGroupHost and IMediaEngine ----
    int64_t steadyNowMs() override { return _manualClock.load() ? _nowMs.load() : Utils::steadyNowMs(); }

    // ---- IMediaEngine (the outputs') ----
    TaskExecutor* getMainExecutor() override { return _mainExecutor; }
    const ConfigurationObjects::EnginePolicyAudio& getEngineAudioSettings() override { return _audio; }

private:
    void checkMediaAllowed(const char* operation) {
        if (_mediaForbidden) {
            ADD_FAILURE() << operation << " used by a group that must not touch audio";
        }
    }
    void* newHandle() {
        _handles.push_back(std::make_unique<char>(0));
        return _handles.back().get();
    }

    bool _mediaForbidden = false;
    TaskExecutor* _mainExecutor = nullptr;
    ConfigurationObjects::EnginePolicyAudio _audio;
    std::atomic<bool> _manualClock{false};
    std::atomic<int64_t> _nowMs{0};
    BufferPool _inboundPool;
    BufferPool _audioPool;
    FakePacketAllocator _packets;
    RtpPayloadManager _payloads;
    TimerManager _timerManager;
    std::map<uint64_t, std::vector<IHighResTimerNotification*>> _timers;
    std::map<uint64_t, uint64_t> _tickCounters;
    std::vector<IDatagramSocketConnection*> _liveConnections;
    std::vector<std::unique_ptr<char>> _handles;
    std::vector<FileMicrophone*> _fileInputs;  // one reference each
};

}  // namespace TestSupport
