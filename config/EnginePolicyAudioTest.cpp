/*
 * Tests the audio section's reader and writer through JSON text. readFrom parses text into a fresh
 * object and written turns an object back into JSON, so most checks compare a read or a write
 * against expected JSON. The cases cover the defaults a blank read writes, how sub-sections and
 * each member kind take odd values, that no range is applied, that a read drops earlier values,
 * and that non-default values survive a write and a copy.
 */
#include "config/EnginePolicyAudio.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

TEST(EnginePolicyAudioTest, EmptyObjectWritesEveryMemberWithItsDefault) {
    json expected = json::parse(R"({
        "enabled": true, "hardwareEnabled": true, "internalRate": 16000, "internalChannels": 2,
        "muteTxOnTx": false,
        "aec": {"enabled": false, "mode": 0, "speakerTailMs": 60, "cng": true},
        "vad": {"enabled": false, "mode": 0},
        "android": {"api": 0, "sharingMode": 0, "performanceMode": 12, "usage": 2, "contentType": 1,
                    "inputPreset": 7, "sessionId": -9999, "engineMode": 0},
        "inputAgc": {"enabled": false, "minLevel": 0, "maxLevel": 255, "compressionGainDb": 25,
                     "enableLimiter": false, "targetLevelDb": 3},
        "outputAgc": {"enabled": false, "minLevel": 0, "maxLevel": 255, "compressionGainDb": 25,
                      "enableLimiter": false, "targetLevelDb": 3},
        "denoiseInput": false, "denoiseOutput": false,
        "denoiser": {"mix": 1.0, "model": "", "vadGate": 0.0},
        "saveInputPcm": false, "saveOutputPcm": false,
        "registry": {"inputs": [], "outputs": []}
    })");
    json j = written(readFrom<EnginePolicyAudio>("{}"));
    // Sixteen keys, one per entry in the section table. A member added to the class but not to the
    // table would be missing here.
    EXPECT_EQ(j.size(), 16u);
    EXPECT_EQ(j, expected) << j.dump();
    // A new object and a reset one write the same.
    EXPECT_EQ(written(EnginePolicyAudio()), expected);

    // The JSON kinds are fixed: the modes are unsigned, the floats floating.
    EXPECT_TRUE(j["aec"]["mode"].is_number_unsigned());
    EXPECT_TRUE(j["vad"]["mode"].is_number_unsigned());
    // sessionId defaults to -9999, so the check can only be for an integer, not for an unsigned
    // number.
    EXPECT_TRUE(j["android"]["sessionId"].is_number_integer());
    // Floats must stay float-kind even when the value is whole, such as a mix of 1.0.
    EXPECT_TRUE(j["denoiser"]["mix"].is_number_float());
    EXPECT_TRUE(j["denoiser"]["vadGate"].is_number_float());
}

TEST(EnginePolicyAudioTest, PartsAndTheirMembers) {
    // A sub-section whose value is not an object keeps all its defaults.
    EnginePolicyAudio a = readFrom<EnginePolicyAudio>(R"({"aec":true,"vad":"x","android":[1],"denoiser":5})");
    EXPECT_FALSE(a.aec.enabled);
    EXPECT_EQ(a.aec.mode, Aec::amDefault);
    EXPECT_EQ(a.aec.speakerTailMs, 60);
    EXPECT_TRUE(a.aec.cng);
    EXPECT_EQ(a.android.sessionId, -9999);
    EXPECT_EQ(a.denoiser.mix, 1.0f);

    // A partial sub-object sets only the keys it names. The other keys come from the reset, not
    // from the previous a.
    a = readFrom<EnginePolicyAudio>(R"({"aec":{"enabled":true}})");
    EXPECT_TRUE(a.aec.enabled);
    EXPECT_EQ(a.aec.speakerTailMs, 60);
    EXPECT_TRUE(a.aec.cng);

    // Enumerations take numbers only; 32-bit integers also take booleans.
    struct Case {
        const char* json;
        uint32_t vadMode;
    };
    // Traces for the enumeration: true, the string "2" and null are refused and leave mode at 0;
    // 2.9 truncates to 2; -1 wraps to 4294967295 in the uint32_t.
    for (const auto& c : std::vector<Case>{{R"({"vad":{"mode":true}})", 0},
                                           {R"({"vad":{"mode":"2"}})", 0},
                                           {R"({"vad":{"mode":null}})", 0},
                                           {R"({"vad":{"mode":2.9}})", 2},
                                           {R"({"vad":{"mode":3}})", 3},
                                           {R"({"vad":{"mode":-1}})", 4294967295u}}) {
        EXPECT_EQ(static_cast<uint32_t>(readFrom<EnginePolicyAudio>(c.json).vad.mode), c.vadMode) << c.json;
    }
    // Unlike the enumeration, a 32-bit integer member takes true as 1.
    EXPECT_EQ(readFrom<EnginePolicyAudio>(R"({"aec":{"speakerTailMs":true}})").aec.speakerTailMs, 1);
    // The wrapped value writes back as the same unsigned number, not as -1.
    EXPECT_EQ(written(readFrom<EnginePolicyAudio>(R"({"vad":{"mode":-1}})"))["vad"]["mode"], json(4294967295u));

    // No range is applied here.
    a = readFrom<EnginePolicyAudio>(
        R"({"internalRate":44100,"internalChannels":7,"denoiser":{"mix":1.7,"vadGate":-0.2}})");
    EXPECT_EQ(a.internalRate, 44100);
    EXPECT_EQ(a.internalChannels, 7);
    json j = written(a);
    EXPECT_EQ(j["internalRate"], 44100);
    // The expected value is the float widened to double, because 1.7 has no exact float.
    EXPECT_EQ(j["denoiser"]["mix"].get<double>(), static_cast<double>(1.7f));
    EXPECT_EQ(j["denoiser"]["vadGate"].get<double>(), static_cast<double>(-0.2f));

    // Floats are single precision: 0.3 comes back as the nearest float.
    a = readFrom<EnginePolicyAudio>(R"({"denoiser":{"mix":0.3}})");
    EXPECT_EQ(written(a)["denoiser"]["mix"].get<double>(), static_cast<double>(0.3f));
    // 0.3f widens to about 0.30000001, which is not equal to the double 0.3.
    EXPECT_NE(written(a)["denoiser"]["mix"].get<double>(), 0.3);
    // 0.5 is exact in single precision, so it comes back unchanged.
    EXPECT_EQ(written(readFrom<EnginePolicyAudio>(R"({"denoiser":{"mix":0.5}})"))["denoiser"]["mix"].get<double>(),
              0.5);

    // The two gain controls are independent.
    a = readFrom<EnginePolicyAudio>(R"({"outputAgc":{"enabled":true}})");
    EXPECT_FALSE(a.inputAgc.enabled);
    EXPECT_TRUE(a.outputAgc.enabled);
    EXPECT_EQ(a.outputAgc.maxLevel, 255);
    EXPECT_EQ(a.outputAgc.targetLevelDb, 3);
}

