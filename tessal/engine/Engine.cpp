/*
 * Runs the engine's life cycle on two task executors: the main queue and "slowIo".
 * performInitialization resets state and makes a fresh identity. setPolicy checks the policy text,
 * fills its defaults, clamps its ranges and stores it. start runs startTask on the main queue to
 * size the pools, open the database and start timelines, discovery, the housekeeper and the
 * watchdogs. A repeating timer sends each housekeeping pass to the main queue, and its file work
 * (status reports, heap trims) goes on to "slowIo". stop and _internal_stop take it all down in a
 * fixed order, and performCleanup ends with both executors deleted.
 */
#include "tessal/engine/Engine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CertStore.h"
#include "common/crypto/CryptoCertificates.h"
#include "common/crypto/UtilsCrypto.h"
#include "common/exec/TaskExecutor.h"
#include "common/sys/HeapMemory.h"
#include "common/sys/LogArgs.h"
#include "tessal/discovery/DiscoveryManager.h"
#include "tessal/engine/timeline/Timeline.h"
#include "tessal/engine/timeline/TimelineManager.h"
#include "tessal/group/Group.h"
#include "tessal/media/audio/AudioOutput.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/devices/CachedAudioResource.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

// Tag passed with every log line this code writes.
const char* const kEngineTag = "Engine";

// Percentages of the report: of all allocations, 0 without any, rounded up to
// three decimals.
double reportPercentage(uint64_t part, uint64_t allocations) {
    // No allocations gives 0, so nothing is divided by zero.
    if (allocations == 0) {
        return 0.0;
    }
    // Example: part 1 of 3 allocations gives 33.333…; times 1000 is 33333.3…, ceil gives 33334,
    // and dividing by 1000 gives 33.334.
    const double value = static_cast<double>(part) * 100.0 / static_cast<double>(allocations);
    return std::ceil(value * 1000.0) / 1000.0;
}

// Copies every counter of one pool into a JSON object and adds the hit, miss and denial shares,
// each taken against the allocation count.
nlohmann::json poolReport(const PoolStats& s) {
    nlohmann::json j;
    j["maxPooledBytes"] = s.maxPooledBytes;
    j["maxActiveObjects"] = s.maxActiveObjects;
    j["allocations"] = s.allocations;
    j["releases"] = s.releases;
    j["cacheHits"] = s.cacheHits;
    j["cacheMisses"] = s.cacheMisses;
    j["allocationDenials"] = s.allocationDenials;
    j["pooledObjects"] = s.pooledObjects;
    j["pooledBytes"] = s.pooledBytes;
    j["activeObjects"] = s.activeObjects;
    j["hitPercentage"] = reportPercentage(s.cacheHits, s.allocations);
    j["missPercentage"] = reportPercentage(s.cacheMisses, s.allocations);
    j["denialPercentage"] = reportPercentage(s.allocationDenials, s.allocations);
    return j;
}

// Marks the housekeeping pass's progress on the running executor's operation
// stack when operation tracking is on, so a hang report names the step.
class PassTracker {
public:
    // The executor is captured once, when the tracker is built; with tracking off it stays null
    // and every call below does nothing.
    PassTracker() : _executor(TaskExecutor::isOperationTrackingOn() ? TaskExecutor::current() : nullptr) {}
    void push(const char* label) {
        if (_executor != nullptr) {
            _executor->pushOperation(label);
        }
    }
    void pop() {
        if (_executor != nullptr) {
            _executor->popOperation();
        }
    }
    // Pops and pushes in one step, so the depth of the stack stays the same while only its top
    // label changes.
    void replace(const char* label) {
        pop();
        push(label);
    }

private:
    TaskExecutor* _executor;
};

// Two levels of macro make __LINE__ expand to its number before it is turned into a string; one
// level alone would give the text "__LINE__".
#define ENGINE_STR2(x) #x
#define ENGINE_STR(x) ENGINE_STR2(x)
// Each use gives "Engine.cpp:" followed by the source line where the macro is written, so every
// step of a pass gets its own label.
#define ENGINE_LABEL "Engine.cpp:" ENGINE_STR(__LINE__)

}  // namespace

namespace RtpProcessorAdmission {
// Cap on live inbound RTP processors; 0 means no cap, as isRtpProcessorAllocationAllowed reads it.
// startTask sets it from the policy.
std::atomic<uint32_t> maximum{0};
// Counters of admissions and refusals; startTask sets both back to 0, and the status report shows
// them.
std::atomic<uint64_t> allowed{0};
std::atomic<uint64_t> denied{0};
}  // namespace RtpProcessorAdmission

// Both executors are made and started here. start enables them, and stop disables them again, so
// they accept work only while the engine runs or while performCleanup has re-enabled the main
// queue.
Engine::Engine() {
    _mainQ = new TaskExecutor();
    _mainQ->setName("engineMainQ");
    _mainQ->start(3);
    _slowIo = new TaskExecutor();
    _slowIo->setName("slowIo");
    _slowIo->start(0);
}

// Stops and deletes the executors only if performCleanup has not already done so and set them to
// null. The remaining calls run in either case.
Engine::~Engine() {
    // Normally the clean-up has stopped and deleted both executors already.
    if (_slowIo != nullptr) {
        _slowIo->stop();
        delete _slowIo;
    }
    if (_mainQ != nullptr) {
        _mainQ->stop();
        delete _mainQ;
    }
    _timerManager.stop();
    _processMonitor.stop();
    delete _payloadManager;
    _rtpPool.clear();
    _blobPool.clear();
    releaseDeviceRegistries();
    LimitedLog::forgetSource(this);
}

