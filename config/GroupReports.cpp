#include "config/GroupReports.h"

#include "config/WrappedText.h"

namespace ConfigurationObjects {

const FieldTable<GroupConnectionDetail>& GroupConnectionDetail::fields() {
    using C = GroupConnectionDetail;
    static const auto table = FieldTable<C>()
                                  .field("id", &C::id, "")
                                  .field("connectionType", &C::connectionType, C::ctUndefined)
                                  .field("peer", &C::peer, "")
                                  .field("asFailover", &C::asFailover, false)
                                  .field("reason", &C::reason, "");
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(GroupConnectionDetail)

std::string GroupConnectionDetail::serialize(int indent) const {
    return serializeWrapped(*this, "groupConnectionDetail", indent);
}

// The table holds every member; the writer leaves out the two whose meaning
// depends on the status.
const FieldTable<GroupTxDetail>& GroupTxDetail::fields() {
    using C = GroupTxDetail;
    static const auto table = FieldTable<C>()
                                  .field("id", &C::id, "")
                                  .field("status", &C::status, 0)
                                  .field("localPriority", &C::localPriority, 0)
                                  .field("remotePriority", &C::remotePriority, 0)
                                  .field("nonFdxMsHangRemaining", &C::nonFdxMsHangRemaining, 0)
                                  .field("txId", &C::txId, 0);
    return table;
}

void GroupTxDetail::clear() {
    fields().clear(*this);
}

void to_json(json& j, const GroupTxDetail& o) {
    json out = json::object();
    out["id"] = o.id;
    out["status"] = o.status;
    out["localPriority"] = o.localPriority;
    out["txId"] = o.txId;
    if (o.status == -6) {
        out["remotePriority"] = o.remotePriority;
    }
    if (o.status == -7) {
        out["nonFdxMsHangRemaining"] = o.nonFdxMsHangRemaining;
    }
    j = std::move(out);
}

void from_json(const json& j, GroupTxDetail& o) {
    GroupTxDetail::fields().read(j, o);
}

std::string GroupTxDetail::serialize(int indent) const {
    return serializeWrapped(*this, "groupTxDetail", indent);
}

const FieldTable<GroupHealthReport>& GroupHealthReport::fields() {
    using C = GroupHealthReport;
    static const auto table =
        FieldTable<C>()
            .field("id", &C::id, "")
            .field("lastErrorTs", &C::lastErrorTs, 0)
            .field("decryptionErrors", &C::decryptionErrors, 0)
            .field("encryptionErrors", &C::encryptionErrors, 0)
            .field("unsupportDecoderErrors", &C::unsupportDecoderErrors, 0)
            .field("decoderFailures", &C::decoderFailures, 0)
            .field("decoderStartFailures", &C::decoderStartFailures, 0)
            .field("inboundRtpPacketAllocationFailures", &C::inboundRtpPacketAllocationFailures, 0)
            .field("inboundRtpPacketLoadFailures", &C::inboundRtpPacketLoadFailures, 0)
            .field("latePacketsDiscarded", &C::latePacketsDiscarded, 0)
            .field("jitterBufferInsertionFailures", &C::jitterBufferInsertionFailures, 0)
            .field("presenceDeserializationFailures", &C::presenceDeserializationFailures, 0)
            .field("notRtpErrors", &C::notRtpErrors, 0)
            .field("generalErrors", &C::generalErrors, 0)
            .field("inboundRtpProcessorAllocationFailures", &C::inboundRtpProcessorAllocationFailures, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(GroupHealthReport)

std::string GroupHealthReport::serialize(int indent) const {
    return serializeWrapped(*this, "groupHealthReport", indent);
}

const FieldTable<TalkerInformation>& TalkerInformation::fields() {
    using C = TalkerInformation;
    static const auto table = FieldTable<C>()
                                  .field("alias", &C::alias, "")
                                  .field("nodeId", &C::nodeId, "")
                                  .field("rxFlags", &C::rxFlags, 0)
                                  .field("txPriority", &C::txPriority, 0)
                                  .field("txId", &C::txId, 0)
                                  .field("duplicateCount", &C::duplicateCount, 0)
                                  .field("aliasSpecializer", &C::aliasSpecializer, 0)
                                  .field("rxMuted", &C::rxMuted, false)
                                  .field("ssrc", &C::ssrc, 0)
                                  .field("manufacturedAliasType", &C::manufacturedAliasType, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(TalkerInformation)

const FieldTable<GroupTalkers>& GroupTalkers::fields() {
    static const auto table = FieldTable<GroupTalkers>().list("list", &GroupTalkers::list);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(GroupTalkers)

}  // namespace ConfigurationObjects
