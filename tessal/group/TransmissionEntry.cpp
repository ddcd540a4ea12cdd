/*
 * Bookkeeping for one transmitted stream: dropping held header-extension references, freeing
 * stream-only resources, and tracking the deadlines of PCM blocks in the ring. notePcmWritten
 * appends a block ending at the running sample count, and takeLatePcm pops blocks oldest first to
 * count samples that missed their deadline.
 */
#include "tessal/group/TransmissionEntry.h"

#include <algorithm>

#include "common/pools/ReferencedBuffer.h"

void TransmissionEntry::releasePendingHeaderExtensions() {
    for (ReferencedBuffer* extension : pendingHeaderExtensions) {
        extension->release();
    }
    pendingHeaderExtensions.clear();
}

void TransmissionEntry::releaseStreamResources() {
    encoder.reset();
    pcm.reset();
    // Block ends count from pcmWritten, so the deadlines restart along with it when the ring goes.
    pcmDeadlineFirst = 0;
    pcmDeadlineCount = 0;
    pcmWritten = 0;
    resampler.reset();
    frame.reset();
    resampled.reset();
}

void TransmissionEntry::notePcmWritten(size_t count, uint64_t deadlineMs) {
    pcmWritten += count;
    // All slots are taken, so the new block is merged into the newest one.
    if (pcmDeadlineCount == kPcmDeadlines) {
        PcmDeadline& newest = pcmDeadlines[(pcmDeadlineFirst + pcmDeadlineCount - 1) % kPcmDeadlines];
        newest.end = pcmWritten;
        newest.deadlineMs = std::min(newest.deadlineMs, deadlineMs);
        return;
    }
    pcmDeadlines[(pcmDeadlineFirst + pcmDeadlineCount) % kPcmDeadlines] = PcmDeadline{pcmWritten, deadlineMs};
    pcmDeadlineCount++;
}

uint64_t TransmissionEntry::takeLatePcm(uint64_t from, uint64_t now) {
    uint64_t late = 0;
    while (pcmDeadlineCount > 0) {
        const PcmDeadline& oldest = pcmDeadlines[pcmDeadlineFirst];
        // Played already, or (the ring overwrote its oldest samples) gone.
        const bool spent = oldest.end <= from + late;
        if (!spent && oldest.deadlineMs >= now) {
            break;
        }
        if (!spent) {
            // For example, with from 100 and an overdue oldest block ending at 260, late becomes
            // 160.
            late = oldest.end - from;
        }
        pcmDeadlineFirst = (pcmDeadlineFirst + 1) % kPcmDeadlines;
        pcmDeadlineCount--;
    }
    return late;
}
