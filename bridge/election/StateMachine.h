#pragma once

// One node of an election domain. For every resource registered with it the
// node decides, with the other nodes of the domain, which single node holds
// the resource (ACTIVE). Nodes announce the resources they compete for or
// hold in state packets sent every transmit period over multicast
// (WirePacket.h, NsmMulticastUdp.h); each node evaluates what it hears and
// its own timers and moves every resource through NONE, IDLE, GOING_ACTIVE
// and ACTIVE. A higher priority wins; between equal priorities the random
// token drawn when a node starts competing decides; a holder that falls
// silent loses its resources after the transition time V, one that leaves
// announces its departure and is replaced at once. Hook commands may veto
// activation or supply token ranges.
//
// A claim of lower priority lets a node challenge at once only where that
// cannot give a resource a second owner: a resource that yielded to a
// holder still heard stays out (the claimer may not hear that holder, or
// may be invented), and a competing one is promoted by such a claim no
// sooner than one transmit period plus the going-active delay after a state
// packet announcing its own claim was sent (one built but never sent counts
// for nothing), by when a competitor of higher priority would have been
// heard and a holder of lower priority would have given up. The packets on
// the wire are the same as ever.
//
// A packet with an empty sender id is no node's: every node sends its
// configured, non-empty id. The receiving thread refuses such a datagram as
// a receive error, and the evaluation ignores such a packet.
//
// Priorities travel as the top byte of the token, so only their low 8 bits
// count on the wire; a node compares a peer's byte with the byte it announces
// itself (the top byte of its fixed token when one is set), so that two nodes
// never each see themselves as the higher one.
//
// Units: StateMachine.cpp (set-up, start and stop, watchdog, size check,
// leaving the election), StateMachineElection.cpp (resource table,
// evaluation, transitions, timers, the wire's opening),
// StateMachineWire.cpp (transmit and receive paths), StateMachineCot.cpp
// (CoT envelope and location), StateMachineHooks.cpp (hook commands),
// StateMachineGate.cpp (election gate, active health check, periodic
// commands), StateMachineReport.cpp (status document, its file, command and
// upload, console dumps).
//
// Threads and locks:
//  - _lock, the machine mutex (not recursive), guards the resource table and
//    everything an evaluation touches. It is held for the whole of every
//    evaluation, including hook commands (up to 5 s each), the going-active
//    delay and the state-change callback, which must therefore only hand
//    work on. Queries wait meanwhile.
//  - Evaluations run on the executor "nsmTe" (tick, receive and connection
//    tasks), on the "NsmSmTick" thread when a tick is refused, and on the
//    caller of activate. "NsmTx" builds the state packet under _lock and
//    wraps and sends it without. The transport's loop thread opens and
//    decodes each datagram and only queues: a state or departure packet of
//    another node that names one of this node's resources waits in
//    _received (its own lock, never held with _lock), newest per sender, and
//    one receive task takes all that waits; a datagram that does not decode,
//    or names none of the resources, queues nothing (the tick still
//    evaluates). The loop thread learns the resources from _namedIds, not
//    from the table under _lock.
//  - Lock order: _lock, then _externalRangeLock, then _statusReportLock;
//    _namedIdsLock is taken after _lock or alone, and nothing under it;
//    _txTimerLock is never taken with _lock held; _cotLocationLock is never
//    held with _lock.
//  - The gate, health-check and location threads run their commands without
//    a lock and hand the outcome to "nsmTe"; each periodic command runs on a
//    timer thread of its own. stop wakes all of them, and kills a periodic
//    command still running (those have no time-out of their own).
//  - Settings copied by initFromNodeConfig and configure are written only
//    while the machine is stopped; while it runs they are read-only.
//  - start and stop belong to the owner; stop joins every thread it stopped
//    and stops the executor, so no work of the machine outlives it.

