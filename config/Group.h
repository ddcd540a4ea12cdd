#pragma once

// The configuration of one group, which is also the group document: the JSON
// text that carries a group between the bridging configuration, the daemon and
// the engine. The daemon decides whether a group has changed by comparing the
// texts this writer produces, so equal members always give byte-identical text
// (compact, keys in ascending order).
//
// The reader is the one configuration reader that fails: a document that is
// not an object, or lacks a numeric "type" or a text "id", makes it raise the
// JSON library's error, and its callers treat the document as unreadable.
// Every other key falls back to its default silently.

#include "config/ConfigurationObject.h"
#include "config/GroupAudio.h"
#include "config/GroupPresence.h"
#include "config/GroupSources.h"
#include "config/GroupTranslations.h"
#include "config/Keltohub.h"
#include "config/NetworkAddress.h"
#include "config/NetworkTxOptions.h"
#include "config/RtpProfile.h"
#include "config/TransportTestSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

class Group : public ConfigurationObject<Group> {
public:
    enum Type_t : uint32_t {
        gtUnknown = 0,   // no kind; every document read sets one
        gtAudio = 1,     // RTP audio
        gtPresence = 2,  // packets carry presence descriptors
        gtRaw = 3,       // datagrams forwarded as they are
    };

    // Handed to each inbound RTP processor of the group.
    enum InboundAliasGenerationPolicy_t : uint32_t {};

    Type_t type = gtUnknown;
    GroupBridgeTargetOutputDetail bridgeTargetOutputDetail;
    GroupDefaultAudioPriority defaultAudioPriority;
    std::string id;  // groups are told apart by it
    std::string name;
    std::string spokenName;
    std::string interfaceName;
    NetworkAddress rx;  // direct receive address
    NetworkAddress tx;  // direct send address
    NetworkTxOptions txOptions;
    TxAudio txAudio;
    Presence presence;
    std::string cryptoPassword;  // hex key material; empty: no encryption
    bool lbCrypto = false;       // 2-byte IV index instead of a 16-byte IV
    // Router entries given directly, instead of keltohubCluster; a group that
    // fills both is refused by the engine.
    std::vector<Keltohub> keltohubs;
    KeltohubCluster keltohubCluster;
    Audio audio;
    GroupTimeline timeline;
    std::string alias;
    bool blockAdvertising = false;
    std::string source;  // where the document came from
    int32_t maxRxSecs = 0;
    bool enableMulticastFailover = false;
    int32_t multicastFailoverSecs = 10;
    NetworkAddress rtcpPresenceRx;
    std::vector<std::string> presenceGroupAffinities;  // group ids; empty matches all
    bool disablePacketEvents = false;
    int32_t rfc4733RtpPayloadId = 0;  // 0: no RFC 4733 events looked for
    std::vector<RtpPayloadTypeTranslation> inboundRtpPayloadTypeTranslations;
    GroupPriorityTranslation priorityTranslation;
    int32_t stickyTidHangSecs = 10;
    std::string anonymousAlias;
    GroupAppTransport appTransport;
    bool allowLoopback = false;  // keep received RTP carrying our own SSRC
    // Counts only when hasRtpProfile; otherwise the engine's profile applies.
    RtpProfile rtpProfile;
    RangerPackets rangerPackets;
    bool hasRtpProfile = false;  // the document read carried "rtpProfile"
    TransportImpairment txImpairment;
    TransportImpairment rxImpairment;
    std::vector<uint16_t> specializerAffinities;  // alias specializers muted locally
    uint32_t securityLevel = 0;
    std::vector<Source> ignoreSources;
    std::string languageCode;
    std::string synVoice;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    uint16_t blobRtpPayloadType = 66;
    InboundAliasGenerationPolicy_t inboundAliasGenerationPolicy{};
    AudioGate gateIn;
    bool ignoreAudioTraffic = false;

    // clear() puts every member back to its default; the attached value and
    // the example flags (the group's and its members') are left as they are.
    // serialize() gives the document as compact text, "{}" when it cannot be
    // written (a text member that is not valid UTF-8).
    static const FieldTable<Group>& fields();

    // from_json clears the group and reads it; it raises the JSON library's
    // error for a value that is not an object or whose "type" or "id" is
    // missing or mistyped. The group is then left with what was read so far
    // and must not be used.
    static void readJson(const json& j, Group& o);
    static void writeJson(json& j, const Group& o);
};

// Reads a list of group documents; raises when the value is not an array or any
// element cannot be read, and replaces the list only when all were read.
void from_json(const json& j, std::vector<Group>& list);

}  // namespace ConfigurationObjects
