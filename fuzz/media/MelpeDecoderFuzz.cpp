// The MELPe (600, 1200 and 2400 bit/s) decoder of the payload table on random payloads into random
// capacities (fuzz/media/FuzzDecoders.h).

#include "fuzz/media/FuzzDecoders.h"

TESSAL_FUZZ_TARGET(MelpeDecoder) { return FuzzSupport::fuzzDecoderFamily("ctMelpe", data, size); }
