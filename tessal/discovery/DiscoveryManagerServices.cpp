// The discovery manager's services and assets: SSDP notices of Orrelan
// devices, services reported by the platform, the fetches of their
// configurations, the assets made from them, and Cistech GV1 announcements.

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/Digester.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/discovery/CistechAnnouncement.h"
#include "tessal/discovery/DiscoveryManager.h"
#include "tessal/discovery/DiscoveryShared.h"
#include "tessal/discovery/IDiscoveryListener.h"
#include "tessal/discovery/OrrelanParser.h"
#include "tessal/discovery/SsdpNotice.h"
#include "tessal/discovery/TrelliswareParser.h"
#include "tessal/transport/http/UrlRetriever.h"

namespace {

// Log tag shared by every log call in this file, including the rate-limited ones.
const char* const kDiscoveryServicesTag = "DiscoveryManager";

// Each fetch of an interrogation owns one distinct bit, so OR-ing finished fetches into the
// context mask shows which are done. Orrelan needs only 1; Trellisware needs 2 and 4, which make a
// mask of 6.
constexpr uint64_t kOrrelanBit = 1;
constexpr uint64_t kTrelliswareBit = 2;
constexpr uint64_t kVoiceGatewayBit = 4;

// Current time in milliseconds as Utils::steadyNowMs gives it. Every expiry set in this file is
// counted from it.
uint64_t servicesNowMs() { return static_cast<uint64_t>(Utils::steadyNowMs()); }

// True only for a non-empty text whose first character is '@'. admitAsset refuses a hub
// certificate, key or CA entry written this way.
bool isLocalReference(const std::string& text) { return !text.empty() && text[0] == '@'; }

// The sender's address kept with a received datagram; false when the buffer
// holds none.
bool datagramSender(ReferencedBuffer* buffer, struct sockaddr_storage& sender) {
    // Side data of 16 bytes or fewer is taken as holding no address, and so is a null data
    // pointer.
    if (buffer->sideData().length() <= 16 || buffer->sideData().data() == nullptr) {
        return false;
    }
    // Zeroing first means a copy shorter than sockaddr_storage leaves the rest zero. A longer one
    // is cut at sizeof(sender).
    sender = {};
    std::memcpy(&sender, buffer->sideData().data(),
                std::min<size_t>(sizeof(sender), static_cast<size_t>(buffer->sideData().length())));
    return true;
}

}  // namespace

// ---- SSDP ----

