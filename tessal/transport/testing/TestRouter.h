#pragma once

// A router for tests of the router link, and for trying a daemon's link by
// hand (tools/testrouter). Each test starts its own on loopback; every port is
// ephemeral and reported back, so tests using it run in parallel.
//
// Servers, each on 127.0.0.1 and on ::1 with the same port number:
//   TLS         TLS on TCP carrying bare messages (header in network order)
//   WebSocket   TLS, then the WebSocket upgrade (subprotocol
//               "zvk-keltohub-v1" required), then one message per binary
//               frame with its bytes inverted
//   QUIC        OpenSSL's QUIC server, ALPN "zvk-keltohub-v1" (a fatal alert
//               on any other), bare messages on the first stream the client
//               opens; the router ends that stream with a conclude
//   UDP         the shared-key UDP endpoint that serverMediaStreamingInfo
//               names: each stream-link connection gets a session (key, IV
//               table, counters) it announced
// Every TLS and QUIC server asks for a client certificate (any is taken) and
// records it, with SNI, ALPN and the exported keying material. Certificates
// come from a TestPki (TestPki::shared() unless Options name another).
//
// Default answers (each replaceable with setHandler, or changed by Faults):
//   registerStream_Request     registerStream_Response {"clientToken": echoed,
//                              "result": "OK", "serverToken": new per stream,
//                              counted from 0x1001}
//   unregisterStream_Request   unregisterStream_Response {"result": "OK",
//                              "serverToken"}, same transaction id
//   roundtrip_Request          roundtrip_Response {"clientTs": echoed,
//                              "serverIoRxTsNs", "serverIoTxTsNs"}, same id
//   hello                      the router's hello {"capabilities":
//                              ["udpStreaming"]}, then, when the link listed
//                              "udpStreaming" and Options::offerUdpStreaming,
//                              serverMediaStreamingInfo naming the UDP endpoint
//   peerAuth_Response          the signature checked (upper-case hex of a
//                              SHA-256 signature over the material's bytes by
//                              the key of "cert"), recorded in peerAuths(),
//                              and acknowledged with a hello carrying its
//                              transaction id and {"peerAuth": "OK"} (or
//                              "Failed"): the link ends the transaction on any
//                              type and only logs a hello
//   enableUdpStreaming         answered with the router's own (unless
//                              withheld); from then on the router sends stream
//                              data by UDP once it knows the link's address
//   disableUdpStreaming        the router sends by the stream link again
//   forwardStreamMessage       by Options::streamMode: echoed on its stream to
//                              its connection, or its bytes sent to the tap
//                              address as one datagram, or dropped; a token
//                              the connection did not register is an error
//   UDP keepalive probe        answered with a keepalive response carrying
//                              the probe's 8 bytes
// Anything the link sends that breaks the link's rules (header, frame,
// datagram, unknown stream token, upgrade request) is recorded in errors();
// a fault in the framing also ends that connection (an unmasked or unfinished
// frame is read all the same). The router's own readers hold at most one
// largest message (and an upgrade head of 8 KiB): they never crash on the
// link's bytes.
//
// Threads: one acceptor for the TCP servers, one thread per TCP connection
// (its TLS object is touched only there), one for the QUIC servers and all
// their connections, one for the UDP endpoint. Senders from any thread queue
// bytes for the connection's thread and wake it. One lock guards the
// observations, the scripts and the per-connection state kept here;
// handlers run without it. stop() ends and joins every thread and closes
// every descriptor; the destructor stops. start() sets SIGPIPE to be ignored
// when it has its default action (a TLS write to a peer that went would end
// the process).

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal/transport/testing/TestPki.h"
#include "tessal/transport/testing/TestRouterWire.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace TestSupport {

class TestRouter {
public:
    enum Server_t { svTls = 0, svWebSocket = 1, svQuic = 2, svUdp = 3 };
    static const char* serverName(Server_t server);

    enum StreamMode_t { smEcho = 0, smTap = 1, smDrop = 2 };
    // Most tap datagrams one system call sends (a read's stream messages
    // leave for the tap together).
    static constexpr size_t kTapBatch = 64;
    // Most bytes of tap datagrams waiting for the tap's thread: past it a
    // datagram is dropped, as a full socket buffer would drop it.
    static constexpr size_t kMaxTapPendingBytes = 8 << 20;

