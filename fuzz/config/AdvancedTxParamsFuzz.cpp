// The AdvancedTxParams document reader: what it reads writes a text that reads back the same.

#include "config/GroupAudio.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(AdvancedTxParams) { return FuzzSupport::fuzzDocumentRoundTrip<ConfigurationObjects::AdvancedTxParams>(data, size); }