bool DiscoveryManager::processSsdpPacket(ReferencedBuffer* buffer) {
    // Every path returns true, whether the notice was stored, refreshed or dropped. A datagram
    // that does not parse as a notice is dropped without any log line.
    SsdpNotice::Notice notice;
    if (!SsdpNotice::parse(reinterpret_cast<const char*>(buffer->data().data()),
                           static_cast<size_t>(buffer->data().length()), notice)) {
        return true;
    }
    struct sockaddr_storage sender {};
    // A notice is acted on only when its location names an address of the datagram's sender, so
    // the configuration fetch can only go to the host that sent the notice.
    if (!datagramSender(buffer, sender) || !SsdpNotice::locationIsSender(notice.location, sender)) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kDiscoveryServicesTag, this,
                           "{%p} ssdp notice of '%s' ignored: its location '%s' is not an address of its sender '%s'",
                           static_cast<void*>(this), LimitedLog::Quoted(notice.id).c_str(),
                           LimitedLog::Quoted(notice.location).c_str(), SsdpNotice::senderAddressText(sender).c_str());
        return true;
    }

    const uint64_t now = servicesNowMs();
    // The shared recursive lock is taken here and is still held when platformServiceDiscovered
    // reaches startInterrogation, which locks it again. A non-recursive mutex would deadlock on
    // that path.
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    auto it = _services.find(notice.id);
    if (it != _services.end()) {
        // With the same or an older version, only the expiry moves. For example, with cv 3 stored
        // and cv 3 heard with ageSecs 1800, the expiry becomes now + 1,800,000 ms and no fetch
        // starts. A newer version drops the entry and its assets and falls through to fetch again.
        if (it->second->service.configurationVersion >= notice.version) {
            it->second->expiry = now + static_cast<uint64_t>(notice.ageSecs) * 1000;
            return true;
        }
        // Assets whose serviceId equals the notice id, compared case-insensitively, are reported
        // undiscovered before the old entry is freed.
        removeAssetsOfService(notice.id.c_str());
        delete it->second;
        _services.erase(it);
    }
    // A service that cannot be fetched now is not stored, so that its next
    // notice tries again.
    if (_services.size() >= kMaxEntries) {
        warnBound("services", notice.id);
        return true;
    }
    // The fetch bound is checked here as well. If the entry were stored while startInterrogation
    // refused the fetch, the next notice of the same version would only refresh its expiry and
    // never fetch.
    if (_interrogations.size() >= kMaxInterrogations) {
        warnBound("configuration fetches", notice.id);
        return true;
    }

    TESSAL_LOGD(kDiscoveryServicesTag, "{%p} ssdp orrelan device %s, cv=%ld, location=%s, validAgeSecs=%ld",
                static_cast<void*>(this), LimitedLog::Quoted(notice.id).c_str(), static_cast<long>(notice.version),
                LimitedLog::Quoted(notice.location).c_str(), static_cast<long>(notice.ageSecs));
    // The entry is stored before the platform path runs. A later notice of the same version then
    // only refreshes it, even when that path fetches nothing, for example while the manager is not
    // started.
    auto* entry = new DiscoveredServiceEntry();
    entry->expiry = now + static_cast<uint64_t>(notice.ageSecs) * 1000;
    entry->service.id = notice.id;
    entry->service.type = kOrrelanServiceType;
    entry->service.name = "SSDP Device";
    entry->service.uri = notice.location;
    entry->service.configurationVersion = notice.version;
    _services[notice.id] = entry;
    // The stored service is serialized and fed through the same entry point as a platform-reported
    // service, so SSDP devices reach startInterrogation by the same parse and type checks.
    const std::string json = entry->service.serialize();
    platformServiceDiscovered(notice.id.c_str(), json.c_str());
    return true;
}

// ---- Platform services ----

void DiscoveryManager::platformServiceDiscovered(const char* key, const char* json) {
    // Nothing is logged or fetched until the manager is started.
    if (!_started) {
        return;
    }
    TESSAL_LOGD(kDiscoveryServicesTag, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this),
                LimitedLog::Quoted(key).c_str(), LimitedLog::Quoted(json).c_str());
    platformServiceRediscovered(key, json);
}

void DiscoveryManager::platformServiceRediscovered(const char* key, const char* json) {
    if (!_started) {
        return;
    }
    TESSAL_LOGD(kDiscoveryServicesTag, "{%p} platformServiceRediscovered %s, %s", static_cast<void*>(this),
                LimitedLog::Quoted(key).c_str(), LimitedLog::Quoted(json).c_str());
    // A null, empty or unparsable document is rejected, and so is any type other than the Orrelan
    // and Trellisware service types. Otherwise one interrogation starts, and a null key becomes an
    // empty string.
    ConfigurationObjects::PlatformDiscoveredService service;
    if (json == nullptr || *json == '\0' || !service.deserialize(json)) {
        TESSAL_LOGE(kDiscoveryServicesTag, "{%p} platformServiceRediscovered failed to parse notification information",
                    static_cast<void*>(this));
        return;
    }
    if (service.type != kOrrelanServiceType && service.type != kTrelliswareServiceType) {
        TESSAL_LOGW(kDiscoveryServicesTag, "{%p} platformServiceRediscovered does not support '%s'",
                    static_cast<void*>(this), LimitedLog::Quoted(service.type).c_str());
        return;
    }
    startInterrogation(key != nullptr ? key : "", service);
}

void DiscoveryManager::platformServiceUndiscovered(const char* key) {
    if (!_started) {
        return;
    }
    TESSAL_LOGE(kDiscoveryServicesTag, "{%p} TODO platformServiceUndiscovered %s", static_cast<void*>(this),
                LimitedLog::Quoted(key).c_str());
    // removeAssetsOfService takes no lock itself, so each of its callers in this file holds the
    // shared one around it.
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    removeAssetsOfService(key);
}