TEST(EnginePolicyAudioTest, ReadingNeverKeepsEarlierValues) {
    // Every member changed below must return to its default after the read: a scalar, a string, a
    // nested section and the registry vector.
    EnginePolicyAudio a;
    a.enabled = false;
    a.denoiser.model = "/models/a.rnn";
    a.aec.speakerTailMs = 5;
    a.registry.inputs.resize(2);
    // Only denoiser.mix is given; the section reader's reset supplies everything else.
    from_json(json::parse(R"({"denoiser":{"mix":0.5}})"), a);
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.denoiser.model, "");
    EXPECT_EQ(a.aec.speakerTailMs, 60);
    EXPECT_TRUE(a.registry.inputs.empty());

    // A section value that is not an object gives the defaults.
    a.internalRate = 8000;
    // internalRate was just set to 8000, so equality with a fresh object shows that the non-object
    // read reset it too.
    from_json(json::parse("[]"), a);
    EXPECT_EQ(written(a), written(EnginePolicyAudio()));
}

TEST(EnginePolicyAudioTest, NonDefaultValuesRoundTrip) {
    const char* text = R"({
        "enabled": false, "hardwareEnabled": false, "internalRate": 8000, "internalChannels": 1,
        "muteTxOnTx": true,
        "aec": {"enabled": true, "mode": 7, "speakerTailMs": 120, "cng": false},
        "vad": {"enabled": true, "mode": 3},
        "android": {"api": 1, "sharingMode": 1, "performanceMode": 10, "usage": 1, "contentType": 2,
                    "inputPreset": 6, "sessionId": 42, "engineMode": 3},
        "inputAgc": {"enabled": true, "minLevel": 1, "maxLevel": 200, "compressionGainDb": 9,
                     "enableLimiter": true, "targetLevelDb": 6},
        "outputAgc": {"enabled": true, "minLevel": 2, "maxLevel": 100, "compressionGainDb": 10,
                      "enableLimiter": true, "targetLevelDb": 9},
        "denoiseInput": true, "denoiseOutput": true,
        "denoiser": {"mix": 0.25, "model": "/m.rnn", "vadGate": 0.5},
        "saveInputPcm": true, "saveOutputPcm": true,
        "registry": {"inputs": [{"hardwareId": "hw:1", "isDefault": true, "name": "n", "manufacturer": "m",
                                 "model": "x", "serialNumber": "s", "type": "t", "extra": "e"}],
                     "outputs": []}
    })";
    json in = json::parse(text);
    EnginePolicyAudio a = readFrom<EnginePolicyAudio>(text);
    // Every member is off its default, so equality with the input shows that each key is both read
    // and written. The aec mode 7 lies outside the defined modes and still survives.
    EXPECT_EQ(written(a), in);
    EnginePolicyAudio copy = a;
    // The copy writes the same JSON, so member-wise copying keeps the sub-sections and the
    // registry.
    EXPECT_EQ(written(copy), in);
}

}  // namespace
}  // namespace ConfigurationObjects
