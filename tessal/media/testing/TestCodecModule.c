/*
 * A small external codec module for the tests: an 8-bit linear codec (the
 * high byte of every sample) at 8000 Hz mono, behind the module interface of
 * ExternalCodecModuleAbi.h. Test hooks (TestCodecModule_*) let a test choose
 * failures before the engine side loads it and count what reached it.
 */

#include <stdlib.h>
#include <string.h>

#include "tessal/media/codecs/external/ExternalCodecModuleAbi.h"

#define EXPORT __attribute__((visibility("default")))

/* Bit flags for TestCodecModule_setBehaviour, tested one by one with masks, so they combine: 10
   leaves only deinitializeModule in the table. */
enum {
    kEntryFails = 1,      /* TessalLM_XVT returns non-zero */
    kNoInstanceTable = 2, /* only the module entries are filled */
    kRefuseInstances = 4, /* createInstance returns null */
    kNoModuleEntries = 8, /* initializeModule and getModuleDescriptor left null */
    kEmptyDescriptor = 16 /* the descriptor text is "{}" */
};

/* The payload type of the descriptor: a second build of this file gives a
 * second codec. */
#ifndef TESSAL_TEST_CODEC_PAYLOAD_TYPE
#define TESSAL_TEST_CODEC_PAYLOAD_TYPE 101
#endif
/* Two macro levels stringify the payload type's value rather than its name, so the default splices
   "101" into the descriptor. */
#define TEST_CODEC_TEXT(x) #x
#define TEST_CODEC_NUMBER(x) TEST_CODEC_TEXT(x)

/* pending holds at most 8000 samples, one second at 8000 Hz; framingMs sets how many of them one
   encode takes. */
typedef struct Instance {
    int encoder;
    uint16_t framingMs;
    int16_t pending[8000];
    size_t pendingCount;
} Instance;

/* kRefuseInstances and kEmptyDescriptor are read on each call, so they also act after the module
   is loaded. */
static int g_behaviour;
/* Counts every instance entry point, including createInstance calls that refuse. */
static long g_calls; /* instance calls */
static int g_liveInstances;
static int g_lastVoiceActive;
/* strncpy writes at most 63 bytes, so the last byte keeps its zero from static storage and the
   text stays terminated. */
static char g_lastCreateText[64];
static int32_t g_handshakeVersion;
/* Null until the entry point runs, which is why each log call checks it first. */
static TessalLmLogFn g_log;

EXPORT void TestCodecModule_setBehaviour(int flags) { g_behaviour = flags; }
EXPORT long TestCodecModule_callCount(void) { return g_calls; }
EXPORT int TestCodecModule_liveInstances(void) { return g_liveInstances; }
EXPORT int TestCodecModule_lastVoiceActive(void) { return g_lastVoiceActive; }
EXPORT const char* TestCodecModule_lastCreateText(void) { return g_lastCreateText; }
EXPORT int32_t TestCodecModule_handshakeVersion(void) { return g_handshakeVersion; }
EXPORT void TestCodecModule_log(int32_t level, const char* text) {
    if (g_log != NULL) {
        g_log(level, "TestCodec", "%s", text);
    }
}
/* Leaves g_liveInstances and g_lastVoiceActive as they are, so the live count carries across a
   reset. */
EXPORT void TestCodecModule_resetCounters(void) {
    g_calls = 0;
    g_lastCreateText[0] = 0;
}

static int32_t initializeModule(const char* configurationJson) {
    if (g_log != NULL) {
        g_log(3, "TestCodec", "initialised with %s", configurationJson != NULL ? configurationJson : "(null)");
    }
    return 0;
}

static void deinitializeModule(void) {
    if (g_log != NULL) {
        /* Runs only while the library is still open: a call after dlclose
         * would not reach this line. */
        g_log(3, "TestCodec", "deinitialised");
    }
}

static const char* getModuleDescriptor(void) {
    if (g_behaviour & kEmptyDescriptor) {
        return "{}";
    }
    /* clang-format off */
    return "{\"rtpPayloadType\":" TEST_CODEC_NUMBER(TESSAL_TEST_CODEC_PAYLOAD_TYPE)
           ",\"samplingRate\":8000,\"channels\":1,\"rtpTsMultiplier\":8}";
    /* clang-format on */
}

/* An instance encodes when its create text contains the quoted key "encoder". calloc starts
   pendingCount at zero, and refused or failed creations leave the live count unchanged. */
static void* createInstance(const char* json) {
    g_calls++;
    strncpy(g_lastCreateText, json != NULL ? json : "", sizeof(g_lastCreateText) - 1);
    if (g_behaviour & kRefuseInstances) {
        return NULL;
    }
    Instance* instance = calloc(1, sizeof(Instance));
    if (instance == NULL) {
        return NULL;
    }
    instance->encoder = (json != NULL && strstr(json, "\"encoder\"") != NULL);
    instance->framingMs = 20;
    g_liveInstances++;
    return instance;
}

