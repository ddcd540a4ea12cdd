// The GSM 06.10 decoder of the payload table on random payloads into random
// capacities (fuzz/media/FuzzDecoders.h).

#include "fuzz/media/FuzzDecoders.h"

TESSAL_FUZZ_TARGET(GsmDecoder) { return FuzzSupport::fuzzDecoderFamily("ctGsm", data, size); }
