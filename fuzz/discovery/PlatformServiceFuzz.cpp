// Service records reported by the platform or built from SSDP notices
// (PlatformDiscoveredService): what is read writes a text that reads back the
// same.

#include "config/DiscoveredAssets.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(PlatformService) {
    return FuzzSupport::fuzzDocumentRoundTrip<ConfigurationObjects::PlatformDiscoveredService>(data, size);
}
