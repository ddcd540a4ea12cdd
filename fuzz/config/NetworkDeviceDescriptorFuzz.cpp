// The NetworkDeviceDescriptor document reader (an application's network device registration): what it reads
// writes a text that reads back the same.

#include "config/DeviceDescriptors.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(NetworkDeviceDescriptor) {
    return FuzzSupport::fuzzDocumentRoundTrip<ConfigurationObjects::NetworkDeviceDescriptor>(data, size);
}
