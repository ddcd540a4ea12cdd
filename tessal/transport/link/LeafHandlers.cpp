// The router link's dispatcher of received messages and the handlers that
// are not about stream registration: round trips and their rating, the
// router's peer authentication, UDP streaming (set-up of the shared-key
// streamer from the router's offer, the router's switches, the streamer's
// reports) and the lines that say which path stream traffic takes.
//
// Everything runs on "leafQ" except the IPacketReceiver slots, which the
// streamer calls on its reader thread: they only check, log the path lines
// (under _pathLock), allocate from the packet receive pool and post tasks.
// Every line the router or a datagram can cause comes at most once a second
// per line and link (LimitedLog).

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoCertificates.h"
#include "common/crypto/Digester.h"
#include "common/net/AsyncAddressResolver.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/ProtocolUtils.h"
#include "tessal/transport/link/SharedKeyUdpStreamer.h"

namespace {

const char* const kLeafHandlersTag = "Leaf";

constexpr const char* kUdpPathLabel = "UDP (SKU)";
constexpr const char* kTcpPathLabel = "TCP (multiplexed forwardStreamMessage)";

// The router's UDP address is looked up for at most this long ("leafQ"
// waits meanwhile).
constexpr int kMediaResolveLimitMs = 2500;
constexpr int kMediaResolvePollMs = 10;
constexpr uint16_t kMinKeepaliveSecs = 5;
constexpr uint16_t kMaxKeepaliveSecs = 60;
constexpr uint16_t kDefaultKeepaliveSecs = 15;

const char* pathLabel(bool viaUdp) {
    return viaUdp ? kUdpPathLabel : kTcpPathLabel;
}

}  // namespace

// ---- Dispatcher ------------------------------------------------------------------------------

void Leaf::processInboundMessage(ReferencedBuffer* buffer, bool viaUdp) {
    // Too short to hold a header: dropped without any line, but the buffer still goes back to its
    // pool.
    if (buffer->data().length() < ProtocolUtils::kHeaderSize) {
        buffer->release();
        return;
    }
    // The header is read in place. For datagrams, onPacketReceived has already turned it into host
    // order before posting this call.
    const auto* header = reinterpret_cast<const ProtocolUtils::MessageHeader*>(buffer->data().data());
    // Whatever the type, an answer ends its request's wait.
    if (header->transactionId != 0) {
        _transactions.end(header->transactionId);
    }
    const uint16_t type = header->type;
    using Type = ProtocolUtils::MessageType;
    // Stream messages skip the InboundMessage wrapper and the release at the end: the buffer is
    // handed to routeStreamMessage and is not released here.
    if (type == static_cast<uint16_t>(Type::forwardStreamMessage)) {
        // The download path is recorded for each stream message, so the path line follows
        // whichever transport last carried one.
        recordDownloadPath(viaUdp);
        routeStreamMessage(buffer);
        return;
    }
    // Every other type is wrapped once here and released after the switch, including the types
    // that are only logged.
    ProtocolUtils::InboundMessage message(buffer);
    switch (static_cast<Type>(type)) {
        case Type::registerStream_Response:
            handleRegisterStreamResponse(message);
            break;
        case Type::unregisterStream_Response:
            handleUnregisterStreamResponse(message);
            break;
        case Type::blockStream_Response:
            TESSAL_LOGD(kLeafHandlersTag, "{%p} handleIncoming_blockStream_Response", static_cast<void*>(this));
            break;
        case Type::unblockStream_Response:
            TESSAL_LOGD(kLeafHandlersTag, "{%p} handleIncoming_unblockStream_Response", static_cast<void*>(this));
            break;
        case Type::hello:
            TESSAL_LOGD(kLeafHandlersTag, "{%p} handleIncoming_hello", static_cast<void*>(this));
            break;
        case Type::udpStreamingSenderReport:
            TESSAL_LOGD(kLeafHandlersTag, "{%p} handleIncoming_udpStreamingSenderReport", static_cast<void*>(this));
            break;
        case Type::udpStreamingReceiverReport:
            TESSAL_LOGD(kLeafHandlersTag, "{%p} handleIncoming_udpStreamingReceiverReport", static_cast<void*>(this));
            break;
        case Type::udpStreamingProbe_Request:
            TESSAL_LOGD(kLeafHandlersTag, "{%p} handleIncoming_udpStreamingProbe_Request", static_cast<void*>(this));
            break;
        case Type::roundtrip_Response:
            handleRoundtripResponse(message);
            break;
        case Type::serverMediaStreamingInfo:
            handleMediaStreamingInfo(message);
            break;
        case Type::enableUdpStreaming:
            TESSAL_LOGD(kLeafHandlersTag, "{%p} handleIncoming_enableUdpStreaming", static_cast<void*>(this));
            // The router's enable alone does not move uploads: uploadViaUdp also needs a live
            // streamer, so before the streamer connects this still records TCP.
            _routerUdpEnabled.store(true);
            recordUploadPath(uploadViaUdp());
            break;
        case Type::disableUdpStreaming:
            TESSAL_LOGD(kLeafHandlersTag, "{%p} handleIncoming_disableUdpStreaming", static_cast<void*>(this));
            _routerUdpEnabled.store(false);
            // A disable forces TCP whatever state the streamer is in.
            recordUploadPath(false);
            break;
        case Type::peerAuth_Request:
            handlePeerAuthRequest(message);
            break;
        default:
            // Unknown types are logged, limited per link, and otherwise ignored; the link stays
            // up.
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafHandlersTag, this, "{%p} unsupported op %u", static_cast<void*>(this),
                               type);
            break;
    }
    buffer->release();
}

