// The test router's answers to what the link sends.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "tessal/transport/testing/TestRouter.h"
#include "tessal/transport/testing/TestRouterConnection.h"

namespace TestSupport {

namespace {

// Turns each message from the link into a Received record and answers it the way a router would.
// deliver splits the payload and hands it to onMessage. onMessage counts the message, stores a
// copy and reads the fault settings under _lock, then runs a registered handler or falls back to
// answerDefault. answerDefault picks a reply by message type, using onRegister, onPeerAuth,
// routeStream or an inline answer. Shared connection state is read or changed under _lock, and
// replies are sent after the lock is released.
const char* const kTestRouterDispatchTag = "TestRouter";

// Upper-case hex pairs only, as the link writes signatures.
bool upperHexToBytes(const std::string& text, std::string& out) {
    // Empty or odd-length text is refused because every byte needs two digits: "0A1" fails here,
    // while "0A1B" gives the bytes 0x0A and 0x1B.
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    // On a bad digit the function returns false with out holding only the bytes decoded before it;
    // lower-case a-f count as bad digits.
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // The high nibble comes first: "A5" gives (10 << 4) | 5 = 0xA5.
        out.push_back(static_cast<char>((high << 4) | low));
    }
    return true;
}

// Checks a SHA-256 signature over material by the key of the PEM certificate;
// "" when it holds, else why not.
std::string checkSignature(const std::string& certificatePem, const std::string& material,
                           const std::string& signatureHex) {
    std::string signature;
    if (!upperHexToBytes(signatureHex, signature)) {
        return "sig is not upper-case hex";
    }
    // The certificate is parsed from an in-memory BIO, which can be freed at once because the
    // parsed X509 is a separate object.
    BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr) {
        return "cert is not a PEM certificate";
    }
    // The key is borrowed from the certificate, so it is not freed on its own and must be used
    // before X509_free below.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The && chain stops at the first failing step. EVP_DigestVerify hashes the material with
    // SHA-256 and checks the decoded signature in one call, and only a return of 1 counts as
    // valid.
    const bool ok = key != nullptr && md != nullptr &&
                    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     reinterpret_cast<const unsigned char*>(material.data()), material.size()) == 1;
    EVP_MD_CTX_free(md);
    X509_free(certificate);
    return ok ? std::string() : "signature does not verify";
}

}  // namespace

// A stream message must start with a big-endian 16-bit token: the bytes 0x10 0x01 'h' 'i' give
// token 0x1001 and streamBytes "hi". A shorter one is recorded as an error but still delivered
// with token 0. Other non-empty payloads are parsed as JSON without exceptions, and one that fails
// to parse becomes null plus a recorded error.
void TestRouter::deliver(const ConnectionPtr& connection, const RouterWire::Header& header, std::string payload,
                         bool viaUdp) {
    Received m;
    m.connection = connection->id;
    m.server = connection->server;
    m.viaUdp = viaUdp;
    m.header = header;
    m.receivedNs = RouterInternal::steadyNs();
    if (header.type == RouterWire::tForwardStreamMessage) {
        if (payload.size() >= 2) {
            m.streamToken =
                static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
            m.streamBytes = payload.substr(2);
        } else {
            recordError(connection->id, "stream message without a stream token");
        }
    } else if (!payload.empty()) {
        m.json = nlohmann::json::parse(payload, nullptr, false);
        if (m.json.is_discarded()) {
            m.json = nullptr;
            recordError(connection->id, "payload of type " + std::to_string(header.type) + " is not JSON");
        }
    }
    // The payload is moved only after the token split and the JSON parse, which both read it.
    m.payload = std::move(payload);
    onMessage(connection, std::move(m));
}

