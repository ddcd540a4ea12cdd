// The Bridge document reader: what it reads writes a text that reads back the same.

#include "config/Bridge.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(BridgeDocument) { return FuzzSupport::fuzzDocumentRoundTrip<ConfigurationObjects::Bridge>(data, size); }
