/*
 * Builds the key tables for the group report documents and writes them out as text. The
 * connection, transmit and health reports go through serializeWrapped under their own wrapper key.
 * The compact talker list is instead assembled by hand here, to give the same text the document
 * writer gives. Each text member is first checked with utf8CharacterLength, then escaped by
 * appendJsonString. Members are emitted in ascending key order.
 */
#include "config/GroupReports.h"

#include <cstdio>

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
    // Each writtenIf governs the field added just before it, so moving a writtenIf line moves its
    // condition to a different key.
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
    // These keys, spelled exactly as written here, are what readers of the report see; the test
    // counts 15 members, id plus the 14 counters.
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
    // The single key "list" holds the talker entries.
    static const auto table = FieldTable<GroupTalkers>(ReadStart::afterReset).list("list", &GroupTalkers::list);
    return table;
}

size_t utf8CharacterLength(const unsigned char* p, size_t remaining) {
    if (remaining == 0) {
        return 0;
    }
    const unsigned char c = p[0];
    size_t n = 0;
    // A byte below 0x80 is plain ASCII; bytes 0x80 to 0xBF can only continue a character, so they
    // fall through to the final else along with 0xC0, 0xC1 and 0xF5 and above.
    if (c < 0x80) {
        n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected; for example "\xe2\x82" has 2 bytes
    // left but needs 3.
    if (n > remaining) {
        return 0;
    }
    // Every following byte must have the form 10xxxxxx.
    for (size_t k = 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Rejects cases the lead byte alone cannot rule out. After 0xE0, a second byte below 0xA0 is
    // overlong. After 0xED, 0xA0 and up are surrogates. After 0xF0, below 0x90 is overlong. After
    // 0xF4, 0x90 and up lies past U+10FFFF. p[1] is in range here because these leads need at
    // least 3 bytes, and that length has already been checked.
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) || (c == 0xF0 && p[1] < 0x90) ||
        (c == 0xF4 && p[1] >= 0x90)) {
        return 0;
    }
    return n;
}

namespace {

// Whether the text is UTF-8 as the JSON writer accepts it.
bool isValidUtf8(const std::string& text) {
    // Steps through whole characters; one zero length rejects the whole text, and an empty text is
    // valid.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8CharacterLength(p + i, text.size() - i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

// A JSON string as the writer escapes it: quote, backslash and the control
// characters, the latter as \b, \t, \n, \f, \r or \u00xx.
void appendJsonString(std::string& out, const std::string& text) {
    out.push_back('"');
    // Bytes 0x7F and 0x80 and above pass through unchanged; multi-byte characters were already
    // validated by the caller.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out.push_back(ch);
                }
                break;
        }
    }
    out.push_back('"');
}

void appendMember(std::string& out, const char* key, const std::string& value) {
    out += key;
    appendJsonString(out, value);
}

// Numbers go through std::to_string, so an int32 minimum prints as -2147483648 and a uint32
// maximum as 4294967295.
template <typename T>
void appendMember(std::string& out, const char* key, T value) {
    out += key;
    out += std::to_string(value);
}

}  // namespace

bool appendTalkerInformationText(std::string& out, const TalkerInformation& t) {
    // Both texts are checked before any byte is written, so a false return leaves out exactly as
    // it was.
    if (!isValidUtf8(t.alias) || !isValidUtf8(t.nodeId)) {
        return false;
    }
    // The members in the ascending order of their keys, as the document
    // writer lists them.
    appendMember(out, "{\"alias\":", t.alias);
    appendMember(out, ",\"aliasSpecializer\":", t.aliasSpecializer);
    appendMember(out, ",\"duplicateCount\":", t.duplicateCount);
    appendMember(out, ",\"manufacturedAliasType\":", t.manufacturedAliasType);
    appendMember(out, ",\"nodeId\":", t.nodeId);
    appendMember(out, ",\"rxFlags\":", t.rxFlags);
    // Written as a literal because std::to_string of a bool would print 1 or 0 rather than true or
    // false.
    out += t.rxMuted ? ",\"rxMuted\":true" : ",\"rxMuted\":false";
    appendMember(out, ",\"ssrc\":", t.ssrc);
    appendMember(out, ",\"txId\":", t.txId);
    appendMember(out, ",\"txPriority\":", t.txPriority);
    out.push_back('}');
    return true;
}

std::string GroupTalkers::serialize(int indent) const {
    // Any indent other than -1 takes the document writer's path.
    if (indent != -1) {
        return serializeObject(*this, indent);
    }
    std::string out;
    // Only an estimate of the text size; entries that are longer than expected just let the string
    // grow.
    out.reserve(16 + 192 * list.size());
    out += "{\"list\":[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        // One invalid entry anywhere discards the entries already written, and the whole result
        // becomes "{}".
        if (!appendTalkerInformationText(out, list[i])) {
            return "{}";
        }
    }
    out += "]}";
    return out;
}

}  // namespace ConfigurationObjects
