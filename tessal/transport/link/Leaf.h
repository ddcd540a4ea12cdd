#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "common/base/RateLimitedCount.h"
#include "common/base/TessalSemaphore.h"
#include "common/crypto/CryptoCertificates.h"
#include "common/exec/TaskExecutor.h"
#include "common/pools/BufferPool.h"
#include "config/EnginePolicyNetworking.h"
#include "config/Keltohub.h"
#include "tessal/transport/core/IPacketReceiver.h"
#include "tessal/transport/link/IStreamNotifications.h"
#include "tessal/transport/link/LinkFraming.h"
#include "tessal/transport/link/TcpSslSocketWriter.h"
#include "tessal/transport/link/TransactionManager.h"

class ILeafNotifications;
class SharedKeyUdpStreamer;

namespace ProtocolUtils {
class InboundMessage;
enum class MessageType : uint16_t;
}

// The link to one Keltohub router cluster: an ordered list of router entries
// of which one at a time is used, over TLS on TCP ("tcp"), WebSocket over
// TLS ("wss") or QUIC ("quic", QuicKh). All groups of an equal cluster share one Leaf and register
// their streams on it; stream uploads move to a shared-key UDP path
// (SharedKeyUdpStreamer) when the router offers one.
//
// Units: Leaf.cpp (construction, cluster, start and stop, the tasks run when
// the link comes up or goes down, housekeeping, accessors), LeafConnection.cpp
// (the connection loop of "leafReader": entry selection, pauses, resolution,
// one attempt per address), LeafTls.cpp (contexts, TCP connect, the TLS
// handshake), LeafQuic.cpp (the QUIC connect), LeafWebSocket.cpp (the upgrade
// and its redirect), LeafReading.cpp (reading an established link: bare
// messages and WebSocket frames, and the failback schedule checked between
// reads), LeafFailback.cpp (the failback probes of the better entries),
// LeafStreams.cpp (the stream registry, registration with the router, stream
// data both ways), LeafHandlers.cpp (the dispatcher of received messages,
// hello, round trips, peer authentication, UDP streaming and its path lines).
// The readers' byte handling is LinkFraming.
//
// Threads and what they own:
//   "leafQ" (_executor)    every task of the link: start, housekeeping,
//                          transaction time-outs, senders, message handlers,
//                          the connected and disconnected tasks. Owns the
//                          transactions, _started, the trackers' entries and
//                          everything not listed below.
//   "leafReader"           the connection loop (readerThread). Owns the socket's
//                          life (opens and closes it), the TLS connection and
//                          contexts, the peer address, the keying material and
//                          the rollover deadlines and the failback schedule; the
//                          failback probes run on it between two reads of the
//                          link, with sockets and contexts of their own. It
//                          changes the current tracker only through a task on
//                          "leafQ" and waits for it; it writes the redirect
//                          targets under _targetLock.
//   "leafRegMonitor"       only waits for the registration wake and posts.
//   "tcpSslWriter"         the writer (TcpSslSocketWriter), between the connected
//                          task and the end of a link.
//   "skus"                 the UDP streamer's reader: calls the IPacketReceiver
//                          slots, which touch only the path lines (under
//                          _pathLock), the packet receive pool and the
//                          executor. The streamer pointer and the router's
//                          UDP switch are atomics for its sake; "leafQ" alone
//                          creates, stops and deletes the streamer.
// Callers' threads (the engine): start, stop, networkConnected,
// getCurrentHost, getHostAndPort, isQueueEmpty. stop must not be called on
// "leafQ" or from a notification.
//
// Locks: _connectionLock orders every call into the TLS connection between the
// reader and the writer (the writer takes its write lock first); nobody waits
// while holding it. _socketLock guards the socket descriptor while other
// threads may shut it down (stop, a transaction time-out): only the reader
// closes it. _targetLock guards the current-tracker pointer and every
// tracker's redirect target, written by "leafQ" and the reader and read
// anywhere. _pathLock guards the four path-line flags. The flags, the
// reconnect pause and the counters are atomics.
//
// Packet path: each received message is copied once into a pooled buffer and
// posted to "leafQ" (LeafReading.cpp); the reader holds no lock while waiting.
// sendStreamBlob posts to "leafQ", where the stream bytes are copied once into
// a wire buffer found by a hash lookup and handed to the writer or the
// streamer; a received stream message is routed by a hash lookup too.
class Leaf : public IPacketReceiver {
public:
    // Transport of an entry: 0 tcp, 1 wss, 2 quic; -1 for a scheme no link
    // speaks (a redirect to "http://"), connected like tcp.
    static constexpr int kProtocolTcp = 0;
    static constexpr int kProtocolWss = 1;
    static constexpr int kProtocolQuic = 2;

