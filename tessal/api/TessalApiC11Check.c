/* A C11 program that includes the flat API header, fills a callback table and
 * calls entries that need no engine: the header stays plain C. */
#include "tessal/api/TessalApi.h"

#include <stdio.h>
#include <string.h>

static void onStarted(const char* detail) {
    (void)detail;
}
static void onGroupCreated(const char* id, const char* detail) {
    (void)id;
    (void)detail;
}

int main(void) {
    TessalEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.onEngineStarted = onStarted;
    callbacks.onGroupCreated = onGroupCreated;
    if (tessalRegisterEventCallbacks(&callbacks) != TESSAL_RESULT_OK) {
        fprintf(stderr, "registration failed\n");
        return 1;
    }
    const char* version = tessalGetVersion();
    if (version == NULL || strlen(version) == 0) {
        fprintf(stderr, "no version\n");
        return 1;
    }
    if (tessalStart() != TESSAL_RESULT_NOT_INITIALIZED) {
        fprintf(stderr, "start before initialisation was not refused\n");
        return 1;
    }
    if (tessalSetLogLevel(7) != TESSAL_RESULT_INVALID_PARAMETERS) {
        fprintf(stderr, "bad log level accepted\n");
        return 1;
    }
    printf("version %s\n", version);
    return 0;
}
