/*
 * Maps a group onto its JSON document through one field table, built once and used for both
 * reading and writing. readJson runs the table's read, which may raise. Only after that read
 * succeeds does it record whether "rtpProfile" was present and copy "_attached". writeJson writes
 * the table, then adds "_attached" when it is not null. Two predicates decide which router list a
 * written document carries.
 */
#include "config/Group.h"

#include "config/ListReader.h"

namespace ConfigurationObjects {

namespace {

// Only one router list is written: the cluster when it has entries, else the
// group-level list when it has; an example document shows both.
bool writesCluster(const Group& o) {
    // The cluster wins whenever it has entries, so a group that fills both writes only the
    // cluster; two cluster entries and three direct ones give "keltohubCluster" alone.
    return o.exampleMode || !o.keltohubCluster.keltohubs.empty();
}

bool writesRouterList(const Group& o) {
    // An empty cluster with one direct entry gives true here, and the cluster is left out; with
    // both empty, neither list is written outside example mode.
    return o.exampleMode || (o.keltohubCluster.keltohubs.empty() && !o.keltohubs.empty());
}

}  // namespace

// "type" and "id" are required and read first, with "bridgeTargetOutputDetail"
// between them: a document that fails on "id" leaves that member read. The
// profile counts only when the document carries one, and the attached value
// follows rules of its own (see readJson).
const FieldTable<Group>& Group::fields() {
    using C = Group;
    // Built on the first call and kept for the program's life, so every read and write walks the
    // same entries. Each writtenIf governs the entry just before it.
    static const auto table =
        FieldTable<C>(ReadStart::afterReset)
            .required("type", &C::type)
            .section("bridgeTargetOutputDetail", &C::bridgeTargetOutputDetail)
            .required("id", &C::id)
            .section("defaultAudioPriority", &C::defaultAudioPriority)
            .field("name", &C::name)
            .field("spokenName", &C::spokenName)
            .field("interfaceName", &C::interfaceName)
            .section("rx", &C::rx)
            .section("tx", &C::tx)
            .section("txOptions", &C::txOptions)
            .field("cryptoPassword", &C::cryptoPassword)
            .field("alias", &C::alias)
            .section("txAudio", &C::txAudio)
            .section("presence", &C::presence)
            .section("audio", &C::audio)
            .section("timeline", &C::timeline)
            .field("blockAdvertising", &C::blockAdvertising)
            .field("source", &C::source)
            .field("maxRxSecs", &C::maxRxSecs)
            .field("enableMulticastFailover", &C::enableMulticastFailover)
            .field("multicastFailoverSecs", &C::multicastFailoverSecs)
            .section("rtcpPresenceRx", &C::rtcpPresenceRx)
            .keep("presenceGroupAffinities", &C::presenceGroupAffinities)
            .field("disablePacketEvents", &C::disablePacketEvents)
            .field("rfc4733RtpPayloadId", &C::rfc4733RtpPayloadId)
            .section("priorityTranslation", &C::priorityTranslation)
            .field("stickyTidHangSecs", &C::stickyTidHangSecs)
            .field("anonymousAlias", &C::anonymousAlias)
            .field("lbCrypto", &C::lbCrypto)
            .section("appTransport", &C::appTransport)
            .field("allowLoopback", &C::allowLoopback)
            .section("rangerPackets", &C::rangerPackets)
            .section("txImpairment", &C::txImpairment)
            .section("rxImpairment", &C::rxImpairment)
            .field("securityLevel", &C::securityLevel)
            .field("languageCode", &C::languageCode)
            .field("synVoice", &C::synVoice)
            .section("rxCapture", &C::rxCapture)
            .section("txCapture", &C::txCapture)
            .field("blobRtpPayloadType", &C::blobRtpPayloadType)
            .field("inboundAliasGenerationPolicy", &C::inboundAliasGenerationPolicy)
            .section("gateIn", &C::gateIn)
            .field("ignoreAudioTraffic", &C::ignoreAudioTraffic)
            .strictList("keltohubs", &C::keltohubs)
            .writtenIf(writesRouterList)
            .section("keltohubCluster", &C::keltohubCluster)
            .writtenIf(writesCluster)
            .strictList("inboundRtpPayloadTypeTranslations", &C::inboundRtpPayloadTypeTranslations)
            .strictList("ignoreSources", &C::ignoreSources)
            .keep("specializerAffinities", &C::specializerAffinities)
            .section("rtpProfile", &C::rtpProfile)
            .writtenIf([](const C& o) { return o.hasRtpProfile || o.exampleMode; })
            .internal(&C::hasRtpProfile);
    return table;
}

void Group::readJson(const json& j, Group& o) {
    // Nothing below runs when this raises, so a failed read leaves hasRtpProfile and attached as
    // they were.
    fields().read(j, o);
    // Only the key's presence counts: "rtpProfile":null still sets the flag, and the profile is
    // then written back out.
    o.hasRtpProfile = j.contains("rtpProfile");
    auto attached = j.find("_attached");
    // Without "_attached" the member keeps what it held before, because the reset leaves it alone;
    // a reused group carries that old value into its next write.
    if (attached != j.end()) {
        o.attached = *attached;
    }
}

void Group::writeJson(json& j, const Group& o) {
    fields().write(j, o);
    // A null attached value adds no key, so only the table's keys are written.
    if (!o.attached.is_null()) {
        j["_attached"] = o.attached;
    }
}

void from_json(const json& j, std::vector<Group>& list) {
    readListStrict(j, list);
}

}  // namespace ConfigurationObjects