void Leaf::sendHello() {
    // The hello is built and sent on leafQ, like every send in this file; callers on other threads
    // only post the task.
    _executor.submit("sendHello", [this] { helloTask(); });
}

void Leaf::helloTask() {
    // The task can run after the link went down between submit and run; nothing is sent then.
    if (!isLinkUp()) {
        return;
    }
    TESSAL_LOGD(kLeafHandlersTag, "{%p} sending hello", static_cast<void*>(this));
    ProtocolUtils::OutboundMessage hello(_messageBufferPool.get(), ProtocolUtils::MessageType::hello, &_writer);
    nlohmann::json capabilities = nlohmann::json::array();
    for (const char* capability : ProtocolUtils::kHelloCapabilities) {
        capabilities.push_back(capability);
    }
    hello.setValue(ProtocolUtils::Keys::kCapabilities, std::move(capabilities));
    // Transaction 0: no answer is awaited and no timeout starts.
    hello.send(0);
}

// ---- Round trips -------------------------------------------------------------------------------

uint32_t Leaf::roundtripRating(uint32_t ms) {
    struct Step {
        uint32_t below;
        uint32_t rating;
    };
    // Steps are tried in order and the first bound above ms wins. For 12 ms the bounds 2, 5 and 10
    // fail and "below 15" matches, giving 70. Exactly 2 ms already rates 90, not 100.
    static constexpr Step kSteps[] = {{2, 100}, {5, 90},  {10, 80}, {15, 70}, {20, 60}, {25, 50},
                                      {30, 40}, {40, 30}, {50, 20}, {75, 10}, {100, 5}};
    for (const Step& step : kSteps) {
        if (ms < step.below) {
            return step.rating;
        }
    }
    // 100 ms or more, up to UINT32_MAX, rates 1.
    return 1;
}

bool Leaf::udpReceptionRecent(int64_t nowMs, int64_t lastReceiveMs, int keepaliveIntervalSecs) {
    // The keepalive is clamped to 5..60 s and reception counts for three intervals. So 15 s allows
    // 45000 ms, 2 s is raised to 5 s (15000 ms), and 100 s is lowered to 60 s (180000 ms).
    const int64_t interval = keepaliveIntervalSecs <= 5 ? 5 : (keepaliveIntervalSecs >= 60 ? 60 : keepaliveIntervalSecs);
    // A zero timestamp means nothing has been received yet. A timestamp after now is refused
    // rather than giving a negative age.
    return lastReceiveMs != 0 && lastReceiveMs <= nowMs && nowMs - lastReceiveMs <= interval * 3000;
}