#include "bridge/config/NsmConfiguration.h"
#include "bridge/config/NsmNode.h"
#include "bridge/config/NsmNodeSettings.h"
#include "bridge/config/StatusUploadConfiguration.h"
#include "bridge/election/NsmMulticastUdp.h"
#include "bridge/election/ReceivedPacketQueue.h"
#include "bridge/election/ResourceRecord.h"
#include "common/base/ILogger.h"
#include "common/base/ReferenceCountedObject.h"
#include "common/exec/PeriodicTimer.h"
#include "common/exec/TaskExecutor.h"
#include "common/pools/BufferPool.h"
#include "config/ConfigurationObjectBase.h"
#include "tessal/transport/core/IPacketReceiver.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nsm {

class NsmWireCrypto;

// Shell quoting: the text as one single-quoted shell word (a'b -> 'a'\''b').
std::string shellQuote(const std::string& text);

class StateMachine : public ReferenceCountedObject, public IPacketReceiver {
public:
    using StateChangeCallback = std::function<void(const std::string& resourceId, State oldState, State newState)>;
    // Packet to envelope; empty when it cannot be encrypted.
    using WireEncryptFunction = std::function<std::string(const std::string& packet)>;
    // Envelope to packet; empty when it does not open, with *replayed set
    // when it opened but repeats one already heard.
    using WireDecryptFunction = std::function<std::string(const std::string& envelope, bool* replayed)>;

    // A position: latitude and longitude in degrees, then the circular error,
    // height above ellipsoid and linear error, all as texts.
    struct CotLocation {
        std::string lat;
        std::string lon;
        std::string ce;
        std::string hae;
        std::string le;
    };

    static constexpr int kHookTimeoutMs = 5000;
    static constexpr int kRejoinSecs = 10;
    static constexpr int64_t kWatchdogPingLimitMs = 5000;

    StateMachine();
    // Stops the machine first.
    ~StateMachine() override;

    // ---- Set-up and lifecycle (the owner's thread) -------------------------

    // Takes the node's identity, interface, hooks, CoT, gate, health-check,
    // periodic and report settings (not its state-machine settings: configure
    // does that). logger runs the machine's commands (null: the process
    // logger).
    void initFromNodeConfig(const ConfigurationObjects::NsmNode& node, ILogger* logger,
                            const std::string& defaultInterfaceName, const std::string& defaultNodeId,
                            const ConfigurationObjects::StatusUploadConfiguration* statusUploadOverride);

    // Copies the settings and replaces the resource table with the configured
    // resources. False for none.
    bool configure(const ConfigurationObjects::NsmConfiguration* configuration);

    // Whether one state packet listing every registered resource fits the
    // configured datagram size as the wire carries it; logs why not (fatal).
    bool validateStatePacketMtu();

    bool start();
    void stop();
    bool isRunning() const { return _running.load(std::memory_order_acquire); }

    // Wire encryption. Install only while the machine is stopped. The
    // password form derives the key (NsmWireCrypto); an empty password
    // installs nothing and gives true; a bad one gives false and leaves the
    // wire unencrypted.
    bool installWireCrypto(const std::string& cryptoPassword, ILogger* logger);
    void setWireCrypto(WireEncryptFunction encrypt, WireDecryptFunction decrypt);
    bool isWireEncrypted() const { return static_cast<bool>(_wireEncrypt); }

    // ---- Resources (any thread) --------------------------------------------

    bool registerResource(const std::string& resourceId, int32_t priority);
    // Takes the resource out of the table, announcing its departure when it
    // competes or is held. True also for an id not registered.
    bool unregisterResource(const std::string& resourceId);
    // Takes the resource out of the election while keeping it registered;
    // activate brings it back.
    bool releaseResource(const std::string& resourceId);
    // Makes the resource compete at once (or undoes a release).
    bool activate(const std::string& resourceId);
    bool announceDeparture(const std::vector<std::string>& resourceIds);
    void announceDepartureOfAll();

    bool getResourceLocalState(const std::string& resourceId, State& state);
    bool getResourceOwner(const std::string& resourceId, std::string& owner);
    void setStateChangeCallback(StateChangeCallback callback);