void DiscoveryManager::removeAssetsOfService(const char* serviceId) {
    // A null or empty id matches nothing, so entries with an empty serviceId are never removed
    // here. These are the host-keyed entries and the Cistech ones.
    if (serviceId == nullptr || *serviceId == '\0' || _assets.empty()) {
        return;
    }
    for (auto it = _assets.begin(); it != _assets.end();) {
        // The comparison ignores ASCII case, so a service id differing only in case still removes
        // its assets.
        if (strcasecmp(it->second->serviceId.c_str(), serviceId) != 0) {
            ++it;
            continue;
        }
        // id refers into the entry, so the listener must be told before the delete below. erase
        // returns the next iterator, which keeps the loop valid while entries are removed.
        const std::string& id = it->second->asset.group.id;
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kDiscoveryServicesTag, this,
                           "asset '%s' has removed due to it's hosting service being removed",
                           LimitedLog::Quoted(id).c_str());
        if (_listener != nullptr) {
            _listener->onAssetUndiscovered(id.c_str(), it->second->json.c_str());
        }
        delete it->second;
        it = _assets.erase(it);
    }
}

// ---- Fetches ----

bool DiscoveryManager::startInterrogation(const std::string& key,
                                          const ConfigurationObjects::PlatformDiscoveredService& s) {
    // The lock guards both this object's fetch set and the shared retriever set that startFetch
    // fills.
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    if (_interrogations.size() >= kMaxInterrogations) {
        warnBound("configuration fetches", key);
        return false;
    }
    auto* context = new InterrogationContext();
    context->listener = _listener;
    context->owner = this;
    context->serviceKey = key;
    _interrogations.insert(context);
    // High-water mark of contexts in flight at once.
    _maxInterrogations = std::max(_maxInterrogations, _interrogations.size());

    if (s.type == kOrrelanServiceType) {
        const bool https = strncasecmp(s.uri.c_str(), "https://", 8) == 0;
        startFetch(context, s.address.address, s.address.port, s.uri, https, _config.orrelan.security,
                   &_config.orrelan.tls, kOrrelanBit);
    } else {
        // The second fetch is started only after the first is set up: a
        // context both fail at once is reported when the second bit is in.
        startFetch(context, s.address.address, 443, "/raw/tww/configuration", true, _config.trellisware.security,
                   nullptr, kTrelliswareBit);
        startFetch(context, s.address.address, 443, "/raw/voice_gateway/configuration", true,
                   _config.trellisware.security, nullptr, kVoiceGatewayBit);
    }
    // Returns true once the context is registered, also when a fetch could not start. That outcome
    // is logged through finishInterrogationLocked instead.
    return true;
}

bool DiscoveryManager::startFetch(InterrogationContext* context, const std::string& host, int port,
                                  const std::string& url, bool https,
                                  const ConfigurationObjects::SecurityCertificate& identity,
                                  const ConfigurationObjects::Tls* tls, uint64_t bit) {
    // Lock held by the caller.
    Discovery::SharedState& shared = Discovery::sharedState();
    // Each retriever is in the shared active set from creation until it completes or fails to
    // start.
    auto* retriever = new UrlRetriever();
    shared.activeRetrievers.insert(retriever);
    retriever->setHost(host);
    retriever->setPort(port);
    retriever->setUrl(url);
    retriever->setHttps(https);
    // The client certificate, its key and the TLS settings are applied only for HTTPS.
    if (https) {
        retriever->setCertificate(identity.certificate, identity.key);
        retriever->setTls(tls);
    }
    retriever->setContext(context);
    // The bit is captured per retriever, so the completion knows which fetch of the context
    // finished.
    retriever->setCompletionCallback([bit](UrlRetriever* r) { onInterrogationCompleted(r, bit); });
    retriever->setMethod("GET");
    if (retriever->fetchAsync()) {
        return true;
    }
    // Nothing will complete this bit: the interrogation fails now.
    TESSAL_LOG_LIMITED(TESSAL_LOGW, kDiscoveryServicesTag, this, "{%p} could not start fetching '%s'",
                       static_cast<void*>(this), LimitedLog::Quoted(url).c_str());
    // The retriever is freed here since no completion will run for it. Its bit is marked done and
    // failed so the context can still finish. For example, a Trellisware context whose first fetch
    // cannot start has mask 2 and waits; the second fetch brings it to 6, and it is reported
    // failed.
    shared.activeRetrievers.erase(retriever);
    delete retriever;
    context->mask |= bit;
    context->failed = true;
    finishInterrogationLocked(context);
    return false;
}

