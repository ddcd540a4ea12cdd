// The AudioDeviceDescriptor document reader: what it reads writes a text that reads back the same.

#include "config/DeviceDescriptors.h"
#include "fuzz/FuzzDocuments.h"

TESSAL_FUZZ_TARGET(AudioDeviceDescriptor) { return FuzzSupport::fuzzDocumentRoundTrip<ConfigurationObjects::AudioDeviceDescriptor>(data, size); }