    // ---- Status report (StateMachineReport.cpp) ----------------------------

    // The node's status document (always true). Takes _lock.
    bool buildStatusReport(ConfigurationObjects::json& report);
    // Writes the status file (replaced whole), runs its command and queues
    // its upload; nothing unless the report is enabled with a file name.
    void writeStatusReport();
    // writeStatusReport on "nsmTe" (at once when the executor refuses).
    void submitStatusReportWrite();
    // A coalesced request: an immediate one writes at once; otherwise at
    // most one write per minimum interval, later requests joining a pending
    // one. lockHeld: called with _lock held (a refused write is then
    // dropped, since writing takes _lock).
    void requestStatusReportUpdate(const char* reason, bool immediate, bool lockHeld = false);
    void showStats(std::ostream& out);
    void showResources(std::ostream& out);
    void showQueueFunctionCounts();

    // ---- Gate, health check, periodic commands (StateMachineGate.cpp) ------

    // Joins or leaves the election wire (the election gate's outcome).
    void setParticipation(bool participate);
    bool isParticipating() const { return _participating.load(); }
    // One run of the gate command; true with *participate when it answered
    // "1" or "0".
    bool pollElectionGate(bool& participate);
    // One run of the health command for an ACTIVE resource; true with
    // healthy when it answered "1" or "0".
    bool probeResourceHealth(const std::string& resourceId, bool& healthy);
    // Results of one round of probes: (id, healthy) with whether each
    // obtained an outcome; releases resources unhealthy past their grace.
    void applyActiveHealthResults(const std::vector<std::pair<std::string, bool>>& results,
                                  const std::vector<bool>& outcomes);

    const std::string& getNodeId() const { return _configuration.id; }
    uint64_t getBytesSent() const { return _bytesSent.load(); }
    uint64_t getBytesReceived() const { return _bytesReceived.load(); }
    uint64_t getReceiveErrors() const { return _receiveErrors.load(); }

    // ---- Wire ends ---------------------------------------------------------

    // The packet as the wire carries it: encrypted when wire crypto is
    // installed, inside a CoT event when CoT is on. Empty on failure. Never
    // called with _lock held (the CoT status takes it).
    std::string wrapInCot(const std::string& packet);
    // The decoded packet (compact JSON text) of a received datagram, raw or
    // CoT; empty when nothing decodes. *replayed as for the decrypt function.
    std::string unwrapCot(const std::string& datagram, bool* replayed = nullptr);
    // The election packet's bytes inside a received datagram, out of its
    // CoT event and envelope as the wire has them; empty when it does not
    // open. The result views the datagram (a raw wire) or storage.
    // *replayed as for the decrypt function.
    std::string_view unwrapPacket(std::string_view datagram, std::string& storage, bool* replayed = nullptr);

    // The CoT event's position; false when there is no valid one.
    bool getCotLocation(CotLocation& location);
    void applyCotLocationPollResult(bool success, const CotLocation* polled);
    // One run of the location command; the position when it gave a valid one.
    bool pollCotLocation(CotLocation& location);

    // ---- Hooks -------------------------------------------------------------

    // Runs the command (with the shell-quoted resource id appended) with a
    // 5 s time-out and returns its standard output; empty for an empty
    // command and on any failure.
    std::string runHook(const std::string& command);
    std::string runHook(const std::string& command, const std::string& resourceId);

    // ---- IPacketReceiver (the transport's loop thread) ---------------------

