/*
 * Stores 16-bit samples in one owned array, sized once by setFixedSize or enlarged by write in
 * steps whose bytes are asked from the quota manager and handed back on release or when unusable.
 * write first grows a growing buffer, then pushes out the oldest samples if space still lacks.
 * Once releaseSamples or describeStoredRecording clears _holdsSamples, write, setFixedSize and
 * finalize do nothing. write and releaseSamples let go of the recursive lock around their quota
 * calls, so write checks _holdsSamples again after each.
 */
#include "tessal/media/recording/AudioRecordingBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "tessal/media/recording/IQuotaManager.h"

namespace {
const char* const kAudioRecordingBufferTag = "AudioRecordingBuffer";
// Named in the growth warnings, as the writing operation's signature.
const char* const WRITE_SIGNATURE = "void AudioRecordingBuffer::write(const int16_t*, size_t)";
}  // namespace

// Clearing keep-samples first makes the release below happen even while a deferred save had asked
// to keep the samples.
AudioRecordingBuffer::~AudioRecordingBuffer() {
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        _keepSamples = false;
    }
    releaseSamples();
}

void AudioRecordingBuffer::setFixedSize(uint64_t ms) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_holdsSamples) {
        return;
    }
    _fixedSize = true;
    if (_samples != nullptr) {
        delete[] _samples;
        _samples = nullptr;
    }
    // Bytes of an earlier array go back to the budget before the new request.
    if (_allocatedCount != 0 && _quotaManager != nullptr) {
        _quotaManager->releaseQuotaBytes(2 * _allocatedCount);
    }
    // Example: 100 ms at 8000 Hz mono gives 100 x 8 x 1 = 800 samples; the integer rate / 1000
    // counts 44100 Hz as 44 per ms, and a rate under 1000 gives 0.
    uint64_t count =
        ms * static_cast<uint64_t>(std::max(_samplingRate / 1000, 0)) * static_cast<uint64_t>(std::max(_channels, 0));
    if (_quotaManager != nullptr) {
        // The grant is in bytes; halving drops an odd byte, and a grant of 0 leaves
        // _allocatedCount at 0 so write refuses every write.
        count = _quotaManager->allocateQuotaBytes(2 * count) / 2;
    }
    _allocatedCount = count;
    _usedCount = 0;
    _overflowed = false;
    if (count != 0) {
        _samples = new int16_t[count];
    }
}

