// The G.729A decoder of the payload table on random payloads into random
// capacities (fuzz/media/FuzzDecoders.h).

#include "fuzz/media/FuzzDecoders.h"

TESSAL_FUZZ_TARGET(G729Decoder) { return FuzzSupport::fuzzDecoderFamily("ctG729", data, size); }
