// A signature check as an application asks for it: a short piece of data,
// then the signature document ({"certificate","signature"}). The answer is
// one of the three results; references ("@...") are taken out, since reading
// the file or store element they name is not the reader's job.

#include <algorithm>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "fuzz/common/FuzzCrypto.h"
#include "tessal/api/TessalApi.h"

TESSAL_FUZZ_TARGET(DataSignature) {
    FuzzSupport::initializeCrypto();
    FuzzSupport::FuzzInput input(data, size);
    const std::vector<uint8_t> signed_ = input.takeShortBytes();
    std::string document = input.takeRestAsText();
    std::replace(document.begin(), document.end(), '@', ' ');
    const int result = tessalVerifyDataSignature(signed_.data(), signed_.size(), document.c_str());
    FUZZ_CHECK(result == 0 || result == -4 || result == -1);
    return 0;
}
