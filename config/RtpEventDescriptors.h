#pragma once

// Descriptions of application data a group sends or receives besides audio:
// the RTP header of an application payload, a received telephone event and a
// blob with its sender, addressee and transaction.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// The reader resets the header, then reads each key: numbers (or booleans) cut
// to the member's width, "marker" a boolean only.
class RtpHeader : public ConfigurationObject<RtpHeader> {
public:
    // Sample values: pt 0, seq 123, ssrc 12345678, ts 87654321.
    void makeExample() override;
    static const FieldTable<RtpHeader>& fields();

    int32_t pt = -1;  // 0..127; negative: not set, and a group refuses to send with it
    bool marker = false;
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    uint32_t ts = 0;
};

// One telephone event: the payload fields of the event packet.
// makeExample sets every member to 0 and false, as clear does.
class Rfc4733Event : public ConfigurationObject<Rfc4733Event> {
public:
    static const FieldTable<Rfc4733Event>& fields();

    int32_t id = 0;  // event code: 0..9 the digits, 10 "*", 11 "#", 12..15 "A".."D"
    bool end = false;
    int32_t reserved = 0;  // the reserved bit
    int32_t volume = 0;    // 0..63
    int32_t duration = 0;  // in RTP timestamp units
};

// A blob: application bytes sent with the sender's node id and optionally an
// addressed node. A positive txnTimeoutSecs makes the send a transaction, which
// needs both a target and a transaction id.
// Written unwrapped. The reader resets the description and reads it; "size"
// and "payloadType" take numbers only, and a missing "rtpHeader" leaves the
// header at its defaults.
class BlobInfo : public ConfigurationObject<BlobInfo> {
public:
    // clear, then the header's sample values.
    void makeExample() override;
    static const FieldTable<BlobInfo>& fields();

    uint64_t size = 0;
    std::string source;        // node id of the sender
    std::string target;        // node id of the addressed node
    uint32_t payloadType = 0;  // chosen by the application; one byte on the wire
    RtpHeader rtpHeader;       // used when the blob travels as RTP on an audio group
    std::string txnId;
    int32_t txnTimeoutSecs = 0;
};

}  // namespace ConfigurationObjects
