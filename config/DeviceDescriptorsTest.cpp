/*
 * Pins down the JSON and text forms of the device records. On writing, it checks key order and
 * numeric types; on reading, it checks which JSON types each member accepts. It also checks the
 * 2047-character cut of the dumps and how lists treat non-array or mixed input. Several cases
 * preset a member or size a vector first, so that a reset shows in the result.
 */
#include "config/DeviceDescriptors.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

TEST(DeviceDescriptorsTest, AudioDeviceDescriptorWritesFifteenSortedKeys) {
    AudioDeviceDescriptor d;
    // Keys come out sorted by name rather than in table order, with no spaces.
    EXPECT_EQ(serializeObject(d),
              R"({"boostPercentage":0,"channels":0,"deviceId":0,"direction":0,"extra":"","hardwareId":"",)"
              R"("isAdad":false,"isDefault":false,"isPresent":false,"manufacturer":"","model":"","name":"",)"
              R"("samplingRate":0,"serialNumber":"","type":""})");
    json j;
    to_json(j, d);
    // direction is written as an unsigned number because its enum's base is uint32_t, while the
    // int32_t deviceId is signed.
    EXPECT_TRUE(j["direction"].is_number_unsigned());
    EXPECT_FALSE(j["deviceId"].is_number_unsigned());
}

TEST(DeviceDescriptorsTest, AudioDeviceDirectionTakesNumbersOnly) {
    struct Case {
        const char* json;
        uint32_t direction;
    };
    // 2.9 truncates to 2, while true, a string or null each give 0, although the member was preset
    // to dirOutput.
    for (const auto& c : std::vector<Case>{{R"({"direction":2.9})", 2},
                                           {R"({"direction":true})", 0},
                                           {R"({"direction":"2"})", 0},
                                           {R"({"direction":null})", 0},
                                           {R"({})", 0},
                                           {R"({"direction":7})", 7}}) {
        AudioDeviceDescriptor d;
        d.direction = AudioDeviceDescriptor::dirOutput;
        from_json(json::parse(c.json), d);
        EXPECT_EQ(static_cast<uint32_t>(d.direction), c.direction) << c.json;
    }
    // Integers take booleans, unlike the direction.
    AudioDeviceDescriptor d;
    // For the integers, true reads as 1 and 16000.5 as 16000, but the number 1 is not taken for
    // the bool isPresent.
    from_json(json::parse(R"({"channels":true,"samplingRate":16000.5,"isPresent":1,"name":"spk"})"), d);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.samplingRate, 16000);
    EXPECT_FALSE(d.isPresent);
    EXPECT_EQ(d.name, "spk");
}

TEST(DeviceDescriptorsTest, TextDumps) {
    AudioDeviceDescriptor d;
    EXPECT_EQ(d.toString(),
              "deviceId=0, samplingRate=0, channels=0, direction=0, boostPercentage=0, isAdad=0, name=, "
              "manufacturer=, model=, hardwareId=, serialNumber=, isDefault=0, type=, present=0, extra=");
    d.deviceId = 3;
    d.direction = AudioDeviceDescriptor::dirInput;
    d.isPresent = true;
    d.extra = "e";
    EXPECT_NE(d.toString().find("deviceId=3, "), std::string::npos);
    EXPECT_NE(d.toString().find("direction=1, "), std::string::npos);
    EXPECT_NE(d.toString().find("present=1, extra=e"), std::string::npos);
    // Two 1200-character strings push the text past 2047 characters, so it is cut exactly there.
    d.name = std::string(1200, 'n');
    d.model = std::string(1200, 'm');
    EXPECT_EQ(d.toString().size(), 2047u);

    NetworkDeviceDescriptor n;
    // type is a string member, so the number 5 leaves it empty.
    from_json(json::parse(R"({"deviceId":9,"name":"radio0","type":5})"), n);
    EXPECT_EQ(n.deviceId, 9);
    EXPECT_EQ(n.toString(),
              "deviceId=9, name=radio0, manufacturer=, model=, hardwareId=, serialNumber=, type=, extra=");
    n.extra = std::string(3000, 'x');
    EXPECT_EQ(n.toString().size(), 2047u);
}

