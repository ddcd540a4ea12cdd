// The key reference of docs/CONFIGURATION.md against the readers themselves.
//
// Each reference table of the document follows a marker line
// "<!-- keys: NAME -->" and lists one key per row: the key in backticks, its
// JSON type (first word: string, integer, number, boolean, object, array) and
// its default (a JSON literal in backticks; for an object, words; for a key
// the reader requires, the word "required"). NAME names a configuration class
// of referenceRegistry(). The test fails when a table lists a key the class's
// reader does not read or leaves out one it does, when a type is not the kind
// the class's writer gives the key, when a default is not what the class
// gives a key left out of a section that is there, and when a class has no
// table or a table no class. Keys a class reads but never writes (input
// aliases, older forms, keys read by hand beside the class) are checked for
// being listed only. The codec table (marker "<!-- codecs -->") is checked
// against the engine's built-in codec table.

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/config/BridgingServerConfiguration.h"
#include "bridge/config/NsmConfiguration.h"
#include "bridge/config/NsmNode.h"
#include "bridge/config/NsmNodeSettings.h"
#include "bridge/config/StatusUploadConfiguration.h"
#include "config/Bridge.h"
#include "config/EnginePolicyInternals.h"
#include "config/EnginePolicySecurity.h"
#include "config/Group.h"
#include "config/WatchdogSettings.h"
#include "config/testing/ProjectPathsForTests.h"
#include "tessal/media/codecs/RtpPayloadManager.h"