    // How the router answers a WebSocket upgrade request.
    enum Upgrade_t {
        upNormal = 0,          // 101 with the right accept key and the subprotocol
        upRedirect = 1,        // Faults::redirectStatus with redirectLocation (no Location when empty), then close
        upWrongAcceptKey = 2,  // 101 with the accept key of another key
        upSilent = 3,          // read the request, answer nothing
        upSplitHead = 4,       // the 101 head in two writes 50 ms apart
        upHeadWithFrame = 5,   // the 101 head and a router hello frame in one write
    };

    // Faults on the router's own datagrams (sendStreamByUdp).
    enum UdpFault_t {
        ufNone = 0,
        ufOtherSession = 1,  // another session id
        ufReplay = 2,        // the datagram, then the same bytes again
        ufStaleCounter = 3,  // the datagram, then one with the counter below it
        ufOtherPort = 4,     // sent from another port of the router
    };

    struct Options {
        bool tls = true;
        bool webSocket = true;
        bool quic = true;
        bool udp = true;
        const TestPki* pki = nullptr;  // null: TestPki::shared()
        TestPki::Server_t certificate = TestPki::spGood;
        bool requireClientCertificate = false;                  // refuse a handshake without one
        std::string quicAlpn = RouterWire::kProtocol;           // the one identifier the QUIC servers take
        std::string webSocketProtocol = RouterWire::kProtocol;  // the subprotocol the upgrade must offer
        StreamMode_t streamMode = smEcho;
        std::string tapHost = "127.0.0.1";  // smTap: where stream bytes go
        int tapPort = 0;
        // Each entry opens a UDP port on 127.0.0.1 (injectPort(i)) whose
        // datagrams go into every registered stream of that stream id.
        std::vector<std::string> injectStreams;
        bool offerUdpStreaming = true;  // serverMediaStreamingInfo after the link's hello
        uint16_t udpCryptoType = 1;     // 1, 2 AES-256-CBC; 3, 4 ChaCha20
        int udpIvTableBytes = -1;       // -1: 4096 for the even (indexed IV) types, else 0
        uint16_t udpKeepaliveSecs = 15;
        bool logTraffic = false;  // an info line per message (the tool's verbose mode)
        // Observations of each kind (messages, frames, datagrams, peer
        // authentications, errors) kept, the oldest going first.
        size_t observationLimit = 10000;
        // For a router run by hand (tools/testrouter): fixed ports by server
        // (index svTls .. svUdp) and by injection stream, 0 or missing taking
        // an ephemeral one (which tests must use), and the user's own server
        // certificate and key (PEM) in place of the PKI's.
        int fixedPorts[4] = {0, 0, 0, 0};
        std::vector<int> injectFixedPorts;
        std::string certificatePem;
        std::string keyPem;
    };

    // Faults on demand; setFaults applies them to what happens next (a
    // connection reads them as it is accepted, a message as it arrives).
    struct Faults {
        bool silentAfterAccept = false;  // TLS, WebSocket: never start TLS on an accepted connection
        int tlsDelayMs = 0;              // wait before the TLS handshake
        bool closeAfterAccept = false;   // close right after the accept (QUIC: the new connection)
        // Close a connection once this many messages came in on it (0:
        // never); the last one is recorded but not answered.
        int closeAfterMessages = 0;
        std::set<uint16_t> unanswered;          // request types left without answer
        std::string registrationResult = "OK";  // "NotAllowed", or any other refusal text
        bool registrationTokenZero = false;     // "OK" with server token 0
        Upgrade_t upgrade = upNormal;
        int redirectStatus = 301;
        std::string redirectLocation;    // absolute or relative; empty: no Location header
        bool withholdUdpEnable = false;  // the link's enableUdpStreaming gets no answer
        // How the router frames the messages it sends on WebSocket links.
        bool maskFrames = false;
        RouterWire::LengthForm_t lengthForm = RouterWire::lfShortest;
    };

    // One message from the link, header in host order.
    struct Received {
        uint64_t connection = 0;
        Server_t server = svTls;
        bool viaUdp = false;
        RouterWire::Header header;
        std::string payload;       // the payload bytes
        nlohmann::json json;       // the parsed payload; null for stream messages and unparsable text
        uint16_t streamToken = 0;  // forwardStreamMessage: the token
        std::string streamBytes;   // forwardStreamMessage: the bytes after the token
        uint64_t receivedNs = 0;   // steady clock, when the router read it
    };

