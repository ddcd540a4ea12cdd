#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/base/ReferenceCountedObject.h"

class IQuotaManager;

// The 16-bit PCM samples of one recording, held in memory until they are
// written to a file. A growing buffer (timeline events) grows in steps of five
// seconds of one channel's rate, under an optional per-buffer limit and an
// optional memory budget (IQuotaManager); a fixed-size buffer (file
// recordings, or events with a maximum audio time) never grows. When full,
// new audio pushes out the oldest, so the buffer always keeps the most recent
// part of the recording, oldest sample first.
//
// Every operation holds _lock for its whole run, except that write and
// releaseSamples let go of it while they call the quota manager (whose own
// lock must never be taken under ours on those paths). Audio paths write
// while a save reads on another thread: a reader takes lock() around its use
// of samples() and the counts.
//
// The creator sets the rate, channels, quota manager and event limit before
// the first write, and may switch the buffer to fixed size once.
class AudioRecordingBuffer : public ReferenceCountedObject {
public:
    AudioRecordingBuffer() = default;
    // Clears keep-samples and releases the samples.
    ~AudioRecordingBuffer() override;

    void setSamplingRate(int32_t rate) { _samplingRate = rate; }
    int32_t getSamplingRate() const { return _samplingRate; }
    void setChannels(int32_t channels) { _channels = channels; }
    int32_t getChannels() const { return _channels; }
    // Not owned; null for no budget.
    void setQuotaManager(IQuotaManager* quotaManager) { _quotaManager = quotaManager; }
    // The most bytes a growing buffer may occupy; 0: no limit of its own.
    void setEventLimitBytes(uint64_t bytes) { _eventLimitBytes = bytes; }

    // Makes the buffer fixed-size: ms x (rate / 1000) x channels samples, as
    // far as the quota manager grants them (a grant of 0 gives a buffer that
    // refuses every write). Drops anything held.
    void setFixedSize(uint64_t ms);
    // Appends count samples, growing or pushing out the oldest audio as
    // needed; a write that cannot be stored is logged and lost.
    void write(const int16_t* samples, size_t count);
    // No more writes from now on. Idempotent.
    void finalize();
    // Frees the samples and returns their bytes to the quota manager, once;
    // nothing while keep-samples is set.
    void releaseSamples();

    void setKeepSamples(bool keep);

    // Makes a fresh buffer describe a recording stored elsewhere (a file):
    // it holds no samples and counts sampleCount. Nothing on a buffer that
    // holds or has held samples.
    void describeStoredRecording(uint64_t sampleCount);

    // Readers take this around their use of samples() and the counts.
    std::recursive_mutex& lock() { return _lock; }
    const int16_t* samples() const { return _samples; }
    // Samples held, or after the release the count they had.
    uint64_t getSampleCount();
    uint64_t getUsedCount();
    uint64_t getAllocatedCount();
    // True while the buffer owns its sample memory (before releaseSamples).
    bool isValid();
    bool isFixedSize();
    bool isFinalized();
    bool hasOverflowed();
    // Sample count / rate / channels x 1000; 0 without a format.
    double getDurationMs();

private:
    int16_t* _samples = nullptr;  // owned (new[]); null until allocated and after release
    uint64_t _allocatedCount = 0;
    uint64_t _usedCount = 0;
    uint64_t _eventLimitBytes = 0;
    int32_t _samplingRate = 0;
    int32_t _channels = 0;
    std::recursive_mutex _lock;  // guards every member
    bool _fixedSize = false;
    IQuotaManager* _quotaManager = nullptr;  // not owned
    bool _warnedNoSize = false;
    bool _finalized = false;
    bool _holdsSamples = true;
    uint64_t _finalCount = 0;
    bool _keepSamples = false;
    bool _overflowed = false;
};