    static constexpr const char* kWebSocketProtocol = "zvk-keltohub-v1";
    static constexpr const char* kKeyingMaterialLabel = "EXTRACTOR-keltosys-khtls";
    static constexpr size_t kKeyingMaterialSize = 32;

    // Back-off of the connection loop.
    static constexpr int64_t kMinReconnectPauseMs = 400;
    static constexpr int64_t kMaxReconnectPauseMs = 30000;
    static constexpr uint32_t kReconnectPauseSpreadMs = 1500;
    // After a failure that retrying soon cannot cure: 15 to 45 s.
    static constexpr int64_t kSecurityPauseBaseMs = 15000;
    static constexpr uint32_t kSecurityPauseSpreadMs = 30000;

    // The times of the connection loop that follow from the cluster's
    // rolloverSecs: how long an entry is kept, and the spacing of failback
    // probe cycles while the link runs on a lower-priority entry.
    struct FailbackTimes {
        int64_t rolloverMs = 0;       // rolloverSecs s, 10 s for 0 or less
        uint64_t baseIntervalMs = 0;  // the larger of 5 s and half the rollover time
        uint64_t intervalCapMs = 0;   // 60 rollover times, within 60 s .. 1 h
    };
    static FailbackTimes failbackTimes(int rolloverSecs);
    // The interval after a cycle that reached no better entry: doubled, at
    // most the cap.
    static uint64_t grownFailbackInterval(uint64_t intervalMs, uint64_t capMs);

    // One cluster entry's state. The entry and the effective target are
    // written by setCluster before the link starts. The redirect target is
    // written by the reader under the Leaf's _targetLock; threads other than
    // the reader read it through the Leaf's accessors.
    class KhTracker {
    public:
        KhTracker() = default;
        KhTracker(const KhTracker&) = delete;
        KhTracker& operator=(const KhTracker&) = delete;
        virtual ~KhTracker();

        // Parses every text of the entry's caCertificates and keeps all
        // certificates found; false when one text gave none (logged).
        bool loadCaCertificates();
        void clearRedirect();

        std::string currentHost() const { return redirected ? redirectHost : host; }
        int currentPort() const { return redirected ? redirectPort : port; }
        std::string currentPath() const { return redirected ? redirectPath : path; }
        std::string currentAdditionalProtocols() const {
            return redirected ? redirectAdditionalProtocols : additionalProtocols;
        }
        int currentProtocol() const { return redirected ? redirectProtocol : protocol; }
        // "tcp", "wss", "quic" or "(unknown)".
        const char* currentProtocolName() const;

        // The configured entry, with its time-outs replaced by the fallbacks.
        ConfigurationObjects::Keltohub entry;
        Crypto::CertificateList caCertificates;  // owned; loaded when verifyPeer is set
        int64_t rolloverDeadlineMs = 0;          // reader only

        // Effective target from the entry's address and settings.
        std::string host;
        int port = 0;
        std::string path;
        std::string additionalProtocols;
        int protocol = kProtocolTcp;

