#pragma once

// Descriptions of application data a group sends or receives besides audio:
// the RTP header of an application payload, a received telephone event and a
// blob with its sender, addressee and transaction.

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

class RtpHeader : public ConfigurationObjectBase {
public:
    RtpHeader() { clear(); }
    // pt -1 (not set), the rest 0 and false.
    void clear();
    // Sample values: pt 0, seq 123, ssrc 12345678, ts 87654321.
    void makeExample() override;
    static const FieldTable<RtpHeader>& fields();

    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }

    int32_t pt;  // 0..127; negative: not set, and a group refuses to send with it
    bool marker;
    uint16_t seq;
    uint32_t ssrc;
    uint32_t ts;
};

void to_json(json& j, const RtpHeader& o);
// Resets the header, then reads each key: numbers (or booleans) cut to the
// member's width, "marker" a boolean only.
void from_json(const json& j, RtpHeader& o);

// One telephone event: the payload fields of the event packet.
class Rfc4733Event : public ConfigurationObjectBase {
public:
    Rfc4733Event() { clear(); }
    void clear();
    // Sets every member to 0 and false, as clear does.
    void makeExample() override { clear(); }
    static const FieldTable<Rfc4733Event>& fields();

    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

    int32_t id;  // event code: 0..9 the digits, 10 "*", 11 "#", 12..15 "A".."D"
    bool end;
    int32_t reserved;  // the reserved bit
    int32_t volume;    // 0..63
    int32_t duration;  // in RTP timestamp units
};

void to_json(json& j, const Rfc4733Event& o);
void from_json(const json& j, Rfc4733Event& o);

// A blob: application bytes sent with the sender's node id and optionally an
// addressed node. A positive txnTimeoutSecs makes the send a transaction, which
// needs both a target and a transaction id.
class BlobInfo : public ConfigurationObjectBase {
public:
    BlobInfo() { clear(); }
    // Every member to its default, the header's pt to -1.
    void clear();
    // clear, then the header's sample values.
    void makeExample() override;
    static const FieldTable<BlobInfo>& fields();

    // The unwrapped document; "{}" when a text member is not valid UTF-8.
    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }
    bool deserialize(const char* text) { return deserializeObject(*this, text); }

    uint64_t size;
    std::string source;    // node id of the sender
    std::string target;    // node id of the addressed node
    uint32_t payloadType;  // chosen by the application; one byte on the wire
    RtpHeader rtpHeader;   // used when the blob travels as RTP on an audio group
    std::string txnId;
    int32_t txnTimeoutSecs;
};

void to_json(json& j, const BlobInfo& o);
// Resets the description and reads it; "size" and "payloadType" take numbers
// only, and a missing "rtpHeader" leaves the header at its defaults.
void from_json(const json& j, BlobInfo& o);

}  // namespace ConfigurationObjects
