/*
 * Tests EventSigner and EventVerifier together using generated test identities. A stream signed in
 * two pieces verifies with the same certificate, while a changed payload, a failed feed or a bad
 * certificate leaves the object failed. Crypto is set up before each test and torn down after it.
 */
#include "tessal/engine/timeline/EventSigner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/UtilsFiles.h"
#include "tessal/engine/testing/TimelineFixturesForTests.h"
#include "tessal/engine/timeline/EventVerifier.h"

namespace {

class EventSignerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CryptoTest::initialize()); }
    void TearDown() override { Crypto::deinitialize(); }
};

const uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

TEST_F(EventSignerTest, SignAndVerifyOneStream) {
    const auto id = TimelineTest::makeIdentity();
    EventSigner signer;
    ASSERT_TRUE(signer.initialize(id.certificate.c_str(), id.privateKey.c_str()));
    // Before finalize the signature text is empty rather than null, since nothing has failed yet.
    EXPECT_STREQ(signer.getSignatureHex(), "");  // nothing before finalize
    const std::string text = "{\"id\":\"x\",\"type\":3}";
    // Fed in two pieces, 5 bytes and then the rest, to show that the signature covers the joined
    // stream.
    signer.update(bytesOf(text), 5);
    signer.update(bytesOf(text) + 5, text.size() - 5);
    signer.finalize();
    ASSERT_FALSE(signer.hasFailed());
    const std::string hex = signer.getSignatureHex();
    // The hex text uses only digits and upper-case letters.
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(std::string(signer.getCertificatePem()), id.certificate);
    const auto signature = TimelineTest::hexDecode(hex);

    EventVerifier verifier;
    ASSERT_TRUE(verifier.initialize(id.certificate.c_str()));
    verifier.update(bytesOf(text), text.size());
    EXPECT_TRUE(verifier.verify(signature.data(), signature.size()));
    EXPECT_FALSE(verifier.hasFailed());

    // Right length, wrong content: false, and the verifier stays failed.
    EventVerifier changed;
    ASSERT_TRUE(changed.initialize(id.certificate.c_str()));
    const std::string other = "{\"id\":\"y\",\"type\":3}";
    changed.update(bytesOf(other), other.size());
    // The altered text differs in one character. The mismatch sets the flag, so the second verify
    // is false without reaching the crypto layer.
    EXPECT_FALSE(changed.verify(signature.data(), signature.size()));
    EXPECT_TRUE(changed.hasFailed());
    EXPECT_FALSE(changed.verify(signature.data(), signature.size()));
}

TEST_F(EventSignerTest, FailuresAreRemembered) {
    TestSupport::ScratchDirectory scratch;
    const auto id = TimelineTest::makeIdentity();
    const auto other = TimelineTest::makeIdentity("other");
    EventSigner mismatched;
    // Initialising with another identity's key fails, yet only a failed feed or finalize sets the
    // flag.
    EXPECT_FALSE(mismatched.initialize(id.certificate.c_str(), other.privateKey.c_str()));
    EXPECT_FALSE(mismatched.hasFailed());  // initialise leaves the flag alone

    // A feed that fails (here: nothing initialised) sets the flag for good.
    EventSigner signer;
    signer.update(bytesOf("abc"), 3);
    EXPECT_TRUE(signer.hasFailed());
    signer.finalize();
    EXPECT_EQ(signer.getCertificatePem(), nullptr);
    EXPECT_EQ(signer.getSignatureHex(), nullptr);
    // A later successful initialise does not clear the flag, so the feed and finalize are skipped
    // and the signature stays null.
    ASSERT_TRUE(signer.initialize(id.certificate.c_str(), id.privateKey.c_str()));
    signer.update(bytesOf("abc"), 3);
    signer.finalize();
    EXPECT_TRUE(signer.hasFailed());
    EXPECT_EQ(signer.getSignatureHex(), nullptr);

    // A file's certificate text is never a reference to read.
    const std::string stored = scratch.file("signer.crt");
    ASSERT_TRUE(Utils::replaceFile(stored.c_str(), id.certificate));
    EventVerifier byReference;
    // Both reference forms are refused before the crypto layer is asked, even though the file
    // holds a valid certificate.
    EXPECT_FALSE(byReference.initialize(("@file://" + stored).c_str()));
    EXPECT_FALSE(byReference.initialize(("@" + stored).c_str()));

    EventVerifier verifier;
    EXPECT_FALSE(verifier.initialize("not a certificate"));
    // Feeding a verifier whose initialise failed sets its flag, and verify then returns false.
    verifier.update(bytesOf("abc"), 3);
    EXPECT_TRUE(verifier.hasFailed());
    const uint8_t signature[2] = {1, 2};
    EXPECT_FALSE(verifier.verify(signature, sizeof(signature)));
}

}  // namespace