void DiscoveryManager::onInterrogationCompleted(UrlRetriever* retriever, uint64_t bit) {
    Discovery::SharedState& shared = Discovery::sharedState();
    std::lock_guard<std::recursive_mutex> lock(shared.lock);
    // startFetch set the context pointer. With a null one, only the retriever bookkeeping is done.
    auto* context = static_cast<InterrogationContext*>(retriever->getContext());
    // A retriever is moved from the active set to the finished list once. One no longer in the
    // active set is not queued again.
    if (shared.activeRetrievers.erase(retriever) != 0) {
        shared.finishedRetrievers.push_back(retriever);
    }
    if (context == nullptr) {
        return;
    }
    context->mask |= bit;
    // Success needs HTTP 200 and a non-empty body. The voice gateway body goes to result2 and
    // every other body to result1, which fixes the argument order the listener receives.
    if (retriever->getHttpStatus() == 200 && retriever->getResponseSize() > 0) {
        std::string body(reinterpret_cast<const char*>(retriever->getResponseData()), retriever->getResponseSize());
        (bit == kVoiceGatewayBit ? context->result2 : context->result1) = std::move(body);
    } else {
        // The failed flag is never cleared, so a later successful fetch of the same context cannot
        // undo it.
        context->failed = true;
    }
    finishInterrogationLocked(context);
}

void DiscoveryManager::finishInterrogationLocked(InterrogationContext* context) {
    // Nothing happens until every bit of one kind is in: mask 1 for Orrelan, 6 for Trellisware. A
    // Trellisware context at 2 or 4 keeps waiting for its other fetch.
    const bool orrelan = context->mask == kOrrelanBit;
    const bool trellisware = context->mask == (kTrelliswareBit | kVoiceGatewayBit);
    if (!orrelan && !trellisware) {
        return;
    }
    // One failed fetch fails the whole interrogation, and the listener hears nothing. On success
    // the listener gets the body or bodies; it is the listener copied into the context when the
    // interrogation started, not the current one.
    if (context->failed && orrelan) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kDiscoveryServicesTag, context->owner, "orrelan interrogation failed");
    } else if (context->failed) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kDiscoveryServicesTag, context->owner, "trellisware interrogation failed");
    } else if (orrelan) {
        TESSAL_LOGD(kDiscoveryServicesTag, "orrelan interrogation succeeded");
        if (context->listener != nullptr) {
            context->listener->onForwardOrrelanQueryToActiveDiscoveryManager(context->result1.c_str());
        }
    } else {
        TESSAL_LOGD(kDiscoveryServicesTag, "trellisware interrogation succeeded");
        if (context->listener != nullptr) {
            context->listener->onForwardTrelliswareQueryToActiveDiscoveryManager(context->result1.c_str(),
                                                                                 context->result2.c_str());
        }
    }
    // The context leaves its owner's set before being freed, so the bound in startInterrogation
    // counts only live contexts.
    if (context->owner != nullptr) {
        context->owner->_interrogations.erase(context);
    }
    // The retrievers keep the pointer; none of them reads it again.
    delete context;
}

// ---- Results ----

