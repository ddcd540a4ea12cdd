// The router link's streams: the registry, registration with the router
// whenever the link is up, stream data out (by the link or the UDP path) and
// in (routed by the router's token). Everything here runs on "leafQ".

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/link/ProtocolUtils.h"
#include "tessal/transport/link/SharedKeyUdpStreamer.h"

namespace {

// Keeps the Leaf's stream registry and carries stream traffic, with every registry change made on
// "leafQ". Public calls queue a task there: registerStream and unregisterStream wait for theirs,
// while sendStreamBlob does not. Each registration holds a client token chosen here and, once the
// router answers OK, the router's server token, and _byClientToken and _byServerToken point at the
// registrations owned by _registrations. sendPendingRegistrations asks the router for every
// registration that has no server token and is not pending, and resetStreamRegistrations clears
// both so they are asked for again. Outbound data gets a header and the server token and goes out
// by UDP or the link writer; inbound data is routed by its server token to the owner.
const char* const kLeafStreamsTag = "Leaf";

}  // namespace

uint16_t Leaf::registerStream(IStreamNotifications* owner, const std::string& missionId, const std::string& streamId,
                              const char* multicastReflectRxAddress, int multicastReflectRxPort,
                              const char* multicastReflectTxAddress, int multicastReflectTxPort,
                              bool forwardToUnicastMesh, uint32_t securityLevel) {
    StreamRegistration registration;
    registration.owner = owner;
    registration.missionId = missionId;
    registration.streamId = streamId;
    // A null address is stored as an empty string, and it is sent that way in the registration
    // request.
    registration.multicastReflectRxAddress = multicastReflectRxAddress != nullptr ? multicastReflectRxAddress : "";
    registration.multicastReflectRxPort = multicastReflectRxPort;
    registration.multicastReflectTxAddress = multicastReflectTxAddress != nullptr ? multicastReflectTxAddress : "";
    registration.multicastReflectTxPort = multicastReflectTxPort;
    registration.forwardToUnicastMesh = forwardToUnicastMesh;
    registration.securityLevel = securityLevel;
    uint16_t token = 0;
    // Runs on the queue and waits, so token is set before it is returned; 0 means a duplicate or
    // no free token.
    _executor.submitAndWait("registerStream", [this, &registration, &token] {
        token = registerTask(std::make_unique<StreamRegistration>(registration));
    });
    return token;
}

uint16_t Leaf::registerStream(IStreamNotifications* owner, const std::string& missionId, const std::string& streamId) {
    return registerStream(owner, missionId, streamId, nullptr, 0, nullptr, 0, false, 0);
}

uint16_t Leaf::registerTask(std::unique_ptr<StreamRegistration> registration) {
    for (const auto& existing : _registrations) {
        // A stream is identified by the mission and stream id pair; a second registration of the
        // same pair is refused with token 0 and the first is kept.
        if (existing->missionId == registration->missionId && existing->streamId == registration->streamId) {
            TESSAL_LOGE(kLeafStreamsTag, "{%p} stream already registered", static_cast<void*>(this));
            return 0;
        }
    }
    // The next token after the counter that is neither 0 (no stream) nor
    // held by a live registration: after 65535 the counter wraps.
    uint16_t token = _clientTokenCounter;
    bool found = false;
    // At most 65536 candidates, so every value is tried once. For example, with the counter at
    // 65535 the next candidate wraps to 0, is skipped, and 1 is taken if free.
    for (uint32_t tries = 0; tries < 65536 && !found; ++tries) {
        token = static_cast<uint16_t>(token + 1);
        found = token != 0 && _byClientToken.count(token) == 0;
    }
    if (!found) {
        TESSAL_LOGE(kLeafStreamsTag, "{%p} no stream token left", static_cast<void*>(this));
        return 0;
    }
    _clientTokenCounter = token;
    registration->clientToken = token;
    _byClientToken[token] = registration.get();
    _registrations.push_back(std::move(registration));
    // Wakes whatever waits for new registrations, so the new registration can be sent without
    // waiting for the next link.
    _registrationWake.notify();
    return token;
}

void Leaf::setClientTokenCounter(uint16_t counter) {
    // Changes only where the next search starts; tokens already given keep their values.
    _executor.submitAndWait("registerStream", [this, counter] { _clientTokenCounter = counter; });
}

