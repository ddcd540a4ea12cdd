// The PresenceDescriptor document reader: what it reads writes a text that reads back the same.

#include "config/PresenceDescriptor.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(PresenceDescriptor) { return FuzzSupport::fuzzDocumentRoundTrip<ConfigurationObjects::PresenceDescriptor>(data, size); }
