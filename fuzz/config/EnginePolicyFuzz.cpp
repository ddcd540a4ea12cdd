// The engine policy document reader: what it reads writes a text that reads
// back the same (after one round: a discovery section read for the first time
// takes its well-known address and port).

#include "config/EnginePolicy.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(EnginePolicy) {
    return FuzzSupport::fuzzDocumentRoundTrip<ConfigurationObjects::EnginePolicy>(
        data, size, FuzzSupport::RoundTrip::settlesAfterOneRound);
}
