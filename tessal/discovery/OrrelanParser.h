#pragma once

// Turns an Orrelan gateway's configuration document into talk-group assets:
// {"thingInfo": {"id": <host id>}, "talkGroups": [<group document>, ...]}.
// One asset per talk-group element that reads as a group (numeric "type",
// text "id"); the others are skipped silently.
//
// Pure; any thread. Log tag "OrrelanParser".

#include <string>
#include <vector>

#include "config/DiscoveredAssets.h"

namespace OrrelanParser {

// True with one asset appended per readable element (maybe none). False when
// the text is null, empty, not JSON, not an object at the top, or names no
// talk groups ("no talk group elements found"); the list is then emptied,
// including what it held before.
bool parse(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* text);

}  // namespace OrrelanParser