uint16_t Leaf::streamingKeepaliveSecs(uint16_t offered) {
    // Unlike the clamp in udpReceptionRecent, an offer out of range is replaced, not clamped: 4
    // and 61 both become 15, while 60 stays 60.
    return offered < kMinKeepaliveSecs || offered > kMaxKeepaliveSecs ? kDefaultKeepaliveSecs : offered;
}

void Leaf::sendRoundtripRequest() {
    _executor.submit("sendRoundtripRequest", [this] { roundtripTask(); });
}

void Leaf::roundtripTask() {
    if (!isLinkUp()) {
        return;
    }
    // The steady clock in ms goes out as clientTs and comes back in the answer, so the round trip
    // is measured on this side's clock only.
    const int64_t now = Utils::steadyNowMs();
    TESSAL_LOGD(kLeafHandlersTag, "{%p} sending roundtrip request, ttms=%d", static_cast<void*>(this),
                transactionTimeoutMs());
    ProtocolUtils::OutboundMessage request(_messageBufferPool.get(), ProtocolUtils::MessageType::roundtrip_Request,
                                           &_writer);
    request.setValue(ProtocolUtils::Keys::kClientTs, static_cast<uint64_t>(now));
    SharedKeyUdpStreamer* streamer = _udpStreamer.load();
    // The reception fields tell the router this side hears its datagrams. They are left out when
    // no streamer is live or nothing arrived within three keepalive intervals.
    if (streamer != nullptr && streamer->isLive()) {
        const int64_t lastReceive = streamer->getLastReceiveMs();
        if (udpReceptionRecent(now, lastReceive, _udpStreaming.keepaliveIntervalSecs)) {
            request.setValue(ProtocolUtils::Keys::kSkuUdpRxOk, true);
            request.setValue(ProtocolUtils::Keys::kSkuUdpLastRxTs, static_cast<uint64_t>(lastReceive));
        }
    }
    // Unlike hello, this opens a transaction. Its timeout callback fires unless an answer carrying
    // the id, of any type, ends it in processInboundMessage.
    request.send(_transactions.begin(&Leaf::transactionTimeoutCallback, this,
                                     static_cast<uint32_t>(transactionTimeoutMs())));
}

void Leaf::handleRoundtripResponse(ProtocolUtils::InboundMessage& message) {
    TESSAL_LOGD(kLeafHandlersTag, "{%p} handleIncoming_roundtrip_Response", static_cast<void*>(this));
    if (!message.parsePayload()) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafHandlersTag, this,
                           "{%p} handleIncoming_roundtrip_Response - cannot parse payload", static_cast<void*>(this));
        return;
    }
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    uint64_t clientTs = 0;
    uint64_t serverRxNs = 0;
    uint64_t serverTxNs = 0;
    // Missing fields keep their zeros; a missing clientTs makes the round trip equal to now.
    message.getNumber(ProtocolUtils::Keys::kClientTs, clientTs);
    message.getNumber(ProtocolUtils::Keys::kServerIoRxTsNs, serverRxNs);
    message.getNumber(ProtocolUtils::Keys::kServerIoTxTsNs, serverTxNs);
    // Checked before the unsigned subtraction below, which would otherwise wrap to a huge value.
    if (now < clientTs) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafHandlersTag, this,
                           "{%p} handleIncoming_roundtrip_Response - now %lu is before clientTs %lu !!",
                           static_cast<void*>(this), static_cast<unsigned long>(now),
                           static_cast<unsigned long>(clientTs));
        return;
    }
    float serverProcessingMs = -1.0F;
    // Both server times must be present. For example, rx 1,000,000 ns and tx 3,500,000 ns give 2.5
    // ms; -1 marks an unknown value.
    if (serverRxNs != 0 && serverTxNs != 0) {
        serverProcessingMs = static_cast<float>(static_cast<double>(serverTxNs - serverRxNs) / 1000000.0);
    }
    // Narrowed to 32 bits of milliseconds before rating.
    const auto ms = static_cast<uint32_t>(now - clientTs);
    const uint32_t rating = roundtripRating(ms);
    TESSAL_LOGD(kLeafHandlersTag, "{%p} roundtrip result: ms=%u, rating=%u, srv=%f", static_cast<void*>(this), ms,
                rating, static_cast<double>(serverProcessingMs));
    raiseEvent(esRoundtrip, {{"rtMs", ms}, {"rating", rating}, {"serverProcessingMs", serverProcessingMs}});
}

