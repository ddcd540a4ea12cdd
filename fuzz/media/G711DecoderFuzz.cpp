// The G.711 (mu-law and A-law) decoder of the payload table on random payloads into random
// capacities (fuzz/media/FuzzDecoders.h).

#include "fuzz/media/FuzzDecoders.h"

TESSAL_FUZZ_TARGET(G711Decoder) { return FuzzSupport::fuzzDecoderFamily("ctG711", data, size); }