// Runs on the main queue, and the caller waits for it to finish. The device counters are reset
// under their registry locks because other threads read them under those locks.
void Engine::performInitialization() {
    _mainQ->submitAndWait("performInitialization", [this] {
        {
            std::lock_guard<std::mutex> guard(_audioRegistryLock);
            _lastAudioDeviceId = 0;
        }
        _fileInputSerial = 0;
        {
            std::lock_guard<std::mutex> guard(_networkRegistryLock);
            _lastNetworkDeviceId = 0;
        }
        _housekeepingTimer = 0;
        _lastHousekeepingMs = 0;
        _certStore = nullptr;
        _systemFlags = 0;

        const std::string flags = Utils::getEnvString("TESSAL_SYS_FLAGS_0", "");
        if (!flags.empty()) {
            // Parsed as base-10: a text such as "12abc" gives 12, and text with no digits gives 0.
            _systemFlags = std::strtoull(flags.c_str(), nullptr, 10);
            TESSAL_LOGI(kEngineTag, "TESSAL_SYS_FLAGS_0 set to %lu", static_cast<unsigned long>(_systemFlags));
        }

        // Any payload manager from an earlier initialization is deleted before the new one takes
        // its place.
        delete _payloadManager;
        _payloadManager = new RtpPayloadManager();

        _identity.clear();
        // Each initialization gives the node a fresh UUID and keeps its binary form, which
        // refreshHostSettings copies into the host settings.
        _identity.nodeId = Utils::generateUuid();
        Utils::stringToUuid(_identity.nodeId.c_str(), _nodeIdBytes);
        createDiscoveryManager();

        _engineSubscriber = nullptr;
        _groupSubscriber = nullptr;
        _bridgeSubscriber = nullptr;
        _recordingSubscriber = nullptr;
        _keltohubSubscriber = nullptr;
        _groupSequence = 0;
        _housekeeperActive = false;
        _lastTaskQueueStatsMs.reset();
        _lastDatabaseCleanupMs.reset();
        // Set so the database counts as changed from the start.
        _databaseChanged = true;
        _started = false;
        _lastRoundtripTestMs.reset();
        _lastTimelineHousekeepingMs.reset();
        _lastDiscoveryHousekeepingMs.reset();
        // Fills the host settings from the policy held so far and from the new identity.
        refreshHostSettings();
    });
}

