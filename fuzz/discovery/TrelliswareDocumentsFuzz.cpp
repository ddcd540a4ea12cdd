// Trellisware radio and voice gateway documents (the first byte says where
// the input splits): a refused pair leaves the list empty; every asset is a
// direct AMR-NB audio group on one address and port with an MD5 id.

#include "fuzz/FuzzTarget.h"
#include "tessal/discovery/TrelliswareParser.h"

TESSAL_FUZZ_TARGET(TrelliswareDocuments) {
    FuzzSupport::FuzzInput in(data, size);
    const size_t split = in.takeInRange(0, static_cast<uint32_t>(in.remaining()));
    const auto radioBytes = in.takeBytes(split);
    const std::string radio(radioBytes.begin(), radioBytes.end());
    const std::string gateway = in.takeRestAsText();
    std::vector<ConfigurationObjects::TalkgroupAsset> assets(1);
    if (!TrelliswareParser::internalParse(assets, radio.c_str(), gateway.c_str())) {
        FUZZ_CHECK(assets.empty());
        return 0;
    }
    for (size_t i = 1; i < assets.size(); ++i) {
        const auto& g = assets[i].group;
        FUZZ_CHECK(g.type == ConfigurationObjects::Group::gtAudio && g.id.size() == 32 && assets[i].hostId == g.id);
        FUZZ_CHECK(g.rx.address == g.tx.address && g.rx.port == g.tx.port && g.rx.port > 0);
        FUZZ_CHECK(g.txAudio.encoder == TrelliswareParser::kVocoder);
    }
    return 0;
}
