/*
 * Encodes and decodes the binary packets that carry a node's resource states or departures, and
 * renders packets for debug logs. A packet is a fixed header (magic, version, type, two zero
 * bytes, node id length), then the node id, an entry count byte and the entries: a length-prefixed
 * id, followed in state packets by a state byte and a big-endian 32-bit token. The three builders
 * write this layout. Every reader goes through walkPacket, so decodePacket, scanPacket,
 * packetNamesAny and forEachPacketEntry apply the same checks and differ only in their callbacks.
 * dumpPacket logs only when the environment switch read by packetDumpsEnabled is on and the logger
 * is at debug level.
 */
#include "bridge/election/WirePacket.h"

#include <functional>

#include "bridge/election/ResourceRecord.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"

#include <cstring>

namespace nsm {

namespace {

// Tag of every log line written here.
constexpr const char* kWirePacketTag = "nsm";
// readablePacketText renders at most this many bytes and marks longer input as truncated.
constexpr size_t kReadableLimit = 4096;
constexpr size_t kHeaderBytes = 9;  // magic, version, type, reserved, node id length

// The node id length and the count go out as single bytes; the builders limit them with
// kMaxIdBytes and kMaxPacketEntries before calling.
void appendHeader(std::string& out, uint8_t type, const std::string& nodeId, size_t count) {
    out.append(kPacketMagic, sizeof(kPacketMagic));
    out.push_back(static_cast<char>(kPacketVersion));
    out.push_back(static_cast<char>(type));
    // Bytes 6 and 7 are written as zero, and walkPacket never reads them.
    out.push_back('\0');
    out.push_back('\0');
    out.push_back(static_cast<char>(nodeId.size()));
    out.append(nodeId);
    out.push_back(static_cast<char>(count));
}

// One length byte is written, then the id bytes, e.g. "ab" becomes 02 61 62.
void appendId(std::string& out, std::string_view id) {
    out.push_back(static_cast<char>(id.size()));
    out.append(id);
}

// The token is written big-endian through uint32_t so a negative token keeps its bits: -1 becomes
// FF FF FF FF and 0x01020304 becomes 01 02 03 04.
void appendToken(std::string& out, int32_t token) {
    const auto value = static_cast<uint32_t>(token);
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

// Tab, newline, carriage return and ASCII 0x20 to 0x7E count as printable; every other byte does
// not, including UTF-8 lead bytes.
bool isPrintableByte(uint8_t c) {
    return c == '\t' || c == '\n' || c == '\r' || (c >= ' ' && c <= '~');
}

// Returns true for zero length.
bool allPrintable(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (!isPrintableByte(bytes[i])) {
            return false;
        }
    }
    return true;
}

// An id of the packet at `offset`; false when it does not fit or is not
// UTF-8.
bool readId(const uint8_t* bytes, size_t length, size_t& offset, std::string_view& id) {
    // offset must point at the length byte. The check that k bytes remain uses subtraction so it
    // cannot overflow.
    if (offset >= length) {
        return false;
    }
    const size_t k = bytes[offset];
    offset++;
    if (length - offset < k) {
        return false;
    }
    id = std::string_view(reinterpret_cast<const char*>(bytes + offset), k);
    offset += k;
    // id and offset are set before the UTF-8 check, but every caller stops on false.
    return isValidUtf8(id);
}

// The checks of decoding, shared by decodePacket and scanPacket: header is
// called with the node id and whether the packet is a departure once the
// count byte is read, entry with each entry's id, state and token (0 and 0
// for a departure's). False for anything that is not a whole valid packet.
template <typename Header, typename Entry>
bool walkPacket(const uint8_t* bytes, size_t length, Header&& header, Entry&& entry) {
    // At least 8 bytes are needed before the magic, the version (byte 4) and the type (byte 5) are
    // read. The version must match exactly.
    if (bytes == nullptr || length < 8 || std::memcmp(bytes, kPacketMagic, sizeof(kPacketMagic)) != 0 ||
        bytes[4] != kPacketVersion) {
        return false;
    }
    const uint8_t type = bytes[5];
    // The node id length is byte 8, so 9 bytes are needed before it is read.
    if (length < kHeaderBytes) {
        return false;
    }
    const size_t nodeIdLength = bytes[8];
    // Example: a node id length of 3 needs at least 12 bytes, and the count byte then sits at
    // offset 12.
    if (length < kHeaderBytes + nodeIdLength) {
        return false;
    }
    const std::string_view nodeId(reinterpret_cast<const char*>(bytes + kHeaderBytes), nodeIdLength);
    if (!isValidUtf8(nodeId)) {
        return false;
    }
    // Only the two known types pass; the type is tested after the node id checks.
    if (type != kStatePacketType && type != kDeparturePacketType) {
        return false;
    }
    size_t offset = kHeaderBytes + nodeIdLength;
    if (offset >= length) {
        return false;  // no count byte
    }
    const size_t count = bytes[offset];
    offset++;
    // header runs once, before any entry and only after the header checks pass. A later entry
    // failure still makes the walk return false.
    header(nodeId, type == kDeparturePacketType);
    std::string_view id;
    // count comes from one byte, so at most 255 entries are read; bytes after the last entry are
    // not examined.
    for (size_t n = 0; n < count; n++) {
        if (!readId(bytes, length, offset, id)) {
            return false;
        }
        if (type == kDeparturePacketType) {
            entry(id, 0, 0);
            continue;
        }
        // A state entry needs a state byte plus four token bytes after its id.
        if (length - offset < 5) {
            return false;
        }
        const uint8_t state = bytes[offset];
        // The token bytes are read big-endian, matching appendToken. Casting back to int32_t
        // restores negative tokens such as -1.
        const uint32_t token = (static_cast<uint32_t>(bytes[offset + 1]) << 24) |
                               (static_cast<uint32_t>(bytes[offset + 2]) << 16) |
                               (static_cast<uint32_t>(bytes[offset + 3]) << 8) | bytes[offset + 4];
        offset += 5;
        entry(id, state, static_cast<int32_t>(token));
    }
    return true;
}

// Tries the most structured form first: the decoded packet as JSON indented by 2, then raw
// printable text, then the hex form from readablePacketText.
std::string describePayload(const uint8_t* bytes, size_t length) {
    if (length == 0) {
        return "(empty)";
    }
    ConfigurationObjects::json decoded;
    if (decodePacket(bytes, length, decoded)) {
        return decoded.dump(2);
    }
    if (allPrintable(bytes, length)) {
        return std::string(reinterpret_cast<const char*>(bytes), length);
    }
    return readablePacketText(bytes, length);
}

// What a builder logs when it leaves something out.
struct BuilderTexts {
    const char* idTooLong;
    const char* truncating;
    const char* nodeIdTooLong;
};

// The entries a packet can carry, in order: those with an id too long left
// out, at most 255. None (nothing to send) when none is left or the node id
// is too long. Each cut is logged.
template <class Entry, class IdOf>
std::vector<const Entry*> writableEntries(const std::string& nodeId, const std::vector<Entry>& entries, IdOf idOf,
                                          const BuilderTexts& texts) {
    // The result holds pointers into entries, so the input must outlive it; the input order is
    // kept.
    std::vector<const Entry*> kept;
    kept.reserve(entries.size());
    for (const auto& entry : entries) {
        // An over-long id is skipped with one warning per id; it does not fail the whole packet.
        if (idOf(entry).size() > kMaxIdBytes) {
            TESSAL_LOGW(kWirePacketTag, "%s", texts.idTooLong);
            continue;
        }
        kept.push_back(&entry);
    }
    // When every id was skipped, no truncation or node id warning is written.
    if (kept.empty()) {
        return kept;
    }
    // Truncation keeps the first kMaxPacketEntries entries, e.g. 300 valid ids send only the first
    // 255.
    if (kept.size() > kMaxPacketEntries) {
        TESSAL_LOGW(kWirePacketTag, "%s", texts.truncating);
        kept.resize(kMaxPacketEntries);
    }
    // The node id is checked last. When it is too long the whole list is emptied, so the builder
    // returns an empty string.
    if (nodeId.size() > kMaxIdBytes) {
        TESSAL_LOGW(kWirePacketTag, "%s", texts.nodeIdTooLong);
        kept.clear();
    }
    return kept;
}

const uint8_t* bytesOf(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

// An empty string means nothing to send: either no entry is left or the node id is too long.
std::string buildStatePacket(const std::string& nodeId, const std::vector<StatePacketEntry>& entries) {
    static constexpr BuilderTexts kTexts{"binary TX: resource id too long, skipping",
                                         "binary TX: more than 255 resources, truncating",
                                         "binary TX: node id too long"};
    const auto kept = writableEntries(
        nodeId, entries, [](const StatePacketEntry& entry) { return entry.id; }, kTexts);
    if (kept.empty()) {
        return {};
    }
    std::string out;
    // The reservation is only a size hint.
    out.reserve(64 + 48 * kept.size());
    appendHeader(out, kStatePacketType, nodeId, kept.size());
    for (const auto* entry : kept) {
        appendId(out, entry->id);
        out.push_back(static_cast<char>(entry->state));
        appendToken(out, entry->token);
    }
    return out;
}

// Departure entries carry only the id. The string_views must stay valid while the builder runs.
std::string buildDeparturePacket(const std::string& nodeId, const std::vector<std::string_view>& ids) {
    static constexpr BuilderTexts kTexts{"binary departure: resource id too long, skipping",
                                         "binary departure: more than 255 resources, truncating",
                                         "binary departure: node id too long"};
    const auto kept = writableEntries(
        nodeId, ids, [](std::string_view id) { return id; }, kTexts);
    if (kept.empty()) {
        return {};
    }
    std::string out;
    out.reserve(64 + 32 * kept.size());
    appendHeader(out, kDeparturePacketType, nodeId, kept.size());
    for (const auto* id : kept) {
        appendId(out, *id);
    }
    return out;
}

// Unlike the other builders, this one drops ids beyond kMaxPacketEntries silently, and a single
// over-long id makes the whole result empty, with nothing logged.
std::string buildProbeStatePacket(const std::string& nodeId, const std::vector<std::string>& ids) {
    const size_t count = std::min(ids.size(), kMaxPacketEntries);
    if (nodeId.size() > kMaxIdBytes) {
        return {};
    }
    for (size_t i = 0; i < count; i++) {
        if (ids[i].size() > kMaxIdBytes) {
            return {};
        }
    }
    std::string out;
    out.reserve(64 + 48 * count);
    appendHeader(out, kStatePacketType, nodeId, count);
    for (size_t i = 0; i < count; i++) {
        appendId(out, ids[i]);
        // Every entry claims GOING_ACTIVE with token -1, which is written as FF FF FF FF.
        out.push_back(static_cast<char>(State::GOING_ACTIVE));
        appendToken(out, -1);
    }
    return out;
}

// Produces {"i": node id, "r": [entries]}, with "m": 1 added for a departure. State entries are
// {"r": id, "s": state, "t": token}, and departure entries are only {"r": id}.
bool decodePacket(const uint8_t* bytes, size_t length, ConfigurationObjects::json& out) {
    using ConfigurationObjects::json;
    bool departure = false;
    json* entries = nullptr;
    return walkPacket(
        bytes, length,
        [&](std::string_view nodeId, bool isDeparture) {
            departure = isDeparture;
            out = json::object();
            out["i"] = std::string(nodeId);
            if (departure) {
                out["m"] = 1;
            }
            // entries points into out and is filled by the entry callback; it stays valid because
            // out is not changed again in between.
            entries = &(out["r"] = json::array());
        },
        [&](std::string_view id, uint8_t state, int32_t token) {
            if (departure) {
                entries->push_back(json{{"r", std::string(id)}});
            } else {
                entries->push_back(json{{"r", std::string(id)}, {"s", state}, {"t", token}});
            }
        });
}

// Validates the whole packet but keeps only the node id and the type; nodeId is a view into the
// caller's bytes.
bool scanPacket(const uint8_t* bytes, size_t length, std::string_view& nodeId, bool& departure) {
    return walkPacket(
        bytes, length,
        [&](std::string_view id, bool isDeparture) {
            nodeId = id;
            departure = isDeparture;
        },
        [](std::string_view, uint8_t, int32_t) {});
}

bool packetNamesAny(const uint8_t* bytes, size_t length, const std::function<bool(std::string_view)>& wanted) {
    bool named = false;
    const bool whole = walkPacket(
        bytes, length, [](std::string_view, bool) {},
        [&](std::string_view id, uint8_t, int32_t) { named = named || wanted(id); });
    // A match in a packet that later proves malformed returns false.
    return whole && named;
}

bool forEachPacketEntry(const uint8_t* bytes, size_t length,
                        const std::function<bool(std::string_view, uint8_t, int32_t)>& entry) {
    bool more = true;
    // Once entry returns false it is not called again; the return value still reports only whether
    // the packet was valid.
    return walkPacket(
        bytes, length, [](std::string_view, bool) {},
        [&](std::string_view id, uint8_t state, int32_t token) { more = more && entry(id, state, token); });
}

std::string packetToJsonText(const uint8_t* bytes, size_t length) {
    ConfigurationObjects::json decoded;
    // Returns empty for anything that is not a valid packet; dump() without an indent gives
    // compact one-line JSON.
    if (length < sizeof(kPacketMagic) || !decodePacket(bytes, length, decoded)) {
        return {};
    }
    return decoded.dump();
}

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        // ASCII bytes need no continuation byte.
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t extra;
        uint8_t low = 0x80;
        uint8_t high = 0xBF;
        // C0 and C1 are rejected because they could only begin overlong two-byte forms; C2 to DF
        // take one continuation byte.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) {
                low = 0xA0;  // no overlong forms
            } else if (c == 0xED) {
                high = 0x9F;  // no surrogates
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) {
                // With lead byte F0 the second byte must be at least 90, so four-byte forms are
                // not overlong.
                low = 0x90;
            } else if (c == 0xF4) {
                high = 0x8F;  // nothing above U+10FFFF
            }
        } else {
            return false;
        }
        // At least extra bytes must follow the lead byte, e.g. a lone C3 at the end fails.
        if (n - i <= extra) {
            return false;
        }
        // Only the second byte has the narrowed range; later bytes use the plain 80 to BF range.
        // Example: E0 80 80 fails here and E0 A0 80 passes.
        if (s[i + 1] < low || s[i + 1] > high) {
            return false;
        }
        for (size_t k = 2; k <= extra; k++) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

bool packetDumpsEnabled() {
    // Read once and cached for the life of the process, so later changes to the environment are
    // ignored.
    static const bool enabled = Utils::getEnvBool("ZVK_NSM_SHOW_PACKETS", false);
    return enabled;
}

std::string readablePacketText(const uint8_t* bytes, size_t length) {
    if (length == 0) {
        return "(empty)";
    }
    const size_t shown = std::min(length, kReadableLimit);
    const bool truncated = length > kReadableLimit;
    // Only the shown prefix is checked, so a long packet whose first 4096 bytes are printable is
    // shown as text.
    if (allPrintable(bytes, shown)) {
        std::string text(reinterpret_cast<const char*>(bytes), shown);
        if (truncated) {
            text += "\n... (truncated)";
        }
        return text;
    }
    // Otherwise the prefix is written as hex bytes separated by spaces.
    std::string text = Utils::bytesToHexWithSeparator(bytes, shown, ' ');
    if (truncated) {
        text += " ... (truncated)";
    }
    return text;
}

void dumpPacket(const char* direction, const char* channel, const std::string& wire, const std::string* payload) {
    // Both checks happen before any formatting, so a disabled dump costs nothing beyond them.
    if (!packetDumpsEnabled()) {
        return;
    }
    ILogger* log = Logging::getLogger();
    if (log == nullptr || !log->isLevelEnabled(ILogger::Debug)) {
        return;
    }
    const std::string wireText = readablePacketText(bytesOf(wire), wire.size());
    // With a separate payload, the wire and the decoded payload are logged together.
    if (payload != nullptr && !payload->empty()) {
        const std::string described = describePayload(bytesOf(*payload), payload->size());
        log->d(kWirePacketTag, "packet %s (%s) wire %zu bytes:\n%s\npayload:\n%s", direction, channel, wire.size(),
               wireText.c_str(), described.c_str());
        return;
    }
    const std::string described = describePayload(bytesOf(wire), wire.size());
    // When describing the wire adds nothing, only one copy is logged. For example, a wire that is
    // neither a packet nor printable gives the same hex text both ways.
    if (described == wireText || described == "(empty)") {
        log->d(kWirePacketTag, "packet %s (%s) %zu bytes:\n%s", direction, channel, wire.size(), wireText.c_str());
        return;
    }
    log->d(kWirePacketTag, "packet %s (%s) wire %zu bytes:\n%s\npayload:\n%s", direction, channel, wire.size(),
           wireText.c_str(), described.c_str());
}

}  // namespace nsm
