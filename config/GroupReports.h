#pragma once

// The documents a group reports its events with: a connection coming up or
// going down, the outcome of a transmit request, its error counters and the
// talkers it is receiving. Groups fill and write them; nothing reads them back.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

class GroupConnectionDetail : public ConfigurationObject<GroupConnectionDetail> {
public:
    enum ConnectionType_t : uint32_t {
        ctUndefined = 0,
        ctDirectDatagram = 1,  // multicast or unicast socket of the group
        ctKeltohubStream = 2,  // the group's stream on a Keltohub link
    };

    static const FieldTable<GroupConnectionDetail>& fields();

    // {"groupConnectionDetail":{...}}; "{}" when a text is not valid UTF-8.
    std::string serialize(int indent = -1) const;

    std::string id;
    ConnectionType_t connectionType = ctUndefined;
    // Direct: "rxAddress:rxPort/txAddress:txPort"; link stream: the router's
    // "address:port".
    std::string peer;
    bool asFailover = false;  // a direct connection opened as the multicast failover of a linked group
    // Why a link stream went down ("NoReason", "NoLink", "Unregistered",
    // "NotAllowed", "GeneralDenial"); empty for every other event.
    std::string reason;
};

// Outcome of a transmit request, or the end of a transmission. status: 1 began,
// 2 ended, negative values for the failures (-6 outranked by remotePriority,
// -7 blocked, with nonFdxMsHangRemaining left of a receive hang time). Written
// with "id", "status", "localPriority" and "txId" always; the other two only
// with the status they belong to.
class GroupTxDetail : public ConfigurationObject<GroupTxDetail> {
public:
    static const FieldTable<GroupTxDetail>& fields();

    // {"groupTxDetail":{...}}; "{}" when the id is not valid UTF-8.
    std::string serialize(int indent = -1) const;

    std::string id;
    int32_t status = 0;
    int32_t localPriority = 0;
    int32_t remotePriority = 0;         // written only with status -6
    int64_t nonFdxMsHangRemaining = 0;  // written only with status -7
    uint32_t txId = 0;
};

// A group's error counters; lastErrorTs is the steady-clock millisecond time of
// the latest error (0: none).
class GroupHealthReport : public ConfigurationObject<GroupHealthReport> {
public:
    static const FieldTable<GroupHealthReport>& fields();

    // {"groupHealthReport":{...}}; "{}" when the id is not valid UTF-8.
    std::string serialize(int indent = -1) const;

    std::string id;
    uint64_t lastErrorTs = 0;
    uint64_t decryptionErrors = 0;
    uint64_t encryptionErrors = 0;
    uint64_t unsupportDecoderErrors = 0;
    uint64_t decoderFailures = 0;
    uint64_t decoderStartFailures = 0;
    uint64_t inboundRtpPacketAllocationFailures = 0;
    uint64_t inboundRtpPacketLoadFailures = 0;
    uint64_t latePacketsDiscarded = 0;
    uint64_t jitterBufferInsertionFailures = 0;
    uint64_t presenceDeserializationFailures = 0;
    uint64_t notRtpErrors = 0;
    uint64_t generalErrors = 0;
    uint64_t inboundRtpProcessorAllocationFailures = 0;
};

// One talker a group is receiving.
class TalkerInformation : public ConfigurationObject<TalkerInformation> {
public:
    static const FieldTable<TalkerInformation>& fields();

    std::string alias;  // as received (at most 16 bytes), trimmed at both ends
    std::string nodeId;
    uint16_t rxFlags = 0;
    int32_t txPriority = 0;
    uint32_t txId = 0;
    int32_t duplicateCount = 0;  // further receive streams with identical talker data folded in here
    uint16_t aliasSpecializer = 0;
    bool rxMuted = false;
    uint32_t ssrc = 0;
    // 0 when the alias is the talker's own; 1 or 2 for the two kinds of alias
    // the receiving group makes up itself.
    uint32_t manufacturedAliasType = 0;
};

// The bytes of the valid UTF-8 character that starts at p (at most remaining
// bytes read): 1 to 4, or 0 when none does (a stray or missing continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF), as the
// JSON writer judges it.
size_t utf8CharacterLength(const unsigned char* p, size_t remaining);

// Appends the compact text of one list entry, as GroupTalkers::serialize()
// writes it; false, with nothing appended, when a text member is not valid
// UTF-8.
bool appendTalkerInformationText(std::string& out, const TalkerInformation& t);

// The talkers of a group, in the order of its receive streams; sent unwrapped
// as {"list":[...]}.
class GroupTalkers : public ConfigurationObject<GroupTalkers> {
public:
    static const FieldTable<GroupTalkers>& fields();

    // The compact form (indent -1) is written straight into the text rather
    // than through a JSON document: a group reports its list whenever a
    // talker comes or goes, and a flood of talkers makes it long. Same text
    // either way; "{}" when a text member is not valid UTF-8.
    std::string serialize(int indent = -1) const;

    std::vector<TalkerInformation> list;
};

}  // namespace ConfigurationObjects
