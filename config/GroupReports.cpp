#include "config/GroupReports.h"

#include "config/WrappedText.h"

namespace ConfigurationObjects {

const FieldTable<GroupConnectionDetail>& GroupConnectionDetail::fields() {
    using C = GroupConnectionDetail;
    static const auto table = FieldTable<C>(ReadStart::overCurrent)
                                  .field("id", &C::id)
                                  .field("connectionType", &C::connectionType)
                                  .field("peer", &C::peer)
                                  .field("asFailover", &C::asFailover)
                                  .field("reason", &C::reason);
    return table;
}

std::string GroupConnectionDetail::serialize(int indent) const {
    return serializeWrapped(*this, "groupConnectionDetail", indent);
}

const FieldTable<GroupTxDetail>& GroupTxDetail::fields() {
    using C = GroupTxDetail;
    static const auto table = FieldTable<C>(ReadStart::overCurrent)
                                  .field("id", &C::id)
                                  .field("status", &C::status)
                                  .field("localPriority", &C::localPriority)
                                  .field("remotePriority", &C::remotePriority)
                                  .writtenIf([](const C& o) { return o.status == -6; })
                                  .field("nonFdxMsHangRemaining", &C::nonFdxMsHangRemaining)
                                  .writtenIf([](const C& o) { return o.status == -7; })
                                  .field("txId", &C::txId);
    return table;
}

std::string GroupTxDetail::serialize(int indent) const {
    return serializeWrapped(*this, "groupTxDetail", indent);
}

const FieldTable<GroupHealthReport>& GroupHealthReport::fields() {
    using C = GroupHealthReport;
    static const auto table =
        FieldTable<C>(ReadStart::overCurrent)
            .field("id", &C::id)
            .field("lastErrorTs", &C::lastErrorTs)
            .field("decryptionErrors", &C::decryptionErrors)
            .field("encryptionErrors", &C::encryptionErrors)
            .field("unsupportDecoderErrors", &C::unsupportDecoderErrors)
            .field("decoderFailures", &C::decoderFailures)
            .field("decoderStartFailures", &C::decoderStartFailures)
            .field("inboundRtpPacketAllocationFailures", &C::inboundRtpPacketAllocationFailures)
            .field("inboundRtpPacketLoadFailures", &C::inboundRtpPacketLoadFailures)
            .field("latePacketsDiscarded", &C::latePacketsDiscarded)
            .field("jitterBufferInsertionFailures", &C::jitterBufferInsertionFailures)
            .field("presenceDeserializationFailures", &C::presenceDeserializationFailures)
            .field("notRtpErrors", &C::notRtpErrors)
            .field("generalErrors", &C::generalErrors)
            .field("inboundRtpProcessorAllocationFailures", &C::inboundRtpProcessorAllocationFailures);
    return table;
}

std::string GroupHealthReport::serialize(int indent) const {
    return serializeWrapped(*this, "groupHealthReport", indent);
}

const FieldTable<TalkerInformation>& TalkerInformation::fields() {
    using C = TalkerInformation;
    static const auto table = FieldTable<C>(ReadStart::overCurrent)
                                  .field("alias", &C::alias)
                                  .field("nodeId", &C::nodeId)
                                  .field("rxFlags", &C::rxFlags)
                                  .field("txPriority", &C::txPriority)
                                  .field("txId", &C::txId)
                                  .field("duplicateCount", &C::duplicateCount)
                                  .field("aliasSpecializer", &C::aliasSpecializer)
                                  .field("rxMuted", &C::rxMuted)
                                  .field("ssrc", &C::ssrc)
                                  .field("manufacturedAliasType", &C::manufacturedAliasType);
    return table;
}

const FieldTable<GroupTalkers>& GroupTalkers::fields() {
    static const auto table = FieldTable<GroupTalkers>(ReadStart::afterReset).list("list", &GroupTalkers::list);
    return table;
}

}  // namespace ConfigurationObjects
