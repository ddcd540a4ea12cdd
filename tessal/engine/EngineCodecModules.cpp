// The engine's external codec modules: loaded in policy order by the start
// task, each initialised with its configuration, described by itself and
// registered with the codec payload table; de-initialised and unloaded by the
// internal stop, after everything that could use their codecs is gone.

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/base/Logging.h"
#include "config/ConfigurationObjectBase.h"
#include "tessal/engine/Engine.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/codecs/external/ExternalCodecModuleAbi.h"
#include "tessal/media/codecs/external/LoadableModule.h"

namespace {

const char* const kEngineCodecModulesTag = "Engine";

template <typename Fn>
Fn moduleEntry(LoadableModule& module, size_t offset) {
    return ExternalCodecAbi::entry<Fn>(module.getFunctionTable(), module.getFunctionTableLength(), offset);
}

// Code runs with the daemon's rights: only a library named by its full path
// (no search of the loader's library path, no working-directory relative
// name), that is a regular file, and that neither it nor its directory lets
// every local user replace it.
bool isLoadableModuleFile(const std::string& file, std::string& reason) {
    if (file.empty() || file[0] != '/') {
        reason = "the module file must be given by its absolute path";
        return false;
    }
    struct stat fileStat {};
    if (stat(file.c_str(), &fileStat) != 0) {
        return true;  // dlopen reports the missing file itself
    }
    if (!S_ISREG(fileStat.st_mode)) {
        reason = "the module file is not a regular file";
        return false;
    }
    if ((fileStat.st_mode & S_IWOTH) != 0) {
        reason = "the module file is writable by every user";
        return false;
    }
    const std::string directory = file.substr(0, std::max<size_t>(1, file.find_last_of('/')));
    struct stat directoryStat {};
    if (stat(directory.c_str(), &directoryStat) == 0 && (directoryStat.st_mode & S_IWOTH) != 0 &&
        (directoryStat.st_mode & S_ISVTX) == 0) {
        reason = "the module's directory is writable by every user";
        return false;
    }
    return true;
}

}  // namespace

bool Engine::loadExternalCodecModules() {
    for (const ConfigurationObjects::ExternalModule& settings : _policy.externalCodecs) {
        const char* file = settings.file.c_str();
        std::string reason;
        if (!isLoadableModuleFile(settings.file, reason)) {
            TESSAL_LOGF(kEngineCodecModulesTag, "module '%s' refused: %s", file, reason.c_str());
            TESSAL_LOGF(kEngineCodecModulesTag, "cannot load module '%s'", file);
            return false;
        }
        auto module = std::make_unique<LoadableModule>();
        module->setSettings(settings);
        if (!module->load()) {
            TESSAL_LOGF(kEngineCodecModulesTag, "cannot load module '%s'", file);
            return false;
        }

        // A table that leaves an entry the loader needs empty fails like the
        // entry's own failure.
        auto initialize = moduleEntry<TessalLmInitializeModuleFn>(*module, TESSAL_LM_OFFSET_INITIALIZE_MODULE);
        const std::string configuration = settings.configuration.dump();
        if (initialize == nullptr || initialize(configuration.c_str()) != 0) {
            TESSAL_LOGF(kEngineCodecModulesTag, "initializeModule() failed for module '%s'", file);
            return false;
        }

        auto describe = moduleEntry<TessalLmGetModuleDescriptorFn>(*module, TESSAL_LM_OFFSET_GET_MODULE_DESCRIPTOR);
        auto descriptor = std::make_unique<ConfigurationObjects::ExternalCodecDescriptor>();
        const char* descriptorText = (describe != nullptr) ? describe() : nullptr;
        if (descriptorText == nullptr || *descriptorText == '\0' || !descriptor->deserialize(descriptorText)) {
            TESSAL_LOGF(kEngineCodecModulesTag, "getModuleDescriptor() failed for module '%s'", file);
            return false;
        }

        module->setDescriptor(descriptor.get());
        if (_payloadManager == nullptr || !_payloadManager->registerExternalCodec(module.get())) {
            TESSAL_LOGF(kEngineCodecModulesTag, "failed to register external codec module '%s'", file);
            module->setDescriptor(nullptr);
            return false;
        }
        descriptor.release();  // the module's from here; deleted at unload
        TESSAL_LOGI(kEngineCodecModulesTag, "loaded module '%s'", file);
        _codecModules.push_back(module.release());
    }
    return true;
}

void Engine::unloadExternalCodecModules() {
    for (LoadableModule* module : _codecModules) {
        if (auto deinitialize =
                moduleEntry<TessalLmDeinitializeModuleFn>(*module, TESSAL_LM_OFFSET_DEINITIALIZE_MODULE)) {
            deinitialize();
        }
        // The payload table keeps the codec's entry (a later load of the same
        // name takes it again) but no pointer to this module.
        if (_payloadManager != nullptr) {
            _payloadManager->unregisterExternalCodec(module);
        }
        delete module->getDescriptor();
        module->unload();
        delete module;
    }
    _codecModules.clear();
}
