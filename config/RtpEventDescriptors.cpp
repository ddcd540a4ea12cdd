/*
 * Builds the JSON field tables for the RTP header, the telephone event and the blob description,
 * and fills the sample values that makeExample gives. Each table is built once as a function-local
 * static and returned by reference. The blob's table nests the header's table under "rtpHeader",
 * so one read of a blob also reads its header. The header and the blob reset before reading, while
 * the event reads over the values it already holds.
 */
#include "config/RtpEventDescriptors.h"

namespace ConfigurationObjects {

const FieldTable<RtpHeader>& RtpHeader::fields() {
    using C = RtpHeader;
    // A read resets first, so a key the object lacks leaves the member at its class default rather
    // than at an earlier value.
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("pt", &C::pt)
                                  .field("marker", &C::marker)
                                  .field("seq", &C::seq)
                                  .field("ssrc", &C::ssrc)
                                  .field("ts", &C::ts);
    return table;
}

void RtpHeader::makeExample() {
    // Unlike the default of -1, a pt of 0 is a payload type that a group accepts.
    pt = 0;
    marker = false;
    seq = 123;
    ssrc = 12345678;
    ts = 87654321;
}

const FieldTable<Rfc4733Event>& Rfc4733Event::fields() {
    using C = Rfc4733Event;
    // No reset happens before a read, and ExampleForm::defaults makes the event's sample equal to
    // a cleared event.
    static const auto table = FieldTable<C>(ReadStart::overCurrent, ExampleForm::defaults)
                                  .field("id", &C::id)
                                  .field("end", &C::end)
                                  .field("reserved", &C::reserved)
                                  .field("volume", &C::volume)
                                  .field("duration", &C::duration);
    return table;
}

// "payloadType" refuses a boolean, unlike the other 32-bit members.
const FieldTable<BlobInfo>& BlobInfo::fields() {
    using C = BlobInfo;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .field("size", &C::size)
                                  .field("source", &C::source)
                                  .field("target", &C::target)
                                  .number("payloadType", &C::payloadType)
                                  .section("rtpHeader", &C::rtpHeader)
                                  .field("txnId", &C::txnId)
                                  .field("txnTimeoutSecs", &C::txnTimeoutSecs);
    return table;
}

void BlobInfo::makeExample() {
    // Clearing first empties source, target and the transaction fields, so values set earlier do
    // not remain in the sample.
    clear();
    rtpHeader.makeExample();
}

}  // namespace ConfigurationObjects
