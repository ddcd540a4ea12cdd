#include "config/Group.h"

#include "config/ListReader.h"

namespace ConfigurationObjects {

namespace {

// A "type" must be a JSON number; a boolean, which the library would convert,
// is refused like any other type.
Group::Type_t readRequiredType(const json& j) {
    const json& v = j.at("type");
    if (!v.is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    }
    Group::Type_t type = Group::gtUnknown;
    Json::convert(v, type);  // a number outside 64 bits leaves gtUnknown
    return type;
}

// Each element a number or a boolean cut to 16 bits; the list is replaced only
// when every element converts.
void readSpecializerAffinities(const json& j, std::vector<uint16_t>& list) {
    readCaught([&] {
        auto it = j.find("specializerAffinities");
        if (it == j.end() || !it->is_array()) {
            return;
        }
        std::vector<uint16_t> items;
        items.reserve(it->size());
        for (const auto& e : *it) {
            uint16_t v = 0;
            if (!Json::convert(e, v)) {
                return;
            }
            items.push_back(v);
        }
        list = std::move(items);
    });
}

template <typename L>
void readListIfPresent(const json& j, const char* key, L& list) {
    readCaught([&] {
        auto it = j.find(key);
        if (it != j.end()) {
            from_json(*it, list);
        }
    });
}

}  // namespace

// Members read and written by the table. type, id and bridgeTargetOutputDetail
// are read first and by hand (the first two are required); rtpProfile, the two
// router lists, the lists of sub-documents, specializerAffinities and the
// attached value follow rules of their own.
const FieldTable<Group>& Group::fields() {
    using C = Group;
    static const auto table =
        FieldTable<C>()
            .section("defaultAudioPriority", &C::defaultAudioPriority)
            .field("name", &C::name, "")
            .field("spokenName", &C::spokenName, "")
            .field("interfaceName", &C::interfaceName, "")
            .section("rx", &C::rx)
            .section("tx", &C::tx)
            .section("txOptions", &C::txOptions)
            .field("cryptoPassword", &C::cryptoPassword, "")
            .field("alias", &C::alias, "")
            .section("txAudio", &C::txAudio)
            .section("presence", &C::presence)
            .section("audio", &C::audio)
            .section("timeline", &C::timeline)
            .field("blockAdvertising", &C::blockAdvertising, false)
            .field("source", &C::source, "")
            .field("maxRxSecs", &C::maxRxSecs, 0)
            .field("enableMulticastFailover", &C::enableMulticastFailover, false)
            .field("multicastFailoverSecs", &C::multicastFailoverSecs, 10)
            .section("rtcpPresenceRx", &C::rtcpPresenceRx)
            .keep("presenceGroupAffinities", &C::presenceGroupAffinities, {})
            .field("disablePacketEvents", &C::disablePacketEvents, false)
            .field("rfc4733RtpPayloadId", &C::rfc4733RtpPayloadId, 0)
            .section("priorityTranslation", &C::priorityTranslation)
            .field("stickyTidHangSecs", &C::stickyTidHangSecs, 10)
            .field("anonymousAlias", &C::anonymousAlias, "")
            .field("lbCrypto", &C::lbCrypto, false)
            .section("appTransport", &C::appTransport)
            .field("allowLoopback", &C::allowLoopback, false)
            .section("rangerPackets", &C::rangerPackets)
            .section("txImpairment", &C::txImpairment)
            .section("rxImpairment", &C::rxImpairment)
            .field("securityLevel", &C::securityLevel, 0)
            .field("languageCode", &C::languageCode, "")
            .field("synVoice", &C::synVoice, "")
            .section("rxCapture", &C::rxCapture)
            .section("txCapture", &C::txCapture)
            .field("blobRtpPayloadType", &C::blobRtpPayloadType, 66)
            .field("inboundAliasGenerationPolicy", &C::inboundAliasGenerationPolicy, InboundAliasGenerationPolicy_t{})
            .section("gateIn", &C::gateIn)
            .field("ignoreAudioTraffic", &C::ignoreAudioTraffic, false);
    return table;
}

void Group::clear() {
    fields().clear(*this);
    type = gtUnknown;
    bridgeTargetOutputDetail.clear();
    id.clear();
    keltohubs.clear();
    keltohubCluster.clear();
    inboundRtpPayloadTypeTranslations.clear();
    rtpProfile.clear();
    hasRtpProfile = false;
    specializerAffinities.clear();
    ignoreSources.clear();
}

void from_json(const json& j, Group& o) {
    o.clear();

    o.type = readRequiredType(j);
    readSection(j, "bridgeTargetOutputDetail", o.bridgeTargetOutputDetail);
    o.id = j.at("id").get<std::string>();

    Group::fields().read(j, o);
    getOptional(o.keltohubs, j);
    readSection(j, "keltohubCluster", o.keltohubCluster);
    readListIfPresent(j, "inboundRtpPayloadTypeTranslations", o.inboundRtpPayloadTypeTranslations);
    readListIfPresent(j, "ignoreSources", o.ignoreSources);
    readSpecializerAffinities(j, o.specializerAffinities);

    auto profile = j.find("rtpProfile");
    if (profile != j.end()) {
        readCaught([&] { from_json(*profile, o.rtpProfile); });
        o.hasRtpProfile = true;
    }

    auto attached = j.find("_attached");
    if (attached != j.end()) {
        o.attached = *attached;
    }
}

void to_json(json& j, const Group& o) {
    Group::fields().write(j, o);
    j["type"] = Json::toJson(o.type);
    to_json(j["bridgeTargetOutputDetail"], o.bridgeTargetOutputDetail);
    j["id"] = o.id;
    j["inboundRtpPayloadTypeTranslations"] = writeObjectList(o.inboundRtpPayloadTypeTranslations);
    j["ignoreSources"] = writeObjectList(o.ignoreSources);
    json affinities = json::array();
    for (uint16_t a : o.specializerAffinities) {
        affinities.push_back(Json::toJson(a));
    }
    j["specializerAffinities"] = std::move(affinities);

    if (!o.attached.is_null()) {
        j["_attached"] = o.attached;
    }
    if (o.hasRtpProfile || o.exampleMode) {
        to_json(j["rtpProfile"], o.rtpProfile);
    }
    // Only one router list is written: the cluster when it has entries, else
    // the group-level list when it has; an example document shows both.
    if (o.exampleMode) {
        to_json(j["keltohubCluster"], o.keltohubCluster);
        to_json(j["keltohubs"], o.keltohubs);
    } else if (!o.keltohubCluster.keltohubs.empty()) {
        to_json(j["keltohubCluster"], o.keltohubCluster);
    } else if (!o.keltohubs.empty()) {
        to_json(j["keltohubs"], o.keltohubs);
    }
}

void from_json(const json& j, std::vector<Group>& list) {
    readListStrict(j, list);
}

}  // namespace ConfigurationObjects
