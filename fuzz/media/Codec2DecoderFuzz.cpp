// The Codec2 (every mode) decoder of the payload table on random payloads into random
// capacities (fuzz/media/FuzzDecoders.h).

#include "fuzz/media/FuzzDecoders.h"

TESSAL_FUZZ_TARGET(Codec2Decoder) { return FuzzSupport::fuzzDecoderFamily("ctC2", data, size); }
