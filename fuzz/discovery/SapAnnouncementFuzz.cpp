// SAP announcements as the manager reads them: an accepted one holds
// upper-case ids and ports of 16 bits, and its groups written again in an
// announcement of our own read back the same.

#include "fuzz/FuzzTarget.h"
#include "tessal/discovery/SapAnnouncement.h"

#include <cctype>

TESSAL_FUZZ_TARGET(SapAnnouncement) {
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
        const std::string line =
            SapAnnouncement::groupLine(r.id, r.type, r.firstAddress, r.firstPort, r.secondAddress, r.secondPort);
        // Lines past 127 characters and records with an empty address are
        // not written back in the same form.
        if (!line.empty() && !r.firstAddress.empty() && r.firstPort != 0) {
            lines.push_back(line);
            written.push_back(r);
        }
    }
    std::string text;
    std::vector<uint8_t> packet;
    SapAnnouncement::build(lines, parsed.nodeId, parsed.tool, "224.2.127.254", text, packet);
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