    void onPacketReceiverConnected(uint64_t connectionId) override;
    void onPacketReceiverConnectFailed(uint64_t connectionId) override;
    void onPacketReceiverDisconnected(uint64_t connectionId) override;
    int onPacketReceived(uint64_t connectionId, ReferencedBuffer* buffer) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t connectionId, const uint8_t* bytes,
                                                               size_t count) override;

    // ---- For tests ---------------------------------------------------------

    // One evaluation under the machine mutex: a tick, or with a decoded
    // packet a receive.
    void evaluateNow(const ConfigurationObjects::json* packet);
    // How many senders' packets wait for evaluation, and how many were
    // dropped for want of room since the start.
    size_t waitingReceivedSenders() { return _received.waitingSenders(); }
    uint64_t droppedReceivedPackets() { return _received.dropped(); }
    // Replaces the steady clock (nanoseconds) the election reads.
    void setClockForTests(std::function<int64_t()> nowNanos);
    // A silenced node neither sends nor hears, as if its wire had gone,
    // while its timers run on.
    void setWireSilencedForTests(bool silenced) { _wireSilenced.store(silenced); }
    // A stalled transmit timer calls in without doing anything, as if its
    // thread hung.
    void setTransmitStalledForTests(bool stalled) { _transmitStalled.store(stalled); }
    // The token range text a periodic command supplies.
    void setExternalTokenRange(const std::string& text);
    std::string getExternalTokenRange();
    std::string buildStatePacketForTests();
    // One transmission of the state packet as the transmit timer makes it
    // (built, impaired, wrapped), also on a machine that is not running or
    // has no wire: send stands for the wire and gives how many copies it
    // sent; it runs without the machine mutex, as the real send does. The
    // GOING_ACTIVE resources the packet lists count as announced only when
    // it sent one.
    void transmitStateForTests(const std::function<size_t(const std::string& wire)>& send);
    // Decodes and evaluates what waits, as the receive task does, also on a
    // machine that is not running.
    void evaluateReceivedForTests() { evaluateReceived(false); }