// Booking happens under _lock, and the actions run outside it. With closeAfterMessages at 3, the
// third message closes the connection unanswered. The handler is copied so it can run without the
// lock. Waiters are woken before any answer is sent. A registered handler replaces the default
// answer, and the unanswered fault suppresses only the default answer.
void TestRouter::onMessage(const ConnectionPtr& connection, Received&& message) {
    Handler handler;
    bool unanswered = false;
    bool closeNow = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        ConnectionInfo& info = _infos[connection->id];
        ++info.messagesReceived;
        closeNow =
            _faults.closeAfterMessages > 0 && info.messagesReceived >= static_cast<size_t>(_faults.closeAfterMessages);
        auto it = _handlers.find(message.header.type);
        if (it != _handlers.end()) {
            handler = it->second;
        }
        unanswered = _faults.unanswered.count(message.header.type) != 0;
        keep(_messages, Received(message));
    }
    _changedSignal.notify_all();
    if (_options.logTraffic) {
        TESSAL_LOGI(kTestRouterDispatchTag, "[%llu] %s%s type %u, transaction %u: %s",
                    static_cast<unsigned long long>(connection->id), serverName(connection->server),
                    message.viaUdp ? " (by UDP)" : "", message.header.type, message.header.transactionId,
                    message.header.type == RouterWire::tForwardStreamMessage
                        ? ("stream " + std::to_string(message.streamToken) + ", " +
                           std::to_string(message.streamBytes.size()) + " bytes")
                              .c_str()
                        : LimitedLog::Quoted(message.payload).c_str());
    }
    if (closeNow) {
        close(connection->id);
        return;
    }
    if (handler) {
        handler(*this, message);
        return;
    }
    if (!unanswered) {
        answerDefault(connection, message);
    }
}

// Any type not listed here is recorded as an error and left unanswered.
void TestRouter::answerDefault(const ConnectionPtr& c, const Received& m) {
    const uint32_t id = m.header.transactionId;
    const nlohmann::json& j = m.json;
    switch (m.header.type) {
        case RouterWire::tRegisterStreamRequest:
            onRegister(c, m);
            break;
        case RouterWire::tUnregisterStreamRequest: {
            // A missing serverToken is answered as 0, and the reply is OK whether or not a
            // registration matched. Only an unsigned numeric token can remove a stream.
            nlohmann::json token = j.is_object() && j.contains("serverToken") ? j["serverToken"] : nlohmann::json(0);
            {
                std::lock_guard<std::mutex> guard(_lock);
                auto& streams = _infos[c->id].streams;
                for (auto it = streams.begin(); it != streams.end(); ++it) {
                    if (token.is_number_unsigned() && it->serverToken == token.get<uint64_t>()) {
                        streams.erase(it);
                        break;
                    }
                }
            }
            send(c->id, RouterWire::tUnregisterStreamResponse, id, {{"result", "OK"}, {"serverToken", token}});
            break;
        }
        case RouterWire::tForwardStreamMessage:
            routeStream(c, m);
            break;
        case RouterWire::tRoundtripRequest: {
            // Both timestamps come from steadyNs, so their gap is the time the message spent in
            // the router; clientTs is echoed, or 0 when absent.
            nlohmann::json answer = {{"serverIoRxTsNs", m.receivedNs}, {"serverIoTxTsNs", RouterInternal::steadyNs()}};
            answer["clientTs"] = j.is_object() && j.contains("clientTs") ? j["clientTs"] : nlohmann::json(0);
            send(c->id, RouterWire::tRoundtripResponse, id, answer);
            break;
        }
        case RouterWire::tEnableUdpStreaming: {
            bool withhold;
            {
                std::lock_guard<std::mutex> guard(_lock);
                withhold = _faults.withholdUdpEnable;
            }
            if (!withhold) {
                sendEnableUdpStreaming(c->id);
            }
            break;
        }
        case RouterWire::tDisableUdpStreaming: {
            {
                std::lock_guard<std::mutex> guard(_lock);
                _infos[c->id].udpStreamingOn = false;
            }
            changed();
            break;
        }
        case RouterWire::tHello: {
            // The router's own hello goes out with transaction 0. Media streaming info follows
            // only if the client also offered udpStreaming, the options allow it and a UDP port is
            // bound.
            send(c->id, RouterWire::tHello, 0, {{"capabilities", {"udpStreaming"}}});
            bool offered = false;
            if (j.is_object() && j.contains("capabilities") && j["capabilities"].is_array()) {
                for (const auto& capability : j["capabilities"]) {
                    offered = offered || capability == "udpStreaming";
                }
            }
            if (offered && _options.offerUdpStreaming && _ports[svUdp] != 0) {
                sendMediaStreamingInfo(c->id);
            }
            break;
        }
        case RouterWire::tPeerAuthResponse:
            onPeerAuth(c, m);
            break;
        default:
            recordError(c->id, "unexpected message type " + std::to_string(m.header.type));
            break;
    }
}