// ---- Peer authentication -----------------------------------------------------------------------

void Leaf::handlePeerAuthRequest(ProtocolUtils::InboundMessage& message) {
    TESSAL_LOGD(kLeafHandlersTag, "{%p} handleIncoming_peerAuth_Request", static_cast<void*>(this));
    if (!message.parsePayload()) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafHandlersTag, this,
                           "{%p} handleIncoming_peerAuth_Request - cannot parse payload", static_cast<void*>(this));
        return;
    }
    std::string material;
    message.getString(ProtocolUtils::Keys::kMaterial, material);
    // Without material nothing is signed and no response is sent.
    if (material.empty()) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafHandlersTag, this,
                           "{%p} handleIncoming_peerAuth_Request - no material found", static_cast<void*>(this));
        return;
    }
    // The key and certificate come from the current tracker's entry. With no tracker, the request
    // ends like a failed signature.
    KhTracker* tracker = currentTracker();
    uint8_t* signature = nullptr;
    size_t signatureLength = 0;
    std::string error;
    // The material's bytes as they came, signed with the entry's key.
    if (tracker == nullptr ||
        !Crypto::signUsingCertificatePem(material.data(), material.size(), tracker->entry.certificate.c_str(),
                                         tracker->entry.certificateKey.c_str(), &signature, &signatureLength, error)) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafHandlersTag, this, "{%p} failed to sign auth message",
                           static_cast<void*>(this));
        return;
    }
    // The signing call allocates the signature buffer; it is freed right after its hex form is
    // made.
    const std::string signatureHex = Utils::bytesToHex(signature, signatureLength);
    delete[] signature;
    TESSAL_LOGD(kLeafHandlersTag, "{%p} peer auth response, ttms=%d", static_cast<void*>(this),
                transactionTimeoutMs());
    std::string certificate = tracker->entry.certificate;
    Crypto::resolveCertificateReference(certificate);
    ProtocolUtils::OutboundMessage response(_messageBufferPool.get(), ProtocolUtils::MessageType::peerAuth_Response,
                                            &_writer);
    response.setString(ProtocolUtils::Keys::kCert, certificate);
    response.setString(ProtocolUtils::Keys::kSig, signatureHex);
    response.send(_transactions.begin(&Leaf::transactionTimeoutCallback, this,
                                      static_cast<uint32_t>(transactionTimeoutMs())));
}

// ---- UDP streaming ------------------------------------------------------------------------------