bool DiscoveryManager::admitAsset(ConfigurationObjects::TalkgroupAsset& asset) {
    // Refuses the whole asset when any hub certificate, key or CA entry starts with '@', in the
    // group's own hubs or its cluster's hubs. An admitted asset is changed in place, with receive
    // and transmit capture turned off.
    auto& g = asset.group;
    // The document comes from a device on the network: it may not make this
    // node read its own files or certificate store, nor write captures.
    bool localMaterial = false;
    // Once a reference is found the flag stays true, and the loops still run over every hub.
    auto check = [&localMaterial](const std::vector<ConfigurationObjects::Keltohub>& hubs) {
        for (const auto& hub : hubs) {
            localMaterial = localMaterial || isLocalReference(hub.certificate) ||
                            isLocalReference(hub.certificateKey);
            for (const auto& ca : hub.caCertificates) {
                localMaterial = localMaterial || isLocalReference(ca);
            }
        }
    };
    check(g.keltohubs);
    check(g.keltohubCluster.keltohubs);
    if (localMaterial) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kDiscoveryServicesTag, this,
                           "{%p} asset '%s' refused: its group refers to local certificate material",
                           static_cast<void*>(this), LimitedLog::Quoted(g.id).c_str());
        return false;
    }
    // Capture is switched off whatever the document asked for, and the caller stores the asset as
    // changed here.
    g.rxCapture.enabled = false;
    g.txCapture.enabled = false;
    return true;
}

void DiscoveryManager::applyAssetsLocked(std::vector<ConfigurationObjects::TalkgroupAsset>& assets,
                                         bool keyedByHost) {
    for (auto& asset : assets) {
        if (!admitAsset(asset)) {
            continue;
        }
        // Trellisware assets are keyed by host id and Orrelan ones by group id. With host keys,
        // two assets of one host in the same batch share one entry: the second overwrites the
        // first and is reported as rediscovered.
        const std::string key = keyedByHost ? asset.hostId : asset.group.id;
        auto it = _assets.find(key);
        const bool discovered = it == _assets.end();
        DiscoveredAssetEntry* entry = nullptr;
        if (discovered) {
            // The bound applies only to new keys; updating an existing entry is always allowed.
            if (_assets.size() >= kMaxEntries) {
                warnBound("assets", key);
                continue;
            }
            entry = new DiscoveredAssetEntry();
            // serviceId is recorded only for group-keyed entries, and only when the entry is
            // created. This is what lets removeAssetsOfService find them later.
            if (!keyedByHost) {
                entry->serviceId = asset.hostId;
            }
            _assets[key] = entry;
        } else {
            entry = it->second;
        }
        // An existing entry is overwritten, its JSON rebuilt and reported rediscovered, even when
        // nothing changed.
        entry->asset = asset;
        entry->json = entry->asset.group.serialize();
        // The expiry is the largest uint64_t value, so no current time is ever past it.
        entry->expiry = std::numeric_limits<uint64_t>::max();
        const char* id = entry->asset.group.id.c_str();
        if (discovered) {
            TESSAL_LOGD(kDiscoveryServicesTag, "{%p} discovered asset [%s]", static_cast<void*>(this),
                        LimitedLog::Quoted(id).c_str());
            if (_listener != nullptr) {
                _listener->onAssetDiscovered(id, entry->json.c_str());
            }
        } else {
            TESSAL_LOGD(kDiscoveryServicesTag, "{%p} rediscovered asset [%s]", static_cast<void*>(this),
                        LimitedLog::Quoted(id).c_str());
            if (_listener != nullptr) {
                _listener->onAssetRediscovered(id, entry->json.c_str());
            }
        }
    }
}

// Parsing runs before the lock is taken, and only the apply step holds it. A parse failure leaves
// every stored asset as it was.
void DiscoveryManager::onOrrelanQueryResult(const char* document) {
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (!OrrelanParser::parse(assets, document)) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kDiscoveryServicesTag, this, "failed to parse orrelan configuration");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    applyAssetsLocked(assets, false);
}

// The radio and gateway documents are parsed together. A failure logs once and applies nothing
// from either.
void DiscoveryManager::onTrelliswareQueryResult(const char* radioDocument, const char* gatewayDocument) {
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (!TrelliswareParser::internalParse(assets, radioDocument, gatewayDocument)) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kDiscoveryServicesTag, this, "failed to parse trellisware configuration");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    applyAssetsLocked(assets, true);
}

