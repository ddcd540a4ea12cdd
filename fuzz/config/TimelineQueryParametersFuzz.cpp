// The timeline query parameters an application sends: what the reader reads
// writes a text that reads back the same.

#include "config/TimelineQueryParameters.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(TimelineQueryParameters) {
    return FuzzSupport::fuzzDocumentRoundTrip<ConfigurationObjects::TimelineQueryParameters>(data, size);
}