    struct StreamRegistration {
        uint16_t serverToken = 0;
        uint16_t clientToken = 0;
        std::string missionId;
        std::string streamId;
    };

    struct ConnectionInfo {
        uint64_t id = 0;
        Server_t server = svTls;
        int family = AF_INET;
        bool open = true;
        bool secured = false;        // TLS or QUIC handshake done
        std::string handshakeError;  // why the TLS or QUIC handshake failed
        std::string sni;
        std::string alpn;
        std::string clientCertificatePem;  // empty when the client sent none
        std::string keyingMaterial;        // 32 bytes under "EXTRACTOR-keltosys-khtls"
        std::string upgradeRequest;        // WebSocket: the request head as received
        size_t messagesReceived = 0;
        std::vector<StreamRegistration> streams;  // registered and not unregistered
        uint16_t udpSession = 0;                  // 0 until serverMediaStreamingInfo was sent
        bool udpStreamingOn = false;              // the router sends stream data by UDP
    };

    // One WebSocket frame from the link.
    struct FrameSeen {
        uint64_t connection = 0;
        RouterWire::Frame frame;  // payload unmasked, not inverted
    };

    // One datagram at the UDP endpoint.
    struct DatagramSeen {
        uint64_t connection = 0;  // the session's connection; 0 when none matched
        bool accepted = false;
        std::string error;
        RouterWire::SkuHeader header;
        std::string payload;
        int family = AF_INET;
        int sourcePort = 0;
    };

    struct PeerAuthSeen {
        uint64_t connection = 0;
        std::string material;
        std::string certificatePem;
        std::string signatureHex;
        bool valid = false;
        std::string error;  // why the check failed
    };

    // Runs on the connection's thread without the router's lock; may call any
    // method of the router except stop().
    using Handler = std::function<void(TestRouter& router, const Received& message)>;

    explicit TestRouter(const Options& options);
    TestRouter();
    ~TestRouter();
    TestRouter(const TestRouter&) = delete;
    TestRouter& operator=(const TestRouter&) = delete;

    // Binds and starts every server the options name; false (and nothing left
    // running) when one cannot be set up. stop() may be followed by start().
    bool start();
    void stop();
    bool running() const { return _running.load(); }

    // The port of a server (the same on 127.0.0.1 and ::1); 0 when off.
    int port(Server_t server) const;
    int injectPort(size_t index) const;
    const TestPki& pki() const { return *_pki; }
    // "tcp://localhost:<port>", "wss://localhost:<port>/", "quic://localhost:<port>".
    std::string url(Server_t server) const;

    // ---- Scripts --------------------------------------------------------------
    void setFaults(const Faults& faults);
    Faults faults() const;
    void setHandler(uint16_t type, Handler handler);  // null: the default answer again
    void setStreamMode(StreamMode_t mode);

    // ---- Actions on a connection (false when it is unknown or closed, or
    // when its queue holds too much to take the bytes) ----------------------
    bool send(uint64_t connection, uint16_t type, uint32_t transactionId, const nlohmann::json& payload = nullptr);
    // A stream message; by UDP when UDP streaming is on for the connection and
    // allowUdp, else on the stream link.
    bool sendStream(uint64_t connection, uint16_t serverToken, const std::string& bytes, bool allowUdp = true);
    // A message with any header, e.g. version 2 or a length above 0x7C00
    // (declaredLength); framed as a binary frame on WebSocket links.
    bool sendMessage(uint64_t connection, const RouterWire::Header& header, const std::string& payload);
    // Bytes as they are, without framing.
    bool sendRaw(uint64_t connection, const std::string& bytes);
    bool sendFrame(uint64_t connection, const RouterWire::Frame& frame);  // WebSocket links only
    // peerAuth_Request {"material"} with a new transaction id.
    bool requestPeerAuth(uint64_t connection, const std::string& material);
    // serverMediaStreamingInfo with the session made for the connection; the
    // edit, when given, may change the members before it goes.
    bool sendMediaStreamingInfo(uint64_t connection, const std::function<void(nlohmann::json&)>& edit = nullptr);
    bool sendEnableUdpStreaming(uint64_t connection);
    bool sendDisableUdpStreaming(uint64_t connection);
    // A stream message by UDP to the link's known address, with a fault.
    bool sendStreamByUdp(uint64_t connection, uint16_t serverToken, const std::string& bytes,
                         UdpFault_t fault = ufNone);
    // Into every registered stream with this stream id; returns how many.
    size_t injectStream(const std::string& streamId, const std::string& bytes);
    // Ends the connection (QUIC: the stream is concluded first).
    bool close(uint64_t connection);

