// The Identity document reader: what it reads writes a text that reads back the same.

#include "config/Identity.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(Identity) { return FuzzSupport::fuzzDocumentRoundTrip<ConfigurationObjects::Identity>(data, size); }