// Returns false, leaving the stored policy as it was, when the text is empty or cannot be parsed
// or when no identity certificate and key can be found. Otherwise every default and clamp below is
// applied to a local copy, and that copy is then stored.
bool Engine::setPolicy(const char* text) {
    Logging::logArg("bool Engine::setPolicy(const char*)", "EnginePolicy", text);

    if (text == nullptr || *text == '\0') {
        TESSAL_LOGF(kEngineTag, "setPolicy failed to deserialize!");
        return false;
    }
    ConfigurationObjects::EnginePolicy policy;
    if (!policy.deserialize(text)) {
        TESSAL_LOGF(kEngineTag, "setPolicy failed to deserialize!");
        return false;
    }

    // Pool tuning.
    auto& tuning = policy.internals.tuning;
    // A zero limit counts as not set and gets its fallback. Example: maxPooledRtpMb 0 becomes 4,
    // which startTask turns into 4 × 1048576 = 4194304 bytes.
    struct Default {
        uint32_t* value;
        uint32_t fallback;
        const char* key;
    };
    for (const Default& d : {Default{&tuning.maxPooledRtpMb, 4, "maxPooledRtpMb"},
                             Default{&tuning.maxActiveRtpObjects, 4096, "maxActiveRtpObjects"},
                             Default{&tuning.maxPooledBlobMb, 4, "maxPooledBlobMb"},
                             Default{&tuning.maxActiveBlobObjects, 4096, "maxActiveBlobObjects"},
                             Default{&tuning.maxPooledBufferMb, 4, "maxPooledBufferMb"},
                             Default{&tuning.maxActiveBufferObjects, 4096, "maxActiveBufferObjects"}}) {
        if (*d.value == 0) {
            *d.value = d.fallback;
            TESSAL_LOGD(kEngineTag, "assigning default %u to %s", d.fallback, d.key);
        }
    }
    // These counts become 0 whatever the policy gave.
    tuning.maxPooledRtpObjects = 0;
    tuning.maxPooledBlobObjects = 0;
    tuning.maxPooledBufferObjects = 0;

    // Identity certificate.
    auto& identityCert = policy.security.certificate;
    if ((identityCert.certificate.empty() || identityCert.key.empty()) && _certStore != nullptr) {
        static const char* const kTag = "-enginedefault";
        std::string id;
        if (_certStore->getIdOfFirstElementWithTag(kTag, id) && !id.empty()) {
            identityCert.certificate = "@certstore://" + id;
            identityCert.key = "@certstore://" + id;
            TESSAL_LOGI(kEngineTag, "using certstore identity with tag '%s' : '%s'", kTag, id.c_str());
        }
    }
    // Without both texts the policy is refused, and nothing below runs.
    if (identityCert.certificate.empty() || identityCert.key.empty()) {
        TESSAL_LOGF(kEngineTag, "no default identity certificate and/or key provided");
        return false;
    }
    // Texts that are given but lead nowhere are not refused: they are named
    // once here, and what uses the identity fails where it is used.
    const std::unique_ptr<X509, void (*)(X509*)> identityCertificate(
        Crypto::loadIdentity(identityCert.certificate, identityCert.key, _certStore, kEngineTag),
        &Crypto::releaseCertificate);
    ILogger* logger = Logging::getLogger();
    // The descriptions below are built only when info logging is on.
    const bool infoOn = logger != nullptr && logger->isLevelEnabled(ILogger::Info);
    // Described from what was loaded; one that did not load was named above.
    if (infoOn && identityCertificate) {
        TESSAL_LOGI(kEngineTag, "default identity certificate:\n%s",
                    Crypto::describeCertificate(identityCertificate.get()).c_str());
    }

    // CA certificates.
    auto& cas = policy.security.caCertificates;
    // An empty CA list is filled from every cert-store element tagged "-ca" or "-cadefault". A
    // list given in the policy is kept as it is.
    if (cas.empty() && _certStore != nullptr) {
        for (const std::string& id : _certStore->getIdsOfElementsWithAnyTag({"-ca", "-cadefault"})) {
            cas.push_back("@certstore://" + id);
            TESSAL_LOGI(kEngineTag, "added CA certificate from certstore '%s'", id.c_str());
        }
    }
    if (infoOn) {
        for (const std::string& ca : cas) {
            TESSAL_LOGI(kEngineTag, "ca certificate:\n%s", Crypto::describeCertificatePem(ca.c_str()).c_str());
        }
    }

    // Router-link timings.
    auto& internals = policy.internals;
    // Values below 1 count as not set and get their defaults.
    if (internals.khConnectionTimeoutSecs < 1) {
        internals.khConnectionTimeoutSecs = 5;
        TESSAL_LOGD(kEngineTag, "assigning default khConnectionTimeoutSecs to %d seconds",
                    internals.khConnectionTimeoutSecs);
    }
    if (internals.khTransactionTimeoutMs < 1) {
        internals.khTransactionTimeoutMs = 10000;
        TESSAL_LOGD(kEngineTag, "assigning default khTransactionTimeoutMs to %d ms", internals.khTransactionTimeoutMs);
    }
    if (internals.stickyTidHangSecs < 1) {
        internals.stickyTidHangSecs = 10;
        TESSAL_LOGD(kEngineTag, "assigning default stickyTidHangSecs to %d seconds", internals.stickyTidHangSecs);
    }

    // Timelines.
    auto& timelines = policy.timelines;
    if (timelines.maxEventAgeSecs < 1) {
        // 2592000 seconds is 30 × 86400, or 30 days.
        timelines.maxEventAgeSecs = 2592000;
        TESSAL_LOGD(kEngineTag, "assigning default timeline event age to 30 days");
    }
    if (timelines.maxEvents < 1) {
        // Filled without a log line, unlike its neighbours.
        timelines.maxEvents = 1000;
    }
    if (timelines.groomingIntervalSecs < 1) {
        timelines.groomingIntervalSecs = 1800;
        TESSAL_LOGD(kEngineTag, "assigning default timeline grooming interval to 30 minutes");
    }
    if (timelines.security.certificate.empty() || timelines.security.key.empty()) {
        timelines.security.certificate = identityCert.certificate;
        timelines.security.key = identityCert.key;
        TESSAL_LOGD(kEngineTag, "assigning default certificate for timeline signing");
    }
    if (infoOn) {
        // A signing certificate of its own is described from its text; one shared with the
        // identity reuses the certificate already loaded.
        if (timelines.security.certificate != identityCert.certificate) {
            TESSAL_LOGI(kEngineTag, "timeline signing certificate:\n%s",
                        Crypto::describeCertificatePem(timelines.security.certificate.c_str()).c_str());
        } else if (identityCertificate) {
            TESSAL_LOGI(kEngineTag, "timeline signing certificate:\n%s",
                        Crypto::describeCertificate(identityCertificate.get()).c_str());
        }
    }

    // Jitter-buffer profile: each correction is logged and stored every time.
    auto& rtp = policy.networking.rtpProfile;
    // Each entry pairs a test with its replacement. The replacement is not always the floor: a
    // negative jitterTrimPercentage becomes 10, and a latePacketSequenceRange of 0 or less becomes
    // 5.
    struct Floor {
        int32_t* value;
        bool (*bad)(int32_t);
        int32_t replacement;
        const char* line;
    };
    for (const Floor& f : {
             Floor{&rtp.jitterMinMs, [](int32_t v) { return v < 20; }, 20, "rtpJitterMinMs cannot be less than 20"},
             Floor{&rtp.jitterMaxFactor, [](int32_t v) { return v < 1; }, 1, "rtpJitterMaxFactor cannot be less than 1"},
             Floor{&rtp.jitterTrimPercentage, [](int32_t v) { return v < 0; }, 10,
                   "rtpJitterTrimPercentage cannot be less than 0"},
             Floor{&rtp.jitterUnderrunReductionThresholdMs, [](int32_t v) { return v < 1500; }, 1500,
                   "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500"},
             Floor{&rtp.jitterUnderrunReductionAger, [](int32_t v) { return v < 1; }, 1,
                   "rtpJitterUnderrunReductionAger cannot be less than 1"},
             Floor{&rtp.latePacketSequenceRange, [](int32_t v) { return v <= 0; }, 5,
                   "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0"},
             Floor{&rtp.latePacketTimestampRangeMs, [](int32_t v) { return v <= 20; }, 20,
                   "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20"},
             Floor{&rtp.inboundProcessorInactivityMs, [](int32_t v) { return v < 250; }, 250,
                   "rtpProfile.inboundProcessorInactivityMs cannot be less than 250"},
         }) {
        // Example: jitterMinMs 15 fails "v < 20", is logged as an error and becomes 20. A
        // latePacketTimestampRangeMs of exactly 20 also fails "v <= 20", so it is logged and set
        // to 20 again.
        if (f.bad(*f.value)) {
            TESSAL_LOGE(kEngineTag, "%s", f.line);
            *f.value = f.replacement;
        }
    }

    // Networking.
    if (policy.networking.multicastRejoinSecs < 5) {
        policy.networking.multicastRejoinSecs = 5;
        TESSAL_LOGE(kEngineTag, "multicastRejoinSecs cannot be less than 5");
    }
    if (policy.networking.keltohubRtTestIntervalMs < 5000) {
        policy.networking.keltohubRtTestIntervalMs = 5000;
        TESSAL_LOGE(kEngineTag, "keltohubRtTestIntervalMs cannot be less than 5000");
    }

    // Audio.
    if (policy.audio.internalRate != 16000 && policy.audio.internalRate != 8000) {
        policy.audio.internalRate = 16000;
    }
    if (policy.audio.internalChannels != 1 && policy.audio.internalChannels != 2) {
        policy.audio.internalChannels = 2;
    }
    // The rate is divided by 1000 for the log, so 16000 is shown as 16.
    TESSAL_LOGI(kEngineTag, "all audio set to rate of %dKhz %s", policy.audio.internalRate / 1000,
                policy.audio.internalChannels == 2 ? "stereo" : "mono");

    // Root data directory.
    std::string root = Utils::replaceAll(policy.dataDirectory, "${node_id}", _identity.nodeId);
    root = Utils::expandEnvironmentReferences(root.c_str());
    Utils::resolveDirectory(root, "/com.keltosys.tessal/engine");
    policy.dataDirectory = root;
    TESSAL_LOGI(kEngineTag, "using '%s' as the engine root data directory", root.c_str());

    // Database name.
    switch (static_cast<uint32_t>(policy.database.type)) {
        case ConfigurationObjects::EnginePolicyDatabase::dtPagedMemory:
            _databaseName = ":pagedmemory:";
            break;
        case ConfigurationObjects::EnginePolicyDatabase::dtFixedFile: {
            std::string name =
                policy.database.fixedFileName.empty() ? "tessal-engine.sqlite" : policy.database.fixedFileName;
            // A bare name is placed in the root directory: "a.sqlite" becomes root + "/a.sqlite".
            // A name with either slash, such as "data/a.sqlite", is kept as given.
            if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos) {
                name = root + "/" + name;
            }
            _databaseName = name;
            break;
        }
        default:
            _databaseName = ":memory:";
            break;
    }

    // Timeline persistence root.
    if (timelines.enabled) {
        if (timelines.storageRoot.empty()) {
            timelines.storageRoot = root + "/timelines";
        }
        std::string dir = Utils::replaceAll(timelines.storageRoot, "${node_id}", _identity.nodeId);
        dir = Utils::expandEnvironmentReferences(dir.c_str());
        Utils::resolveDirectory(dir, "/com.keltosys.tessal/engine/timelines");
        timelines.storageRoot = dir;
        TESSAL_LOGI(kEngineTag, "using '%s' as the timeline persistence root ", dir.c_str());
    }

    // UDP streaming of the router link.
    auto& udp = policy.networking.khUdpStreaming;
    // Checked only when UDP streaming is on: a negative port becomes 0, a keepalive outside 5 to
    // 60 seconds becomes 10, and a TTL outside 1 to 255 becomes 64.
    if (udp.enabled) {
        if (udp.port < 0) {
            udp.port = 0;
            TESSAL_LOGW(kEngineTag, "invalid port for UDP streaming, defaulted to %d", udp.port);
        }
        if (udp.keepaliveIntervalSecs < 5 || udp.keepaliveIntervalSecs > 60) {
            udp.keepaliveIntervalSecs = 10;
            TESSAL_LOGW(kEngineTag, "invalid kepalive time for UDP streaming, defaulted to %d",
                        udp.keepaliveIntervalSecs);
        }
        if (udp.ttl < 1 || udp.ttl > 255) {
            udp.ttl = 64;
            TESSAL_LOGW(kEngineTag, "invalid TTL for UDP streaming, defaulted to %d", udp.ttl);
        }
    }

    // Codec payload table.
    if (policy.rtpMap.empty()) {
        // An empty payload table is replaced by the manager's default table.
        policy.rtpMap = RtpPayloadManager::defaultRtpMap();
    }
    // Stored only after every check has passed, so an earlier return false keeps the previous
    // policy.
    _policy = policy;
    // The audio device list, from the policy just taken.
    rebuildAudioDeviceRegistry(true);
    // The manager is null if setPolicy runs before performInitialization, and then this step is
    // skipped.
    if (_payloadManager != nullptr) {
        _payloadManager->setEngineFormat(_policy.audio.internalRate, _policy.audio.internalChannels);
        _payloadManager->setRtpMap(_policy.rtpMap);
    }
    refreshHostSettings();
    return true;
}

