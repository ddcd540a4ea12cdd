#pragma once

// The SAP announcement of joined groups: a SAP version 1 header (RFC 2974)
// with the payload type "application/vnd.keltosys.eap", then a line text in
// the manner of SDP: one "a=tessalgroup:" line per group, "t=0 0", the node
// ("a=tessalnode:") and tool ("a=tool:") lines, and "a=tessaldigest:" with the
// SHA-256 over an integrity text shared by every node and the lines before it,
// in lower-case hex (a reader takes either case).
// The digest lets a reader drop texts that were altered or that no writer of
// this protocol produced; it is no signature.
//
// Pure functions of their inputs; any thread. Log lines carry the tag
// "DiscoveryManager" and the owner's address given as self; the lines a
// received datagram causes come at most once a second per line and self,
// with the bytes they quote escaped (LimitedLog).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace SapAnnouncement {

// Fed to the digest before the lines; the same in every node.
inline constexpr char kIntegrityText[] = "{B2D6F3A1-7C4E-4E0B-9A5D-3F81C6E2D947}";
static_assert(sizeof(kIntegrityText) - 1 == 38, "the integrity text is a GUID in braces");

inline constexpr char kPayloadType[] = "application/vnd.keltosys.eap";  // sent with its zero byte
inline constexpr size_t kPayloadTypeBytes = sizeof(kPayloadType);       // 29
inline constexpr size_t kHeaderBytes = 8 + kPayloadTypeBytes;           // 37: where the text starts
// A group line fits a 128-byte area with its terminator.
inline constexpr size_t kMaxGroupLineLength = 127;

// One parsed "a=tessalgroup:" line.
struct GroupRecord {
    int32_t type = 0;  // 0 when missing or not a whole decimal number
    std::string id;    // upper case
    std::string firstAddress;
    int32_t firstPort = 0;  // 0 when missing, not a number or above 65535
    std::string secondAddress;
    int32_t secondPort = 0;
};

// Why groupLine wrote no line.
enum LineRefusal_t {
    lrNone = 0,
    // The id or an address holds a blank or a byte outside printable ASCII:
    // written, it would add tokens or whole lines to what every listener
    // reads as this node's announcement.
    lrNotOneToken = 1,
    // Longer than kMaxGroupLineLength (a cut line would announce a wrong
    // address or port).
    lrTooLong = 2,
};

// Whether text can be written as one token of a group line: every byte
// printable ASCII other than the blank (0x21 to 0x7e).
bool isOneToken(const std::string& text);

// "a=tessalgroup:<id> <type> <rx address> <rx port>", with "<tx address>
// <tx port>" added when they differ from the receive pair. Empty when the id
// or an address is not one token (every address is checked, written or not),
// or when the line would be too long; refusal, when given, says which.
std::string groupLine(const std::string& id, int32_t type, const std::string& firstAddress, int32_t firstPort,
                      const std::string& secondAddress, int32_t secondPort, LineRefusal_t* refusal = nullptr);

// Writes the announcement of the given group lines: text receives the
// announcement text (every line with CR LF), packet the whole datagram. The
// origin field holds sapAddress when it is an IPv4 literal, else 0; the hash
// field the text's CRC-16/CCITT-FALSE, or 1 where that is 0. Without a
// working digest the text has no digest line (logged as an error).
void build(const std::vector<std::string>& groupLines, const std::string& nodeId, const std::string& toolName,
           const std::string& sapAddress, std::string& text, std::vector<uint8_t>& packet);

// What a received announcement holds.
struct Parsed {
    std::string nodeId;  // upper case; empty when the text had no node line
    std::string tool;
    std::string digest;  // as received
    std::vector<GroupRecord> groups;
};

enum Result_t {
    rRejected = 0,      // header, size or payload type refused (warned)
    rNoNode = 1,        // no node line: dropped without a message
    rBadDigest = 2,     // "digest does not check out" (warned)
    rNoDigester = 3,    // the digest could not be started (error)
    rAccepted = 4,      // out holds the records to apply
};

// Reads one datagram. Only rAccepted lets the caller apply out.groups.
Result_t parse(const uint8_t* bytes, size_t length, Parsed& out, const void* self);

// Reads the text after "a=tessalgroup:"; true when it gave a record (an id).
// Tokens beyond the sixth are warned about and ignored.
bool parseGroupLine(const char* text, size_t length, GroupRecord& out, const void* self);

}  // namespace SapAnnouncement