void Leaf::handleMediaStreamingInfo(ProtocolUtils::InboundMessage& message) {
    const char* tag = kLeafHandlersTag;
    // Offers are ignored while UDP streaming is off in the settings, before their payload is
    // parsed.
    if (!_udpStreaming.enabled) {
        TESSAL_LOGD(tag, "{%p} handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled",
                    static_cast<void*>(this));
        return;
    }
    if (!message.parsePayload()) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, tag, this,
                           "{%p} handleIncoming_serverMediaStreamingInfo - cannot parse payload",
                           static_cast<void*>(this));
        return;
    }
    namespace Keys = ProtocolUtils::Keys;
    uint16_t cryptoType = 0;
    uint16_t sessionId = 0;
    message.getU16(Keys::kCryptoType, cryptoType);
    message.getU16(Keys::kSessionId, sessionId);
    // The counter: a boolean as 0 or 1, a number's low 32 bits.
    uint32_t lastCounter = 0;
    const nlohmann::json& payload = message.getPayload();
    if (payload.is_object() && payload.contains(Keys::kLastCtr) && payload.at(Keys::kLastCtr).is_boolean()) {
        lastCounter = payload.at(Keys::kLastCtr).get<bool>() ? 1 : 0;
    } else {
        uint64_t value = 0;
        if (message.getNumber(Keys::kLastCtr, value)) {
            lastCounter = static_cast<uint32_t>(value);
        }
    }
    std::string address;
    message.getString(Keys::kAddress, address);
    if (address.empty()) {
        // An offer without an address targets the host the link is connected to.
        address = getCurrentHost();
    }

    // The router's UDP address, of the family its link runs on.
    const int family = _peerFamily.load();
    // A family other than IPv4 or IPv6 asks the resolver for both.
    std::vector<int> families = family == AF_INET || family == AF_INET6 ? std::vector<int>{family}
                                                                          : std::vector<int>{AF_INET, AF_INET6};
    std::string target;
    AsyncAddressResolver* resolver = AsyncAddressResolver::create(address, families);
    // Blocking poll: leafQ runs nothing else until the lookup resolves, fails, or the limit
    // passes.
    for (int waited = 0; waited <= kMediaResolveLimitMs; waited += kMediaResolvePollMs) {
        const int state = resolver->getState();
        if (state == AsyncAddressResolver::Resolved) {
            const auto results = resolver->getResults();
            char text[INET6_ADDRSTRLEN] = {};
            // Only the first result is used. A result of any other family leaves text empty, which
            // ends as a failed resolve.
            const sockaddr_storage& first = results.front();
            if (first.ss_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(first).sin_addr, text, sizeof(text));
            } else if (first.ss_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(first).sin6_addr, text, sizeof(text));
            }
            target = text;
            break;
        }
        if (state == AsyncAddressResolver::Failed) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kMediaResolvePollMs));
    }
    // Released on every outcome, including a time-out while the lookup is still running.
    resolver->releaseReference();
    // Every refusal from here on returns before stopUdpStreaming, so a streamer already running
    // keeps going untouched.
    if (target.empty()) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, tag, this, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'",
                           static_cast<void*>(this), LimitedLog::Quoted(address).c_str());
        return;
    }

    uint16_t keepaliveSecs = 0;
    uint16_t port = 0;
    uint16_t ivTableBytes = 0;
    std::string password;
    message.getU16(Keys::kKeepaliveIntervalSecs, keepaliveSecs);
    // Out-of-range keepalives become 15 s before the streamer sees them.
    keepaliveSecs = streamingKeepaliveSecs(keepaliveSecs);
    message.getU16(Keys::kPort, port);
    message.getString(Keys::kStreamingPwd, password);
    message.getU16(Keys::kBytesInIvField, ivTableBytes);
    // Checked only after the lookup, so an offer with both a bad address and a zero port logs the
    // resolve line, not this one.
    if (sessionId == 0 || port == 0 || password.empty()) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, tag, this,
                           "{%p} handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end",
                           static_cast<void*>(this));
        return;
    }

    // The old streamer is stopped and freed and the router's enable is forgotten. Uploads fall
    // back to TCP until the new streamer connects and the router enables again.
    stopUdpStreaming();
    auto* streamer = new SharedKeyUdpStreamer("SKUS:", this, 0);
    streamer->setSessionId(sessionId);
    // The transmit counter starts from the router's last counter, so a replacement streamer
    // carries on the same session.
    streamer->setTransmitCounter(lastCounter);
    streamer->setCipherType(cryptoType);
    streamer->setStreamingPassword(password);
    streamer->setIvTableSize(ivTableBytes);
    // The local port, priority and TTL come from the settings; the target, port, keys and
    // keepalive come from the offer.
    streamer->setLocalPort(_udpStreaming.port);
    streamer->setTargetHost(target);
    streamer->setPreferredAddressFamily(family);
    streamer->setTargetPort(port);
    streamer->setTransmitPriority(static_cast<int>(_udpStreaming.priority));
    streamer->setTtl(_udpStreaming.ttl);
    streamer->setKeepaliveIntervalSecs(keepaliveSecs);
    // Set before it starts: its reader may report at once.
    _udpStreamer.store(streamer);
    streamer->start();
    TESSAL_LOGD(tag, "UDP streaming setup to %s:%d", target.c_str(), port);
    // This usually records TCP: stopUdpStreaming cleared the router's enable, and the new streamer
    // has not connected yet.
    recordUploadPath(uploadViaUdp());
}