        // Where the last WebSocket redirect of this entry points.
        std::string redirectHost;
        int redirectPort = 0;
        std::string redirectPath;
        std::string redirectAdditionalProtocols;
        int redirectProtocol = 0;
        bool redirected = false;
    };

    // Nothing connects and no thread but the executor's runs until start().
    Leaf(ILeafNotifications* notifications, void* context, const std::string& deviceId, const std::string& nodeId);
    Leaf(const Leaf&) = delete;
    Leaf& operator=(const Leaf&) = delete;
    // Stops the link first; stream owners are not told.
    ~Leaf() override;

    // ---- Set-up, by the engine before start() ----------------------------------
    // Builds one tracker per entry; false (logged) for a cluster without
    // entries or with an entry the link cannot use. Called once.
    bool setCluster(const ConfigurationObjects::KeltohubCluster& cluster);
    // Whether the cluster equals the one this link was built for (entries in
    // any order); the engine shares one link among the groups of equal
    // clusters.
    bool matchesCluster(const ConfigurationObjects::KeltohubCluster& cluster) const;
    void setUdpStreamingSettings(const ConfigurationObjects::EngineNetworkingKhUdpStreaming& settings) {
        _udpStreaming = settings;
    }
    // 4 IPv4, 6 IPv6, 46 IPv4 then IPv6, 64 IPv6 then IPv4; any other value
    // allows no address.
    void setAddressResolutionPolicy(int policy) { _addressResolutionPolicy.store(policy); }
    // Buffers of outbound and received router messages and WebSocket pongs.
    // Its limit on active buffers bounds what a router can make the link hold
    // while "leafQ" is busy: a received message the pool refuses is lost,
    // with a line at most once a second that counts the losses.
    BufferPool& getMessageBufferPool() { return *_messageBufferPool; }
    // Buffers of datagrams received on the UDP streaming path.
    BufferPool& getPacketReceivePool() { return _packetReceivePool; }

    // ---- Life ------------------------------------------------------------------
    // Runs the start task on "leafQ" and waits for it; always true (a failure
    // is logged and leaves the link stopped).
    bool start();
    // Ends the threads and the connection; the link may start again. Harmless
    // on a stopped link.
    void stop();
    // Posts the housekeeping task (transaction expiry and pool upkeep).
    void performHouseKeeping();
    // Posts the hello sender.
    void sendHello();
    // Posts a round-trip measurement; its report comes as
    // onLeafRoundtripReport.
    void sendRoundtripRequest();
    // The platform's network came back (true: a running pause ends at once)
    // or went (false: only logged).
    void networkConnected(bool connected);

    void onTransactionTimeout(uint32_t transactionId);
    // The form TransactionManager::begin takes; context is the Leaf.
    static void transactionTimeoutCallback(uint32_t transactionId, void* context);

    // ---- Accessors, any thread ----------------------------------------------------
    const std::string& getId() const { return _id; }
    // The current entry's host (the redirect target's while one is in force);
    // empty without an entry.
    std::string getCurrentHost() const;
    int getCurrentPort() const;
    std::string getCurrentPath() const;
    std::string getCurrentAdditionalProtocols() const;
    const char* getCurrentProtocolName() const;
    // The configured address and port of the current entry, "host:port".
    std::string getHostAndPort() const;
    // True when the writer has nothing queued.
    bool isQueueEmpty();
    bool isLinkUp() const { return _tcpConnected.load() && _linkReady.load(); }

    // Drains the calling thread's OpenSSL error queue into one text, oldest
    // first, " | " between errors; empty when there were none.
    static std::string describeSslErrors();

    // The back-off step: pause + random mod 1500, then within 400..30000.
    static int64_t grownReconnectPause(int64_t pauseMs, uint32_t random);
    // The rating of a round trip of ms milliseconds: 100 (0 or 1 ms) down to
    // 1 (100 ms and more).
    static uint32_t roundtripRating(uint32_t ms);
    // Whether the last UDP datagram (steady ms, 0: none) is recent enough to
    // be named in a round-trip request: at most three keepalive intervals
    // old, the interval taken within 5..60 s.
    static bool udpReceptionRecent(int64_t nowMs, int64_t lastReceiveMs, int keepaliveIntervalSecs);
    // The keepalive interval a streamer gets from the router's offer: 5..60
    // as given, anything else 15.
    static uint16_t streamingKeepaliveSecs(uint16_t offered);