void Leaf::unregisterStream(uint16_t clientToken) {
    _executor.submitAndWait("unregisterStream", [this, clientToken] { unregisterTask(clientToken); });
}

void Leaf::unregisterTask(uint16_t clientToken) {
    auto it = std::find_if(_registrations.begin(), _registrations.end(),
                           [clientToken](const auto& r) { return r->clientToken == clientToken; });
    if (it == _registrations.end()) {
        TESSAL_LOGD(kLeafStreamsTag, "{%p} stream not registered", static_cast<void*>(this));
        return;
    }
    std::unique_ptr<StreamRegistration> registration = std::move(*it);
    _registrations.erase(it);
    _byClientToken.erase(clientToken);
    // Copied now because the registration is destroyed before the request to the router is built.
    const uint16_t serverToken = registration->serverToken;
    // Only its own entry: the router may have given the token to a newer
    // registration since.
    if (serverToken != 0) {
        auto byServer = _byServerToken.find(serverToken);
        if (byServer != _byServerToken.end() && byServer->second == registration.get()) {
            _byServerToken.erase(byServer);
        }
    }
    if (registration->owner != nullptr) {
        // The owner hears Unregistered after the stream has left every map, so a re-registration
        // from the callback does not collide with it.
        registration->owner->onStreamDisconnected(this, clientToken, IStreamNotifications::Unregistered);
    }
    registration.reset();

    // The router is told only if it had given this stream a server token; a pending or never-sent
    // registration needs no unregistration.
    if (_started.load() && isLinkUp() && serverToken != 0) {
        TESSAL_LOGD(kLeafStreamsTag, "{%p} sending stream unregistration, ttms=%d", static_cast<void*>(this),
                    transactionTimeoutMs());
        ProtocolUtils::OutboundMessage request(_messageBufferPool.get(),
                                               ProtocolUtils::MessageType::unregisterStream_Request, &_writer);
        request.setValue(ProtocolUtils::Keys::kServerToken, serverToken);
        request.send(_transactions.begin(&Leaf::transactionTimeoutCallback, this,
                                         static_cast<uint32_t>(transactionTimeoutMs())));
    }
}

void Leaf::sendStreamBlob(uint16_t clientToken, ReferencedBuffer* buffer, bool mayUseUdp) {
    if (buffer == nullptr) {
        return;
    }
    // The extra reference keeps the buffer alive until the queued task runs; the task releases it
    // on every path, and if the task cannot be queued it is released here.
    buffer->addRef();
    if (!_executor.submit("sendStreamBlob",
                          [this, clientToken, buffer, mayUseUdp] { sendStreamTask(clientToken, buffer, mayUseUdp); })) {
        buffer->release();
    }
}

void Leaf::sendStreamTask(uint16_t clientToken, ReferencedBuffer* buffer, bool mayUseUdp) {
    if (!_started.load()) {
        buffer->release();
        return;
    }
    auto it = _byClientToken.find(clientToken);
    SharedKeyUdpStreamer* streamer = _udpStreamer.load();
    // An unknown token, or one still waiting for the router's token, drops the data without a log
    // line.
    if (it != _byClientToken.end() && it->second->serverToken != 0) {
        // Header, the router's token big-endian, the bytes: one copy.
        const size_t length = static_cast<size_t>(buffer->data().length());
        ReferencedBuffer* wire =
            _messageBufferPool->allocate(nullptr, ProtocolUtils::kHeaderSize + ProtocolUtils::kStreamIdSize + length);
        if (wire != nullptr) {
            if (ProtocolUtils::writeHeader(reinterpret_cast<ProtocolUtils::MessageHeader*>(wire->data().data()), 0,
                                           ProtocolUtils::MessageType::forwardStreamMessage, 0, buffer->data().data(),
                                           length, it->second->serverToken)) {
                const bool viaUdp =
                    mayUseUdp && streamer != nullptr && streamer->isRunning() && _routerUdpEnabled.load();
                if (viaUdp) {
                    streamer->enqueue(wire);
                } else if (!_writer.enqueueStreamData(wire)) {
                    // The connection takes less than the groups send: the
                    // newest packets go, the queue stays bounded.
                    _droppedStreamPackets.fetch_add(1, std::memory_order_relaxed);
                    TESSAL_LOG_LIMITED(TESSAL_LOGW, kLeafStreamsTag, this,
                                         "{%p} link send queue full - dropping stream packets",
                                         static_cast<void*>(this));
                }
            }
            // This task's reference to the wire buffer is dropped whether it was queued, sent by
            // UDP, refused, or the header could not be written.
            wire->release();
        }
    }
    // Recorded on every call, including dropped data, so the upload path reflects the current UDP
    // state.
    recordUploadPath(uploadViaUdp());
    buffer->release();
}

