// The Group document reader: what it reads writes a text that reads back the same.

#include "config/Group.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(GroupDocument) { return FuzzSupport::fuzzDocumentRoundTrip<ConfigurationObjects::Group>(data, size); }
