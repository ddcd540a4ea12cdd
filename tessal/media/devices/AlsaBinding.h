#pragma once

#include <poll.h>

#include <array>
#include <cstddef>
#include <string>

// The ALSA functions the Linux audio devices use, resolved at run time from
// "libasound.so.2" with dlopen and dlsym, so that the engine neither links
// against ALSA nor needs it installed: without the library the devices fail
// to start and the rest runs on.
//
// The types are our own opaque stand-ins for ALSA's: a PCM handle and the
// hardware and software parameter sets are pointers the library hands out and
// takes back. Frame counts are unsigned long (signed long for results).
//
// The function pointers are plain public members, so a test can name a
// library that is not there (setLibraryName) or wrap one call after load.
// Not locked: a device loads its binding on its owner's thread before its own
// thread runs.
class AlsaBinding {
public:
    using Pcm = void;       // snd_pcm_t
    using HwParams = void;  // snd_pcm_hw_params_t
    using SwParams = void;  // snd_pcm_sw_params_t
    using Frames = unsigned long;
    using SignedFrames = long;

    static constexpr const char* kDefaultLibrary = "libasound.so.2";
    // The values of the ALSA enumerations the devices pass.
    static constexpr int kStreamPlayback = 0;
    static constexpr int kStreamCapture = 1;
    static constexpr int kAccessReadWriteInterleaved = 3;
    static constexpr int kFormatS16LE = 2;

    AlsaBinding() = default;
    AlsaBinding(const AlsaBinding&) = delete;
    AlsaBinding& operator=(const AlsaBinding&) = delete;
    // Unloads.
    ~AlsaBinding();

    // Opens the library (null: the name set with setLibraryName, by default
    // "libasound.so.2") with lazy binding and resolves every function, in
    // order; the first one missing ends the load and closes the library.
    // True at once when already loaded. A library once opened stays mapped
    // for the life of the process (its configuration cache with it).
    bool load(const char* libraryName = nullptr);
    // Closes the library when open and forgets every function.
    void unload();
    bool isLoaded() const { return _library != nullptr; }

    void setLibraryName(const char* name) { _libraryName = (name != nullptr) ? name : kDefaultLibrary; }
    const std::string& getLibraryName() const { return _libraryName; }

    // In the order they are resolved.
    int (*snd_pcm_hw_params_any)(Pcm*, HwParams*) = nullptr;
    int (*snd_pcm_hw_params_set_access)(Pcm*, HwParams*, int) = nullptr;
    int (*snd_pcm_hw_params_set_format)(Pcm*, HwParams*, int) = nullptr;
    int (*snd_pcm_hw_params_set_channels)(Pcm*, HwParams*, unsigned int) = nullptr;
    int (*snd_pcm_hw_params_set_rate_near)(Pcm*, HwParams*, unsigned int*, int*) = nullptr;
    int (*snd_pcm_hw_params_set_buffer_size_near)(Pcm*, HwParams*, Frames*) = nullptr;
    int (*snd_pcm_hw_params_set_period_size_near)(Pcm*, HwParams*, Frames*, int*) = nullptr;
    int (*snd_pcm_hw_params)(Pcm*, HwParams*) = nullptr;
    int (*snd_pcm_prepare)(Pcm*) = nullptr;
    int (*snd_pcm_start)(Pcm*) = nullptr;
    int (*snd_pcm_resume)(Pcm*) = nullptr;
    int (*snd_pcm_drop)(Pcm*) = nullptr;
    int (*snd_pcm_drain)(Pcm*) = nullptr;
    int (*snd_pcm_open)(Pcm**, const char*, int, int) = nullptr;
    int (*snd_pcm_close)(Pcm*) = nullptr;
    int (*snd_pcm_poll_descriptors)(Pcm*, struct pollfd*, unsigned int) = nullptr;
    int (*snd_pcm_poll_descriptors_revents)(Pcm*, struct pollfd*, unsigned int, unsigned short*) = nullptr;
    SignedFrames (*snd_pcm_writei)(Pcm*, const void*, Frames) = nullptr;
    SignedFrames (*snd_pcm_readi)(Pcm*, void*, Frames) = nullptr;
    int (*snd_pcm_nonblock)(Pcm*, int) = nullptr;
    int (*snd_pcm_poll_descriptors_count)(Pcm*) = nullptr;
    size_t (*snd_pcm_hw_params_sizeof)() = nullptr;
    int (*snd_pcm_hw_params_malloc)(HwParams**) = nullptr;
    void (*snd_pcm_hw_params_free)(HwParams*) = nullptr;
    int (*snd_pcm_hw_params_set_periods)(Pcm*, HwParams*, unsigned int, int) = nullptr;
    int (*snd_pcm_sw_params_malloc)(SwParams**) = nullptr;
    int (*snd_pcm_sw_params_current)(Pcm*, SwParams*) = nullptr;
    int (*snd_pcm_sw_params_set_avail_min)(Pcm*, SwParams*, Frames) = nullptr;
    int (*snd_pcm_sw_params_set_start_threshold)(Pcm*, SwParams*, Frames) = nullptr;
    int (*snd_pcm_sw_params)(Pcm*, SwParams*) = nullptr;
    void (*snd_pcm_sw_params_free)(SwParams*) = nullptr;
    int (*snd_pcm_state)(Pcm*) = nullptr;
    int (*snd_pcm_hw_params_set_period_time_near)(Pcm*, HwParams*, unsigned int*, int*) = nullptr;
    int (*snd_pcm_hw_params_get_period_size)(const HwParams*, Frames*, int*) = nullptr;
    int (*snd_pcm_recover)(Pcm*, int, int) = nullptr;
    const char* (*snd_strerror)(int) = nullptr;
    int (*snd_device_name_hint)(int, const char*, void***) = nullptr;
    char* (*snd_device_name_get_hint)(const void*, const char*) = nullptr;
    int (*snd_device_name_free_hint)(void**) = nullptr;

    static constexpr size_t kFunctionCount = 39;

private:
    struct Entry {
        const char* name;
        void** slot;
    };
    // Every function pointer with its symbol name, in resolution order.
    std::array<Entry, kFunctionCount> functionTable();
    void forgetFunctions();

    void* _library = nullptr;  // dlopen handle
    std::string _libraryName = kDefaultLibrary;
};
