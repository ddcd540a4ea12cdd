// The flat API's calls on signed recordings: checking a RIFF/WAVE file's
// signature and describing the file. Both run on the caller's thread and need
// no initialisation; every problem of the file shows only in RiffUtils' log
// lines and the result.

#include <string>

#include "common/base/Logging.h"
#include "common/crypto/CryptoCertificates.h"
#include "config/CertificateDescriptors.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/timeline/EventVerifier.h"
#include "tessal/media/recording/RiffUtils.h"

using namespace ApiInternal;

// The verifier of these calls: the timelines' own check of a signed file.
namespace internal_verifyRiff {
class MyVerifier : public EventVerifier {};
}  // namespace internal_verifyRiff

namespace {

constexpr const char* kTessalApiRecordingsTag = "====TessalInterface====";

bool readVerified(const char* fileName) {
    auto* verifier = new internal_verifyRiff::MyVerifier();
    const bool ok = RiffUtils::readRiff(fileName, nullptr, nullptr, nullptr, nullptr, nullptr, verifier, false,
                                        nullptr, nullptr);
    delete verifier;
    return ok;
}

}  // namespace

int tessalVerifyRiff(const char* fileName) {
    TESSAL_LOGD(kTessalApiRecordingsTag, "tessalVerifyRiff(%s)", fileName != nullptr ? fileName : "");
    return readVerified(fileName) ? TESSAL_RESULT_OK : TESSAL_RESULT_GENERAL_FAILURE;
}

const char* tessalGetRiffDescriptor(const char* fileName) {
    TESSAL_LOGD(kTessalApiRecordingsTag, "tessalGetRiffDescriptor(%s)", fileName != nullptr ? fileName : "");
    std::string& text = threadResultText();
    text.clear();
    ConfigurationObjects::RiffDescriptor descriptor;
    descriptor.file = fileName != nullptr ? fileName : "";
    int32_t channels = 0;
    size_t sampleCount = 0;
    if (RiffUtils::readRiff(fileName, &channels, nullptr, nullptr, &sampleCount, &descriptor.meta, nullptr, true,
                            &descriptor.certPem, &descriptor.signature)) {
        descriptor.verified = readVerified(fileName);
    }
    descriptor.channels = channels;
    descriptor.sampleCount = static_cast<int32_t>(sampleCount);
    // Described only as the PEM text it is: a reference would name a path or
    // a certificate-store entry to read.
    if (!descriptor.certPem.empty() && descriptor.certPem[0] != '@') {
        if (X509* certificate = Crypto::certificateFromPem(descriptor.certPem.c_str())) {
            if (!Crypto::getCertificateDescriptor(certificate, descriptor.certDescriptor)) {
                descriptor.certDescriptor.clear();
            }
            Crypto::releaseCertificate(certificate);
        }
    }
    text = descriptor.serialize();
    return text.c_str();
}
