/* An application of the engine on the installed flat API: it initialises the
 * engine with the identity certificate and key it is given, starts it, creates
 * and joins one raw group that listens on a loopback port the system picks,
 * waits for the group's created and connected events, then stops the engine
 * and shuts it down. Every call's result code is checked. The library's log
 * lines go to standard error (warnings and worse), not to standard output or
 * syslog.
 *
 * Usage: tessal-embedding-example <certificate.pem> <key.pem>
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "tessal/api/TessalApi.h"

static const char* const kGroupId = "embedded";

/* Set by the event callbacks, which run on the library's notification thread. */
static atomic_int g_created, g_connected, g_failed, g_stopped;

static void onGroupCreated(const char* id, const char* detail) {
    (void)detail;
    if (strcmp(id, kGroupId) == 0) {
        atomic_store(&g_created, 1);
    }
}
static void onGroupConnected(const char* id, const char* detail) {
    (void)detail;
    if (strcmp(id, kGroupId) == 0) {
        atomic_store(&g_connected, 1);
    }
}
/* Creation, joining and connecting can fail later, as an event. */
static void onGroupFailed(const char* id, const char* detail) {
    fprintf(stderr, "group %s failed: %s\n", id, detail);
    atomic_store(&g_failed, 1);
}
static void onEngineStopped(const char* detail) {
    (void)detail;
    atomic_store(&g_stopped, 1);
}

/* Each library line, whole, to standard error: with a hook installed the
 * library writes nothing to standard output or syslog itself. */
static void logToStandardError(int level, const char* tag, const char* line) {
    (void)level;
    (void)tag;
    fprintf(stderr, "%s\n", line);
}

/* Waits up to 60 seconds for the event's flag; 0 when the time ran out or,
 * with a failure flag, that flag came first. */
static int waitFor(atomic_int* flag, atomic_int* failure, const char* what) {
    const struct timespec tick = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 6000 && (failure == NULL || !atomic_load(failure)); i++) {
        if (atomic_load(flag)) {
            return 1;
        }
        nanosleep(&tick, NULL);
    }
    fprintf(stderr, "no %s event\n", what);
    return 0;
}

/* 1 when the call failed (after saying so). */
static int failed(const char* call, int result) {
    if (result == TESSAL_RESULT_OK) {
        return 0;
    }
    fprintf(stderr, "%s returned %d\n", call, result);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3 || strpbrk(argv[1], "\"\\") != NULL || strpbrk(argv[2], "\"\\") != NULL) {
        fprintf(stderr, "usage: tessal-embedding-example <certificate.pem> <key.pem> (paths without \" or \\)\n");
        return 2;
    }
    printf("tessal engine %s\n", tessalGetVersion());

    if (failed("tessalSetLoggingHook", tessalSetLoggingHook(logToStandardError)) ||
        failed("tessalSetLogLevel", tessalSetLogLevel(TESSAL_LOG_LEVEL_WARNING))) {
        return 1;
    }

    TessalEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.onEngineStopped = onEngineStopped;
    callbacks.onGroupCreated = onGroupCreated;
    callbacks.onGroupCreateFailed = onGroupFailed;
    callbacks.onGroupConnected = onGroupConnected;
    callbacks.onGroupConnectFailed = onGroupFailed;
    callbacks.onGroupJoinFailed = onGroupFailed;
    if (failed("tessalRegisterEventCallbacks", tessalRegisterEventCallbacks(&callbacks))) {
        return 1;
    }

    /* The engine needs an identity certificate and key; groups use the
     * loopback interface unless they name another. */
    char policy[8192];
    const int length =
        snprintf(policy, sizeof policy,
                 "{\"security\":{\"certificate\":{\"certificate\":\"@file://%s\",\"key\":\"@file://%s\"}},"
                 "\"networking\":{\"defaultNic\":\"lo\"}}",
                 argv[1], argv[2]);
    if (length < 0 || (size_t)length >= sizeof policy) {
        fprintf(stderr, "paths too long\n");
        return 2;
    }
    /* "{}": an identity with no members (the engine makes the node id). */
    const int initialized = tessalInitialize(policy, "{}", NULL);
    if (failed("tessalInitialize", initialized)) {
        /* A refused policy (-4) leaves the engine in place: shutting down
         * removes it, so that a later tessalInitialize can succeed. */
        (void)tessalShutdown();
        return 1;
    }

    int rc = 1;
    if (!failed("tessalStart", tessalStart())) {
        printf("engine started\n");
        const char* group =
            "{\"id\":\"embedded\",\"type\":3,\"name\":\"embedded raw group\","
            "\"rx\":{\"address\":\"127.0.0.1\",\"port\":0}}";
        if (!failed("tessalCreateGroup", tessalCreateGroup(group)) && waitFor(&g_created, &g_failed, "group created")) {
            printf("group %s created\n", kGroupId);
            if (!failed("tessalJoinGroup", tessalJoinGroup(kGroupId)) &&
                waitFor(&g_connected, &g_failed, "group connected")) {
                printf("group %s connected\n", kGroupId);
                rc = 0;
            }
        }
        /* The stop is queued; onEngineStopped says when it is done. */
        if (failed("tessalStop", tessalStop()) || !waitFor(&g_stopped, NULL, "engine stopped")) {
            rc = 1;
        } else {
            printf("engine stopped\n");
        }
    }
    if (failed("tessalShutdown", tessalShutdown())) {
        rc = 1;
    }
    return rc;
}