void AudioRecordingBuffer::write(const int16_t* samples, size_t count) {
    std::unique_lock<std::recursive_mutex> guard(_lock);
    if (!_holdsSamples) {
        return;
    }
    if (_finalized) {
        TESSAL_LOGW(kAudioRecordingBufferTag, "attempt to write to an already-finalized audio recording");
        return;
    }
    // Warned once per buffer, however many writes arrive.
    if (_fixedSize && _allocatedCount == 0) {
        if (!_warnedNoSize) {
            _warnedNoSize = true;
            TESSAL_LOGW(kAudioRecordingBufferTag, "fixed-size buffer has no size - not saving recording");
        }
        return;
    }

    // Used never exceeds allocated, so the unsigned difference does not wrap.
    if (!_fixedSize && count > _allocatedCount - _usedCount) {
        // Five seconds of the rate, whatever the channel count: 8000 Hz gives a 40000-sample step.
        uint64_t step = 5 * static_cast<uint64_t>(std::max(_samplingRate, 0));
        const uint64_t limit = _eventLimitBytes / 2;
        // Example: a 100000-byte limit is 50000 samples; at 40000 allocated a 40000 step would
        // pass it, so the step shrinks to 10000; at 50000 nothing more is added.
        if (_eventLimitBytes != 0 && _allocatedCount + step > limit) {
            if (_allocatedCount >= limit) {
                // Every packet of a talker who talks on past the limit: at
                // most a line a second, whoever's event it is.
                TESSAL_LOG_LIMITED(TESSAL_LOGW, kAudioRecordingBufferTag, nullptr,
                                   "{%p} %s/%d alloc=%zu - cannot grow because of event-level limit",
                                   static_cast<void*>(this), WRITE_SIGNATURE, __LINE__,
                                   static_cast<size_t>(_allocatedCount));
                step = 0;
            } else {
                step = limit - _allocatedCount;
                TESSAL_LOGW(kAudioRecordingBufferTag, "{%p} %s/%d alloc=%zu - toGrow resized", static_cast<void*>(this),
                            WRITE_SIGNATURE, __LINE__, static_cast<size_t>(_allocatedCount));
            }
        }
        // Bytes granted but not turned into samples (an odd byte, or a
        // failed allocation) go straight back: the release returns exactly
        // 2 x the allocated count.
        uint64_t unusedBytes = 0;
        if (step != 0 && _quotaManager != nullptr) {
            guard.unlock();
            const uint64_t grantedBytes = _quotaManager->allocateQuotaBytes(2 * step);
            guard.lock();
            if (grantedBytes == 0) {
                TESSAL_LOG_LIMITED(TESSAL_LOGW, kAudioRecordingBufferTag, nullptr,
                                   "{%p} %s/%d alloc=%zu - cannot grow because quota manager disallowed it",
                                   static_cast<void*>(this), WRITE_SIGNATURE, __LINE__,
                                   static_cast<size_t>(_allocatedCount));
            }
            // Example: a grant of 30001 bytes gives a 15000-sample step and 1 unused byte.
            step = grantedBytes / 2;
            unusedBytes = grantedBytes - 2 * step;
            // Released while the lock was let go: nothing more to store.
            if (!_holdsSamples) {
                unusedBytes = grantedBytes;
                step = 0;
            }
        }
        if (step != 0) {
            // nothrow, so a failed allocation is logged and the old array and counts stay as they
            // were.
            auto* grown = new (std::nothrow) int16_t[_allocatedCount + step];
            if (grown == nullptr) {
                TESSAL_LOGE(kAudioRecordingBufferTag, "failed to grow buffer by %zu samples",
                            static_cast<size_t>(step));
                // Only bytes that came from a quota manager go back; without one nothing was
                // granted.
                if (_quotaManager != nullptr) {
                    unusedBytes += 2 * step;
                }
            } else {
                if (_usedCount != 0) {
                    std::memcpy(grown, _samples, _usedCount * sizeof(int16_t));
                }
                delete[] _samples;
                _samples = grown;
                _allocatedCount += step;
            }
        }
        if (unusedBytes != 0) {
            guard.unlock();
            _quotaManager->releaseQuotaBytes(unusedBytes);
            guard.lock();
        }
        // A release during the unlocked quota calls has freed the array, so there is nowhere to
        // store the write.
        if (!_holdsSamples) {
            return;
        }
    }

    // Also reached when growth failed or was cut to 0, so the buffer may still lack room.
    uint64_t freeSpace = _allocatedCount - _usedCount;
    if (count > freeSpace) {
        const uint64_t throwAway = count - freeSpace;
        // Example: 800 allocated, 100 used, 1600 incoming: throwAway is 900, more than the whole
        // buffer, so the whole write is lost; with 0 allocated any nonempty write ends here.
        if (throwAway > _allocatedCount) {
            TESSAL_LOG_LIMITED(TESSAL_LOGW, kAudioRecordingBufferTag, nullptr,
                               "buffer too small for write - abandoning, _allocatedCount=%zu, _usedCount=%zu, "
                               "samplesToThrowAway=%zu",
                               static_cast<size_t>(_allocatedCount), static_cast<size_t>(_usedCount),
                               static_cast<size_t>(throwAway));
            return;
        }
        // Example: 800 allocated, 100 held, 1000 incoming: throwAway 300 drops all 100 held, then
        // the write's own first 200 are skipped, so the buffer keeps its last 800.
        const uint64_t dropped = std::min(throwAway, _usedCount);
        if (dropped != 0) {
            std::memmove(_samples, _samples + dropped, (_usedCount - dropped) * sizeof(int16_t));
            _usedCount -= dropped;
        }
        _overflowed = true;
        freeSpace = _allocatedCount - _usedCount;
        if (count > freeSpace) {
            samples += count - freeSpace;
            count = static_cast<size_t>(freeSpace);
        }
    }
    // A null source with a nonzero count stores nothing, though room may already have been made.
    if (count != 0 && samples != nullptr) {
        std::memcpy(_samples + _usedCount, samples, count * sizeof(int16_t));
        _usedCount += count;
    }
}

void AudioRecordingBuffer::finalize() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (_holdsSamples) {
        _finalized = true;
    }
}

void AudioRecordingBuffer::releaseSamples() {
    std::unique_lock<std::recursive_mutex> guard(_lock);
    // A second call finds _holdsSamples false, so the bytes go back only once.
    if (_keepSamples || !_holdsSamples) {
        return;
    }
    _holdsSamples = false;
    delete[] _samples;
    _samples = nullptr;
    // Kept so getSampleCount and getDurationMs still report the recording after its memory is
    // gone.
    _finalCount = _usedCount;
    if (_allocatedCount != 0 && _quotaManager != nullptr) {
        const uint64_t bytes = 2 * _allocatedCount;
        guard.unlock();
        _quotaManager->releaseQuotaBytes(bytes);
        guard.lock();
    }
    _allocatedCount = 0;
    _usedCount = 0;
    _overflowed = false;
}

void AudioRecordingBuffer::describeStoredRecording(uint64_t sampleCount) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Only a buffer that never allocated; one that holds samples keeps its own count.
    if (_holdsSamples && _samples == nullptr && _allocatedCount == 0) {
        _holdsSamples = false;
        _finalCount = sampleCount;
    }
}

void AudioRecordingBuffer::setKeepSamples(bool keep) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _keepSamples = keep;
}

uint64_t AudioRecordingBuffer::getSampleCount() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _holdsSamples ? _usedCount : _finalCount;
}

uint64_t AudioRecordingBuffer::getUsedCount() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _usedCount;
}

uint64_t AudioRecordingBuffer::getAllocatedCount() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _allocatedCount;
}

bool AudioRecordingBuffer::isValid() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _holdsSamples;
}

bool AudioRecordingBuffer::isFixedSize() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _fixedSize;
}

bool AudioRecordingBuffer::isFinalized() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _finalized;
}

bool AudioRecordingBuffer::hasOverflowed() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _overflowed;
}

double AudioRecordingBuffer::getDurationMs() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (_samplingRate <= 0 || _channels <= 0) {
        return 0.0;
    }
    const double count = static_cast<double>(_holdsSamples ? _usedCount : _finalCount);
    // Example: 40160 samples at 8000 Hz mono gives 5020 ms.
    return count / _samplingRate / _channels * 1000.0;
}