private:
    using json = ConfigurationObjects::json;

    // ---- Election (StateMachineElection.cpp); _lock held unless said -------
    int64_t nowNanos() const;
    int64_t nowMs() const { return nowNanos() / 1000000; }
    int32_t transitionSecs() const;  // V
    int32_t multiplier() const;      // M
    uint8_t announcedPriorityByte(const ResourceRecord& record) const;
    void evaluateElection(const json* packet);
    void processDeparture(const json& entries, const std::string& sender, int64_t now);
    void processState(const json& entries, const std::string& sender, int64_t now);
    void tick(int64_t now);
    // Decodes and evaluates every received packet that waits, one
    // evaluation each (not under _lock; takes it for each). A packet that
    // names none of the registered resources is not decoded: one plain
    // evaluation after the rest stands for all such. Stops when the machine
    // stops, when onlyWhileRunning.
    void evaluateReceived(bool onlyWhileRunning = true);
    // Copies the table's resource ids and priorities to _namedIds after a
    // change.
    void refreshNamedIds();
    void changeResourceState(ResourceRecord& record, State newState, int32_t rangeStart, int32_t rangeEnd, bool quiet);
    void setResourceIdle(ResourceRecord& record, bool quiet);
    void onOwnerChange(ResourceRecord& record, const std::string& owner);
    void yieldTo(ResourceRecord& record, const std::string& sender);
    // A GOING_ACTIVE or ACTIVE claim of a priority below this node's own.
    void hearLowerClaim(ResourceRecord& record, int64_t now);
    // How long after its first GOING_ACTIVE announcement a lower claim may
    // promote a resource: one transmit period plus the going-active delay.
    int64_t lowerClaimGuardNanos() const;
    // A GOING_ACTIVE resource a state packet lists, with the token it
    // announces there (the round of its claim).
    struct ListedClaim {
        std::string id;
        int32_t token = 0;
    };
    // The GOING_ACTIVE resources the state packet lists whose claim does
    // not count as announced yet.
    std::vector<ListedClaim> unannouncedClaims(const std::string& packet) const;
    // A state packet listing the claims left (a copy was sent): each
    // resource still GOING_ACTIVE in the same round (the same token) and
    // not yet announced counts as announced from now. Takes _lock.
    void markGoingActiveAnnounced(const std::vector<ListedClaim>& claims);
    void chooseTokenRange(const ResourceRecord& record, int32_t& rangeStart, int32_t& rangeEnd);
    bool activationAllowed(const ResourceRecord& record);
    int32_t drawToken(int32_t priority, int32_t rangeStart, int32_t rangeEnd) const;
    void sleepGoingActiveDelay();
    void makeIdleForRelease(ResourceRecord& record);
    bool anyCompetingOrActive() const;
    uint64_t transmitPeriodMs() const;
    // Not under _lock:
    void resetToIdleQuietly();
    bool openElectionWire();
    bool hasWire();
    void closeElectionWire();
    void requestTxTimerScheduleUpdate(bool lockHeld);
    void restartTxTimer();
    void stopTxTimer();
    static bool smTickTimerCallback(void* self);
    static bool transmitTimerCallback(void* self);

    // ---- Wire (StateMachineWire.cpp) ---------------------------------------
    std::string buildStatePacket();                                                 // _lock held
    std::string buildDeparturePacket(const std::vector<std::string>* resourceIds);  // _lock held
    void transmitState();
    // The state packet built, impaired, wrapped and handed to send, which
    // gives the number of copies sent.
    void transmitStateThrough(const std::function<size_t(const std::string& wire)>& send);
    void sendDepartureAnnouncement(const std::string& departurePacket);
    size_t sendCopies(const std::string& wire, const char* failureText);
    bool impaired(int direction);

    // ---- Lifecycle (StateMachine.cpp) --------------------------------------
    void startWatchdog();
    void stopWatchdog();
    void watchdogMain();
    int64_t stallLimitMs() const;
    [[noreturn]] void watchdogExpired(const char* stamp, int64_t ageMs, int64_t limitMs);
    static bool watchdogPingCallback(void* self);
    void stampTransmission();
    void stampActivity();
    size_t wrappedProbeSize(const std::vector<std::string>& ids, size_t count, size_t* binarySize);

    // ---- CoT (StateMachineCot.cpp) -----------------------------------------
    void refreshCotFixFromConfiguration();
    std::string cotStatusText();
    void cotLocationPollThreadMain();

    // ---- Gate, health, periodics (StateMachineGate.cpp) --------------------
    // One periodic command: its timer (a thread of its own, named after the
    // id) and, while the command runs, its process group, which stop kills.
    struct PeriodicHolder {
        PeriodicTimer timer;
        std::string id;
        int32_t intervalSecs = 1;
        std::string command;
        StateMachine* machine = nullptr;

        std::mutex lock;
        pid_t child = -1;       // guarded by lock
        bool stopping = false;  // guarded by lock
    };
    void electionGateThreadMain();
    void activeHealthCheckThreadMain();
    // _lock held; the departure packet to send once it is released.
    std::string releaseForActiveHealth(ResourceRecord& record);
    void startPeriodicCommands();
    void stopPeriodicCommands();
    static bool runPeriodicCommand(void* holder);
    // Sleeps the interval in 100 ms steps; false when stop was set.
    static bool sleepUnlessStopped(int32_t intervalSecs, const std::atomic<bool>& stop);
    // Stops and joins the gate and health threads.
    void stopCommandThreads();

    // ---- Status report (StateMachineReport.cpp) ----------------------------
    static bool statusReportTimerCallback(void* self);
    bool statusReportConfigured() const { return _statusReport.enabled && !_statusReport.fileName.empty(); }
    std::string statusReportPostUrl() const;

    // ---- Hooks (StateMachineHooks.cpp) -------------------------------------
    ILogger* commandLogger() const;
    std::string runHookLine(const std::string& line);

    // Settings: written by initFromNodeConfig and configure while stopped.
    ConfigurationObjects::NsmConfiguration _configuration;
    std::string _interfaceName;
    ILogger* _logger = nullptr;
    int32_t _fixedToken = -1;
    ConfigurationObjects::NsmNodeScripts _scripts;
    std::vector<ConfigurationObjects::NsmNodePeriodic> _periodics;
    ConfigurationObjects::NsmNodeCotSettings _cot;
    ConfigurationObjects::NsmNodeElectionGateSettings _gate;
    ConfigurationObjects::NsmNodeActiveHealthCheckSettings _health;
    ConfigurationObjects::NsmNodeStatusReportConfiguration _statusReport;
    ConfigurationObjects::StatusUploadConfiguration _statusUpload;
    std::string _reportNodeId;
    std::string _domainId;
    std::string _interfaceAddress;
    WireEncryptFunction _wireEncrypt;  // set while stopped
    WireDecryptFunction _wireDecrypt;
    std::shared_ptr<NsmWireCrypto> _wireCrypto;
    std::function<int64_t()> _clockForTests;  // set before use

    // The election: guarded by _lock.
    mutable std::mutex _lock;
    std::map<std::string, ResourceRecord> _resources;
    StateChangeCallback _stateChangeCallback;

    // The ids of _resources with the priority byte this node announces for
    // each, as the loop thread reads them to pick the packets worth an
    // evaluation and those that could make this node yield: it must not wait
    // for _lock, which an evaluation holds through hook commands. Written
    // with _lock held; guarded by _namedIdsLock.
    std::mutex _namedIdsLock;
    std::map<std::string, uint8_t, std::less<>> _namedIds;

    std::mutex _externalRangeLock;
    std::string _externalTokenRange;  // guarded by _externalRangeLock

    // Run state.
    std::atomic<bool> _running{false};
    std::atomic<bool> _multicastConnected{false};
    std::atomic<bool> _participating{false};
    std::mutex _wireLock;
    std::unique_ptr<NsmMulticastUdp> _wire;  // guarded by _wireLock (the transport serialises its own sends)
    std::string _startedAt;
    int64_t _startSteadyMs = 0;
    std::atomic<uint64_t> _bytesSent{0};
    std::atomic<uint64_t> _bytesReceived{0};
    std::atomic<uint64_t> _receiveErrors{0};
    std::atomic<int32_t> _currentTxIntervalSecs{1};

    // Timers. _txTimerLock guards starting and stopping "NsmTx" and the
    // period in force.
    std::mutex _txTimerLock;
    PeriodicTimer _txTimer;
    uint64_t _txPeriodMs = 0;  // guarded by _txTimerLock; 0 while stopped
    PeriodicTimer _tickTimer;
    PeriodicTimer _watchdogPingTimer;

    // Watchdog: stamps in steady milliseconds. While a hook or the
    // going-active delay holds _lock (_longHolds > 0) the transmit timer may
    // wait for it, so only the ping is checked.
    std::thread _watchdogThread;
    std::atomic<bool> _watchdogStop{false};
    std::atomic<int64_t> _lastPingMs{0};
    std::atomic<int64_t> _lastActivityMs{0};
    std::atomic<int64_t> _lastTransmissionMs{0};
    std::atomic<int> _longHolds{0};

    // CoT position: guarded by _cotLocationLock.
    std::mutex _cotLocationLock;
    CotLocation _cotFix;
    bool _hasCotFix = false;
    std::thread _cotPollThread;
    std::atomic<bool> _cotPollStop{false};

    // Gate and health threads.
    std::thread _gateThread;
    std::atomic<bool> _gateStop{false};
    std::thread _healthThread;
    std::atomic<bool> _healthStop{false};

    // Periodic commands: made by start, discarded by stop (the owner's
    // thread); each holder's child is guarded by the holder's own lock.
    std::vector<std::unique_ptr<PeriodicHolder>> _periodicHolders;

    // Status report: the timer "NsmStatusRpt"; the time of the last write
    // (steady ms) and whether a delayed write is pending, guarded by
    // _statusReportLock.
    PeriodicTimer _statusReportTimer;
    std::mutex _statusReportLock;
    int64_t _lastStatusWriteMs = 0;
    bool _statusWritePending = false;

    std::atomic<bool> _wireSilenced{false};
    std::atomic<bool> _transmitStalled{false};

    // Received datagrams: the pool outlives the executor. Decoded packets
    // wait in _received until the receive task takes them.
    BufferPool _receivePool;
    ReceivedPacketQueue _received;
    TaskExecutor _executor;
};

}  // namespace nsm