void Leaf::resetStreamRegistrations() {
    for (const auto& registration : _registrations) {
        // After this every registration counts as unasked, and the next sendPendingRegistrations
        // sends each again.
        registration->serverToken = 0;
        registration->pending = false;
    }
    _byServerToken.clear();
}

int32_t Leaf::transactionTimeoutMs() const {
    KhTracker* tracker = currentTracker();
    // With no current tracker the timeout is 10000 ms.
    return tracker != nullptr ? tracker->entry.transactionTimeoutMs : 10000;
}

void Leaf::sendPendingRegistrations() {
    if (!isLinkUp()) {
        return;
    }
    for (const auto& registration : _registrations) {
        // A registration that already has a server token, or is awaiting an answer or was denied,
        // is not sent again.
        if (registration->serverToken != 0 || registration->pending) {
            continue;
        }
        // Set before sending, so a second call before the answer does not send a duplicate
        // request.
        registration->pending = true;
        // The stream id is the group's id, which may come from outside.
        TESSAL_LOGD(kLeafStreamsTag, "{%p} sending stream registration for [%s/%s] [%u], ttms=%d",
                    static_cast<void*>(this), LimitedLog::Quoted(registration->missionId).c_str(),
                    LimitedLog::Quoted(registration->streamId).c_str(), registration->clientToken,
                    transactionTimeoutMs());
        namespace Keys = ProtocolUtils::Keys;
        ProtocolUtils::OutboundMessage request(_messageBufferPool.get(),
                                               ProtocolUtils::MessageType::registerStream_Request, &_writer);
        request.setString(Keys::kLeafId, _id);
        request.setString(Keys::kDeviceId, _deviceId);
        request.setString(Keys::kNodeId, _nodeId);
        request.setString(Keys::kMissionId, registration->missionId);
        request.setString(Keys::kStreamId, registration->streamId);
        request.setValue(Keys::kClientToken, registration->clientToken);
        request.setString(Keys::kMulticastReflectRxAddress, registration->multicastReflectRxAddress);
        // Ports go out as 16 bits, so only values from 0 to 65535 are kept unchanged.
        request.setValue(Keys::kMulticastReflectRxPort, static_cast<uint16_t>(registration->multicastReflectRxPort));
        request.setString(Keys::kMulticastReflectTxAddress, registration->multicastReflectTxAddress);
        request.setValue(Keys::kMulticastReflectTxPort, static_cast<uint16_t>(registration->multicastReflectTxPort));
        request.setValue(Keys::kForwardToUnicastMesh, registration->forwardToUnicastMesh);
        request.setValue(Keys::kSecurityLevel, registration->securityLevel);
        request.send(_transactions.begin(&Leaf::transactionTimeoutCallback, this,
                                         static_cast<uint32_t>(transactionTimeoutMs())));
    }
}

void Leaf::notifyStreamsOfLinkLoss() {
    for (const auto& registration : _registrations) {
        // Tokens and pending flags are left untouched; clearing them is resetStreamRegistrations'
        // job.
        if (registration->owner != nullptr) {
            registration->owner->onStreamDisconnected(this, registration->clientToken, IStreamNotifications::NoLink);
        }
    }
}

Leaf::StreamRegistration* Leaf::findRegistration(uint16_t clientToken) const {
    // A linear search of _registrations gives the same result as looking up _byClientToken.
    for (const auto& registration : _registrations) {
        if (registration->clientToken == clientToken) {
            return registration.get();
        }
    }
    return nullptr;
}