namespace {

namespace cfg = ConfigurationObjects;
using cfg::json;

// What a class reads and what it gives a key left out of a present section.
struct KeyReference {
    std::vector<std::string> keys;   // every key the reader reads
    json defaults;                   // the written object after reading `base`
    std::set<std::string> required;  // keys without a default: the reader needs them
};

// A table-driven class: its table's keys, and the object read from `base`
// (an empty object unless the class requires keys) written back.
template <class C>
KeyReference referenceOf(const json& base = json::object(), std::set<std::string> required = {}) {
    KeyReference r;
    r.keys = C::fields().keys();
    C object;
    from_json(base, object);
    to_json(r.defaults, object);
    r.required = std::move(required);
    return r;
}

// Every reference table of the document, by its marker name.
std::map<std::string, std::function<KeyReference()>> referenceRegistry() {
    return {
        // The daemon configuration file.
        {"daemon",
         [] {
             KeyReference r = referenceOf<cfg::BridgingServerConfiguration>(json{{"enginePolicy", json::object()}},
                                                                            {"enginePolicy"});
             // Older input forms of the election nodes, read by hand.
             r.keys.insert(r.keys.end(), {"nsmNodes", "nsmNode"});
             return r;
         }},
        {"daemon.statusReport", [] { return referenceOf<cfg::BridgingServerStatusReportConfiguration>(); }},
        {"daemon.externalHealthCheckResponder", [] { return referenceOf<cfg::ExternalHealthCheckResponder>(); }},
        {"daemon.internals", [] { return referenceOf<cfg::BridgingServerInternals>(); }},
        {"watchdog", [] { return referenceOf<cfg::WatchdogSettings>(); }},
        {"tuning", [] { return referenceOf<cfg::TuningSettings>(); }},
        {"fipsCrypto", [] { return referenceOf<cfg::FipsCryptoSettings>(); }},
        {"statusUpload", [] { return referenceOf<cfg::StatusUploadConfiguration>(); }},
        {"tls", [] { return referenceOf<cfg::Tls>(); }},
        {"tls.restrictions", [] { return referenceOf<cfg::StringRestrictionList>(); }},
        {"daemon.nsm", [] { return referenceOf<cfg::NsmSettings>(); }},
        {"nsm.statusReport", [] { return referenceOf<cfg::NsmNodeStatusReportConfiguration>(); }},
        {"nsm.statusReport.immediate", [] { return referenceOf<cfg::NsmNodeStatusReportImmediateConfiguration>(); }},
        {"node",
         [] {
             KeyReference r = referenceOf<cfg::NsmNode>();
             r.keys.push_back("domainName");  // the input alias of "domainId", read by hand
             return r;
         }},
        {"node.stateMachine", [] { return referenceOf<cfg::NsmConfiguration>(); }},
        {"node.stateMachine.networking", [] { return referenceOf<cfg::NsmNetworking>(); }},
        {"node.stateMachine.resources", [] { return referenceOf<cfg::NsmNodeResource>(); }},
        {"node.scripts", [] { return referenceOf<cfg::NsmNodeScripts>(); }},
        {"node.logging", [] { return referenceOf<cfg::NsmNodeLogging>(); }},
        {"node.cot", [] { return referenceOf<cfg::NsmNodeCotSettings>(); }},
        {"node.cot.locationPoll", [] { return referenceOf<cfg::NsmNodeCotLocationPollSettings>(); }},
        {"node.periodics", [] { return referenceOf<cfg::NsmNodePeriodic>(); }},
        {"node.electionGate", [] { return referenceOf<cfg::NsmNodeElectionGateSettings>(); }},
        {"node.activeHealthCheck", [] { return referenceOf<cfg::NsmNodeActiveHealthCheckSettings>(); }},
        {"capture", [] { return referenceOf<cfg::PacketCapturer>(); }},
        {"impairment", [] { return referenceOf<cfg::TransportImpairment>(); }},
        // The bridging file.
        {"bridge",
         [] {
             KeyReference r = referenceOf<cfg::Bridge>();
             // The daemon's own election keys of a bridge, read by the bridge
             // server beside the bridge document.
             r.keys.insert(r.keys.end(), {"nsmResource", "resource", "lossGraceMs"});
             return r;
         }},
        {"group",
         [] {
             return referenceOf<cfg::Group>(json{{"type", 3}, {"id", "g"}}, {"type", "id"});
         }},
        {"address", [] { return referenceOf<cfg::NetworkAddress>(); }},
        {"group.txOptions", [] { return referenceOf<cfg::NetworkTxOptions>(); }},
        {"group.txAudio", [] { return referenceOf<cfg::TxAudio>(); }},
        {"group.audio", [] { return referenceOf<cfg::Audio>(); }},
        {"group.gateIn", [] { return referenceOf<cfg::AudioGate>(); }},
        {"group.presence", [] { return referenceOf<cfg::Presence>(); }},
        {"group.timeline", [] { return referenceOf<cfg::GroupTimeline>(); }},
        {"group.appTransport", [] { return referenceOf<cfg::GroupAppTransport>(); }},
        {"group.rangerPackets", [] { return referenceOf<cfg::RangerPackets>(); }},
        {"group.bridgeTargetOutputDetail", [] { return referenceOf<cfg::GroupBridgeTargetOutputDetail>(); }},
        {"txParams", [] { return referenceOf<cfg::AdvancedTxParams>(); }},
        {"txParams.audioUri", [] { return referenceOf<cfg::TxAudioUri>(); }},
        {"group.defaultAudioPriority", [] { return referenceOf<cfg::GroupDefaultAudioPriority>(); }},
        {"group.priorityTranslation", [] { return referenceOf<cfg::GroupPriorityTranslation>(); }},
        {"group.inboundRtpPayloadTypeTranslations", [] { return referenceOf<cfg::RtpPayloadTypeTranslation>(); }},
        {"group.ignoreSources", [] { return referenceOf<cfg::Source>(); }},
        {"group.rtpProfile", [] { return referenceOf<cfg::RtpProfile>(); }},
        {"keltohub",
         [] {
             return referenceOf<cfg::Keltohub>(json{{"host", {{"address", "h"}, {"port", 1}}}}, {"host"});
         }},
        {"keltohub.tcpTxOptions",
         [] {
             KeyReference r;
             r.keys = cfg::NetworkTxOptions::fields().keys();
             cfg::TcpNetworkTxOptions options;
             from_json(json::object(), options);
             to_json(r.defaults, static_cast<const cfg::NetworkTxOptions&>(options));
             return r;
         }},
        {"group.keltohubCluster", [] { return referenceOf<cfg::KeltohubCluster>(); }},
    };
}

struct ReferenceRow {
    int line = 0;
    std::string key;
    std::string type;
    std::string defaultCell;
};

std::string trimmedCell(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The cells of a table row ("| a | b |"), trimmed; a "|" inside backticks
// does not split.
std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (size_t i = 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '`') {
            quoted = !quoted;
        }
        if (c == '|' && !quoted) {
            cells.push_back(trimmedCell(cell));
            cell.clear();
        } else {
            cell.push_back(c);
        }
    }
    return cells;
}

// The text between the first pair of backticks; empty when there is none.
std::string firstQuoted(const std::string& cell) {
    const size_t open = cell.find('`');
    const size_t close = open == std::string::npos ? open : cell.find('`', open + 1);
    return close == std::string::npos ? std::string() : cell.substr(open + 1, close - open - 1);
}

// Every table of the document that follows a marker line "<!-- NAME -->"
// (NAME "keys: x" or "codecs"), by NAME; `repeated` gets the names marked
// more than once.
std::map<std::string, std::vector<ReferenceRow>> tablesOf(const std::string& path, std::vector<std::string>& repeated) {
    std::ifstream in(path);
    std::map<std::string, std::vector<ReferenceRow>> tables;
    std::string line;
    std::string current;  // the marker whose table is being read or awaited
    bool header = true;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("<!-- ", 0) == 0 && line.find("-->") != std::string::npos) {
            current = trimmedCell(line.substr(5, line.find("-->") - 5));
            if (tables.count(current) != 0) {
                repeated.push_back(current);
            }
            tables[current];
            header = true;
            continue;
        }
        if (current.empty()) {
            continue;
        }
        if (line.rfind("|", 0) != 0) {
            if (!tables[current].empty() || !header) {
                current.clear();  // the table has ended
            }
            continue;
        }
        const auto cells = cellsOf(line);
        if (header) {
            header = false;  // the column names
            continue;
        }
        if (!cells.empty() && cells[0].find_first_not_of("-: ") == std::string::npos) {
            continue;  // the separator row
        }
        ReferenceRow row;
        row.line = number;
        row.key = cells.size() > 0 ? cells[0] : "";
        row.type = cells.size() > 1 ? cells[1] : "";
        row.defaultCell = cells.size() > 2 ? cells[2] : "";
        tables[current].push_back(row);
    }
    return tables;
}