    // ---- Streams (owners: groups; every call runs on "leafQ") ----------------------
    // Registers a stream and returns its client token, 0 when refused (the
    // same mission and stream id already registered, or no token free).
    // Waits for "leafQ": never call from there or from a notification.
    uint16_t registerStream(IStreamNotifications* owner, const std::string& missionId, const std::string& streamId,
                            const char* multicastReflectRxAddress, int multicastReflectRxPort,
                            const char* multicastReflectTxAddress, int multicastReflectTxPort,
                            bool forwardToUnicastMesh, uint32_t securityLevel);
    uint16_t registerStream(IStreamNotifications* owner, const std::string& missionId, const std::string& streamId);
    // Ends a registration; the owner hears Unregistered (also when the router
    // never had it). Waits for "leafQ".
    void unregisterStream(uint16_t clientToken);
    // Sends the buffer's bytes on the stream (the link takes a reference of
    // its own); by the UDP path when mayUseUdp and the router has it on.
    // Packets of a stream leave in call order; data for a stream the router
    // has not accepted is dropped.
    void sendStreamBlob(uint16_t clientToken, ReferencedBuffer* buffer, bool mayUseUdp);
    // Stream packets dropped because the writer's queue was full.
    uint64_t getDroppedStreamPackets() const { return _droppedStreamPackets.load(std::memory_order_relaxed); }

    // ---- IPacketReceiver: the shared-key UDP path's reports ----------------------
    void onPacketReceiverConnected(uint64_t connectionId) override;
    void onPacketReceiverConnectFailed(uint64_t connectionId) override;
    void onPacketReceiverDisconnected(uint64_t connectionId) override;
    int onPacketReceived(uint64_t connectionId, ReferencedBuffer* buffer) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t connectionId, const uint8_t* bytes,
                                                               size_t count) override;

    // Kept by the engine, which alone reads and writes them: the groups using
    // this link, those active, and when a deferred release is due (steady ms,
    // 0 for none).
    int32_t _useCount = 0;
    int32_t _activeCount = 0;
    uint64_t _stopAtMs = 0;

protected:
    // Dispatches one received message (header in host order) on "leafQ"; owns
    // the buffer's reference.
    virtual void processInboundMessage(ReferencedBuffer* buffer, bool viaUdp);

    // Random values of the back-off and security pauses (a test may fix them).
    virtual uint32_t randomValue();

    // Returns once every task queued so far has run (a subclass's destructor
    // lets the tasks that call its overrides finish).
    void drainTasks();

    // Where the client token counter goes on from (a test reaches its wrap).
    void setClientTokenCounter(uint16_t counter);

    // One failback probe cycle over the first k entries, run on the calling
    // thread as the reader runs it, with or without the contexts a link on
    // entry k (or the last) has. Only for a link that is not started.
    int64_t runFailbackProbesForTests(int64_t k, bool withTlsContext);

