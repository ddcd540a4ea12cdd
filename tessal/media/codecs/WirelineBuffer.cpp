/*
 * Frees the owned array and zeroes its byte count; the subclasses extend this to clear their own
 * positions.
 */
#include "tessal/media/codecs/WirelineBuffer.h"

void WirelineBuffer::release() {
    _bytes.reset();
    _byteCount = 0;
}