// With a registrationResult other than "OK", or with registrationTokenZero set, nothing is stored
// and serverToken 0 goes back with that result. When the token counter wraps to 0 it restarts at
// 0x1001. The generation is bumped even for a refused registration.
void TestRouter::onRegister(const ConnectionPtr& c, const Received& m) {
    const nlohmann::json& j = m.json;
    auto text = [&](const char* key) {
        return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    nlohmann::json clientToken = j.is_object() && j.contains("clientToken") ? j["clientToken"] : nlohmann::json(0);
    std::string result;
    uint16_t serverToken = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        result = _faults.registrationResult;
        if (result == "OK" && !_faults.registrationTokenZero) {
            serverToken = _nextServerToken++;
            if (_nextServerToken == 0) {
                _nextServerToken = 0x1001;
            }
            StreamRegistration r;
            r.serverToken = serverToken;
            // A negative or non-numeric clientToken is stored as 0, and a larger one is cut to 16
            // bits: 65537 becomes 1.
            r.clientToken = clientToken.is_number_unsigned() ? static_cast<uint16_t>(clientToken.get<uint64_t>()) : 0;
            r.missionId = text("missionId");
            r.streamId = text("streamId");
            _infos[c->id].streams.push_back(r);
        }
        ++_generation;
    }
    changed();
    send(c->id, RouterWire::tRegisterStreamResponse, m.header.transactionId,
         {{"clientToken", clientToken}, {"result", result}, {"serverToken", serverToken}});
}

// cert and sig are taken only when they are JSON strings. Without stored material for this
// connection the check fails at once. The outcome and its reason go into _peerAuths. The client
// gets a hello with "OK" or "Failed" under the request's transaction id.
void TestRouter::onPeerAuth(const ConnectionPtr& c, const Received& m) {
    PeerAuthSeen seen;
    seen.connection = c->id;
    const nlohmann::json& j = m.json;
    if (j.is_object() && j.contains("cert") && j["cert"].is_string()) {
        seen.certificatePem = j["cert"].get<std::string>();
    }
    if (j.is_object() && j.contains("sig") && j["sig"].is_string()) {
        seen.signatureHex = j["sig"].get<std::string>();
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        seen.material = c->lastMaterial;
    }
    if (seen.material.empty()) {
        seen.error = "no peerAuth_Request was sent on this connection";
    } else {
        seen.error = checkSignature(seen.certificatePem, seen.material, seen.signatureHex);
    }
    seen.valid = seen.error.empty();
    {
        std::lock_guard<std::mutex> guard(_lock);
        keep(_peerAuths, PeerAuthSeen(seen));
    }
    changed();
    send(c->id, RouterWire::tHello, m.header.transactionId, {{"peerAuth", seen.valid ? "OK" : "Failed"}});
}

// Bytes are accepted only for a server token this connection registered. Echo mode sends them back
// under the same token, tap mode passes them to sendTap, and any other mode drops them.
void TestRouter::routeStream(const ConnectionPtr& c, const Received& m) {
    bool known = false;
    StreamMode_t mode;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (const auto& r : _infos[c->id].streams) {
            known = known || r.serverToken == m.streamToken;
        }
        mode = _streamMode;
    }
    if (!known) {
        recordError(c->id, "stream message for token " + std::to_string(m.streamToken) +
                               ", which this connection did not register");
        return;
    }
    if (mode == smEcho) {
        sendStreamTo(c, m.streamToken, m.streamBytes, true);
    } else if (mode == smTap) {
        sendTap(m.streamBytes);
    }
}

}  // namespace TestSupport
