// The FileRecordingRequest document reader: what it reads writes a text that reads back the same.

#include "config/CreationDetails.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(FileRecordingRequest) { return FuzzSupport::fuzzDocumentRoundTrip<ConfigurationObjects::FileRecordingRequest>(data, size); }
