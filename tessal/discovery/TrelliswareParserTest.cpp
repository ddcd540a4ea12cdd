/*
 * Table-driven test of internalParse. Each case gives the two document texts, the expected result,
 * the names of the appended assets and the exact error lines logged under the parser's tag. A
 * final check builds one asset, verifies its fields and confirms that a second parse serializes
 * the same.
 */
#include "tessal/discovery/TrelliswareParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"

namespace {

using ConfigurationObjects::TalkgroupAsset;

// Builds one gateway entry with both sides enabled; callers vary the addresses or ports to make
// the sides differ.
std::string gatewayEntry(const char* inAddress, int inPort, const char* outAddress, int outPort) {
    return std::string(R"({"ingress":{"enable":true,"address":")") + inAddress + R"(","port":)" +
           std::to_string(inPort) + R"(},"egress":{"enable":true,"address":")" + outAddress + R"(","port":)" +
           std::to_string(outPort) + "}}";
}

TEST(TrelliswareParserTest, Documents) {
    const std::string radio2 =
        R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"Alpha","comsec_key":"k1"},)"
        R"({"name":"Bravo","comsec_key":"k2"}]})";
    // Unless repeated, this entry serves only radio2's first channel, because entries pair by
    // position.
    const std::string same = gatewayEntry("239.2.0.1", 7000, "239.2.0.1", 7000);
    struct Case {
        std::string radio;
        std::string gateway;
        bool result;
        std::vector<std::string> names;  // of the assets, in order
        std::vector<std::string> errors;  // error lines, in order
    };
    // In the first case Bravo has no gateway entry and fails the top-level check, while Alpha
    // passes. In the fifth, Alpha's addresses differ and Bravo has no entry, giving two lines. A
    // string port "1" or a port of 1e30 stops reading at the port, so both channels fail the same
    // check and the limited log prints one line.
    for (const Case& c : std::vector<Case>{
             {radio2, "[" + same + "]", true, {"Alpha"},
              {"internalParse top-level checks for ingress and egress failed (1 since the last report)"}},
             {"[" + radio2 + "]", "[" + same + "," + same + "]", true, {"Alpha", "Bravo"}, {}},
             {R"({"voice_codec":"AMR","voice_channels":[{"name":"A","comsec_key":"k"}]})", "[" + same + "]", false,
              {},
              {"internalParse Unsupported voice codec", "internalParse some kind of exception"}},
             {radio2, "[" + gatewayEntry("239.2.0.1", 7000, "239.2.0.1", 7002) + "," + same + "]", true, {"Bravo"},
              {"internalParse ingress and egress ports do not match (1 since the last report)"}},
             {radio2, "[" + gatewayEntry("239.2.0.1", 7000, "239.2.0.9", 7000) + "]", true, {},
              {"internalParse ingress and egress addresses do not match (1 since the last report)",
               "internalParse top-level checks for ingress and egress failed (1 since the last report)"}},
             {R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"A"},{"name":"B","comsec_key":"k"}]})",
              "[" + same + "]", true, {"B"}, {}},
             {radio2, "[]", false, {},
              {"internalParse No channels or voice gateway elements found", "internalParse some kind of exception"}},
             {R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":1,"comsec_key":"k"}]})", "[" + same + "]",
              false, {}, {"internalParse No channels found", "internalParse some kind of exception"}},
             {R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"","comsec_key":"k"}]})", "[" + same + "]",
              true, {}, {"internalParse no channel name (1 since the last report)"}},
             {R"({"voice_codec":"GSM-AMR 5.9"})", "[" + same + "]", false, {},
              {"internalParse some kind of exception"}},
             // Both channels fail the same way: one line a second.
             {radio2, R"([{"ingress":{"enable":true,"address":"a","port":"1"},"egress":{}}])", true, {},
              {"internalParse top-level checks for ingress and egress failed (1 since the last report)"}},
             {radio2, R"([{"ingress":{"enable":true,"address":"a","port":1e30},"egress":{}}])", true, {},
              {"internalParse top-level checks for ingress and egress failed (1 since the last report)"}},
             {"{", "[]", false, {}, {"internalParse some kind of exception"}},
         }) {
        TestSupport::LogCapture log;
        // Starts with one default asset. On success it must survive, with new assets after it
        // (hence the loop from 1); on failure the list must be empty.
        std::vector<TalkgroupAsset> assets(1);
        EXPECT_EQ(TrelliswareParser::internalParse(assets, c.radio.c_str(), c.gateway.c_str()), c.result)
            << c.radio << " / " << c.gateway;
        std::vector<std::string> names;
        for (size_t i = c.result ? 1 : 0; i < assets.size(); ++i) {
            names.push_back(assets[i].group.name);
        }
        EXPECT_EQ(names, c.names) << c.radio << " / " << c.gateway;
        if (!c.result) {
            EXPECT_TRUE(assets.empty());
        }
        std::vector<std::string> errors;
        // Only lines under the parser's tag are compared, and each must be at error level.
        for (const auto& l : log.lines()) {
            if (l.tag == "TrelliswareParser") {
                EXPECT_EQ(l.level, ILogger::Error);
                errors.push_back(l.text);
            }
        }
        EXPECT_EQ(errors, c.errors) << c.radio << " / " << c.gateway;
    }

    // One asset: a direct audio group on the gateway, with a stable id.
    std::vector<TalkgroupAsset> assets;
    ASSERT_TRUE(TrelliswareParser::internalParse(assets, radio2.c_str(), ("[" + same + "]").c_str()));
    ASSERT_EQ(assets.size(), 1u);
    const auto& g = assets[0].group;
    // The MD5 of "Alpha|k1|239.2.0.1|239.2.0.1" in 32 lower-case hex digits.
    EXPECT_EQ(g.id, "1c404edf156170aec385c01069468a40");
    EXPECT_EQ(assets[0].hostId, g.id);
    EXPECT_EQ(g.type, ConfigurationObjects::Group::gtAudio);
    EXPECT_EQ(g.source, "com.keltosys.tessal.orrelan.trellisware");
    EXPECT_EQ(g.rx.address + ":" + std::to_string(g.rx.port), "239.2.0.1:7000");
    EXPECT_EQ(g.tx.address + ":" + std::to_string(g.tx.port), "239.2.0.1:7000");
    EXPECT_EQ(g.txAudio.encoder, 12);
    EXPECT_EQ(g.txAudio.framingMs, 20);
    std::vector<TalkgroupAsset> again;
    ASSERT_TRUE(TrelliswareParser::internalParse(again, radio2.c_str(), ("[" + same + "]").c_str()));
    // Comparing serialized forms checks that every field repeats between parses, not only the id.
    EXPECT_EQ(again[0].group.serialize(), g.serialize());
}

}  // namespace