void Engine::refreshHostSettings() {
    _hostSettings.applyPolicy(_policy);
    _hostSettings.identityNodeId = _identity.nodeId;
    _hostSettings.identityUserId = _identity.userId;
    _hostSettings.identityDisplayName = _identity.displayName;
    _hostSettings.identityAvatar = _identity.avatar;
    _hostSettings.nodeId = _identity.nodeId;
    std::memcpy(_hostSettings.nodeIdBytes, _nodeIdBytes, sizeof(_nodeIdBytes));
    _hostSettings.defaultCertificatePem = _policy.security.certificate.certificate;
    _hostSettings.defaultPrivateKeyPem = _policy.security.certificate.key;
    // A negative value is clamped to 0 before the unsigned cast, so it cannot wrap to a huge
    // limit.
    _hostSettings.timelineAudioLimitMs =
        static_cast<uint64_t>(std::max<int32_t>(0, _policy.timelines.maxAudioEventMemMb));
}

// A second call returns true at once. The flag is set before startTask, so a call made while
// starting also returns early.
bool Engine::start() {
    if (_started.load()) {
        return true;
    }
    _started = true;
    _nextStatusReportMs = 0;
    _processMonitor.start();
    _startTimeMs = static_cast<uint64_t>(Utils::systemNowMs());
    // Both executors are enabled before the submit, so the main queue accepts startTask and
    // "slowIo" accepts what startTask hands it.
    _slowIo->setEnabled(true);
    _mainQ->setEnabled(true);
    _mainQ->submitAndWait("start", [this] { startTask(); });
    TESSAL_LOGD(kEngineTag, "engine started");
    return true;
}

