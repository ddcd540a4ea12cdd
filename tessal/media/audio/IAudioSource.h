#pragma once

#include <cstddef>
#include <cstdint>

// Something a speaker pulls audio from: in the engine, the jitter buffer of
// one talker. The speaker asks for the mix parameters and then polls the
// source once per mixing poll, on "engineMainQ".
class IAudioSource {
public:
    virtual ~IAudioSource() = default;

    // Writes all four parameters: muted, left and right levels in per cent
    // (100 is unchanged) and gain in per cent (0 is unchanged). The speaker
    // does not use the result.
    virtual bool getSourceMixParameters(bool& muted, int32_t& leftPercent, int32_t& rightPercent,
                                        int32_t& gainPercent) = 0;

    // Delivers up to count samples and returns how many. With mix false the
    // samples are written into buffer; with mix true they are added to what it
    // holds, saturating at the 16-bit limits.
    virtual size_t pollSourceAudio(int16_t* buffer, size_t count, bool mix) = 0;
};
