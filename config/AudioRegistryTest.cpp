/*
 * Checks how audio device registries are read from and written to JSON, through a whole engine
 * policy document and through from_json on a registry directly. Each list is read as a whole: an
 * array keeps one entry per element in document order, while any other value, or a registry that
 * is not an object, yields an empty list. Members of an entry are read one at a time, so a wrongly
 * typed member falls back to its default without spoiling the rest. The text dump of a device, and
 * the named-device lists with their clear(), are also covered.
 */
#include "config/AudioRegistry.h"
#include "config/EnginePolicyAudio.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

TEST(AudioRegistryTest, ListsAreReadWhole) {
    // Five elements of five different kinds, none an object; every one still yields an entry.
    AudioRegistry r = readFrom<EnginePolicyAudio>(R"({"registry":{"inputs":[1,"x",null,[],{}]}})").registry;
    ASSERT_EQ(r.inputs.size(), 5u);
    // The JSON of a default device is the reference, so each non-object element must come out as a
    // reset device.
    json reset;
    to_json(reset, AudioRegistryDevice());
    for (const auto& d : r.inputs) {
        json j;
        to_json(j, d);
        EXPECT_EQ(j, reset);
    }
    EXPECT_TRUE(r.outputs.empty());

    // Anything but an array, and a registry that is not an object, give empty lists.
    for (const char* text : {R"({})", R"({"registry":"x"})", R"({"registry":5})",
                             R"({"registry":{"inputs":{},"outputs":"y"}})", R"({"registry":{"inputs":null}})"}) {
        // Neither list survives a bad value here; the same registry object is reused, so an empty
        // result also shows that earlier entries were replaced.
        r = readFrom<EnginePolicyAudio>(text).registry;
        EXPECT_TRUE(r.inputs.empty()) << text;
        EXPECT_TRUE(r.outputs.empty()) << text;
    }

    // A bad "inputs" does not touch "outputs".
    r = readFrom<EnginePolicyAudio>(R"({"registry":{"inputs":3,"outputs":[{"name":"b"}]}})").registry;
    EXPECT_TRUE(r.inputs.empty());
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(r.outputs[0].name, "b");
}

TEST(AudioRegistryTest, EntriesKeepOrderAndReadMembersOneByOne) {
    AudioRegistry r;
    // Three pre-existing entries, one with a name, show that reading replaces the list rather than
    // merging into it.
    r.inputs.resize(3);
    r.inputs[0].name = "old";
    from_json(json::parse(R"({"inputs":[{"name":"a"},{"name":5,"isDefault":"yes","model":"m"},{"name":"a"}]})"), r);
    ASSERT_EQ(r.inputs.size(), 3u);
    EXPECT_EQ(r.inputs[0].name, "a");
    // A number for "name" and a string for "isDefault" give the defaults, yet "model" on the same
    // entry is still read.
    EXPECT_EQ(r.inputs[1].name, "");
    EXPECT_FALSE(r.inputs[1].isDefault);
    EXPECT_EQ(r.inputs[1].model, "m");
    EXPECT_EQ(r.inputs[2].name, "a");

    // Write, read back and write again; the two texts must match, so nothing is lost or reordered
    // on the way.
    json j;
    to_json(j, r);
    AudioRegistry back;
    from_json(j, back);
    json again;
    to_json(again, back);
    EXPECT_EQ(j, again);
    // An empty list is still written, as an empty array.
    EXPECT_EQ(j["outputs"], json::array());
}

TEST(AudioRegistryTest, DeviceTextDump) {
    AudioRegistryDevice d;
    d.isDefault = true;
    // Members appear in a fixed order, booleans as 1 or 0, empty texts as nothing after the "=".
    EXPECT_EQ(d.toString(), "hardwareId=, isDefault=1, name=, manufacturer=, model=, serialNumber=, type=, extra=");
    d.hardwareId = "hw:0";
    d.isDefault = false;
    d.extra = "x";
    EXPECT_EQ(d.toString(),
              "hardwareId=hw:0, isDefault=0, name=, manufacturer=, model=, serialNumber=, type=, extra=x");

    d.name = std::string(1500, 'n');
    d.model = std::string(1500, 'm');
    std::string text = d.toString();
    // The two 1500-character members would make the text over 3000 characters; the expected result
    // is cut to 2047 characters with the start kept.
    EXPECT_EQ(text.size(), 2047u);
    EXPECT_EQ(text.substr(0, 30), "hardwareId=hw:0, isDefault=0, ");

    AudioRegistry r;
    r.inputs.push_back(d);
    // The registry's own toString gives the empty text even with a device in it.
    EXPECT_EQ(r.toString(), "");
}

TEST(AudioRegistryTest, NamedDevices) {
    EnginePolicyNamedAudioDevices n;
    // Named devices read "id", while "hardwareId" is ignored; the number 7 as an output gives a
    // default entry.
    from_json(json::parse(R"({"inputs":[{"id":"hw:2","name":"mic","isDefault":true,"hardwareId":"ignored"}],
                              "outputs":[7]})"),
              n);
    ASSERT_EQ(n.inputs.size(), 1u);
    EXPECT_EQ(n.inputs[0].id, "hw:2");
    EXPECT_TRUE(n.inputs[0].isDefault);
    ASSERT_EQ(n.outputs.size(), 1u);
    EXPECT_EQ(n.outputs[0].name, "");

    json j;
    to_json(j, n);
    // The written entry has "id" and no "hardwareId", and every text member is present even when
    // empty.
    EXPECT_EQ(j["inputs"][0], json::parse(R"({"id":"hw:2","name":"mic","isDefault":true,"manufacturer":"",
        "model":"","serialNumber":"","type":"","extra":""})"));
    EXPECT_EQ(n.inputs[0].toString(), "");

    // clear() empties both lists, which are then written as empty arrays.
    n.clear();
    to_json(j, n);
    EXPECT_EQ(j, json::parse(R"({"inputs":[],"outputs":[]})"));
}

}  // namespace
}  // namespace ConfigurationObjects
