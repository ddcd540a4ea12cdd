// The AMR-NB (every mode) decoder of the payload table on random payloads into random
// capacities (fuzz/media/FuzzDecoders.h).

#include "fuzz/media/FuzzDecoders.h"

TESSAL_FUZZ_TARGET(AmrNbDecoder) { return FuzzSupport::fuzzDecoderFamily("ctAmrNb", data, size); }
