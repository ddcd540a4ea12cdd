// The Speex narrowband (every mode) decoder of the payload table on random payloads into random
// capacities (fuzz/media/FuzzDecoders.h).

#include "fuzz/media/FuzzDecoders.h"

TESSAL_FUZZ_TARGET(SpeexDecoder) { return FuzzSupport::fuzzDecoderFamily("ctSpxNb", data, size); }
