#pragma once

// Turns a Trellisware radio's two documents into talk-group assets: the
// radio configuration ("voice_codec" must be "GSM-AMR 5.9"; "voice_channels"
// with "name" and "comsec_key") and the voice gateway configuration (an array
// of {"ingress", "egress"} with "enable", "address" and "port"), paired by
// position with the channels that could be read. Each channel whose ingress
// and egress are both enabled with one address and port becomes a direct
// audio group, AMR-NB 5.90 kbit/s in 20 ms frames, with a stable id (MD5 of
// name, key and addresses, 32 lower-case hex digits), so a radio found again
// yields the same assets.
//
// Pure; any thread. Every message is an error line, tag "TrelliswareParser".

#include <string>
#include <vector>

#include "config/DiscoveredAssets.h"

namespace TrelliswareParser {

inline constexpr const char* kSource = "com.keltosys.tessal.orrelan.trellisware";
inline constexpr int32_t kVocoder = 12;  // AMR-NB 5.90 kbit/s
inline constexpr int32_t kFramingMs = 20;

// True when both documents could be worked through (maybe with no asset);
// false, with the list emptied (what it held before included), otherwise.
bool internalParse(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* radioDocument,
                   const char* gatewayDocument);

}  // namespace TrelliswareParser
