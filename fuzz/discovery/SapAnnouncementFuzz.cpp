// SAP announcements as the manager reads them: an accepted one holds
// upper-case ids and ports of 16 bits, and its groups written again in an
// announcement of our own read back the same. What this node writes is only
// lines of printable ASCII, each group line of single-blank-separated
// tokens: checked for the groups read and for the input's own bytes taken as
// an id and two addresses (which may hold blanks, line breaks and any byte).

#include "fuzz/FuzzTarget.h"
#include "tessal/discovery/SapAnnouncement.h"

#include <cctype>

namespace {

bool sapFuzzIsTokenByte(unsigned char c) {
    return c >= 0x21 && c <= 0x7e;
}

// A group line as groupLine must write it: the prefix, then four or six
// non-empty tokens of printable bytes, each followed by one blank but the
// last; never more than 127 characters.
bool sapFuzzIsWrittenGroupLine(const std::string& line) {
    static const std::string kPrefix = "a=tessalgroup:";
    if (line.size() > SapAnnouncement::kMaxGroupLineLength || line.compare(0, kPrefix.size(), kPrefix) != 0) {
        return false;
    }
    size_t tokens = 0;
    size_t length = 0;
    for (size_t i = kPrefix.size(); i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ') {
            if (length == 0) {
                return false;
            }
            ++tokens;
            length = 0;
        } else if (!sapFuzzIsTokenByte(static_cast<unsigned char>(line[i]))) {
            return false;
        } else {
            ++length;
        }
    }
    return tokens == 4 || tokens == 6;
}

bool sapFuzzIsOneToken(const std::string& text) {
    for (char c : text) {
        if (!sapFuzzIsTokenByte(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// groupLine writes a line only for one-token fields, and that line is a
// well-formed one; refusal says why it wrote none.
void sapFuzzCheckGroupLine(const std::string& id, int32_t type, const std::string& first, int32_t firstPort,
                           const std::string& second, int32_t secondPort) {
    SapAnnouncement::LineRefusal_t refusal = SapAnnouncement::lrNone;
    const std::string line = SapAnnouncement::groupLine(id, type, first, firstPort, second, secondPort, &refusal);
    const bool tokens = sapFuzzIsOneToken(id) && sapFuzzIsOneToken(first) && sapFuzzIsOneToken(second);
    FUZZ_CHECK(tokens || (line.empty() && refusal == SapAnnouncement::lrNotOneToken));
    FUZZ_CHECK(line.empty() == (refusal != SapAnnouncement::lrNone));
    FUZZ_CHECK(refusal != SapAnnouncement::lrNotOneToken || !tokens);
    // An empty id or address is written as no token at all; those are the
    // only lines that may fail the shape.
    if (!line.empty() && !id.empty() && !first.empty() && !second.empty()) {
        FUZZ_CHECK(sapFuzzIsWrittenGroupLine(line));
    }
}

}  // namespace

TESSAL_FUZZ_TARGET(SapAnnouncement) {
    // The input's bytes as an id and two addresses, in thirds.
    {
        const std::string bytes(reinterpret_cast<const char*>(data), size);
        const size_t third = size / 3;
        sapFuzzCheckGroupLine(bytes.substr(0, third), 1, bytes.substr(third, third), 5000, bytes.substr(2 * third),
                              5002);
    }

    SapAnnouncement::Parsed parsed;
    if (SapAnnouncement::parse(data, size, parsed, nullptr) != SapAnnouncement::rAccepted) {
        return 0;
    }
    FUZZ_CHECK(!parsed.nodeId.empty());
    std::vector<std::string> lines;
    std::vector<SapAnnouncement::GroupRecord> written;
    for (const auto& r : parsed.groups) {
        FUZZ_CHECK(!r.id.empty());
        for (char c : r.id) {
            FUZZ_CHECK(std::toupper(static_cast<unsigned char>(c)) == static_cast<unsigned char>(c));
        }
        FUZZ_CHECK(r.firstPort >= 0 && r.firstPort <= 65535 && r.secondPort >= 0 && r.secondPort <= 65535);
        sapFuzzCheckGroupLine(r.id, r.type, r.firstAddress, r.firstPort, r.secondAddress, r.secondPort);
        const std::string line =
            SapAnnouncement::groupLine(r.id, r.type, r.firstAddress, r.firstPort, r.secondAddress, r.secondPort);
        // Lines past 127 characters, records with a byte that is no token
        // byte (a tab, a control byte, 0x80-0xFF) and records with an empty
        // address are not written back in the same form.
        if (!line.empty() && !r.firstAddress.empty() && r.firstPort != 0) {
            lines.push_back(line);
            written.push_back(r);
        }
    }
    // Written as this node writes: its own node id and tool name.
    std::string text;
    std::vector<uint8_t> packet;
    SapAnnouncement::build(lines, "{0B6D3B7E-3F53-4A8E-9D55-2F1D4AC2B001}", "Tessal Engine 1.0.0", "224.2.127.254",
                           text, packet);
    // Every line printable, ended by CR LF.
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '\n' && i > start);
            start = i + 2;
            ++i;
        } else {
            FUZZ_CHECK(text[i] >= 0x20 && text[i] <= 0x7e);
        }
    }
    FUZZ_CHECK(start == text.size());
    SapAnnouncement::Parsed again;
    FUZZ_CHECK(SapAnnouncement::parse(packet.data(), packet.size(), again, nullptr) == SapAnnouncement::rAccepted);
    FUZZ_CHECK(again.groups.size() == written.size());
    for (size_t i = 0; i < written.size(); ++i) {
        FUZZ_CHECK(again.groups[i].id == written[i].id && again.groups[i].type == written[i].type);
        FUZZ_CHECK(again.groups[i].firstAddress == written[i].firstAddress);
        FUZZ_CHECK(again.groups[i].firstPort == written[i].firstPort);
        FUZZ_CHECK(again.groups[i].secondAddress == written[i].secondAddress);
        FUZZ_CHECK(again.groups[i].secondPort == written[i].secondPort);
    }
    return 0;
}