const char* kindOf(const json& value) {
    if (value.is_string()) {
        return "string";
    }
    if (value.is_boolean()) {
        return "boolean";
    }
    if (value.is_number_integer()) {
        return "integer";
    }
    if (value.is_number()) {
        return "number";
    }
    if (value.is_object()) {
        return "object";
    }
    if (value.is_array()) {
        return "array";
    }
    return "null";
}

std::string documentPath() {
    return TestSupport::sourcePath("docs/CONFIGURATION.md");
}

// Every class has one table, every table one class, and each table agrees
// with its class key by key.
TEST(ConfigurationReferenceTest, KeyTablesAgreeWithTheReaders) {
    std::vector<std::string> repeated;
    const auto tables = tablesOf(documentPath(), repeated);
    ASSERT_FALSE(tables.empty()) << documentPath();
    EXPECT_TRUE(repeated.empty()) << "marked twice: " << repeated.front();

    const auto classes = referenceRegistry();
    for (const auto& [marker, rows] : tables) {
        if (marker.rfind("keys:", 0) == 0) {
            EXPECT_EQ(classes.count(trimmedCell(marker.substr(5))), 1u)
                << "no class for the table <!-- " << marker << " -->";
        }
    }
    for (const auto& [name, make] : classes) {
        SCOPED_TRACE("<!-- keys: " + name + " -->");
        const auto table = tables.find("keys: " + name);
        if (table == tables.end()) {
            ADD_FAILURE() << "docs/CONFIGURATION.md has no table for it";
            continue;
        }
        const KeyReference reference = make();
        std::set<std::string> documented;
        for (const ReferenceRow& row : table->second) {
            SCOPED_TRACE("docs/CONFIGURATION.md line " + std::to_string(row.line));
            const std::string key = firstQuoted(row.key);
            EXPECT_TRUE(documented.insert(key).second) << "listed twice: " << key;
            if (std::find(reference.keys.begin(), reference.keys.end(), key) == reference.keys.end()) {
                ADD_FAILURE() << "the reader reads no key '" << key << "'";
                continue;
            }
            if (reference.required.count(key) != 0) {
                EXPECT_NE(row.defaultCell.find("required"), std::string::npos)
                    << key << ": the reader requires it, the default should say so";
                continue;
            }
            const auto written = reference.defaults.find(key);
            if (written == reference.defaults.end()) {
                continue;  // read only, never written: no default to compare
            }
            const std::string kind = kindOf(*written);
            const std::string type = row.type.substr(0, row.type.find(' '));
            EXPECT_EQ(type, kind) << key << ": type";
            if (kind == "object") {
                continue;  // its members have a table of their own
            }
            const json documentedDefault = json::parse(firstQuoted(row.defaultCell), nullptr, false);
            EXPECT_FALSE(documentedDefault.is_discarded())
                << key << ": the default should be a JSON literal in backticks, not '" << row.defaultCell << "'";
            EXPECT_EQ(documentedDefault, *written) << key << ": default";
        }
        for (const auto& key : reference.keys) {
            EXPECT_EQ(documented.count(key), 1u) << "the reader reads '" << key << "', the table leaves it out";
        }
    }
}

// The codec table: ids, names and payload types as the engine's built-in
// table has them, in its order.
TEST(ConfigurationReferenceTest, CodecTableAgreesWithTheEngine) {
    std::vector<std::string> repeated;
    const auto tables = tablesOf(documentPath(), repeated);
    const auto table = tables.find("codecs");
    ASSERT_NE(table, tables.end()) << "docs/CONFIGURATION.md has no <!-- codecs --> table";
    const auto map = RtpPayloadManager::defaultRtpMap();
    ASSERT_EQ(table->second.size(), map.size());
    for (size_t i = 0; i < map.size(); ++i) {
        const ReferenceRow& row = table->second[i];
        SCOPED_TRACE("docs/CONFIGURATION.md line " + std::to_string(row.line));
        EXPECT_EQ(trimmedCell(row.key), std::to_string(map[i].tessalType));
        EXPECT_EQ(firstQuoted(row.type), map[i].name);
        EXPECT_EQ(trimmedCell(row.defaultCell), std::to_string(map[i].rtpPayloadType));
    }
}

}  // namespace