void Engine::startTask() {
    RtpProcessorAdmission::allowed = 0;
    RtpProcessorAdmission::denied = 0;
    const auto& tuning = _policy.internals.tuning;
    // Admission counters start from 0 on each start, and the cap is read from the policy again.
    RtpProcessorAdmission::maximum = tuning.maxActiveRtpProcessors;

    // Megabytes become bytes: 4 MB gives 4194304. The two buffer pools share one set of buffer
    // limits.
    _rtpPool.setMaxPooledBytes(static_cast<uint64_t>(tuning.maxPooledRtpMb) * 1048576);
    _rtpPool.setMaxPooledObjects(tuning.maxPooledRtpObjects);
    _rtpPool.setMaxActiveObjects(tuning.maxActiveRtpObjects);
    _blobPool.setMaxPooledBytes(static_cast<uint64_t>(tuning.maxPooledBlobMb) * 1048576);
    _blobPool.setMaxPooledObjects(tuning.maxPooledBlobObjects);
    _blobPool.setMaxActiveObjects(tuning.maxActiveBlobObjects);
    for (BufferPool* pool : {&_inboundPool, &_inputAudioPool}) {
        pool->setMaxPooledBytes(static_cast<uint64_t>(tuning.maxPooledBufferMb) * 1048576);
        pool->setMaxPooledObjects(tuning.maxPooledBufferObjects);
        pool->setMaxActiveObjects(tuning.maxActiveBufferObjects);
    }

    // Started before the housekeeper, which sets its timer on this manager.
    _timerManager.start();

    if (Utils::getEnvBool("TESSAL_DISABLE_DATABASE", false)) {
        TESSAL_LOGW(kEngineTag, "database operation has been disabled by environment");
    } else {
        openDatabase();
    }

    // A manager that fails configure is deleted, and the engine then runs without timelines.
    // getOrCreateTimeline returns null in that case.
    if (_policy.timelines.enabled) {
        _timelineManager = new TimelineManager();
        _timelineManager->setExecutor(_slowIo);
        _timelineManager->setNodeId(_identity.nodeId);
        _timelineManager->setEventNotifier(this);
        _timelineManager->setDatabaseDirtyFlag(&_databaseChanged);
        if (_timelineManager->configure(&_policy.timelines, _database, _maintenance)) {
            _timelineManager->start();
        } else {
            delete _timelineManager;
            _timelineManager = nullptr;
        }
    } else {
        TESSAL_LOGI(kEngineTag, "timeline recording has been disabled");
    }
    // Cleared only after configure has read it.
    _maintenance = false;

    setUpDiscovery();
    // A failure is logged; the start goes on with what loaded.
    (void)loadExternalCodecModules();

    startHousekeeper();
    setUpWatchdogs();
}

void Engine::setUpWatchdogs() {
    // No watchdog runs while a debugger is attached, even if the policy enables one.
    if (Utils::isBeingDebugged()) {
        TESSAL_LOGW(kEngineTag, "watchdog has been disabled due to this process being debugged");
    } else if (_policy.internals.watchdog.enabled) {
        _mainQ->startWatchdog(&_policy.internals.watchdog);
        // "slowIo" gets fixed settings rather than the policy's: checks every 180 s, a hang after
        // 60 s aborts the process, and a run over 15 s counts as slow.
        ConfigurationObjects::WatchdogSettings slow;
        slow.enabled = true;
        slow.intervalMs = 180000;
        slow.hangDetectionMs = 60000;
        slow.abortOnHang = true;
        slow.slowExecutionThresholdMs = 15000;
        _slowIo->startWatchdog(&slow);
    } else {
        TESSAL_LOGE(kEngineTag, "watchdog has been disabled by policy");
    }
    // Applied in every branch above; a negative threshold becomes 0.
    _mainQ->setSlowExecutionThresholdMs(
        static_cast<uint64_t>(std::max<int32_t>(0, _policy.internals.watchdog.slowExecutionThresholdMs)));
}

// The process monitor stops and the groups are left and deleted before the main-queue task. That
// task disables both executors, and only an engine that had started runs _internal_stop and the
// stopped callback.
void Engine::stop() {
    _processMonitor.stop();
    leaveAllGroups();
    deleteAllGroups();
    _mainQ->submitAndWait("stop", [this] {
        _slowIo->setEnabled(false);
        _mainQ->setEnabled(false);
        if (_started.load()) {
            _internal_stop();
            if (_engineStopped) {
                _engineStopped();
            }
        }
    });
}