TEST(DeviceDescriptorsTest, AudioDeviceListReading) {
    struct Case {
        const char* json;
        size_t count;
    };
    for (const auto& c : std::vector<Case>{{R"({"list":{}})", 0},
                                           {R"({"list":"x"})", 0},
                                           {R"({"list":3})", 0},
                                           {R"({})", 0},
                                           {R"([])", 0},
                                           {R"({"list":[1,null,{}]})", 3},
                                           {R"({"list":[{"deviceId":4},{"deviceId":2}]})", 2}}) {
        ListOfAudioDeviceDescriptor l;
        // Five preset entries show that reading replaces the vector rather than appending to it.
        l.list.resize(5);
        EXPECT_TRUE(l.deserialize(c.json)) << c.json;
        EXPECT_EQ(l.list.size(), c.count) << c.json;
    }
    ListOfAudioDeviceDescriptor l;
    // Order follows the text, 4 before 2, and the non-object 7 between them becomes an entry with
    // deviceId 0.
    ASSERT_TRUE(l.deserialize(R"({"list":[{"deviceId":4,"name":"a"},7,{"deviceId":2}]})"));
    EXPECT_EQ(l.list[0].deviceId, 4);
    EXPECT_EQ(l.list[1].deviceId, 0);
    EXPECT_EQ(l.list[2].deviceId, 2);

    ListOfAudioDeviceDescriptor back;
    ASSERT_TRUE(back.deserialize(l.serialize().c_str()));
    EXPECT_EQ(back.serialize(), l.serialize());
    EXPECT_EQ(ListOfAudioDeviceDescriptor().serialize(), R"({"list":[]})");
    // The failed parse leaves the three entries of the last good reading.
    EXPECT_FALSE(l.deserialize("{"));
    EXPECT_EQ(l.list.size(), 3u);
}

TEST(DeviceDescriptorsTest, NetworkInterfaces) {
    ListOfNetworkInterfaceDevice list;
    EXPECT_EQ(list.serialize(), R"({"list":[]})");

    NetworkInterfaceDevice d;
    d.name = "eth0";
    d.available = true;
    // makeExample overwrites the name and availability set just before it.
    d.makeExample();
    EXPECT_FALSE(d.isExample());
    json j;
    to_json(j, d);
    EXPECT_EQ(j, json::parse(R"({"name":"en0","friendlyName":"Wi-Fi","description":"A wi-fi adapter","family":1,
        "address":"127.0.0.1","available":true,"isLoopback":true,"supportsMulticast":false,
        "hardwareAddress":"DE:AD:BE:EF:01:02:03"})"));
    EXPECT_TRUE(j["family"].is_number_integer() && !j["family"].is_number_unsigned());

    list.list.push_back(NetworkInterfaceDevice());
    list.list.push_back(d);
    json out = json::parse(list.serialize());
    ASSERT_EQ(out["list"].size(), 2u);
    EXPECT_EQ(out["list"][0]["family"], -1);
    EXPECT_EQ(out["list"][1]["name"], "en0");

    // One invalid string in any element makes the whole list serialize to {}.
    list.list[0].description = "\xc3";
    EXPECT_EQ(list.serialize(), "{}");
}

TEST(DeviceDescriptorsTest, ExternalCodecDescriptor) {
    ExternalCodecDescriptor d;
    EXPECT_EQ(d.rtpTsMultiplier, 0);
    from_json(json::parse("{}"), d);
    EXPECT_EQ(d.rtpPayloadType, -1);
    EXPECT_EQ(d.samplingRate, -1);
    EXPECT_EQ(d.channels, -1);
    EXPECT_EQ(d.rtpTsMultiplier, -1);
    from_json(json::parse(R"({"rtpTsMultiplier":2})"), d);
    EXPECT_EQ(d.rtpPayloadType, -1);
    EXPECT_EQ(d.rtpTsMultiplier, 2);
    // Each reading starts from a reset, so the earlier multiplier of 2 is gone; the string
    // channels is ignored, which leaves -1.
    from_json(json::parse(R"({"rtpPayloadType":96,"samplingRate":8000,"channels":"1"})"), d);
    EXPECT_EQ(d.rtpPayloadType, 96);
    EXPECT_EQ(d.samplingRate, 8000);
    EXPECT_EQ(d.channels, -1);
    EXPECT_EQ(d.rtpTsMultiplier, -1);
}

}  // namespace
}  // namespace ConfigurationObjects