/* A null handle still counts as a call but does not change the live count. */
static void destroyInstance(void* handle) {
    g_calls++;
    if (handle != NULL) {
        free(handle);
        g_liveInstances--;
    }
}

static void startInstance(void* handle) {
    (void)handle;
    g_calls++;
}

static void resetInstance(void* handle) {
    g_calls++;
    ((Instance*)handle)->pendingCount = 0;
}

/* Values outside 1 to 1000 fall back to 20, so 0 and 1500 both give 20. */
static void setFramingMs(void* handle, uint16_t framingMs) {
    g_calls++;
    ((Instance*)handle)->framingMs = (framingMs > 0 && framingMs <= 1000) ? framingMs : 20;
}

/* Samples past the 8000 limit are dropped: with 7900 pending, adding 160 keeps 100. */
static void addSamples(void* handle, const int16_t* samples, size_t count, int32_t voiceActive) {
    Instance* instance = handle;
    g_calls++;
    g_lastVoiceActive = voiceActive;
    for (size_t i = 0; i < count && instance->pendingCount < 8000; i++) {
        instance->pending[instance->pendingCount++] = samples[i];
    }
}

/* A frame is framingMs times 8 samples, one byte each, so 20 ms gives 160 samples and 160 bytes.
   If too few samples are pending or the output is too small, it returns 0 and keeps the samples. */
static uint64_t encode(void* handle, uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    Instance* instance = handle;
    const size_t frame = (size_t)instance->framingMs * 8;
    g_calls++;
    if (samples != NULL) {
        *samples = 0;
    }
    if (instance->pendingCount < frame || outputCapacity < frame) {
        return 0;
    }
    for (size_t i = 0; i < frame; i++) {
        /* The cast to uint16_t makes the shift unsigned, so -256 (0xFF00) yields 0xFF. */
        output[i] = (uint8_t)((uint16_t)instance->pending[i] >> 8);
    }
    /* Shifts the remaining samples to the front so the next frame starts at index 0. */
    memmove(instance->pending, instance->pending + frame, (instance->pendingCount - frame) * sizeof(int16_t));
    instance->pendingCount -= frame;
    if (samples != NULL) {
        *samples = frame;
    }
    return frame;
}

/* Each byte becomes a sample's high byte with a zero low byte, so 0xFF gives -256. Output is cut
   at outputCapacity, and no instance state is used. */
static int32_t decode(void* handle, const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    (void)handle;
    g_calls++;
    size_t count = length < outputCapacity ? length : outputCapacity;
    for (size_t i = 0; i < count; i++) {
        output[i] = (int16_t)(uint16_t)(payload[i] << 8);
    }
    return (int32_t)count;
}

/* memcpy stores the pointer's bytes, so the table offsets need no pointer alignment. */
static void put(uint8_t* table, size_t offset, void* fn) { memcpy(table + offset, &fn, sizeof(fn)); }

/* Bad arguments return 2. The version and log are recorded before kEntryFails is checked, so even
   a failed load records them. deinitializeModule is filled whenever the entry succeeds. */
EXPORT intptr_t TessalLM_XVT(const TessalLmHandshake* handshake, uint8_t* table, size_t tableSize) {
    if (handshake == NULL || table == NULL || tableSize < TESSAL_LM_TABLE_END) {
        return 2;
    }
    g_handshakeVersion = handshake->interfaceVersion;
    g_log = handshake->log;
    if (g_behaviour & kEntryFails) {
        return 1;
    }
    if (!(g_behaviour & kNoModuleEntries)) {
        put(table, TESSAL_LM_OFFSET_INITIALIZE_MODULE, (void*)initializeModule);
        put(table, TESSAL_LM_OFFSET_GET_MODULE_DESCRIPTOR, (void*)getModuleDescriptor);
    }
    put(table, TESSAL_LM_OFFSET_DEINITIALIZE_MODULE, (void*)deinitializeModule);
    if (g_behaviour & kNoInstanceTable) {
        return 0;
    }
    put(table, TESSAL_LM_OFFSET_CREATE_INSTANCE, (void*)createInstance);
    put(table, TESSAL_LM_OFFSET_DESTROY_INSTANCE, (void*)destroyInstance);
    put(table, TESSAL_LM_OFFSET_START_INSTANCE, (void*)startInstance);
    put(table, TESSAL_LM_OFFSET_RESET_INSTANCE, (void*)resetInstance);
    put(table, TESSAL_LM_OFFSET_SET_FRAMING_MS, (void*)setFramingMs);
    put(table, TESSAL_LM_OFFSET_ADD_SAMPLES, (void*)addSamples);
    put(table, TESSAL_LM_OFFSET_ENCODE, (void*)encode);
    put(table, TESSAL_LM_OFFSET_DECODE, (void*)decode);
    return 0;
}
