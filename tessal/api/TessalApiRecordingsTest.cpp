// The flat API's recording calls on files written by the RIFF writer, signed
// with a test identity or not.

#include "tessal/api/TessalApi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/UtilsFiles.h"
#include "common/testing/LogCaptureForTests.h"
#include "tessal/engine/testing/TimelineFixturesForTests.h"
#include "tessal/engine/timeline/EventSigner.h"
#include "tessal/media/recording/RiffUtils.h"

namespace {

using nlohmann::json;
using TestSupport::LogCapture;

class TessalApiRecordingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CryptoTest::initialize());
        samples.assign(8000, 0);
        for (size_t i = 0; i < samples.size(); i++) {
            samples[i] = static_cast<int16_t>(i);
        }
    }
    void TearDown() override { Crypto::deinitialize(); }

    std::string writeSigned(const std::string& name, const TimelineTest::Identity& id) {
        const std::string path = scratch.file(name);
        EventSigner signer;
        EXPECT_TRUE(signer.initialize(id.certificate.c_str(), id.privateKey.c_str()));
        EXPECT_TRUE(
            RiffUtils::writeRiff(path.c_str(), 1, 8000, samples.data(), samples.size(), "{\"a\":1}", &signer));
        return path;
    }

    TestSupport::ScratchDirectory scratch;
    std::vector<int16_t> samples;
};

TEST_F(TessalApiRecordingsTest, SignedRecordingVerifiesAndIsDescribed) {
    const auto id = TimelineTest::makeIdentity("recorder");
    const std::string path = writeSigned("signed.wav", id);
    EXPECT_EQ(tessalVerifyRiff(path.c_str()), 0);

    const json d = json::parse(tessalGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(d["file"], path);
    EXPECT_EQ(d["verified"], true);
    EXPECT_EQ(d["channels"], 1);
    EXPECT_EQ(d["sampleCount"], 8000);
    EXPECT_EQ(d["meta"], "{\"a\":1}");
    EXPECT_EQ(d["certPem"], id.certificate);
    EXPECT_NE(d["certDescriptor"]["subject"].get<std::string>().find("CN=recorder"), std::string::npos);
    EXPECT_EQ(d["signature"].get<std::string>().find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // One changed sample byte.
    auto bytes = TimelineTest::readBytes(path);
    bytes[100] ^= 1;
    TimelineTest::writeBytes(path, bytes);
    LogCapture log;
    EXPECT_EQ(tessalVerifyRiff(path.c_str()), -4);
    EXPECT_EQ(log.count(ILogger::Error, "RiffUtils", "'" + path + "' failed signature verification!"), 1u);
    EXPECT_EQ(json::parse(tessalGetRiffDescriptor(path.c_str()))["verified"], false);
}

TEST_F(TessalApiRecordingsTest, UnsignedMissingAndReferencingFiles) {
    LogCapture log;
    const std::string group = scratch.file("g7");
    ASSERT_TRUE(Utils::makeDirectories(group.c_str(), 0755));
    const std::string plain = group + "/plain.wav";
    ASSERT_TRUE(RiffUtils::writeRiff(plain.c_str(), 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
    EXPECT_EQ(tessalVerifyRiff(plain.c_str()), -4);
    EXPECT_EQ(log.count(ILogger::Error, "RiffUtils", "'" + plain + "' has no certificate"), 1u);
    json d = json::parse(tessalGetRiffDescriptor(plain.c_str()));
    EXPECT_EQ(d["verified"], false);
    EXPECT_EQ(d["channels"], 1);
    EXPECT_EQ(d["sampleCount"], 8000);
    EXPECT_EQ(d["certPem"], "");
    EXPECT_EQ(d["signature"], "");
    const json meta = json::parse(d["meta"].get<std::string>());
    EXPECT_EQ(meta["tessalEvent"]["groupId"], "g7");
    EXPECT_EQ(meta["tessalEvent"]["audio"]["samples"], 8000);

    const std::string missing = scratch.file("missing.wav");
    d = json::parse(tessalGetRiffDescriptor(missing.c_str()));
    EXPECT_EQ(d["file"], missing);
    EXPECT_EQ(d["verified"], false);
    EXPECT_EQ(d["channels"], 0);
    EXPECT_EQ(d["sampleCount"], 0);
    EXPECT_EQ(tessalVerifyRiff(nullptr), -4);

    // A "cert" chunk that names a file instead of holding a certificate is
    // neither read nor described: the file names no path for us to open.
    const auto id = TimelineTest::makeIdentity();
    const std::string stored = scratch.file("local.crt");
    ASSERT_TRUE(Utils::replaceFile(stored.c_str(), id.certificate));
    class ReferenceSigner : public EventSigner {
    public:
        std::string reference;
        const char* getCertificatePem() override { return reference.c_str(); }
    } signer;
    signer.reference = "@file://" + stored;
    ASSERT_TRUE(signer.initialize(id.certificate.c_str(), id.privateKey.c_str()));
    const std::string forged = scratch.file("forged.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(forged.c_str(), 1, 8000, samples.data(), 10, nullptr, &signer));
    EXPECT_EQ(tessalVerifyRiff(forged.c_str()), -4);
    EXPECT_EQ(log.count(ILogger::Error, "RiffUtils", "'" + forged + "' has an invalid certificate"), 1u);
    d = json::parse(tessalGetRiffDescriptor(forged.c_str()));
    EXPECT_EQ(d["certPem"], "@file://" + stored);
    EXPECT_EQ(d["certDescriptor"]["subject"], "");
}

}  // namespace