// Does nothing when not started, so deinitialize can call it again after stop.
void Engine::_internal_stop() {
    if (!_started.load()) {
        TESSAL_LOGD(kEngineTag, "_internal_stop already stopped");
        return;
    }
    TESSAL_LOGD(kEngineTag, "_internal_stop");
    _slowIo->setEnabled(false);
    _mainQ->setEnabled(false);
    _started = false;

    _timerManager.stop();
    stopHousekeeper();
    // Its sockets close and what it found is reported gone (into an executor
    // that no longer runs the events).
    if (_discoveryManager != nullptr) {
        _discoveryManager->stop();
    }

    // Bridges first, each with its recomputation and its event, then groups.
    while (!_bridges.empty()) {
        const std::string id = _bridges.begin()->first;
        deleteBridgeTask(id);
    }
    while (!_groups.empty()) {
        Group* group = _groups.begin()->second;
        // The extra reference keeps the group alive while deleteGroupTask removes it from the
        // table; it is dropped afterwards.
        group->addRef();
        deleteGroupTask(_groups.begin()->first);
        group->release();
    }
    _groups.clear();
    _groupKeys.clear();

    stopAllSharedLinks();

    // Stopping the manager waits for "slowIo" to drain: every deferred save
    // is on disk and in the database before either goes.
    if (_timelineManager != nullptr) {
        _timelineManager->stop();
        delete _timelineManager;
        _timelineManager = nullptr;
    }

    stopAllDelayedAudioInputs();
    audioSystemShutdown();
    // After the groups and the devices: each has left its own core timers.
    // What is still registered now (the application's timer, the power
    // sampler) is dropped here.
    stopAllCoreTimers();

    // Tasks already queued on "slowIo" still run after it refuses new ones;
    // whatever they touch (the database among them) must outlive them.
    while (!_slowIo->isIdle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    closeDatabase();

    _mainQ->stopWatchdog();
    _slowIo->stopWatchdog();
    // Each cached audio resource gives up the reference held in this map before the map is
    // cleared.
    for (auto& entry : _audioResources) {
        entry.second->release();
    }
    _audioResources.clear();
    // Last: nothing that could hold one of their codecs is left.
    unloadExternalCodecModules();
    TESSAL_LOGD(kEngineTag, "engine stopped @ _internal_stop");
}

// stop disabled the main queue, so it is re-enabled here to accept deinitialize. "slowIo" is
// deleted before the main queue, and both pointers are set to null, which the destructor,
// enableWatchdog and performHousekeeping check.
void Engine::performCleanup() {
    _mainQ->setEnabled(true);
    _mainQ->submitAndWait("performCleanup", [this] { deinitialize(); });
    _slowIo->stop();
    delete _slowIo;
    _slowIo = nullptr;
    _mainQ->stop();
    delete _mainQ;
    _mainQ = nullptr;
}

// Runs on the main queue. Active speakers or microphones only cause a warning and do not stop the
// teardown.
void Engine::deinitialize() {
    _internal_stop();
    if (!_audioOutputs.empty()) {
        TESSAL_LOGW(kEngineTag, "speakers are still active during deinitialize");
    }
    if (!_audioInputs.empty()) {
        TESSAL_LOGW(kEngineTag, "microphones are still active during deinitialize");
    }
    // What the application left (a recording never ended) goes with the
    // engine rather than outliving it.
    releaseRemainingAudio();
    releaseDiscoveryManager();
    delete _payloadManager;
    _payloadManager = nullptr;
    _rtpPool.clear();
    _blobPool.clear();
    releaseDeviceRegistries();
}

// Either executor may already be gone after performCleanup, hence the null checks.
void Engine::enableWatchdog(bool enabled) {
    if (_mainQ != nullptr) {
        _mainQ->setWatchdogEnabled(enabled);
    }
    if (_slowIo != nullptr) {
        _slowIo->setWatchdogEnabled(enabled);
    }
}

// ---- Allocators ----

namespace {

// Where a decode writes before its packet keeps a copy of the samples. One
// area per thread, made when the thread first takes a packet, rather than one
// per pooled packet: 80 KB that a packet would carry all its life, unseen by
// its pool's byte count, and as many of them as packets a flood of talkers
// holds in their jitter buffers.
int16_t* threadDecodeArea() {
    // Freed by the unique_ptr when its thread ends. Every packet decoded on one thread shares this
    // one area.
    thread_local std::unique_ptr<int16_t[]> area;
    if (!area) {
        area.reset(new int16_t[RtpPacket::kDecodeAreaSamples]);
    }
    return area.get();
}

}  // namespace

// Any kind other than RTP or blob gives null. A pool may also return null, and a null packet gets
// no area.
IPooledPacket* Engine::allocatePacket(int32_t kind) {
    if (kind == IPooledPacket::IAllocator::pkRtp) {
        auto* packet = static_cast<RtpPacket*>(_rtpPool.allocate());
        if (packet != nullptr) {
            packet->setDecodeArea(threadDecodeArea());
        }
        return packet;
    }
    if (kind == IPooledPacket::IAllocator::pkBlob) {
        return static_cast<BlobPacket*>(_blobPool.allocate());
    }
    return nullptr;
}

ReferencedBuffer* Engine::allocateInboundPacketBuffer(const uint8_t* bytes, size_t size) {
    return _inboundPool.allocate(bytes, size);
}

ReferencedBuffer* Engine::allocateInputAudioBuffer(const int16_t* samples, size_t count) {
    // count is in samples, so the buffer holds count × 2 bytes.
    return _inputAudioPool.allocate(reinterpret_cast<const uint8_t*>(samples), count * sizeof(int16_t));
}

bool Engine::isRtpPacketPoolLow() {
    PoolStats stats;
    _rtpPool.getStats(stats);
    // Low once active objects reach three quarters of the cap; with a cap of 4096 that is from
    // 3072. A cap of 0 never counts as low.
    return stats.maxActiveObjects > 0 && stats.activeObjects * 4 >= stats.maxActiveObjects * 3;
}

bool Engine::isRtpProcessorAllocationAllowed() {
    const uint32_t maximum = RtpProcessorAdmission::maximum.load();
    // Example: with a cap of 100, a new processor is admitted while fewer than 100 are live.
    return maximum == 0 || InboundRtpProcessor::getLiveCount() < static_cast<int32_t>(maximum);
}
void Engine::countRtpProcessorAllocationAllowed() { RtpProcessorAdmission::allowed.fetch_add(1); }
void Engine::countRtpProcessorAllocationDenied() { RtpProcessorAdmission::denied.fetch_add(1); }


// ---- Operations of later parts ----

// The group's own with one reference; the manager's table keeps another until
// the group is deleted.
IGroupTimeline* Engine::getOrCreateTimeline(const char* groupId, const char* groupName) {
    // Null when timelines are off or their manager failed to configure.
    return _timelineManager != nullptr ? _timelineManager->getOrCreateTimeline(groupId, groupName) : nullptr;
}

// ---- Housekeeping ----

void Engine::startHousekeeper() {
    // The timestamps are reset so each periodic step times itself from this start. The timer fires
    // at the policy's housekeeper interval.
    _housekeeperActive = true;
    _lastTaskQueueStatsMs.reset();
    _lastHousekeepingMs = 0;
    _lastDatabaseCleanupMs.reset();
    _databaseChanged = true;
    _housekeepingTimer = _timerManager.setTimer(&Engine::_housekeepingTimerCallback, this,
                                                static_cast<uint64_t>(_policy.internals.housekeeperIntervalMs), true);
}

void Engine::stopHousekeeper() {
    // Cleared first, so a pass already queued on the main queue returns at once.
    _housekeeperActive = false;
    if (_housekeepingTimer != 0) {
        _timerManager.cancelTimer(_housekeepingTimer);
        _housekeepingTimer = 0;
    }
}

bool Engine::_housekeepingTimerCallback(uint64_t, void* context) {
    // Called from the timer manager; it only queues the pass, and the work itself runs on the main
    // queue.
    static_cast<Engine*>(context)->performHousekeeping();
    return true;
}

void Engine::performHousekeeping() {
    // After performCleanup the main queue is gone, and the timer's call is then dropped.
    if (_mainQ != nullptr) {
        _mainQ->submit("performHousekeeping", [this] { housekeepingPass(); });
    }
}

uint64_t Engine::getNextHousekeepingTime() {
    uint64_t last = _lastHousekeepingMs.load();
    if (last == 0) {
        last = static_cast<uint64_t>(steadyNowMs());
    }
    // Before the first pass, now is taken as the last pass. A negative interval counts as 0.
    return last + static_cast<uint64_t>(std::max<int32_t>(0, _policy.internals.housekeeperIntervalMs));
}

void Engine::housekeepingPass() {
    // Passes still queued after stopHousekeeper return here without doing anything.
    if (!_housekeeperActive) {
        return;
    }
    const uint64_t now = static_cast<uint64_t>(steadyNowMs());
    _lastHousekeepingMs = now;

    const int32_t statsInterval = _policy.internals.logTaskQueueStatsIntervalMs;
    // Logs the main queue's statistics only when the interval is positive and has passed. The low
    // and normal depths are summed, and nanoseconds are divided by 1000000 to give milliseconds.
    if (statsInterval > 0 && Utils::elapsedSince(_lastTaskQueueStatsMs, now) > static_cast<uint64_t>(statsInterval)) {
        _lastTaskQueueStatsMs = now;
        const TaskExecutor::Statistics s = _mainQ->getStatistics();
        TESSAL_LOGI(kEngineTag,
                    "task queue depth=%lu, maxDepth=%lu, opsExecuted=%lu, wakeups=%lu, spuriousWakeups=%lu, "
                    "minExecMs=%.6f, maxExecMs=%.6f, avgExecMs=%.6f",
                    static_cast<unsigned long>(s.lowPriorityQueueDepth + s.normalPriorityQueueDepth),
                    static_cast<unsigned long>(s.lowPriorityQueueMaxDepth + s.normalPriorityQueueMaxDepth),
                    static_cast<unsigned long>(s.ops), static_cast<unsigned long>(s.wakeUps),
                    static_cast<unsigned long>(s.spuriousWakeups), s.minExecNanos / 1000000.0,
                    s.maxExecNanos / 1000000.0, s.avgExecNanos / 1000000.0);
    }

    // Each push is matched by a pop before the pass ends, and replace keeps the depth, so the
    // executor's stack is back where it was when the pass returns.
    PassTracker track;
    track.push(ENGINE_LABEL);
    // An output may stop here, which changes nothing in the map.
    for (const auto& entry : _audioOutputs) {
        track.push(ENGINE_LABEL);
        entry.second->checkInactivity();
        track.pop();
    }
    track.replace(ENGINE_LABEL);
    track.replace(ENGINE_LABEL);
    // Timeline housekeeping runs once at least 5 s have passed, and discovery housekeeping after
    // 10 s; each keeps its own timestamp.
    if (_timelineManager != nullptr && Utils::elapsedSince(_lastTimelineHousekeepingMs, now) > 4999) {
        _lastTimelineHousekeepingMs = now;
        _timelineManager->performHousekeeping();
    }
    track.replace(ENGINE_LABEL);
    if (_discoveryManager != nullptr && Utils::elapsedSince(_lastDiscoveryHousekeepingMs, now) >= 10000) {
        _lastDiscoveryHousekeepingMs = now;
        _discoveryManager->performHousekeeping();
    }
    track.replace(ENGINE_LABEL);
    uint64_t transmitters = 0;
    for (const auto& entry : _groups) {
        entry.second->performHousekeeping();
        transmitters += entry.second->getTransmitterCount();
    }
    track.replace(ENGINE_LABEL);
    // Talker objects are the live inbound processors plus the transmitters counted across all
    // groups; a negative live count counts as 0.
    trimHeapAfterTalkersLeft(static_cast<uint64_t>(std::max(0, InboundRtpProcessor::getLiveCount())) + transmitters);
    track.replace(ENGINE_LABEL);
    // setPolicy keeps this interval at 5000 ms or more. The due flag is handed to the link
    // housekeeping below.
    const bool roundtripDue = Utils::elapsedSince(_lastRoundtripTestMs, now) >=
                              static_cast<uint64_t>(_policy.networking.keltohubRtTestIntervalMs);
    if (roundtripDue) {
        _lastRoundtripTestMs = now;
    }
    track.replace(ENGINE_LABEL);
    linkHousekeeping(now, roundtripDue);
    track.replace(ENGINE_LABEL);
    checkOnDelayedAudioInputs(now);
    track.pop();
    // The database is cleaned once more than 60 s have passed, under its own tracked label.
    if (Utils::elapsedSince(_lastDatabaseCleanupMs, now) > 59999) {
        _lastDatabaseCleanupMs = now;
        track.push(ENGINE_LABEL);
        cleanDatabase();
        track.pop();
    }
    track.push(ENGINE_LABEL);
    track.replace(ENGINE_LABEL);
    track.replace(ENGINE_LABEL);
    _inputAudioPool.performHousekeeping();
    track.replace(ENGINE_LABEL);
    _inboundPool.performHousekeeping();
    track.replace(ENGINE_LABEL);
    produceStatusReportIfNeeded();
    track.pop();
}

void Engine::trimHeapAfterTalkersLeft(uint64_t talkerObjects) {
    // Talkers that came and went in numbers (a flood of senders) leave their
    // memory in the allocator's free lists, which the C library does not give
    // back to the system by itself. The heap is trimmed on "slowIo" once half
    // of the most talker objects seen since the last trim are gone: a trim
    // walks the whole heap and each page it gives back interrupts every
    // thread of the process, so a flood that drains over a while is trimmed
    // a handful of times, not on every pass.
    if (talkerObjects >= _talkerObjectsHighWater) {
        _talkerObjectsHighWater = talkerObjects;
        return;
    }
    // Example: mark 1000, now 400. The drop of 600 is compared with kTrimAfterTalkerObjectsGone,
    // and 400 is at most half of 1000, so a trim is queued if that drop is large enough. The mark
    // then becomes 400, and another trim needs 200 or fewer.
    if (_talkerObjectsHighWater - talkerObjects < kTrimAfterTalkerObjectsGone ||
        talkerObjects > _talkerObjectsHighWater / 2) {
        return;
    }
    _talkerObjectsHighWater = talkerObjects;
    if (_slowIo != nullptr) {
        _slowIo->submit("returnFreeHeapToSystem", [] { Sys::returnFreeHeapToSystem(); });
    }
}

void Engine::produceStatusReportIfNeeded() {
    const auto& config = _policy.statusReport;
    if (!config.enabled) {
        return;
    }
    const uint64_t now = static_cast<uint64_t>(steadyNowMs());
    // One report per interval at most; a negative interval counts as 0, which makes every pass
    // produce a report.
    if (now < _nextStatusReportMs) {
        return;
    }
    _nextStatusReportMs = now + static_cast<uint64_t>(std::max<int32_t>(0, config.intervalSecs)) * 1000;

    nlohmann::json report;
    report["nodeId"] = _identity.nodeId;
    report["version"] = kVersion;
    // Times are in whole seconds of the system clock. Uptime counts from the system time taken in
    // start.
    report["ts"] = static_cast<uint64_t>(Utils::systemNowMs()) / 1000;
    report["tsNext"] =
        static_cast<uint64_t>(Utils::systemNowMs()) / 1000 + static_cast<uint64_t>(std::max<int32_t>(0, config.intervalSecs));
    report["uptime"] = (static_cast<uint64_t>(Utils::systemNowMs()) - _startTimeMs) / 1000;
    report["systemCpuLoad"] = _processMonitor.getCurrentLoad();
    if (config.includeTaskQueueDetail) {
        const TaskExecutor::Statistics s = _mainQ->getStatistics();
        nlohmann::json main;
        main["lowPriorityQueueDepth"] = s.lowPriorityQueueDepth;
        main["lowPriorityQueueMaxDepth"] = s.lowPriorityQueueMaxDepth;
        main["lowPriorityQueueFailures"] = s.lowPriorityQueueFailures;
        main["normalPriorityQueueDepth"] = s.normalPriorityQueueDepth;
        main["normalPriorityQueueMaxDepth"] = s.normalPriorityQueueMaxDepth;
        main["normalPriorityQueueFailures"] = s.normalPriorityQueueFailures;
        main["wakeUps"] = s.wakeUps;
        main["spuriousWakeups"] = s.spuriousWakeups;
        main["minExecNanos"] = s.minExecNanos;
        main["maxExecNanos"] = s.maxExecNanos;
        main["avgExecNanos"] = s.avgExecNanos;
        report["taskQueues"]["main"] = main;
    }
    if (config.includeMemoryDetail) {
        nlohmann::json memory;
        nlohmann::json processors;
        processors["maxActiveObjects"] = RtpProcessorAdmission::maximum.load();
        processors["activeObjects"] = static_cast<uint64_t>(std::max<int32_t>(0, InboundRtpProcessor::getLiveCount()));
        processors["allocationsAllowed"] = RtpProcessorAdmission::allowed.load();
        processors["allocationsDenied"] = RtpProcessorAdmission::denied.load();
        memory["rtpProcessors"] = processors;
        PoolStats s;
        _rtpPool.getStats(s);
        memory["rtpPacketPool"] = poolReport(s);
        // Reset between pools so no field of the previous pool carries over.
        s = PoolStats();
        _inboundPool.getStats(s);
        memory["inboundPacketBufferPool"] = poolReport(s);
        s = PoolStats();
        _blobPool.getStats(s);
        memory["blobPacketPool"] = poolReport(s);
        s = PoolStats();
        _inputAudioPool.getStats(s);
        memory["inputAudioBufferPool"] = poolReport(s);
        report["memory"] = memory;
    }

    // The JSON is moved into a shared pointer and the strings are copied, so the task owns its
    // data and can run on "slowIo" after this method returns.
    auto shared = std::make_shared<nlohmann::json>(std::move(report));
    std::string fileName = config.fileName;
    std::string runCmd = config.runCmd;
    _slowIo->submit("produceStatusReportIfNeeded", [shared, fileName, runCmd] {
        writeStatusReport(fileName, runCmd, shared->dump());
    });
}

void Engine::writeStatusReport(std::string fileName, std::string runCmd, std::string text) {
    // An empty name or a file that cannot be opened logs an error, and the command is not run. The
    // file is overwritten on each report.
    FILE* file = fileName.empty() ? nullptr : std::fopen(fileName.c_str(), "w");
    if (file == nullptr) {
        TESSAL_LOGE(kEngineTag, "failed to write status report to '%s'", fileName.c_str());
        return;
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    if (!runCmd.empty()) {
        // "${fn}" becomes the report's file name, and environment references are then expanded.
        // The command runs with a limit of 15000.
        std::string command = Utils::replaceAll(runCmd, "${fn}", fileName);
        command = Utils::expandEnvironmentReferences(command.c_str());
        TESSAL_LOGD(kEngineTag, "launching '%s'", command.c_str());
        Utils::runCommand(Logging::getLogger(), kEngineTag, command.c_str(), 15000);
    }
}