private:
    // The event slots, numbered as in ILeafNotifications.
    enum EventSlot_t { esConnecting = 2, esPausing = 3, esConnected = 4, esDisconnected = 5, esRoundtrip = 6 };

    // ---- Leaf.cpp ----------------------------------------------------------------
    void startTask();
    void startReader();
    void stopReader();
    void startRegistrationMonitor();
    void stopRegistrationMonitor();
    void registrationMonitorThread();
    void connectedTask();
    void disconnectedTask();
    void housekeepingTask();
    void helloTask();
    // Shuts the socket down (never closes it), so that the reader's waits and
    // reads end.
    void shutDownSocket();
    void dropConnection();
    // Frees the TLS connection and both contexts; the writer has stopped.
    void releaseTls();
    // Frees the TLS connection only.
    void releaseConnection();
    void raiseEvent(int slot, const nlohmann::json& extra);
    KhTracker* currentTracker() const;

    // ", openssl=" and the drained OpenSSL errors for the "%s%s" of a
    // failure line, or two empty texts.
    struct SslErrorSuffix {
        std::string errors = describeSslErrors();
        const char* prefix() const { return errors.empty() ? "" : ", openssl="; }
        const char* text() const { return errors.c_str(); }
    };

    // ---- LeafConnection.cpp: the connection loop on "leafReader" ---------------------
    // Steps of the polled waits.
    static constexpr int kWaitStepMs = 100;
    void readerThread();
    // Closes what an attempt left; clears the link flags.
    void clearAttempt();
    // Ends UDP streaming from a thread other than "leafQ" (its state belongs
    // there).
    void stopUdpStreamingFromOutside();
    // A better entry a failback probe reached, else rollover to the next
    // entry when the current one's time is up, else the security pause when
    // one is due.
    void selectEntry(int64_t rolloverMs, bool& securityError);
    // Makes the tracker at index the current one, through "leafQ".
    void runSelectEntryTask(size_t index);
    // Waits for the network and through the reconnect pause; false when the
    // cycle is to start over (the event is raised).
    bool waitForNetworkAndPause();
    bool resolveHost(KhTracker& tracker, std::vector<sockaddr_storage>& addresses);
    // Resolves the host by the link's policy, polling while the reader runs;
    // the resolver's last state (AsyncAddressResolver::State).
    int resolveAddresses(const std::string& host, std::vector<sockaddr_storage>& addresses);
    // One address: TCP connect and TLS; true when the link's transport is up.
    bool connectAddress(KhTracker& tracker, const sockaddr_storage& address, bool& securityError,
                        int64_t& connectMs);
    // The address with the port (host order) set.
    static sockaddr_storage withPort(const sockaddr_storage& address, int port);
    void closeSocket();
    void growReconnectPause();
    void raiseDisconnected(int reason);
    void runResetRegistrationsTask();

    // ---- LeafTls.cpp: contexts, TCP connect and the TLS handshake on "leafReader" -----
    bool buildContexts(KhTracker& tracker);
    // The entry's client certificate, and with verifyPeer its CA store and
    // verification (the system's roots only for an entry naming no CA);
    // error says why a certificate or key was refused.
    enum ContextSetup_t { csReady = 0, csCertificateRefused = 1, csNoCertificateStore = 2 };
    ContextSetup_t configureContext(SSL_CTX* context, const KhTracker& tracker, std::string& error);
    bool connectTcp(KhTracker& tracker, const sockaddr_storage& address, const std::string& addressText,
                    int64_t& connectMs);
    // A non-blocking TCP connect of fd, waited for in short steps while the
    // reader runs and the network is up, at most timeoutMs.
    enum TcpConnect_t { tcConnected = 0, tcRefused = 1, tcTimedOut = 2, tcAborted = 3 };
    TcpConnect_t connectSocket(int fd, const sockaddr_storage& target, int64_t timeoutMs);
    bool startTls(KhTracker& tracker, bool& securityError);
    // The client handshake of a TLS or QUIC connection not yet shared with
    // the writer, tried until it ends, fails, stops (reader stopped, network
    // down) or reaches timeoutMs; between tries it waits on fd (TLS, at most
    // 100 ms) or the connection's events (QUIC, at most 50 ms). rc and
    // sslError are those of the last SSL_connect, elapsedMs the time spent.
    enum Handshake_t { hsDone = 0, hsFailed = 1, hsTimedOut = 2, hsAborted = 3 };
    Handshake_t runHandshake(SSL* connection, int fd, int64_t timeoutMs, int& rc, int& sslError, int64_t& elapsedMs);
    // With verifyPeer, the certificate must name the entry's sni, else its
    // current host; false (logged) when that cannot be set.
    bool expectPeerName(SSL* connection, KhTracker& tracker);
    // Waits for the link's socket (or fd) in the directions the TLS call
    // wants, at most maxMs (-1: no limit); false when the wait failed.
    bool waitForSocket(int sslError, int maxMs);
    static bool waitForSocket(int fd, int sslError, int maxMs);

    // ---- LeafQuic.cpp: the QUIC connect on "leafReader" -------------------------------
    // The QUIC connection to one address (non-blocking, bounded by the
    // entry's connection time-out); true when the link's transport is up.
    bool connectQuic(KhTracker& tracker, const sockaddr_storage& address, const std::string& addressText,
                     bool& securityError);

    // ---- LeafWebSocket.cpp: the WebSocket upgrade on "leafReader" ---------------------
    // The upgrade; true when the link is ready, leftover holding what the
    // router sent after its answer's head.
    bool upgradeWebSocket(KhTracker& tracker, std::string& leftover);
    // The upgrade request to the tracker's current target with this key.
    static std::string upgradeRequest(const KhTracker& tracker, const std::string& key);
    // Sends the request on a connection not yet shared with the writer and
    // reads the answer's head, waiting on fd in short steps, at most
    // timeoutMs in all; sslError is that of a failed write or read.
    enum UpgradeExchange_t {
        uxDone = 0,
        uxWriteFailed = 1,
        uxReadFailed = 2,
        uxTooLarge = 3,
        uxTimedOut = 4,
        uxAborted = 5
    };
    UpgradeExchange_t exchangeUpgrade(SSL* connection, int fd, const std::string& request, int64_t timeoutMs,
                                      LinkFraming::UpgradeHeadReader& head, int& sslError, int64_t& elapsedMs);
    void followRedirect(KhTracker& tracker, const std::string& location);

    // ---- LeafReading.cpp ---------------------------------------------------------
    void readMessages(KhTracker& tracker, int64_t rolloverMs, uint8_t* buffer);
    void setSecurityPause(const char* why, KhTracker& tracker);
    void readWebSocket(KhTracker& tracker, int64_t rolloverMs, const std::string& leftover);
    // One SSL_read under the connection lock, waiting outside it while the
    // connection has nothing (at most a second on TLS, 200 ms on QUIC, less
    // when probing and the next probe is nearer); > 0 bytes read, else the
    // SSL error of the end. On QUIC, a connection the writer holds is looked
    // at again after kQuicWriterYieldUs instead of queueing for its lock
    // (the writer processes the connection's events as it writes), at most
    // kMaxQuicWriterYields times in a row.
    int readLink(uint8_t* buffer, size_t size, int& sslError, bool probing);
    static constexpr int64_t kQuicWriterYieldUs = 200;
    static constexpr int kMaxQuicWriterYields = 4;
    // The longest wait between two looks at the schedule: sliceMs, or the
    // time to the next probe when that is shorter (at least 1 ms).
    int64_t waitSliceMs(int64_t sliceMs, bool probing) const;
    void deliver(const uint8_t* message, size_t length);
    // The line of the messages lost since the last one, when there are any
    // (a reading ends: every loss is told).
    void reportLostMessages();
    void queuePong(const uint8_t* payload, size_t length);
    void logSslErrors(int where);
    // The end of a link by a failure: rollover deadline renewed, one back-off.
    void errorEnding(KhTracker& tracker, int64_t rolloverMs);
    bool keepReading() const;
    // Whether the failback schedule runs on this link: strategy 1, an entry
    // below the first, the reader running and the network up.
    bool failbackApplies() const;
    // Runs the probe cycle when it is due (the format names the reader);
    // true when a better entry answered: it is pending and the link is to
    // end. Otherwise the next cycle is scheduled, the interval doubled up to
    // its cap.
    bool failbackReached(const char* dueFormat);
    // The schedule of a new link: the base interval, the first cycle one
    // interval from now on an entry below the first, never on the first.
    void scheduleFailback();

    // ---- LeafFailback.cpp ---------------------------------------------------------
    // Probes entries 0 .. k-1 in order; the index of the first that
    // completes a handshake (and upgrade), -1 when none does or k < 1.
    int64_t runFailbackProbes(int64_t k);
    // The probe of a tcp, wss or unknown entry over the link's TLS context,
    // and of a QUIC entry with a context of its own; every wait is bounded by
    // the probed entry's connection time-out and ends early on a stop or a
    // network loss.
    bool probeFailbackTls(KhTracker& tracker);
    bool probeFailbackQuic(KhTracker& tracker);
    bool probeTlsAddress(KhTracker& tracker, const sockaddr_storage& address);
    bool probeQuicAddress(KhTracker& tracker, SSL_CTX* context, const sockaddr_storage& address);
    // A probe's handshake (probe: "TLS" or "QUIC" in its lines); false,
    // logged unless stopped, when it did not complete.
    bool probeHandshake(SSL* connection, int fd, KhTracker& tracker, const char* probe);
    // Resolves the probed entry's current host and tries its addresses (each
    // with the current port) in order until one answers; false (logged with
    // the probe's name, "TLS" or "QUIC") when none did or resolution failed.
    bool probeAddresses(KhTracker& tracker, const char* probe,
                        const std::function<bool(const sockaddr_storage&)>& tryAddress);

    // ---- LeafStreams.cpp ---------------------------------------------------------
    struct StreamRegistration {
        IStreamNotifications* owner = nullptr;
        uint16_t clientToken = 0;
        std::string missionId;
        std::string streamId;
        uint16_t serverToken = 0;  // 0 until the router accepted it on this link
        bool pending = false;      // a request is out (or was refused) on this link
        bool forwardToUnicastMesh = false;
        std::string multicastReflectRxAddress;
        int multicastReflectRxPort = 0;
        std::string multicastReflectTxAddress;
        int multicastReflectTxPort = 0;
        uint32_t securityLevel = 0;
    };
    uint16_t registerTask(std::unique_ptr<StreamRegistration> registration);
    void unregisterTask(uint16_t clientToken);
    void sendStreamTask(uint16_t clientToken, ReferencedBuffer* buffer, bool mayUseUdp);
    // Every registration loses its router token and pending mark.
    void resetStreamRegistrations();
    // Sends the registrations that have no token and no request out.
    void sendPendingRegistrations();
    // Tells every owner the link was lost, in registration order.
    void notifyStreamsOfLinkLoss();
    void handleRegisterStreamResponse(ProtocolUtils::InboundMessage& message);
    void handleUnregisterStreamResponse(ProtocolUtils::InboundMessage& message);
    // A received stream message to its owner; releases the buffer.
    void routeStreamMessage(ReferencedBuffer* buffer);
    StreamRegistration* findRegistration(uint16_t clientToken) const;
    // The current entry's transaction time-out.
    int32_t transactionTimeoutMs() const;

    // ---- LeafHandlers.cpp -------------------------------------------------------
    void roundtripTask();
    void handleRoundtripResponse(ProtocolUtils::InboundMessage& message);
    void handlePeerAuthRequest(ProtocolUtils::InboundMessage& message);
    void handleMediaStreamingInfo(ProtocolUtils::InboundMessage& message);
    // Sends a message without payload outside any transaction.
    void sendBare(ProtocolUtils::MessageType type);
    void stopUdpStreaming();
    // UDP when a streamer exists and is live and the router enabled UDP
    // streaming.
    bool uploadViaUdp() const;
    void recordUploadPath(bool viaUdp);
    void recordDownloadPath(bool viaUdp);

    // ---- Identity and subscriber -------------------------------------------------
    ILeafNotifications* const _notifications;
    void* const _context;
    const std::string _id;
    const std::string _deviceId;
    const std::string _nodeId;

    // ---- "leafQ" ------------------------------------------------------------------
    TaskExecutor _executor;
    std::atomic<bool> _started{false};  // written by the start task and stop
    TransactionManager _transactions;
    ConfigurationObjects::EngineNetworkingKhUdpStreaming _udpStreaming;
    std::atomic<int> _addressResolutionPolicy{64};

    // Cluster: written by setCluster before start, then read only (the
    // trackers' redirect targets excepted).
    ConfigurationObjects::KeltohubCluster _cluster;
    std::vector<std::unique_ptr<KhTracker>> _trackers;
    mutable std::mutex _targetLock;
    KhTracker* _currentTracker = nullptr;  // guarded by _targetLock; changed on "leafQ"

    // ---- Connection, owned by the reader -------------------------------------------
    const SSL_METHOD* _tlsMethod = nullptr;  // chosen by the start task
    bool _tls12Only = false;
    SSL_CTX* _tlsContext = nullptr;
    SSL_CTX* _quicContext = nullptr;
    SSL* _ssl = nullptr;
    std::mutex _connectionLock;  // around every call into _ssl once the writer may run
    bool _readingQuic = false;   // reader's: the connection it last read is QUIC
    int _writerYields = 0;       // reader's: looks given up in a row to a writing writer
    std::mutex _socketLock;
    int _socket = -1;  // guarded by _socketLock
    sockaddr_storage _peerAddress{};
    uint8_t _keyingMaterial[kKeyingMaterialSize] = {};
    TcpSslSocketWriter _writer;

    std::atomic<bool> _tcpConnected{false};
    std::atomic<bool> _linkReady{false};
    std::atomic<bool> _readerRunning{false};
    std::atomic<int64_t> _reconnectPauseMs{0};
    std::atomic<bool> _networkRestored{false};

    // Failback schedule, reader only.
    size_t _entryIndex = 0;  // index of the current tracker
    FailbackTimes _failbackTimes;
    int64_t _pendingFailbackIndex = -1;          // a better entry a probe reached
    uint64_t _nextFailbackProbeMs = UINT64_MAX;  // steady ms; never while not probing
    uint64_t _failbackProbeIntervalMs = 5000;

    // ---- Streams, on "leafQ" -------------------------------------------------------------
    std::vector<std::unique_ptr<StreamRegistration>> _registrations;  // in registration order
    uint16_t _clientTokenCounter = 0;
    std::unordered_map<uint16_t, StreamRegistration*> _byClientToken;
    std::unordered_map<uint16_t, StreamRegistration*> _byServerToken;

    // ---- UDP streaming ---------------------------------------------------------------------
    std::atomic<SharedKeyUdpStreamer*> _udpStreamer{nullptr};  // owned; made and deleted on "leafQ"
    std::atomic<bool> _routerUdpEnabled{false};
    std::atomic<uint64_t> _droppedStreamPackets{0};  // written on "leafQ"
    std::atomic<int> _peerFamily{0};  // of the current connection's router address
    std::string _lastUdpError;        // the streamer's reader only
    std::mutex _pathLock;
    bool _uploadPathLogged = false;  // the four guarded by _pathLock
    bool _uploadViaUdp = false;      // the path last logged, as the download one
    bool _downloadPathLogged = false;
    bool _downloadViaUdp = false;

    // ---- Buffers --------------------------------------------------------------------
    std::unique_ptr<BufferPool> _messageBufferPool;
    BufferPool _packetReceivePool;
    RateLimitedCount _lostMessages;  // received messages the pool refused; the reader's

    // ---- Threads -------------------------------------------------------------------------
    std::thread _readerThread;
    std::thread _monitorThread;
    TessalSemaphore _readerStarted;
    TessalSemaphore _readerStopped;
    TessalSemaphore _registrationWake;
    TessalSemaphore _monitorStarted;
    TessalSemaphore _monitorStopped;
    std::atomic<bool> _monitorRunning{false};
};
