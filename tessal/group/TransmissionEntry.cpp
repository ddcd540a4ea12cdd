#include "tessal/group/TransmissionEntry.h"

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
    resampler.reset();
    frame.reset();
    resampled.reset();
}
