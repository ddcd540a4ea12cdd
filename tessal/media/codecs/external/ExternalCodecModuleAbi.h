#pragma once

/*
 * The binary interface between the engine and an external codec module: a
 * shared library that exports one entry function, TessalLM_XVT. The engine
 * calls it once after loading the library with a handshake (interface version
 * and the engine's log function) and a zeroed table buffer of at least 512
 * bytes; the module fills the buffer with its function table and returns 0.
 *
 * Table layout: packed 8-byte function addresses from byte offset 4 (bytes
 * 0-3 are the module's own and never read); entry N lies at 4 + 8 x N. An
 * entry left null is never called. Instance functions receive the handle that
 * createInstance returned and the arguments of the wrapper operation they
 * serve, unchanged; samples are 16-bit PCM in the engine format.
 *
 * Plain C so that a module can be written in C; nothing here allocates.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TESSAL_LM_ENTRY_SYMBOL "TessalLM_XVT"
#define TESSAL_LM_INTERFACE_VERSION 12
#define TESSAL_LM_MIN_TABLE_BYTES 512

/* Log levels a module passes: 2 and 4 are debug, 3 info, anything else error. */
typedef void (*TessalLmLogFn)(int32_t level, const char* tag, const char* format, ...);

/* 12 bytes, no padding: version, then the log function's address. */
#pragma pack(push, 1)
typedef struct TessalLmHandshake {
    int32_t interfaceVersion;
    TessalLmLogFn log;
} TessalLmHandshake;
#pragma pack(pop)

/* The entry: 0 for success, anything else for failure. */
typedef intptr_t (*TessalLmEntryFn)(const TessalLmHandshake* handshake, uint8_t* table, size_t tableSize);

/* Module functions (engine): configuration as compact JSON, 0 = success. */
typedef int32_t (*TessalLmInitializeModuleFn)(const char* configurationJson);
typedef void (*TessalLmDeinitializeModuleFn)(void);
/* JSON text with "rtpPayloadType", "samplingRate", "channels",
 * "rtpTsMultiplier"; null or empty for failure. Owned by the module. */
typedef const char* (*TessalLmGetModuleDescriptorFn)(void);

/* Instance functions (codec wrappers). createInstance takes
 * {"type":"encoder"} or {"type":"decoder"} and returns null for failure. */
typedef void* (*TessalLmCreateInstanceFn)(const char* json);
typedef void (*TessalLmDestroyInstanceFn)(void* instance);
typedef void (*TessalLmStartInstanceFn)(void* instance);
typedef void (*TessalLmResetInstanceFn)(void* instance);
typedef void (*TessalLmSetFramingMsFn)(void* instance, uint16_t framingMs);
typedef void (*TessalLmAddSamplesFn)(void* instance, const int16_t* samples, size_t count, int32_t voiceActive);
/* Writes at most one payload of at most outputCapacity bytes and returns its
 * length; *samples (may be null) gets the samples it stands for. */
typedef uint64_t (*TessalLmEncodeFn)(void* instance, uint8_t* output, size_t outputCapacity, uint64_t* samples);
/* Writes at most outputCapacity samples and returns how many. */
typedef int32_t (*TessalLmDecodeFn)(void* instance, const uint8_t* payload, size_t length, int16_t* output,
                                    size_t outputCapacity);

/* Byte offsets of the entries. 44, 60, 68 and 76 are not used. */
#define TESSAL_LM_OFFSET_INITIALIZE_MODULE 4
#define TESSAL_LM_OFFSET_DEINITIALIZE_MODULE 12
#define TESSAL_LM_OFFSET_GET_MODULE_DESCRIPTOR 20
#define TESSAL_LM_OFFSET_CREATE_INSTANCE 28
#define TESSAL_LM_OFFSET_DESTROY_INSTANCE 36
#define TESSAL_LM_OFFSET_START_INSTANCE 52
#define TESSAL_LM_OFFSET_RESET_INSTANCE 84
#define TESSAL_LM_OFFSET_SET_FRAMING_MS 92
#define TESSAL_LM_OFFSET_ADD_SAMPLES 100
#define TESSAL_LM_OFFSET_ENCODE 108
#define TESSAL_LM_OFFSET_DECODE 116
#define TESSAL_LM_TABLE_END 124

#ifdef __cplusplus
}

#include <cstring>

namespace ExternalCodecAbi {

// The entry at offset of a table of tableLength bytes as a function of type
// Fn; null when the table is missing, too short or the entry is null.
template <typename Fn>
Fn entry(const uint8_t* table, size_t tableLength, size_t offset) {
    Fn fn = nullptr;
    static_assert(sizeof(Fn) == 8, "table entries are 8-byte addresses");
    if (table != nullptr && offset + sizeof(Fn) <= tableLength) {
        std::memcpy(&fn, table + offset, sizeof(Fn));
    }
    return fn;
}

}  // namespace ExternalCodecAbi
#endif
