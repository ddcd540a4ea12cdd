#pragma once

#include "config/DeviceDescriptors.h"

// What the codec payload table needs of a loaded external codec module: its
// codec name and its self-description. Implemented by the engine's module
// loader, which keeps the module loaded for as long as codecs from it exist.
class IExternalCodecModule {
public:
    virtual ~IExternalCodecModule() = default;

    virtual const char* getCodecName() = 0;
    virtual const ConfigurationObjects::ExternalCodecDescriptor& getCodecDescriptor() = 0;
};