void Leaf::stopUdpStreaming() {
    // Cleared first so that uploadViaUdp, which the reader thread also calls, reports false
    // throughout the teardown.
    _routerUdpEnabled.store(false);
    if (SharedKeyUdpStreamer* streamer = _udpStreamer.load()) {
        // Stopped first: its reader, which may still report, has ended
        // before the object goes.
        streamer->stop();
        _udpStreamer.store(nullptr);
        delete streamer;
    }
    // Recorded even when there was no streamer; on the link's first call this logs the initial
    // upload line.
    recordUploadPath(false);
}

bool Leaf::uploadViaUdp() const {
    const SharedKeyUdpStreamer* streamer = _udpStreamer.load();
    // All three must hold: a streamer exists, it is live, and the router has enabled UDP streaming
    // since the last stop.
    return streamer != nullptr && streamer->isLive() && _routerUdpEnabled.load();
}

void Leaf::sendBare(ProtocolUtils::MessageType type) {
    // A message with no payload fields and no transaction.
    ProtocolUtils::OutboundMessage message(_messageBufferPool.get(), type, &_writer);
    message.send(0);
}

void Leaf::recordUploadPath(bool viaUdp) {
    std::lock_guard<std::mutex> guard(_pathLock);
    // The very first call logs the path with "using" and no limit; later calls log only changes.
    if (!_uploadPathLogged) {
        _uploadPathLogged = true;
        _uploadViaUdp = viaUdp;
        TESSAL_LOGI(kLeafHandlersTag, "{%p} stream upload to kh using %s", static_cast<void*>(this), pathLabel(viaUdp));
        return;
    }
    // The router's switches and its datagrams move the path: at most a line
    // a second. The path last logged is what a change is measured against,
    // so a change held back is logged by a later call (the housekeeping
    // records the path too) once the second is over.
    static LimitedLog& lines = *new LimitedLog();
    // _uploadViaUdp changes only when a line goes out, so a change held back stays pending: a
    // later call with the same value still differs and logs once the limiter allows. note returns
    // the count since the last report, 1 for a line that went out alone, and 0 while it holds the
    // line back.
    if (_uploadViaUdp != viaUdp) {
        if (const uint64_t count = lines.note(this)) {
            TESSAL_LOGI(kLeafHandlersTag, "{%p} stream upload to kh switched from %s to %s (%lu since the last report)",
                        static_cast<void*>(this), pathLabel(_uploadViaUdp), pathLabel(viaUdp),
                        static_cast<unsigned long>(count));
            _uploadViaUdp = viaUdp;
        }
    }
}

void Leaf::recordDownloadPath(bool viaUdp) {
    // Takes the same lock as the upload path, because stream messages reach this from leafQ and
    // from posted datagram tasks alike.
    std::lock_guard<std::mutex> guard(_pathLock);
    if (!_downloadPathLogged) {
        _downloadPathLogged = true;
        _downloadViaUdp = viaUdp;
        TESSAL_LOGI(kLeafHandlersTag, "{%p} stream download from kh using %s", static_cast<void*>(this),
                    pathLabel(viaUdp));
        return;
    }
    // As the upload path; every stream message records this one.
    static LimitedLog& lines = *new LimitedLog();
    if (_downloadViaUdp != viaUdp) {
        if (const uint64_t count = lines.note(this)) {
            TESSAL_LOGI(kLeafHandlersTag,
                        "{%p} stream download from kh switched from %s to %s (%lu since the last report)",
                        static_cast<void*>(this), pathLabel(_downloadViaUdp), pathLabel(viaUdp),
                        static_cast<unsigned long>(count));
            _downloadViaUdp = viaUdp;
        }
    }
}

