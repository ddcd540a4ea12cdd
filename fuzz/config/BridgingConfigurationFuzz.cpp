// The bridging configuration document: a document it refuses leaves the
// bridges and groups that were running as they were.

#include "config/Bridge.h"
#include "fuzz/FuzzDocuments.h"

namespace {

// Every bridge and group as their written texts, in order.
std::string writtenLists(const ConfigurationObjects::BridgingConfiguration& document) {
    std::string out;
    for (const auto& bridge : document.bridges) {
        out += bridge.serialize() + "\n";
    }
    for (const auto& group : document.groups) {
        out += group.serialize() + "\n";
    }
    return out;
}

}  // namespace

TESSAL_FUZZ_TARGET(BridgingConfiguration) {
    static const std::string kRunning =
        R"({"bridges":[{"id":"b1","groups":["gA","gB"]}],)"
        R"("groups":[{"id":"gA","type":3,"rx":{"address":"127.0.0.1","port":47001}},{"id":"gB","type":3}]})";
    ConfigurationObjects::BridgingConfiguration document;
    FUZZ_CHECK(document.deserialize(kRunning.c_str()));
    const std::string before = writtenLists(document);

    const std::string text = FuzzSupport::inputText(data, size);
    if (!document.deserialize(text.c_str())) {
        FUZZ_CHECK(writtenLists(document) == before);
        return 0;
    }
    // What was read travels on as group and bridge texts: each reads back.
    for (const auto& group : document.groups) {
        FuzzSupport::checkWrittenDocumentReadsBack<ConfigurationObjects::Group>(group.serialize());
    }
    for (const auto& bridge : document.bridges) {
        FuzzSupport::checkWrittenDocumentReadsBack<ConfigurationObjects::Bridge>(bridge.serialize());
    }
    return 0;
}
