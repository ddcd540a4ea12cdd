// A recording file read back (readRiff, with and without a description made
// up for a file that carries none): what it reads writes a file that reads
// back the same format, samples and metadata. The signature check runs over
// it too (the certificate pass, every covered chunk fed, the hex signature):
// a file that verifies also reads without it.

#include "fuzz/FuzzTarget.h"
#include "tessal/engine/timeline/EventVerifier.h"
#include "tessal/media/recording/RiffUtils.h"

#include <memory>

TESSAL_FUZZ_TARGET(RiffFile) {
    static const std::string path = FuzzSupport::scratchPath("recording.wav");
    static const std::string copyPath = FuzzSupport::scratchPath("recording-again.wav");
    FuzzSupport::writeFile(path, data, size);

    int32_t channels = 0;
    int32_t rate = 0;
    int16_t* samples = nullptr;
    size_t count = 0;
    std::string metadata;
    std::string certificate;
    std::string signature;
    const bool synthesize = size > 0 && (data[size - 1] & 1) != 0;
    EventVerifier verifier;
    const bool verified = RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier,
                                              false, nullptr, nullptr);
    if (!RiffUtils::readRiff(path.c_str(), &channels, &rate, &samples, &count, &metadata, nullptr, synthesize,
                             &certificate, &signature)) {
        delete[] samples;
        FUZZ_CHECK(!verified);
        return 0;
    }
    std::unique_ptr<int16_t[]> owned(samples);
    FUZZ_CHECK(count == 0 || samples != nullptr);
    FUZZ_CHECK(!verified || !signature.empty());
    if (!RiffUtils::writeRiff(copyPath.c_str(), channels, rate, samples, count,
                              metadata.empty() ? nullptr : metadata.c_str(), nullptr)) {
        return 0;
    }
    int32_t channelsAgain = 0;
    int32_t rateAgain = 0;
    int16_t* samplesAgain = nullptr;
    size_t countAgain = 0;
    std::string metadataAgain;
    FUZZ_CHECK(RiffUtils::readRiff(copyPath.c_str(), &channelsAgain, &rateAgain, &samplesAgain, &countAgain,
                                   &metadataAgain, nullptr, false, nullptr, nullptr));
    std::unique_ptr<int16_t[]> ownedAgain(samplesAgain);
    FUZZ_CHECK(channelsAgain == channels && rateAgain == rate && countAgain == count);
    FUZZ_CHECK(count == 0 || std::equal(samples, samples + count, samplesAgain));
    FUZZ_CHECK(metadataAgain == metadata);
    return 0;
}