void Leaf::handleRegisterStreamResponse(ProtocolUtils::InboundMessage& message) {
    // On a payload that cannot be parsed, the registration it answers stays pending and is not
    // asked for again on this link.
    if (!message.parsePayload()) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafStreamsTag, this,
                           "{%p} handleIncoming_registerStream_Response - cannot parse payload",
                           static_cast<void*>(this));
        return;
    }
    std::string result;
    uint16_t clientToken = 0;
    uint16_t serverToken = 0;
    message.getString(ProtocolUtils::Keys::kResult, result);
    message.getU16(ProtocolUtils::Keys::kClientToken, clientToken);
    message.getU16(ProtocolUtils::Keys::kServerToken, serverToken);
    StreamRegistration* registration = findRegistration(clientToken);
    if (result == "OK") {
        if (registration != nullptr) {
            // An OK answer without a server token still tells the owner it is connected, but the
            // registration stays pending and has no server token, so sendStreamTask drops its
            // data.
            if (serverToken != 0) {
                registration->serverToken = serverToken;
                registration->pending = false;
                // A newer answer that gives the same server token replaces the entry, which is why
                // unregisterTask removes only its own.
                _byServerToken[serverToken] = registration;
            }
            if (registration->owner != nullptr) {
                registration->owner->onStreamConnected(this, clientToken);
            }
        } else {
            TESSAL_LOGD(kLeafStreamsTag, "{%p} handleIncoming_registerStream_Response cannot find client token %u",
                        static_cast<void*>(this), clientToken);
        }
    } else {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kLeafStreamsTag, this,
                           "{%p} handleIncoming_registerStream_Response - %s for token %u", static_cast<void*>(this),
                           LimitedLog::Quoted(result).c_str(), clientToken);
        if (registration != nullptr) {
            // Stays pending: not asked for again on this link.
            if (registration->owner != nullptr) {
                registration->owner->onStreamDisconnected(this, clientToken,
                                                          result == "NotAllowed"
                                                              ? IStreamNotifications::NotAllowed
                                                              : IStreamNotifications::GeneralDenial);
            }
        } else {
            TESSAL_LOGD(kLeafStreamsTag, "{%p} handleIncoming_registerStream_Response cannot find client token %u",
                        static_cast<void*>(this), clientToken);
        }
    }
    TESSAL_LOGD(kLeafStreamsTag, "{%p} (result='%s')", static_cast<void*>(this), LimitedLog::Quoted(result).c_str());
}

void Leaf::handleUnregisterStreamResponse(ProtocolUtils::InboundMessage& message) {
    // Only a parse failure is logged; nothing in the answer changes state, since the registration
    // was removed when the request was sent.
    if (!message.parsePayload()) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kLeafStreamsTag, this,
                           "{%p} handleIncoming_unregisterStream_Response - cannot parse payload",
                           static_cast<void*>(this));
    }
}

void Leaf::routeStreamMessage(ReferencedBuffer* buffer) {
    uint8_t* bytes = buffer->data().data();
    const auto* header = reinterpret_cast<const ProtocolUtils::MessageHeader*>(bytes);
    // The payload length is capped at the bytes actually held past the header, so a header that
    // declares more than arrived cannot make the owner read past the buffer.
    const size_t payloadLength = std::min<size_t>(header->payloadLength, buffer->data().length() - ProtocolUtils::kHeaderSize);
    if (payloadLength < ProtocolUtils::kStreamIdSize) {
        // No stream id: no stream to give it to.
        buffer->release();
        return;
    }
    uint16_t serverToken = 0;
    std::memcpy(&serverToken, bytes + ProtocolUtils::kHeaderSize, sizeof(serverToken));
    // The token arrives big-endian; for example, bytes 0x01 0x02 give server token 258.
    serverToken = ntohs(serverToken);
    // The host-order token is written back over the wire bytes in the buffer.
    std::memcpy(bytes + ProtocolUtils::kHeaderSize, &serverToken, sizeof(serverToken));
    auto it = _byServerToken.find(serverToken);
    if (it == _byServerToken.end()) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kLeafStreamsTag, this, "{%p} stream %u not found", static_cast<void*>(this),
                           serverToken);
    } else if (it->second->owner != nullptr) {
        const size_t offset = ProtocolUtils::kHeaderSize + ProtocolUtils::kStreamIdSize;
        // The owner gets the bytes after the stream id, and the buffer is released as soon as the
        // call returns.
        it->second->owner->onStreamPacketReceived(this, it->second->clientToken, bytes + offset,
                                                  payloadLength - ProtocolUtils::kStreamIdSize);
    }
    buffer->release();
}
