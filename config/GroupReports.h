#pragma once

// The documents a group reports its events with: a connection coming up or
// going down, the outcome of a transmit request, its error counters and the
// talkers it is receiving. Groups fill and write them; nothing reads them back.

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

class GroupConnectionDetail : public ConfigurationObjectBase {
public:
    enum ConnectionType_t : uint32_t {
        ctUndefined = 0,
        ctDirectDatagram = 1,  // multicast or unicast socket of the group
        ctKeltohubStream = 2,  // the group's stream on a Keltohub link
    };

    GroupConnectionDetail() { clear(); }
    void clear();
    static const FieldTable<GroupConnectionDetail>& fields();

    // {"groupConnectionDetail":{...}}; "{}" when a text is not valid UTF-8.
    std::string serialize(int indent = -1) const;

    std::string id;
    ConnectionType_t connectionType;
    // Direct: "rxAddress:rxPort/txAddress:txPort"; link stream: the router's
    // "address:port".
    std::string peer;
    bool asFailover;  // a direct connection opened as the multicast failover of a linked group
    // Why a link stream went down ("NoReason", "NoLink", "Unregistered",
    // "NotAllowed", "GeneralDenial"); empty for every other event.
    std::string reason;
};

void to_json(json& j, const GroupConnectionDetail& o);
void from_json(const json& j, GroupConnectionDetail& o);

// Outcome of a transmit request, or the end of a transmission. status: 1 began,
// 2 ended, negative values for the failures (-6 outranked by remotePriority,
// -7 blocked, with nonFdxMsHangRemaining left of a receive hang time).
class GroupTxDetail : public ConfigurationObjectBase {
public:
    GroupTxDetail() { clear(); }
    void clear();
    static const FieldTable<GroupTxDetail>& fields();

    // {"groupTxDetail":{...}}; "{}" when the id is not valid UTF-8.
    std::string serialize(int indent = -1) const;

    std::string id;
    int32_t status;
    int32_t localPriority;
    int32_t remotePriority;         // written only with status -6
    int64_t nonFdxMsHangRemaining;  // written only with status -7
    uint32_t txId;
};

// "id", "status", "localPriority" and "txId" always; the other two only with
// the status they belong to.
void to_json(json& j, const GroupTxDetail& o);
void from_json(const json& j, GroupTxDetail& o);

// A group's error counters; lastErrorTs is the steady-clock millisecond time of
// the latest error (0: none).
class GroupHealthReport : public ConfigurationObjectBase {
public:
    GroupHealthReport() { clear(); }
    void clear();
    static const FieldTable<GroupHealthReport>& fields();

    // {"groupHealthReport":{...}}; "{}" when the id is not valid UTF-8.
    std::string serialize(int indent = -1) const;

    std::string id;
    uint64_t lastErrorTs;
    uint64_t decryptionErrors;
    uint64_t encryptionErrors;
    uint64_t unsupportDecoderErrors;
    uint64_t decoderFailures;
    uint64_t decoderStartFailures;
    uint64_t inboundRtpPacketAllocationFailures;
    uint64_t inboundRtpPacketLoadFailures;
    uint64_t latePacketsDiscarded;
    uint64_t jitterBufferInsertionFailures;
    uint64_t presenceDeserializationFailures;
    uint64_t notRtpErrors;
    uint64_t generalErrors;
    uint64_t inboundRtpProcessorAllocationFailures;
};

void to_json(json& j, const GroupHealthReport& o);
void from_json(const json& j, GroupHealthReport& o);

// One talker a group is receiving.
class TalkerInformation : public ConfigurationObjectBase {
public:
    TalkerInformation() { clear(); }
    void clear();
    static const FieldTable<TalkerInformation>& fields();

    std::string alias;  // as received (at most 16 bytes), trimmed at both ends
    std::string nodeId;
    uint16_t rxFlags;
    int32_t txPriority;
    uint32_t txId;
    int32_t duplicateCount;  // further receive streams with identical talker data folded in here
    uint16_t aliasSpecializer;
    bool rxMuted;
    uint32_t ssrc;
    // 0 when the alias is the talker's own; 1 or 2 for the two kinds of alias
    // the receiving group makes up itself.
    uint32_t manufacturedAliasType;
};

void to_json(json& j, const TalkerInformation& o);
void from_json(const json& j, TalkerInformation& o);

// The talkers of a group, in the order of its receive streams; sent unwrapped
// as {"list":[...]}.
class GroupTalkers : public ConfigurationObjectBase {
public:
    GroupTalkers() { clear(); }
    void clear();
    static const FieldTable<GroupTalkers>& fields();

    // "{}" when a text member is not valid UTF-8.
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

    std::vector<TalkerInformation> list;
};

void to_json(json& j, const GroupTalkers& o);
void from_json(const json& j, GroupTalkers& o);

}  // namespace ConfigurationObjects
