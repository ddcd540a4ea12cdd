/*
 * Checks the keyed upload reader, which skips a missing key and otherwise resets and reads, and
 * the writer, whose output lists keys alphabetically and reads back unchanged.
 */
#include "bridge/config/StatusUploadConfiguration.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

TEST(StatusUploadConfigurationTest, KeyedReader) {
    StatusUploadConfiguration u;
    u.baseUrl = "https://old";
    u.timeoutSecs = 9;
    // The "statusUpload" key is missing, so the earlier values stay.
    readSection(json::parse(R"({"other":1})"), "statusUpload", u);
    EXPECT_EQ(u.baseUrl, "https://old");
    EXPECT_EQ(u.timeoutSecs, 9);

    struct Case {
        const char* upload;
        int32_t timeoutSecs;
        const char* baseUrl;
    };
    for (const auto& c : std::vector<Case>{{"{}", 3, ""},
                                           {R"({"timeoutSecs":7.9,"baseUrl":"https://x"})", 7, "https://x"},
                                           {R"({"timeoutSecs":"7","baseUrl":5})", 3, ""},
                                           {"[1]", 3, ""},
                                           {"null", 3, ""}}) {
        readSection(json::parse(std::string(R"({"statusUpload":)") + c.upload + "}"), "statusUpload", u);
        EXPECT_EQ(u.timeoutSecs, c.timeoutSecs) << c.upload;
        EXPECT_EQ(u.baseUrl, c.baseUrl) << c.upload;
    }
    readSection(json::parse(R"({"statusUpload":{"tls":{"verifyPeers":false,"caCertificates":["ca"]}}})"),
                "statusUpload", u);
    EXPECT_FALSE(u.tls.verifyPeers);
    EXPECT_EQ(u.tls.caCertificates, std::vector<std::string>{"ca"});
}

TEST(StatusUploadConfigurationTest, Writer) {
    std::string text = StatusUploadConfiguration().serialize();
    // rfind at position 0 checks that the text starts with these keys in alphabetical order, with
    // tls last.
    EXPECT_EQ(text.rfind(R"({"apiKey":"","baseUrl":"","timeoutSecs":3,"tls":{)", 0), 0u) << text;
    EXPECT_EQ(json::parse(text)["tls"], written(Tls()));

    StatusUploadConfiguration u;
    u.apiKey = "secret";  // written as stored
    u.tls.crlSerials = {"01"};
    EXPECT_EQ(written(roundTrip(u)), written(u));
    EXPECT_EQ(written(u)["apiKey"], "secret");
}

}  // namespace
}  // namespace ConfigurationObjects
