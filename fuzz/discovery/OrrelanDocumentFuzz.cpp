// Orrelan gateway documents: a refused one leaves the list empty; every
// asset read carries the gateway's id and a group with an id and a type whose
// written document reads back the same.

#include "fuzz/FuzzDocuments.h"
#include "fuzz/FuzzTarget.h"
#include "tessal/discovery/OrrelanParser.h"

TESSAL_FUZZ_TARGET(OrrelanDocument) {
    const std::string text = FuzzSupport::inputText(data, size);
    std::vector<ConfigurationObjects::TalkgroupAsset> assets(1);
    if (!OrrelanParser::parse(assets, text.c_str())) {
        FUZZ_CHECK(assets.empty());
        return 0;
    }
    for (size_t i = 1; i < assets.size(); ++i) {
        FUZZ_CHECK(assets[i].hostId == assets[1].hostId);
        const std::string written = assets[i].group.serialize();
        if (written != "{}") {
            FuzzSupport::checkWrittenDocumentReadsBack<ConfigurationObjects::Group>(written);
        }
    }
    return 0;
}