// ---- Cistech GV1 ----

bool DiscoveryManager::processCistechPacket(ReferencedBuffer* buffer) {
    // Every path returns true. A packet without the GV1 signature, or without a usable sender
    // address, is dropped with a log line.
    TESSAL_LOGD(kDiscoveryServicesTag, "{%p} packet receiver processing cistech packet", static_cast<void*>(this));
    const uint8_t* bytes = buffer->data().data();
    const size_t length = static_cast<size_t>(buffer->data().length());
    if (!CistechAnnouncement::hasSignature(bytes, length)) {
        TESSAL_LOGD(kDiscoveryServicesTag, "{%p} packet does not contain cistech gv1 signature",
                    static_cast<void*>(this));
        return true;
    }
    const CistechAnnouncement::Fields fields = CistechAnnouncement::readFields(bytes, length);
    struct sockaddr_storage sender {};
    if (!datagramSender(buffer, sender)) {
        TESSAL_LOGE(kDiscoveryServicesTag, "{%p} no source ip address information", static_cast<void*>(this));
        return true;
    }
    const std::string senderText = SsdpNotice::senderAddressText(sender);
    if (senderText.empty()) {
        TESSAL_LOGE(kDiscoveryServicesTag, "{%p} source ip address could not be determined", static_cast<void*>(this));
        return true;
    }
    const std::string material = fields.name + "|" + fields.address + "|" + fields.port + "@" + senderText;
    const std::string id = Utils::toLowerAscii(Crypto::md5Hex(material.data(), material.size()));

    const uint64_t now = servicesNowMs();
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    auto it = _assets.find(id);
    const bool discovered = it == _assets.end();
    DiscoveredAssetEntry* entry = nullptr;
    // The group is built only on first sight. Later packets with the same id only refresh the
    // expiry and report rediscovery with the stored JSON.
    if (discovered) {
        if (_assets.size() >= kMaxEntries) {
            warnBound("assets", id);
            return true;
        }
        entry = new DiscoveredAssetEntry();
        entry->asset.hostId = id;
        auto& g = entry->asset.group;
        g.type = ConfigurationObjects::Group::gtAudio;
        g.id = id;
        g.name = fields.name;
        g.source = kCistechSource;
        g.rx.address = g.tx.address = g.rtcpPresenceRx.address = fields.address;
        uint32_t port = 0;
        // A port that is empty or starts with '+' counts as unparsed. A parsed 7000 gives rx and
        // tx 7000 and RTCP presence 7001. 65535 gives 65535 and 0. 70000, or an unparsed port,
        // gives 0 for all three.
        const bool parsed = fields.port.empty() || fields.port[0] == '+' ? false
                                                                         : Utils::parseUint32(fields.port.c_str(), &port);
        const int32_t p = parsed && port < 65536 ? static_cast<int32_t>(port) : 0;
        g.rx.port = g.tx.port = p;
        g.rtcpPresenceRx.port = parsed && port <= 65534 ? p + 1 : 0;
        g.txAudio.encoder = 1;
        g.txAudio.framingMs = 20;
        entry->json = g.serialize();
        _assets[id] = entry;
    } else {
        entry = it->second;
    }
    // A negative age timeout is clamped to 0, which makes the expiry the current time.
    entry->expiry = now + static_cast<uint64_t>(std::max<int32_t>(0, _config.cistech.ageTimeoutMs));
    if (discovered) {
        TESSAL_LOGD(kDiscoveryServicesTag, "{%p} discovered asset [%s]", static_cast<void*>(this), id.c_str());
        if (_listener != nullptr) {
            _listener->onAssetDiscovered(id.c_str(), entry->json.c_str());
        }
    } else {
        TESSAL_LOGD(kDiscoveryServicesTag, "{%p} rediscovered asset [%s]", static_cast<void*>(this), id.c_str());
        if (_listener != nullptr) {
            _listener->onAssetRediscovered(id.c_str(), entry->json.c_str());
        }
    }
    return true;
}
