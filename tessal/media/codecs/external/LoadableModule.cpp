/*
 * Opens an external codec module's shared library and calls its entry function. The entry receives
 * a handshake with the interface version and the log function, plus a zeroed table that the entry
 * fills. Each failure logs, then unloads. The table and its length are handed out only while the
 * library is open. Modules log through logFromModule, which formats under one process-wide lock.
 */
#include "tessal/media/codecs/external/LoadableModule.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/base/Logging.h"

namespace {

const char* const kLoadableModuleTag = "Lm";

constexpr size_t kLogBufferBytes = 32768;

// The lock is made on first use, so it exists whenever a module first logs.
std::mutex& logLock() {
    static std::mutex lock;
    return lock;
}

// Guarded by logLock().
char g_logBuffer[kLogBufferBytes];

}  // namespace

// The handshake layout is shared with modules, so its size must match exactly.
static_assert(sizeof(TessalLmHandshake) == 12, "the handshake is 12 packed bytes");

LoadableModule::LoadableModule() = default;

LoadableModule::~LoadableModule() {
    unload();
    // unload leaves the table alone; only the destructor frees it.
    _table.reset();
}

bool LoadableModule::load() {
    unload();  // a second load must not leave the first handle open
    const char* file = _settings.file.c_str();
    // Cleared so that the errno logged on failure is the one dlopen set.
    errno = 0;
    _library = dlopen(file, RTLD_LAZY);
    if (_library == nullptr) {
        // Read before dlerror, which may change errno.
        const int error = errno;
        const char* reason = dlerror();
        TESSAL_LOGF(kLoadableModuleTag, "dlopen('%s') failed, errno=%d", file, error);
        TESSAL_LOGD(kLoadableModuleTag, "dlopen('%s'): %s", file, (reason != nullptr) ? reason : "");
        unload();
        return false;
    }

    // Drops any stale dlerror text, so that an error after this point comes from dlsym.
    dlerror();
    errno = 0;
    void* symbol = dlsym(_library, TESSAL_LM_ENTRY_SYMBOL);
    if (symbol == nullptr) {
        TESSAL_LOGF(kLoadableModuleTag, "cannot load symbol '%s', errno=%d", TESSAL_LM_ENTRY_SYMBOL, errno);
        unload();
        return false;
    }
    TessalLmEntryFn entry = nullptr;
    static_assert(sizeof(entry) == sizeof(symbol), "function and data addresses have one size");
    // Copies the bytes of the data address into a function pointer; the assert above guarantees
    // the sizes match.
    std::memcpy(&entry, &symbol, sizeof(entry));

    _handshake.interfaceVersion = TESSAL_LM_INTERFACE_VERSION;
    _handshake.log = &LoadableModule::logFromModule;

    // A reload reuses a table that is already large enough; only a smaller one grows.
    if (_table.capacity() < TESSAL_LM_MIN_TABLE_BYTES) {
        // A new array of 513 bytes; its whole capacity is the module's.
        _table.append(nullptr, TESSAL_LM_MIN_TABLE_BYTES);
    }
    // Entries the module does not fill stay null and are never called.
    std::memset(_table.data(), 0, _table.capacity());
    // The length is set to the whole capacity, so getFunctionTableLength reports every byte the
    // entry could fill.
    _table.setLength(_table.capacity());

    // Any nonzero result from the entry counts as failure.
    if (entry(&_handshake, _table.data(), _table.capacity()) != 0) {
        TESSAL_LOGF(kLoadableModuleTag, "%s() failed in '%s'", TESSAL_LM_ENTRY_SYMBOL, file);
        unload();
        return false;
    }
    return true;
}

void LoadableModule::unload() {
    if (_library != nullptr) {
        dlclose(_library);
        _library = nullptr;
    }
    // The descriptor pointer is dropped even when no library was open.
    _descriptor = nullptr;
}

const ConfigurationObjects::ExternalCodecDescriptor& LoadableModule::getCodecDescriptor() {
    // Built once per process and shared by every module without a descriptor.
    static const ConfigurationObjects::ExternalCodecDescriptor unknown = [] {
        ConfigurationObjects::ExternalCodecDescriptor d;
        d.clear();
        return d;
    }();
    return (_descriptor != nullptr) ? *_descriptor : unknown;
}

const uint8_t* LoadableModule::getFunctionTable() {
    return (_library != nullptr) ? _table.data() : nullptr;
}

size_t LoadableModule::getFunctionTableLength() {
    return (_library != nullptr) ? _table.length() : 0;
}

void LoadableModule::logFromModule(int32_t level, const char* tag, const char* format, ...) {
    // A call without a format is dropped; a null tag is logged as an empty tag.
    if (format == nullptr) {
        return;
    }
    if (tag == nullptr) {
        tag = "";
    }
    // Held while formatting and logging, because the shared buffer is reused for every line.
    std::lock_guard<std::mutex> guard(logLock());
    va_list args;
    va_start(args, format);
    vsnprintf(g_logBuffer, sizeof(g_logBuffer), format, args);
    va_end(args);
    switch (level) {
        case 2:
        case 4:
            TESSAL_LOGD(tag, "%s", g_logBuffer);
            break;
        case 3:
            TESSAL_LOGI(tag, "%s", g_logBuffer);
            break;
        default:
            TESSAL_LOGE(tag, "%s", g_logBuffer);
            break;
    }
}
