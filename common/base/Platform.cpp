/*
 * Implements the platform layer on Linux using pthreads, signals and environment variables.
 * PlatformInitialize fills the file's globals and bumps the call count. Only a call made while the
 * count is 0 ignores SIGPIPE and reads the two ALSA device names. PlatformDeinitialize only lowers
 * the count, so names read earlier stay until the next such call. PlatformNotifyChange flips the
 * audio flag later on, and PlatformAbort reads the debug flag set at initialisation.
 */
#include "common/base/Platform.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/base/UtilsText.h"

namespace {

// Room for 63 characters and the terminator; the test shows a longer variable comes back cut to
// 63.
constexpr size_t kDeviceNameSize = 64;

bool gDebugOnAbort = false;
bool gAudioOnline = false;
int gInitCount = 0;
char gAlsaInputDevice[kDeviceNameSize] = {};
char gAlsaOutputDevice[kDeviceNameSize] = {};

// Falls back to "default" only when getEnv reports failure; a set but empty variable keeps the
// empty name, as the test checks.
void readDeviceName(const char* variable, char* target) {
    if (!Utils::getEnv(variable, target, kDeviceNameSize)) {
        Utils::safeStrCopy(target, kDeviceNameSize, "default");
    }
}

// Appended in this order: single bundle files first, then directories.
const char* const kCaLocations[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
    "/etc/ssl/certs",
    "/usr/local/share/ca-certificates",
    "/usr/share/ca-certificates",
    "/etc/pki/tls/certs",
    "/etc/pki/ca-trust/source/anchors",
    "/etc/ca-certificates/trust-source/anchors",
    "/etc/ca-certificates/extracted",
};

}  // namespace

int PlatformSetThreadName(const char* name) {
    // A name over 15 characters comes back as an error and leaves the thread's old name in place.
    return pthread_setname_np(pthread_self(), name != nullptr ? name : "");
}

int PlatformGetThreadName(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return EINVAL;
    }
    // Zero-filling first leaves a terminated buffer even when the pthread call fails.
    std::memset(buffer, 0, size);
    return pthread_getname_np(pthread_self(), buffer, size);
}

bool PlatformInitialize() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Read on every call, not only the first, so a later call can switch debug-on-abort.
    gDebugOnAbort = Utils::getEnvBool("TESSAL_PLATFORM_DEBUG_ON_ABORT", false);
    gAudioOnline = true;
    // Post-increment: previous is 0 on the process's first call and on the first call after the
    // count fell back to 0.
    const int previous = gInitCount++;
    if (previous == 0) {
        // A write to a closed socket or pipe must fail with EPIPE, not end the
        // process.
        std::signal(SIGPIPE, SIG_IGN);
        readDeviceName("TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME", gAlsaInputDevice);
        readDeviceName("TESSAL_ALSA_AUDIO_OUTPUT_DEVICE_NAME", gAlsaOutputDevice);
    }
    return true;
}

void PlatformDeinitialize() {
    // Unmatched calls leave the count at 0 rather than negative; nothing that initialisation set
    // up is undone.
    if (gInitCount > 0) {
        --gInitCount;
    }
}

int PlatformGetInitializationCount() {
    return gInitCount;
}

bool PlatformIsAudioSystemOnline() {
    return gAudioOnline;
}

void PlatformNotifyChange(const char* change) {
    if (change == nullptr) {
        return;
    }
    // The other application-state changes (activation, pausing, memory,
    // power, network, background) need nothing on Linux.
    if (std::strcmp(change, "TESSAL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE") == 0) {
        gAudioOnline = false;
    } else if (std::strcmp(change, "TESSAL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE") == 0) {
        gAudioOnline = true;
    }
}

void PlatformAbort() {
    if (gDebugOnAbort) {
        std::raise(SIGTRAP);
    }
    // Also reached when a debugger lets the trap go on: this never returns.
    std::abort();
}

const char* PlatformGetAlsaInputDeviceName() {
    return gAlsaInputDevice;
}

const char* PlatformGetAlsaOutputDeviceName() {
    return gAlsaOutputDevice;
}

void PlatformGetCaLocations(std::vector<std::string>& locations) {
    for (const char* location : kCaLocations) {
        locations.emplace_back(location);
    }
}
