#include "bridge/daemon/server/ConsoleDisplays.h"

#include <gtest/gtest.h>

namespace {

using namespace ConsoleDisplays;
using ConfigurationObjects::json;

TEST(ConsoleDisplaysTest, StateLabels) {
    struct Case {
        int32_t state;
        const char* bridge;
        const char* group;
    };
    for (const auto& c : std::vector<Case>{{-1, "Error", "Error"},
                                           {0, "None", "None"},
                                           {1, "OK", "OK"},
                                           {2, "Creating", "Creating"},
                                           {3, "Deleted", "Joining"},
                                           {4, "?", "Left"},
                                           {5, "?", "Disconnected"},
                                           {6, "?", "Deleted"},
                                           {7, "?", "?"},
                                           {-2, "?", "?"}}) {
        EXPECT_STREQ(bridgeStateLabel(c.state), c.bridge) << c.state;
        EXPECT_STREQ(groupStateLabel(c.state), c.group) << c.state;
    }
}

TEST(ConsoleDisplaysTest, LineLayout) {
    EXPECT_EQ(std::string(headerLine()).size(), 137u);
    EXPECT_EQ(std::string(headerLine()).rfind("Bridge/Group ", 0), 0u);
    EXPECT_EQ(std::string(ruleLine()),
              std::string(56, '-') + " " + std::string(14, '-') + " " + std::string(10, '-') + " " +
                  std::string(10, '-') + " " + std::string(10, '-') + " " + std::string(10, '-') + " " +
                  std::string(10, '-') + " " + std::string(10, '-'));

    // "<id> (<name>)" of exactly 56 characters is shown whole, 57 are cut.
    const std::string id50(50, 'b');
    EXPECT_EQ(bridgeLine(id50, "abc", 1), id50 + " (abc)" + " " + std::string(12, ' ') + "OK");
    EXPECT_EQ(bridgeLine(id50, "abcd", 5), id50 + " (a..." + " " + std::string(13, ' ') + "?");
    EXPECT_EQ(bridgeLine("b1", "", -1), "b1 ()" + std::string(51, ' ') + " " + std::string(9, ' ') + "Error");

    ConfigurationObjects::GroupStats stats;
    stats.rxTraffic.packets = 12;
    stats.rxTraffic.bytes = 2064;
    stats.txTraffic.packets = 3;
    stats.txTraffic.errors = 18446744073709551615u;
    const std::string line = groupLine(std::string(18, 'g'), "gA", 5, stats);
    EXPECT_EQ(line.substr(0, 3 + 18 + 1), "   " + std::string(18, 'g') + " ");
    EXPECT_EQ(line.substr(22, 34), std::string(30, ' ') + "(gA)");
    EXPECT_EQ(line.substr(56, 15), " " + std::string(2, ' ') + "Disconnected");
    EXPECT_EQ(line.substr(71), "         12       2064          0          3          0 18446744073709551615");

    const std::string small = groupLine("gB", "B", 1, ConfigurationObjects::GroupStats());
    EXPECT_EQ(small.size(), 137u);
    EXPECT_EQ(small.substr(0, 22), "   " + std::string(16, ' ') + "gB ");
    EXPECT_EQ(small.substr(57, 14), std::string(12, ' ') + "OK");

    // An id of 19 characters and a "(name)" of 35 are cut to 15 and 31 plus "...".
    const std::string cut = groupLine(std::string(19, 'x'), std::string(33, 'n'), 0, stats);
    EXPECT_EQ(cut.substr(3, 18), std::string(15, 'x') + "...");
    EXPECT_EQ(cut.substr(22, 34), "(" + std::string(30, 'n') + "...");

    EXPECT_EQ(missingGroupLine("gZ"), "   gZ not found");
}

TEST(ConsoleDisplaysTest, ConfigurationShowsSecretsMasked) {
    ConfigurationObjects::BridgingServerConfiguration c;
    c.id = "alpha";
    c.certStorePasswordHex = "00FF00FF";
    c.statusUpload.apiKey = "k3y-s3cret";
    c.enginePolicy.security.certificate.certificate = "@file:///etc/id.crt";
    c.enginePolicy.security.certificate.key = "-----BEGIN PRIVATE KEY-----x";
    ConfigurationObjects::NsmNode node;
    node.id = "n1";
    node.stateMachine.networking.cryptoPassword = "AABBCC";
    c.nsm.nodes.push_back(node);
    c.nsm.nodes.push_back(ConfigurationObjects::NsmNode());  // an empty password stays empty
    const std::string before = c.serialize();

    const std::string text = configurationText(c);
    for (const char* secret : {"00FF00FF", "k3y-s3cret", "BEGIN PRIVATE KEY", "AABBCC"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    json shown = json::parse(text);
    EXPECT_EQ(shown["certStorePasswordHex"], kMaskedSecret);
    EXPECT_EQ(shown["statusUpload"]["apiKey"], kMaskedSecret);
    EXPECT_EQ(shown["enginePolicy"]["security"]["certificate"]["key"], kMaskedSecret);
    EXPECT_EQ(shown["enginePolicy"]["security"]["certificate"]["certificate"], "@file:///etc/id.crt");
    EXPECT_EQ(shown["nsm"]["nodes"][0]["stateMachine"]["networking"]["cryptoPassword"], kMaskedSecret);
    EXPECT_EQ(shown["nsm"]["nodes"][1]["stateMachine"]["networking"]["cryptoPassword"], "");
    EXPECT_EQ(shown["id"], "alpha");
    EXPECT_NE(text.find("\n    \"bridgingConfigurationFileCheckSecs\": 60,"), std::string::npos);
    EXPECT_EQ(c.serialize(), before);  // the configuration itself is not changed

    ConfigurationObjects::BridgingServerConfiguration empty;
    json plain = json::parse(configurationText(empty));
    EXPECT_EQ(plain["certStorePasswordHex"], "");
    EXPECT_EQ(plain["statusUpload"]["apiKey"], "");
}

}  // namespace
