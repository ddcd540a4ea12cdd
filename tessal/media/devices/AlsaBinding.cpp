/*
 * Resolves ALSA at run time. load opens the library and writes each symbol from functionTable into
 * the matching public pointer, unloading on the first one missing. unload closes the handle and
 * nulls every pointer. functionTable pairs each member with its own name through one macro, so a
 * symbol name always equals the member it fills.
 */
#include "tessal/media/devices/AlsaBinding.h"

#include <dlfcn.h>

#include <cerrno>

#include "common/base/Logging.h"

namespace {
const char* const kAlsaBindingTag = "AlsaBinding";
}  // namespace

AlsaBinding::~AlsaBinding() {
    unload();
}

bool AlsaBinding::load(const char* libraryName) {
    // When already loaded, it returns true without resolving again, so a pointer replaced by a
    // test survives.
    if (_library != nullptr) {
        return true;
    }
    // Null selects the stored name, which defaults to the ALSA library.
    const char* name = (libraryName != nullptr) ? libraryName : _libraryName.c_str();
    // errno is cleared first so the logged value is not left over from an earlier call.
    errno = 0;
    // The library stays mapped after unload: it keeps its parsed configuration
    // in globals, and unmapping them would orphan that state (and hide it from
    // leak checkers as a leak).
    _library = dlopen(name, RTLD_LAZY | RTLD_NODELETE);
    if (_library == nullptr) {
        TESSAL_LOGW(kAlsaBindingTag, "dlopen() failed, errno=%d", errno);
        return false;
    }

    // Symbols are resolved in table order, and the first one missing stops the load.
    for (const Entry& entry : functionTable()) {
        errno = 0;
        *entry.slot = dlsym(_library, entry.name);
        if (*entry.slot == nullptr) {
            TESSAL_LOGF(kAlsaBindingTag, "cannot load symbol '%s', errno=%d", entry.name, errno);
            // unload also nulls the pointers already resolved, so a failed load leaves none set.
            unload();
            return false;
        }
    }
    return true;
}

void AlsaBinding::unload() {
    if (_library != nullptr) {
        dlclose(_library);
        _library = nullptr;
    }
    // This runs even when nothing was loaded, so any pointer set by hand is cleared too.
    forgetFunctions();
}

void AlsaBinding::forgetFunctions() {
    for (const Entry& entry : functionTable()) {
        *entry.slot = nullptr;
    }
}

std::array<AlsaBinding::Entry, AlsaBinding::kFunctionCount> AlsaBinding::functionTable() {
// #fn turns the member name into the symbol string, and the slot is that member's address viewed
// as void**.
#define TESSAL_ALSA_ENTRY(fn)                \
    Entry {                                  \
#fn, reinterpret_cast < void**>(&fn) \
    }
    // The list has 39 entries, one per pointer member, in declaration order, matching
    // kFunctionCount.
    return {
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_any),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_set_access),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_set_format),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_set_channels),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_set_rate_near),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_set_buffer_size_near),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_set_period_size_near),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params),
        TESSAL_ALSA_ENTRY(snd_pcm_prepare),
        TESSAL_ALSA_ENTRY(snd_pcm_start),
        TESSAL_ALSA_ENTRY(snd_pcm_resume),
        TESSAL_ALSA_ENTRY(snd_pcm_drop),
        TESSAL_ALSA_ENTRY(snd_pcm_drain),
        TESSAL_ALSA_ENTRY(snd_pcm_open),
        TESSAL_ALSA_ENTRY(snd_pcm_close),
        TESSAL_ALSA_ENTRY(snd_pcm_poll_descriptors),
        TESSAL_ALSA_ENTRY(snd_pcm_poll_descriptors_revents),
        TESSAL_ALSA_ENTRY(snd_pcm_writei),
        TESSAL_ALSA_ENTRY(snd_pcm_readi),
        TESSAL_ALSA_ENTRY(snd_pcm_nonblock),
        TESSAL_ALSA_ENTRY(snd_pcm_poll_descriptors_count),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_sizeof),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_malloc),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_free),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_set_periods),
        TESSAL_ALSA_ENTRY(snd_pcm_sw_params_malloc),
        TESSAL_ALSA_ENTRY(snd_pcm_sw_params_current),
        TESSAL_ALSA_ENTRY(snd_pcm_sw_params_set_avail_min),
        TESSAL_ALSA_ENTRY(snd_pcm_sw_params_set_start_threshold),
        TESSAL_ALSA_ENTRY(snd_pcm_sw_params),
        TESSAL_ALSA_ENTRY(snd_pcm_sw_params_free),
        TESSAL_ALSA_ENTRY(snd_pcm_state),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_set_period_time_near),
        TESSAL_ALSA_ENTRY(snd_pcm_hw_params_get_period_size),
        TESSAL_ALSA_ENTRY(snd_pcm_recover),
        TESSAL_ALSA_ENTRY(snd_strerror),
        TESSAL_ALSA_ENTRY(snd_device_name_hint),
        TESSAL_ALSA_ENTRY(snd_device_name_get_hint),
        TESSAL_ALSA_ENTRY(snd_device_name_free_hint),
    };
#undef TESSAL_ALSA_ENTRY
}