// ---- The streamer's reports (on its reader thread) ------------------------------------------------

void Leaf::onPacketReceiverConnected(uint64_t) {
    // Runs on the streamer's reader thread: the path is recorded here under _pathLock, but the
    // message to the router is sent from leafQ.
    recordUploadPath(uploadViaUdp());
    _executor.submit("onPacketReceiverConnected", [this] {
        TESSAL_LOGD(kLeafHandlersTag, "{%p} sending enableUdpStreaming in response to packet receiver connected",
                    static_cast<void*>(this));
        // Asks the router to enable UDP streaming; its enableUdpStreaming in return is what moves
        // uploads to UDP.
        sendBare(ProtocolUtils::MessageType::enableUdpStreaming);
    });
}

void Leaf::onPacketReceiverConnectFailed(uint64_t) {
    recordUploadPath(uploadViaUdp());
    _executor.submit("onPacketReceiverConnectFailed", [this] {
        TESSAL_LOGD(kLeafHandlersTag, "{%p} sending disableUdpStreaming in response to packet receiver connect failure",
                    static_cast<void*>(this));
        // Tells the router to stop sending by UDP, since this side could not connect.
        sendBare(ProtocolUtils::MessageType::disableUdpStreaming);
    });
}

void Leaf::onPacketReceiverDisconnected(uint64_t) {
    recordUploadPath(uploadViaUdp());
    _executor.submit("onPacketReceiverDisconnected", [this] {
        TESSAL_LOGD(kLeafHandlersTag, "{%p} sending disableUdpStreaming in response to packet receiver disconnect",
                    static_cast<void*>(this));
        // A disconnect sends the same disable as a failed connect.
        sendBare(ProtocolUtils::MessageType::disableUdpStreaming);
    });
}

int Leaf::onPacketReceived(uint64_t, ReferencedBuffer* buffer) {
    if (buffer == nullptr) {
        // Every outcome returns 0. Refused buffers go back to the pool here; accepted ones pass to
        // processInboundMessage.
        return 0;
    }
    uint8_t* bytes = buffer->data().data();
    const size_t size = static_cast<size_t>(buffer->data().length());
    // Three checks in order: the fixed header must fit, validate then reads it, and finally the
    // announced payload must fit.
    if (size < ProtocolUtils::kHeaderSize) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafHandlersTag, this, "invalid packet size %zu received via UDP - discarding",
                           size);
        buffer->release();
        return 0;
    }
    auto* header = reinterpret_cast<ProtocolUtils::MessageHeader*>(bytes);
    const char* why = nullptr;
    if (!header->validate(why)) {
        // Kept as the link's last UDP error text.
        _lastUdpError = why;
        // Each reason a line of its own.
        if (_lastUdpError == "invalid protocol version") {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafHandlersTag, this, "----------> %s via UDP - discarding",
                               _lastUdpError.c_str());
        } else {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafHandlersTag, this, "----------> %s via UDP - discarding",
                               _lastUdpError.c_str());
        }
        buffer->release();
        return 0;
    }
    // payloadLength is still in network order here, hence ntohs. Bytes beyond the payload are
    // allowed.
    if (size < ProtocolUtils::kHeaderSize + ntohs(header->payloadLength)) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafHandlersTag, this, "invalid packet size %zu received via UDP - discarding",
                           size);
        buffer->release();
        return 0;
    }
    // Turned to host order only after every check, since validate and the length check read
    // network order.
    header->toHostOrder();
    // If leafQ does not take the task, the buffer is released here; once posted, the task owns it.
    if (!_executor.submit("onPacketReceived", [this, buffer] { processInboundMessage(buffer, true); })) {
        buffer->release();
    }
    return 0;
}

ReferencedBuffer* Leaf::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* bytes, size_t count) {
    // Datagram buffers come from the packet receive pool, kept apart from the message pool used
    // for sending.
    return _packetReceivePool.allocate(bytes, count);
}