    // A UDP port bound on 127.0.0.1 and ::1 that reads nothing and answers
    // nothing (a QUIC router that never answers); 0 when UDP is off.
    int silentUdpPort() const { return _silentPort; }

    // ---- Observation (copies, safe from any thread) -----------------------
    std::vector<Received> messages() const;
    std::vector<Received> messages(uint16_t type) const;
    std::vector<ConnectionInfo> connections() const;
    std::optional<ConnectionInfo> connection(uint64_t id) const;
    // The newest connection of a server, if any.
    std::optional<ConnectionInfo> lastConnection(Server_t server) const;
    size_t connectionsOpened(Server_t server) const;
    size_t connectionsOpen(Server_t server) const;
    std::vector<FrameSeen> frames() const;
    std::vector<DatagramSeen> datagrams() const;
    std::vector<PeerAuthSeen> peerAuths() const;
    std::vector<std::string> errors() const;  // "[<connection>] <text>"
    // The registration of a stream id on a connection, if any.
    std::optional<StreamRegistration> stream(uint64_t connection, const std::string& streamId) const;
    // Drops what was observed (connections stay).
    void clearObservations();

    // Waits until the condition holds, re-testing it whenever the router
    // observes something (and at least every 50 ms); false at the deadline.
    // The condition runs without the router's lock and may call the getters.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) const;

private:
    struct Connection;
    struct Session;
    using ConnectionPtr = std::shared_ptr<Connection>;

    // Dispatch (TestRouterDispatch.cpp).
    void onMessage(const ConnectionPtr& connection, Received&& message);
    void answerDefault(const ConnectionPtr& connection, const Received& message);
    void onRegister(const ConnectionPtr& connection, const Received& message);
    void onPeerAuth(const ConnectionPtr& connection, const Received& message);
    void routeStream(const ConnectionPtr& connection, const Received& message);
    bool sendStreamTo(const ConnectionPtr& connection, uint16_t token, const std::string& bytes, bool allowUdp);
    void recordError(uint64_t connection, const std::string& text);
    void changed();  // wakes waitFor; call without _lock
    // Appends an observation within the limit; the caller holds _lock.
    template <typename T>
    void keep(std::deque<T>& list, T&& entry) {
        list.push_back(std::move(entry));
        while (list.size() > _options.observationLimit && !list.empty()) {
            list.pop_front();
        }
        ++_generation;
    }
    ConnectionPtr find(uint64_t id) const;
    // A new connection's state and record; the caller holds _lock.
    ConnectionPtr addConnection(Server_t server, int family);
    // Marks a connection ended: out of the live map, its record closed.
    void connectionEnded(const ConnectionPtr& connection);
    void deliver(const ConnectionPtr& connection, const RouterWire::Header& header, std::string payload, bool viaUdp);
    std::string encodeMessage(const Connection& connection, const std::string& message) const;
    bool enqueue(const ConnectionPtr& connection, std::string bytes);
    // Sets whether the router sends stream data by UDP and tells the link.
    bool switchUdpStreaming(uint64_t connection, bool on);

    // TCP servers (TestRouterTcp.cpp).
    bool startTcp();
    void acceptLoop();
    void tcpConnectionMain(ConnectionPtr connection);
    bool readUpgrade(const ConnectionPtr& connection, std::string& rest);
    void consumeBare(const ConnectionPtr& connection, std::string& buffer, bool& fatal);
    void consumeFrames(const ConnectionPtr& connection, std::string& buffer, bool& fatal);
    void recordSecured(Connection& connection);

    // QUIC servers (TestRouterQuic.cpp).
    bool startQuic();
    void quicLoop();

