#pragma once

// The few things that differ between platforms: thread names, one-time process
// set-up, the fatal stop, application-state notifications and the well-known
// locations of the system's trusted CA certificates (loading them into a
// certificate store is the crypto layer's PlatformLoadCaLocations).
//
// The process-wide state (debug-on-abort flag, audio-online flag,
// initialisation count, ALSA device names) is written by PlatformInitialize and
// PlatformDeinitialize on one thread during start-up and shutdown, and only read
// afterwards.

#include <cstddef>
#include <string>
#include <vector>

// Names the calling thread. A null name gives the empty name. A name longer
// than 15 characters is refused by the system and the thread keeps the name it
// had. Returns 0 or the system's error number.
int PlatformSetThreadName(const char* name);

// Tells the processor the caller is spinning on a memory location (lets a
// sibling hardware thread run and saves power); nothing where there is no such
// hint.
inline void PlatformCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Zero-fills the buffer, then copies the calling thread's name into it (the
// buffer needs room for 16 bytes). Returns 0 or the system's error number.
int PlatformGetThreadName(char* buffer, size_t size);

// Seeds rand(), reads TESSAL_PLATFORM_DEBUG_ON_ABORT, marks the audio system
// online and counts the call. The first call of the process (and the first one
// after the count fell back to 0) also ignores SIGPIPE and reads the ALSA
// device names. Always true.
bool PlatformInitialize();

// Lowers the initialisation count by one, never below 0.
void PlatformDeinitialize();

int PlatformGetInitializationCount();

bool PlatformIsAudioSystemOnline();

// Applies an application-state change given by its exact name; only the audio
// offline/online changes have an effect, any other text is ignored.
void PlatformNotifyChange(const char* change);

// Ends the process. With TESSAL_PLATFORM_DEBUG_ON_ABORT on, raises SIGTRAP
// first so that an attached debugger stops at the caller.
[[noreturn]] void PlatformAbort();

// ALSA capture and playback device names (at most 63 characters), "default"
// unless TESSAL_ALSA_AUDIO_INPUT_DEVICE_NAME / ..._OUTPUT_... say otherwise.
const char* PlatformGetAlsaInputDeviceName();
const char* PlatformGetAlsaOutputDeviceName();

// Appends the well-known trusted CA bundle files and directories, in order.
void PlatformGetCaLocations(std::vector<std::string>& locations);
