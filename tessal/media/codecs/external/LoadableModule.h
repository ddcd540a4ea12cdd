#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/SmartBuffer.h"
#include "config/DeviceDescriptors.h"
#include "config/ExternalModules.h"
#include "tessal/media/codecs/external/ExternalCodecModuleAbi.h"
#include "tessal/media/codecs/external/IExternalCodecModule.h"

// One external codec module: a shared library opened with dlopen whose entry
// function TessalLM_XVT has filled this object's function table
// (ExternalCodecModuleAbi.h). The engine's loader gives it the policy entry
// (name, file, configuration), loads it, initialises the module, reads and
// sets its codec descriptor and registers it with the codec payload table;
// the engine deletes it at its internal stop, after calling the module's
// shutdown, and no codec from it may outlive that.
//
// Loading and unloading run on "engineMainQ"; the table is read-only after
// load() and read by the codec wrappers of this module on that executor.
class LoadableModule : public IExternalCodecModule {
public:
    LoadableModule();
    LoadableModule(const LoadableModule&) = delete;
    LoadableModule& operator=(const LoadableModule&) = delete;
    // Unloads and frees the table.
    ~LoadableModule() override;

    // Opens the settings' file (lazy binding), finds TessalLM_XVT and calls it
    // with the handshake and a table of at least 512 zeroed bytes. Any failure
    // is logged at fatal level (tag "Lm"), unloads and gives false.
    virtual bool load();
    // Closes the library when it is open and forgets the handle and the
    // descriptor.
    virtual void unload();

    // The policy entry of this module, copied.
    void setSettings(const ConfigurationObjects::ExternalModule& settings) { _settings = settings; }
    const ConfigurationObjects::ExternalModule& getSettings() const { return _settings; }
    // Not owned: the engine's loader creates and deletes it.
    void setDescriptor(ConfigurationObjects::ExternalCodecDescriptor* descriptor) { _descriptor = descriptor; }
    ConfigurationObjects::ExternalCodecDescriptor* getDescriptor() const { return _descriptor; }
    bool isLoaded() const { return _library != nullptr; }

    // IExternalCodecModule. The codec name is the settings' name; without a
    // descriptor set, every descriptor field reads -1.
    const char* getCodecName() override { return _settings.name.c_str(); }
    const ConfigurationObjects::ExternalCodecDescriptor& getCodecDescriptor() override;
    const uint8_t* getFunctionTable() override;
    size_t getFunctionTableLength() override;

    // The log function handed to modules: levels 2 and 4 at debug, 3 at info,
    // anything else at error, "%s" of the formatted text under the given tag.
    // Every module and thread formats into one 32768-byte buffer under one
    // lock, so lines never interleave; longer texts are cut to 32767
    // characters.
    static void logFromModule(int32_t level, const char* tag, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

private:
    void* _library = nullptr;                // dlopen handle
    SmartBuffer<uint8_t> _table;             // the module's function table
    TessalLmHandshake _handshake{};          // what the entry receives
    ConfigurationObjects::ExternalCodecDescriptor* _descriptor = nullptr;  // not owned
    ConfigurationObjects::ExternalModule _settings;
};