    // UDP endpoint (TestRouterUdp.cpp).
    bool startUdp();
    void udpLoop();
    void onDatagram(int socket, const uint8_t* data, size_t size, const struct sockaddr_storage& from);
    void onInjected(size_t index, const std::string& bytes);
    std::shared_ptr<Session> sessionFor(const ConnectionPtr& connection);
    static int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                          unsigned int inLength, void* router);
    bool sendDatagram(Session& session, uint8_t op, const std::string& payload, UdpFault_t fault);
    // The bytes to the tap address as one datagram: handed to the tap's
    // thread at once, or with the calling thread's batch when a
    // TapBatchScope of this router is open on it.
    void sendTap(const std::string& bytes);
    // While one lives on a thread (the outermost one counts), the thread's tap
    // datagrams wait and are handed to the tap's thread together, in order,
    // when it ends (or kTapBatch at a time): a read's messages cost one hand-
    // over instead of one each. Readers open one around handing out what a
    // read brought.
    class TapBatchScope {
    public:
        explicit TapBatchScope(const TestRouter& router);
        ~TapBatchScope();
        TapBatchScope(const TapBatchScope&) = delete;
        TapBatchScope& operator=(const TapBatchScope&) = delete;

    private:
        bool _outermost;
    };
    // Hands what the calling thread's batch holds to the tap's thread.
    void flushTap() const;
    // Datagrams (their bytes back to back, and their lengths) to the tap's
    // thread, behind what other calls handed over before.
    void handToTap(const std::string& bytes, const std::vector<size_t>& lengths) const;
    // The tap's thread, "routerTap": sends what the router's threads handed
    // over, in that order, kTapBatch datagrams a system call, so that the
    // sends (and the receiver's wake-ups they cause) cost the threads that
    // read the links nothing; it ends once stop has asked and nothing waits.
    void tapLoop();

    void closeAll();
    void wake(int eventFd) const;
    // The options' certificate and key, else the PKI's server certificate.
    bool useServerCertificate(SSL_CTX* context) const;

    Options _options;
    const TestPki* _pki;
    std::atomic<bool> _running{false};

    SSL_CTX* _tlsContext = nullptr;
    SSL_CTX* _quicContext = nullptr;
    SSL* _quicListeners[2] = {nullptr, nullptr};
    std::string _alpnWire;  // the QUIC servers' ALPN list in wire form

    // Listening sockets (v4, v6) and their ports; written by start/stop only.
    int _tcpSockets[2][2] = {{-1, -1}, {-1, -1}};  // [tls, webSocket][v4, v6]
    int _quicSockets[2] = {-1, -1};
    int _udpSockets[2] = {-1, -1};
    int _udpOtherSockets[2] = {-1, -1};  // ufOtherPort
    int _silentSockets[2] = {-1, -1};
    std::vector<int> _injectSockets;
    std::vector<int> _injectPorts;
    int _ports[4] = {0, 0, 0, 0};
    int _silentPort = 0;
    int _tapSocket = -1;
    sockaddr_storage _tapAddress{};  // written by start only
    socklen_t _tapAddressLength = 0;

    int _acceptWake = -1;  // eventfds
    int _quicWake = -1;
    int _udpWake = -1;
    std::thread _acceptThread;
    std::thread _quicThread;
    std::thread _udpThread;
    std::thread _tapThread;
    mutable std::mutex _tapLock;
    mutable std::condition_variable _tapReady;  // with _tapLock: datagrams handed over, or stop
    mutable std::string _tapBytes;              // guarded by _tapLock
    mutable std::vector<size_t> _tapLengths;    // guarded by _tapLock
    bool _tapStopping = false;                  // guarded by _tapLock

    mutable std::mutex _lock;
    mutable std::condition_variable _changedSignal;
    uint64_t _generation = 0;  // guarded by _lock: bumped on every observation
    Faults _faults;            // guarded by _lock
    std::map<uint16_t, Handler> _handlers;
    StreamMode_t _streamMode;
    uint64_t _nextConnectionId = 1;
    uint16_t _nextServerToken = 0x1001;
    uint16_t _nextSession = 0x5A01;
    uint32_t _nextRouterTransaction = 0x70000001;
    std::map<uint64_t, ConnectionPtr> _live;    // open connections
    std::vector<ConnectionPtr> _finished;       // TCP connections whose thread is to be joined
    std::map<uint64_t, ConnectionInfo> _infos;  // every connection since construction
    std::vector<std::shared_ptr<Session>> _sessions;
    // Each kept to the newest Options::observationLimit entries.
    std::deque<Received> _messages;
    std::deque<FrameSeen> _frames;
    std::deque<DatagramSeen> _datagrams;
    std::deque<PeerAuthSeen> _peerAuths;
    std::deque<std::string> _errors;
};

}  // namespace TestSupport
