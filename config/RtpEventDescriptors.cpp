#include "config/RtpEventDescriptors.h"

namespace ConfigurationObjects {

const FieldTable<RtpHeader>& RtpHeader::fields() {
    using C = RtpHeader;
    static const auto table = FieldTable<C>()
                                  .field("pt", &C::pt, -1)
                                  .field("marker", &C::marker, false)
                                  .field("seq", &C::seq, 0)
                                  .field("ssrc", &C::ssrc, 0)
                                  .field("ts", &C::ts, 0);
    return table;
}

void RtpHeader::clear() {
    fields().clear(*this);
}

void RtpHeader::makeExample() {
    pt = 0;
    marker = false;
    seq = 123;
    ssrc = 12345678;
    ts = 87654321;
}

void to_json(json& j, const RtpHeader& o) {
    RtpHeader::fields().write(j, o);
}

void from_json(const json& j, RtpHeader& o) {
    o.clear();
    RtpHeader::fields().read(j, o);
}

const FieldTable<Rfc4733Event>& Rfc4733Event::fields() {
    using C = Rfc4733Event;
    static const auto table = FieldTable<C>()
                                  .field("id", &C::id, 0)
                                  .field("end", &C::end, false)
                                  .field("reserved", &C::reserved, 0)
                                  .field("volume", &C::volume, 0)
                                  .field("duration", &C::duration, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(Rfc4733Event)

// "payloadType" is not in the table: unlike the other 32-bit members it refuses
// a boolean, so it is read by hand.
const FieldTable<BlobInfo>& BlobInfo::fields() {
    using C = BlobInfo;
    static const auto table = FieldTable<C>()
                                  .field("size", &C::size, 0)
                                  .field("source", &C::source, "")
                                  .field("target", &C::target, "")
                                  .section("rtpHeader", &C::rtpHeader)
                                  .field("txnId", &C::txnId, "")
                                  .field("txnTimeoutSecs", &C::txnTimeoutSecs, 0);
    return table;
}

void BlobInfo::clear() {
    fields().clear(*this);
    payloadType = 0;
}

void BlobInfo::makeExample() {
    clear();
    rtpHeader.makeExample();
}

void to_json(json& j, const BlobInfo& o) {
    BlobInfo::fields().write(j, o);
    j["payloadType"] = o.payloadType;
}

void from_json(const json& j, BlobInfo& o) {
    o.clear();
    BlobInfo::fields().read(j, o);
    try {
        if (j.is_object()) {
            auto it = j.find("payloadType");
            if (it != j.end() && it->is_number()) {
                Json::convert(*it, o.payloadType);
            }
        }
    } catch (...) {
        o.payloadType = 0;
    }
}

}  // namespace ConfigurationObjects
