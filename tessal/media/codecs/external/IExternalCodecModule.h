#pragma once

#include <cstddef>
#include <cstdint>

#include "config/DeviceDescriptors.h"

// What the codec payload table and the external codec wrappers need of a
// loaded external codec module: its codec name, its self-description and the
// function table its entry function filled (layout in
// ExternalCodecModuleAbi.h). Implemented by LoadableModule; the engine keeps
// the module loaded for as long as codecs from it exist.
class IExternalCodecModule {
public:
    virtual ~IExternalCodecModule() = default;

    virtual const char* getCodecName() = 0;
    virtual const ConfigurationObjects::ExternalCodecDescriptor& getCodecDescriptor() = 0;
    // The table and its length in bytes; null while the module is not loaded.
    // Read only: the wrappers never change it.
    virtual const uint8_t* getFunctionTable() = 0;
    virtual size_t getFunctionTableLength() = 0;
};
