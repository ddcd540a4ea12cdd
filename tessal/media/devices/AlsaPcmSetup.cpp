/*
 * Opens and configures one ALSA PCM stream for interleaved signed 16-bit little-endian audio at
 * the requested channel count and rate. The steps run inside one do-while(false) and break out at
 * the first failing call, keeping that call's message. After the block, the hardware and software
 * parameter sets are freed. On success the handle is returned and samplingRate may hold the rate
 * the hardware chose. On failure the message is logged, any opened handle is closed, and null is
 * returned. close drops, drains and closes a handle, then nulls the caller's pointer.
 */
#include "tessal/media/devices/AlsaPcmSetup.h"

#include "common/base/Logging.h"

namespace AlsaPcmSetup {

AlsaBinding::Pcm* open(AlsaBinding& a, const char* tag, const AlsaPcmRequest& request, int32_t& samplingRate) {
    AlsaBinding::Pcm* pcm = nullptr;
    AlsaBinding::HwParams* hw = nullptr;
    AlsaBinding::SwParams* sw = nullptr;
    // An open by hardware id logs its own failure and leaves this null, so the error is not logged
    // twice.
    const char* failed = nullptr;  // the message of the failing call
    int rc = 0;
    bool configured = false;
    const std::string& hardwareId = request.hardwareId;
    // A single exit point lets the cleanup below run on every path.
    do {
        if (!hardwareId.empty()) {
            // The platform's record of the default device names the
            // configured ALSA device, not a device of its own.
            const char* device =
                (hardwareId == request.defaultHardwareId) ? request.configuredDevice : hardwareId.c_str();
            TESSAL_LOGI(tag, "using specified hardware id '%s'", hardwareId.c_str());
            // The open mode is 0, so the handle blocks.
            if ((rc = a.snd_pcm_open(&pcm, device, request.stream, 0)) < 0) {
                // pcm is reset so the cleanup does not close a handle that never opened.
                pcm = nullptr;
                TESSAL_LOGE(tag, "failed to set hardware id '%s' for %s [rc=%d, %s]", hardwareId.c_str(),
                            request.deviceKind, rc, a.snd_strerror(rc));
                break;
            }
        } else if ((rc = a.snd_pcm_open(&pcm, "default", request.stream, 0)) < 0) {
            pcm = nullptr;
            failed = "snd_pcm_open failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_hw_params_malloc(&hw)) < 0) {
            hw = nullptr;
            failed = "snd_pcm_hw_params_malloc failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_hw_params_any(pcm, hw)) < 0) {
            failed = "snd_pcm_hw_params_any failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_hw_params_set_access(pcm, hw, AlsaBinding::kAccessReadWriteInterleaved)) < 0) {
            failed = "snd_pcm_hw_params_set_access failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_hw_params_set_format(pcm, hw, AlsaBinding::kFormatS16LE)) < 0) {
            failed = "snd_pcm_hw_params_set_format failed [rc=%d, %s]";
            break;
        }
        if ((rc = a.snd_pcm_hw_params_set_channels(pcm, hw, request.channels)) < 0) {
            failed = "snd_pcm_hw_params_set_channels failed [rc=%d, %s]";
            break;
        }
        const int32_t askedRate = samplingRate;
        // The rate is passed in and out: ALSA may replace it with the nearest rate it supports.
        unsigned int rate = static_cast<unsigned int>(askedRate);
        int direction = 0;
        if ((rc = a.snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &direction)) < 0) {
            failed = "snd_pcm_hw_params_set_rate_near failed [rc=%d, %s]";
            break;
        }
        // For example, asking 44100 Hz from hardware that answers 48000 logs a warning and writes
        // 48000 back to the caller.
        if (static_cast<int32_t>(rate) != askedRate) {
            TESSAL_LOGW(tag, "the rate %d Hz is not supported by this hardware - using %d Hz instead", askedRate,
                        static_cast<int32_t>(rate));
            samplingRate = static_cast<int32_t>(rate);
        }
        // Without a requested size, 0 is never used. With one, ALSA may adjust bufferFrames, and
        // that adjusted value becomes the start threshold below.
        AlsaBinding::Frames bufferFrames = request.bufferFrames.value_or(0);
        if (request.bufferFrames.has_value() &&
            (rc = a.snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &bufferFrames)) < 0) {
            failed = "snd_pcm_hw_params snd_pcm_hw_params_set_buffer_size_near [rc=%d, %s]";
            break;
        }
        // The hardware parameters are applied before the software parameters are read, since
        // sw_params_current reads the configured device.
        if ((rc = a.snd_pcm_hw_params(pcm, hw)) < 0) {
            failed = "snd_pcm_hw_params failed [rc=%d, %s]";
            break;
        }
        // Software parameters are touched only when a buffer size was requested; otherwise the
        // ALSA defaults stay.
        if (request.bufferFrames.has_value()) {
            if ((rc = a.snd_pcm_sw_params_malloc(&sw)) < 0) {
                sw = nullptr;
                failed = "snd_pcm_sw_params_malloc failed [rc=%d, %s]";
                break;
            }
            if ((rc = a.snd_pcm_sw_params_current(pcm, sw)) < 0) {
                failed = "snd_pcm_sw_params_current failed [rc=%d, %s]";
                break;
            }
            // Playback begins once the whole ALSA buffer is full.
            if ((rc = a.snd_pcm_sw_params_set_start_threshold(pcm, sw, bufferFrames)) < 0) {
                failed = "snd_pcm_sw_params_set_start_threshold failed [rc=%d, %s]";
                break;
            }
            if ((rc = a.snd_pcm_sw_params(pcm, sw)) < 0) {
                failed = "snd_pcm_sw_params failed [rc=%d, %s]";
                break;
            }
        }
        configured = true;
    } while (false);

    // The parameter sets are freed on both the success and the failure path; pointers reset to
    // null are skipped.
    if (hw != nullptr) {
        a.snd_pcm_hw_params_free(hw);
    }
    if (sw != nullptr) {
        a.snd_pcm_sw_params_free(sw);
    }
    if (configured) {
        return pcm;
    }
    if (failed != nullptr) {
        TESSAL_LOGE(tag, failed, rc, a.snd_strerror(rc));
    }
    // pcm is non-null only when an open succeeded.
    if (pcm != nullptr) {
        a.snd_pcm_close(pcm);
    }
    return nullptr;
}

void close(AlsaBinding& a, AlsaBinding::Pcm*& pcm) {
    // A null handle does nothing, so a second close after the pointer is nulled does nothing.
    if (pcm == nullptr) {
        return;
    }
    a.snd_pcm_drop(pcm);
    a.snd_pcm_drain(pcm);
    a.snd_pcm_close(pcm);
    // Nulling the caller's pointer makes any later close do nothing.
    pcm = nullptr;
}

}  // namespace AlsaPcmSetup
