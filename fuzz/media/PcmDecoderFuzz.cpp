// The linear PCM decoder of the payload table on random payloads into random
// capacities (fuzz/media/FuzzDecoders.h).

#include "fuzz/media/FuzzDecoders.h"

TESSAL_FUZZ_TARGET(PcmDecoder) { return FuzzSupport::fuzzDecoderFamily("ctPcm", data, size); }
