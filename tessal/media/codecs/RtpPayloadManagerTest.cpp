/*
 * Tests RtpPayloadManager's table of codecs, its lookups and its codec factories. Each test builds
 * its own manager and loads a table with setRtpMap before any lookup; some call setEngineFormat
 * first. A row's id is its 1-based position in the table, and external-only rows add 0x10000 to
 * that position. Lookups then go by tessal type, by name in any case, or by payload type. The
 * factories build wrappers from those ids or names. External modules either bind to a table row
 * that has their name, or are appended as a new row; a later setRtpMap drops every registration.
 */
#include "tessal/media/codecs/RtpPayloadManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessal/media/codecs/library/AmrNbDecoder.h"
#include "tessal/media/codecs/library/AmrNbEncoder.h"
#include "tessal/media/codecs/library/Codec2Decoder.h"
#include "tessal/media/codecs/library/Codec2Encoder.h"
#include "tessal/media/codecs/G711Encoder.h"
#include "tessal/media/codecs/IDecoder.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/codecs/external/IExternalCodecModule.h"
#include "tessal/media/codecs/library/OpusCodecEncoder.h"

namespace {

using ConfigurationObjects::RtpMapEntry;

// Builds a table row from the three fields the tests vary; the others stay as a
// default-constructed RtpMapEntry leaves them.
RtpMapEntry row(int32_t tessalType, int32_t payloadType, const char* name) {
    RtpMapEntry e;
    e.tessalType = tessalType;
    e.rtpPayloadType = payloadType;
    e.name = name;
    return e;
}

// Casts each char to unsigned char, because std::toupper is undefined for negative values other
// than EOF; used to prove that name lookups ignore case.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// A module with a name and a payload type but no function table, so a test can register an
// external codec without loading a library.
class FakeModule : public IExternalCodecModule {
public:
    // Only the descriptor's payload type is set; every other descriptor field keeps its default.
    FakeModule(const char* name, int32_t payloadType) : _name(name) { _descriptor.rtpPayloadType = payloadType; }
    const char* getCodecName() override { return _name.c_str(); }
    const ConfigurationObjects::ExternalCodecDescriptor& getCodecDescriptor() override { return _descriptor; }
    // No table: the wrappers made for it call nothing and do not start.
    const uint8_t* getFunctionTable() override { return nullptr; }
    // A length of 0 together with a null table makes every table entry read as null.
    size_t getFunctionTableLength() override { return 0; }

private:
    std::string _name;
    ConfigurationObjects::ExternalCodecDescriptor _descriptor;
};

// Checks the row count, a few fixed rows and the key order of the JSON form; the order is shown by
// comparing the first position of each key.
TEST(RtpPayloadManagerTest, DefaultTableHasItsFortyThreeRowsInOrder) {
    const auto map = RtpPayloadManager::defaultRtpMap();
    ASSERT_EQ(map.size(), 43u);
    EXPECT_EQ(map.front().name, "ctG711ulaw");
    EXPECT_EQ(map[4].name, "ctPcm");
    EXPECT_EQ(map[4].rtpPayloadType, 99);
    EXPECT_EQ(map.back().name, "ctCvsd");
    EXPECT_EQ(map.back().tessalType, 60);
    const std::string text = RtpPayloadManager::defaultRtpMapJson();
    // If a key were absent, find would return npos, the largest value, and the comparisons would
    // break that way.
    EXPECT_LT(text.find("\"tessalType\""), text.find("\"rtpPayloadType\""));
    EXPECT_LT(text.find("\"rtpPayloadType\""), text.find("\"name\""));
}

// Every row of the built-in table is found by its type, by its name in any
// case and by its payload type, where a payload type shared by a family
// leads to the family's last row.
TEST(RtpPayloadManagerTest, EveryBuiltInRowIsFoundThreeWays) {
    RtpPayloadManager manager;
    const auto map = RtpPayloadManager::defaultRtpMap();
    manager.setRtpMap(map);
    ASSERT_EQ(manager.size(), 43u);

    // Later rows overwrite earlier ones here, so each payload type ends up mapped to the id of the
    // last row that uses it; ids are index + 1.
    std::map<int32_t, uint32_t> lastIdOfPayloadType;
    for (size_t i = 0; i < map.size(); i++) {
        lastIdOfPayloadType[map[i].rtpPayloadType] = static_cast<uint32_t>(i + 1);
    }
    // 43 rows share only 20 payload types, so families of rows share one payload type.
    EXPECT_EQ(lastIdOfPayloadType.size(), 20u);
    for (size_t i = 0; i < map.size(); i++) {
        const auto& r = map[i];
        const uint32_t id = static_cast<uint32_t>(i + 1);
        SCOPED_TRACE(r.name);
        EXPECT_EQ(manager.getCodecIdByTessalType(r.tessalType), id);
        EXPECT_EQ(manager.getCodecIdByName(r.name.c_str()), id);
        EXPECT_EQ(manager.getCodecIdByName(upper(r.name).c_str()), id);
        // A known tessal type wins even when the name matches nothing; the
        // LookupsOfWhatTheTableLacks test shows the fallback to the name.
        EXPECT_EQ(manager.getCodecId(r.tessalType, "no such name"), id);
        // For example, payload type 122 resolves to the last AMR-NB row, id 13, and not to the
        // first row of that family.
        EXPECT_EQ(manager.getCodecIdForPayloadType(r.rtpPayloadType), lastIdOfPayloadType[r.rtpPayloadType]);
        EXPECT_TRUE(manager.isKnownPayloadType(r.rtpPayloadType));
        EXPECT_EQ(manager.getRtpPayloadTypeForTessalType(r.tessalType), r.rtpPayloadType);
        EXPECT_TRUE(manager.isSupportedEncoder(r.tessalType));
        const auto* entry = manager.getEntry(id);
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->builtIn);
        EXPECT_EQ(entry->module, nullptr);
    }
    // The family's last row answers for the shared payload type, as checked with the numbers here.
    EXPECT_EQ(manager.getCodecIdForPayloadType(122), manager.getCodecIdByName("ctAmrNb12200"));
    EXPECT_EQ(manager.getCodecIdForPayloadType(122), 13u);
    EXPECT_EQ(manager.getCodecIdForPayloadType(118), manager.getCodecIdByName("ctOpus24000"));
    EXPECT_EQ(manager.getCodecIdForPayloadType(97), manager.getCodecIdByName("ctSpxNb24600"));
}

// Every miss returns 0 for an id, false for a check, 0 for a payload type and null for a factory;
// id 0 is never a valid row.
TEST(RtpPayloadManagerTest, LookupsOfWhatTheTableLacks) {
    RtpPayloadManager manager;
    manager.setRtpMap(RtpPayloadManager::defaultRtpMap());
    const uint32_t cvsd = manager.getCodecIdByName("ctCvsd");
    ASSERT_NE(cvsd, 0u);
    // An unknown type such as -1 or 999 falls back to the name.
    EXPECT_EQ(manager.getCodecId(-1, "ctCvsd"), cvsd);
    EXPECT_EQ(manager.getCodecId(999, "ctCvsd"), cvsd);
    EXPECT_EQ(manager.getCodecId(999, "ctNothing"), 0u);
    EXPECT_EQ(manager.getCodecIdByName(nullptr), 0u);
    // Payload type 96 appears in no default row.
    EXPECT_EQ(manager.getCodecIdForPayloadType(96), 0u);
    EXPECT_FALSE(manager.isKnownPayloadType(96));
    EXPECT_EQ(manager.getRtpPayloadTypeForTessalType(999), 0);
    EXPECT_FALSE(manager.isSupportedEncoder(999));
    // Id 0 and an id outside the table both make no encoder or decoder.
    EXPECT_EQ(manager.createEncoder(0, 0), nullptr);
    EXPECT_EQ(manager.createDecoder(4711), nullptr);
    EXPECT_EQ(manager.createDecoderForPayloadType(96), nullptr);
}

TEST(RtpPayloadManagerTest, AnEmptyMapFailsEveryLookup) {
    RtpPayloadManager manager;
    manager.setRtpMap(RtpPayloadManager::defaultRtpMap());
    // An empty map replaces the full one completely; no earlier row survives.
    manager.setRtpMap({});
    EXPECT_EQ(manager.size(), 0u);
    for (const auto& r : RtpPayloadManager::defaultRtpMap()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(manager.getCodecIdByTessalType(r.tessalType), 0u);
        EXPECT_EQ(manager.getCodecIdByName(r.name.c_str()), 0u);
        EXPECT_EQ(manager.getCodecId(r.tessalType, r.name.c_str()), 0u);
        EXPECT_FALSE(manager.isKnownPayloadType(r.rtpPayloadType));
        EXPECT_FALSE(manager.isSupportedEncoder(r.tessalType));
        EXPECT_EQ(manager.createEncoderByName(r.name.c_str(), 0), nullptr);
        EXPECT_EQ(manager.createDecoderByName(r.name.c_str()), nullptr);
    }
}

// A row with tessal type -1 has no built-in codec: it gets an id and answers lookups, but its
// factories return null until a module with its name registers.
TEST(RtpPayloadManagerTest, ExternalOnlyEntriesWaitForTheirModule) {
    RtpPayloadManager manager;
    manager.setRtpMap({row(1, 0, "ctG711ulaw"), row(-1, 101, "ctMyCodec"), row(5, 99, "ctPcm")});
    const uint32_t id = manager.getCodecIdByName("ctmycodec");
    // Position 2 plus the external offset 0x10000.
    EXPECT_EQ(id, 0x10000u + 2);
    // The built-in row after the external one keeps its position as its id, 3, so ids count every
    // row and not just built-in ones.
    EXPECT_EQ(manager.getCodecIdByName("ctPcm"), 3u);
    ASSERT_NE(manager.getEntry(id), nullptr);
    EXPECT_FALSE(manager.getEntry(id)->builtIn);
    // Payload lookup already finds the entry before any module is bound to it.
    EXPECT_EQ(manager.getCodecIdForPayloadType(101), id);
    EXPECT_EQ(manager.createEncoder(id, 0), nullptr);
    EXPECT_EQ(manager.createDecoder(id), nullptr);

    // A module of that name binds to the entry and keeps its id and type.
    FakeModule module("CTMYCODEC", 102);
    // Name matching ignores case here too; the module's own payload type, 102, is not used,
    // because the entry keeps 101.
    EXPECT_TRUE(manager.registerExternalCodec(&module));
    // Binding fills the existing entry, so no row is added.
    EXPECT_EQ(manager.size(), 3u);
    EXPECT_EQ(manager.getEntry(id)->module, &module);
    EXPECT_EQ(manager.getEntry(id)->rtpPayloadType, 101);
    EXPECT_EQ(manager.getCodecIdForPayloadType(101), id);

    // Now the factories make the external wrappers, with the entry's payload
    // type; a module without a table lets neither start.
    std::unique_ptr<IEncoder> encoder(manager.createEncoder(id, 0));
    std::unique_ptr<IDecoder> decoder(manager.createDecoderForPayloadType(101));
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(encoder->getRtpPayloadType(), 101);
    EXPECT_EQ(decoder->getRtpPayloadType(), 101);
    // Both wrappers exist, but start fails because the module has an empty function table.
    EXPECT_FALSE(encoder->start());
    EXPECT_FALSE(decoder->start());
}

// A module whose name is in no row is appended after the 43 default rows, so it gets id 0x10000 +
// 44 and tessal type -1.
TEST(RtpPayloadManagerTest, NewExternalModuleTakesTheNextIdAndItsPayloadType) {
    RtpPayloadManager manager;
    manager.setRtpMap(RtpPayloadManager::defaultRtpMap());
    // Choosing a payload type that an existing row already uses shows which row wins payload
    // lookups.
    FakeModule module("ctVendorVoice", 99);  // the payload type of ctPcm
    EXPECT_TRUE(manager.registerExternalCodec(&module));
    const uint32_t id = manager.getCodecIdByName("ctVendorVoice");
    EXPECT_EQ(id, 0x10000u + 44);
    // The newest entry using 99 wins, just as the last row of a family does.
    EXPECT_EQ(manager.getCodecIdForPayloadType(99), id);
    const auto* entry = manager.getEntry(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->tessalType, -1);
    EXPECT_FALSE(entry->builtIn);
    EXPECT_EQ(entry->module, &module);
    // ctPcm itself is still there by name and type.
    EXPECT_EQ(manager.getCodecIdByTessalType(5), 5u);

    // A later map discards the registration.
    manager.setRtpMap(RtpPayloadManager::defaultRtpMap());
    // The re-applied map has no such name, and 99 resolves to ctPcm's id, 5, again.
    EXPECT_EQ(manager.getCodecIdByName("ctVendorVoice"), 0u);
    EXPECT_EQ(manager.getCodecIdForPayloadType(99), 5u);
}

// With an engine format of 16000 Hz mono, every wrapper reports the engine format, its entry's
// payload type and its codec's own native rate.
TEST(RtpPayloadManagerTest, FactoriesGiveTheWrapperTheEngineFormatAndPayloadType) {
    RtpPayloadManager manager;
    manager.setEngineFormat(16000, 1);
    manager.setRtpMap(RtpPayloadManager::defaultRtpMap());

    // made states whether both factories should produce a wrapper; nativeRate is the rate the
    // codec itself runs at.
    struct Case {
        const char* name;
        bool made;
        int32_t nativeRate;
    };
    // One name per built-in family, including one written in upper case, which checks that the
    // factories also ignore case.
    for (const auto& c : std::vector<Case>{{"ctG711ulaw", true, 8000},
                                           {"CTG711ALAW", true, 8000},
                                           {"ctPcm", true, 16000},
                                           {"ctOpus8000", true, 16000},
                                           {"ctAmrNb12200", true, 8000},
                                           {"ctGsm610", true, 8000},
                                           {"ctSpxNb8000", true, 8000},
                                           {"ctG729a", true, 8000},
                                           {"ctC23200", true, 8000},
                                           {"ctMelpe2400", true, 8000},
                                           {"ctCvsd", true, 8000}}) {
        SCOPED_TRACE(c.name);
        // 0x101 is passed as the encoder option to every family.
        std::unique_ptr<IEncoder> encoder(manager.createEncoderByName(c.name, 0x101));
        std::unique_ptr<IDecoder> decoder(manager.createDecoderByName(c.name));
        ASSERT_EQ(encoder != nullptr, c.made);
        ASSERT_EQ(decoder != nullptr, c.made);
        if (!c.made) {
            continue;
        }
        const auto* entry = manager.getEntry(manager.getCodecIdByName(c.name));
        EXPECT_EQ(encoder->getRtpPayloadType(), entry->rtpPayloadType);
        EXPECT_EQ(decoder->getRtpPayloadType(), entry->rtpPayloadType);
        // The sampling rate reported is the engine's, even for 8000 Hz codecs.
        EXPECT_EQ(encoder->getSamplingRate(), 16000);
        EXPECT_EQ(encoder->getChannels(), 1);
        EXPECT_EQ(encoder->getEngineSamplingRate(), 16000);
        EXPECT_EQ(decoder->getEngineChannels(), 1);
        EXPECT_EQ(encoder->getNativeSamplingRate(), c.nativeRate);
        EXPECT_TRUE(encoder->start());
        EXPECT_TRUE(decoder->start());
        // After start, a resampler exists only where the native rate differs from 16000; for
        // example ctG711ulaw has one, while ctPcm and ctOpus8000 do not.
        EXPECT_EQ(encoder->getResampler() != nullptr, c.nativeRate != 16000);
    }
    // Factories can also be chosen by payload type or by tessal type; type 5 is ctPcm's row, with
    // payload type 99.
    std::unique_ptr<IDecoder> byType(manager.createDecoderForPayloadType(8));
    ASSERT_NE(byType, nullptr);
    EXPECT_EQ(byType->getRtpPayloadType(), 8);
    std::unique_ptr<IEncoder> byTessalType(manager.createEncoderForTessalType(5, 0));
    ASSERT_NE(byTessalType, nullptr);
    EXPECT_EQ(byTessalType->getRtpPayloadType(), 99);
}

// The bit rate comes from the name; AMR encoders only for the eight exact mode
// names, decoders for the whole family.
TEST(RtpPayloadManagerTest, FamiliesReadTheirParametersFromTheName) {
    // Parameters are read from the row name, so this custom table holds names with their exact
    // spelling, one upper-case name and one name that matches no AMR mode.
    RtpPayloadManager manager;
    manager.setEngineFormat(8000, 1);
    manager.setRtpMap({row(10, 122, "ctAmrNb4750"), row(17, 122, "CTAMRNB12200"), row(18, 123, "ctAmrNb9999"),
                       row(20, 118, "ctOpus6000"), row(40, 88, "ctC2450"), row(37, 97, "ctSpxNb24600")});

    std::unique_ptr<IEncoder> amr0(manager.createEncoderByName("ctAmrNb4750", 1));
    // The lower-case request finds the upper-case row CTAMRNB12200; 4750 and 12200 give modes 0
    // and 7.
    std::unique_ptr<IEncoder> amr7(manager.createEncoderByName("ctAmrNb12200", 0));
    ASSERT_NE(amr0, nullptr);
    ASSERT_NE(amr7, nullptr);
    // A reference dynamic_cast throws std::bad_cast if the wrapper is another class, which fails
    // the test.
    EXPECT_EQ(dynamic_cast<AmrNbEncoder&>(*amr0).getMode(), 0);
    EXPECT_EQ(dynamic_cast<AmrNbEncoder&>(*amr7).getMode(), 7);
    // 9999 is no AMR mode, so no encoder is made, but the family's decoder still is.
    EXPECT_EQ(manager.createEncoderByName("ctAmrNb9999", 0), nullptr);
    std::unique_ptr<IDecoder> amrDecoder(manager.createDecoderByName("ctAmrNb9999"));
    EXPECT_NE(dynamic_cast<AmrNbDecoder*>(amrDecoder.get()), nullptr);

    std::unique_ptr<IEncoder> opus(manager.createEncoderByName("ctOpus6000", 0));
    ASSERT_NE(opus, nullptr);
    // The bit rate is the number in the name, here 6000.
    EXPECT_EQ(dynamic_cast<OpusCodecEncoder&>(*opus).getBitRate(), 6000);
    // The Opus wrapper reports 48, even though the engine format here is 8000 Hz.
    EXPECT_EQ(opus->getRtpTsMultiplier(), 48);

    std::unique_ptr<IEncoder> codec2(manager.createEncoderByName("ctC2450", 0));
    std::unique_ptr<IDecoder> codec2Decoder(manager.createDecoderByName("ctC2450"));
    ASSERT_NE(codec2, nullptr);
    ASSERT_TRUE(codec2->start());
    // At 450 bit/s an 18-bit frame lasts 40 ms, so the 160 ms framing carries four frames, 72
    // bits.
    EXPECT_EQ(dynamic_cast<Codec2Encoder&>(*codec2).getBitsPerFrame(), 18);
    EXPECT_EQ(codec2->getFramingMs(), 160);
    ASSERT_TRUE(codec2Decoder->start());
    EXPECT_EQ(dynamic_cast<Codec2Decoder&>(*codec2Decoder).getBitsPerFrame(), 18);

    // The encoder option reaches Speex as its DTX setting.
    std::unique_ptr<IEncoder> speex(manager.createEncoderByName("ctSpxNb24600", 0x101));
    ASSERT_NE(speex, nullptr);
    EXPECT_TRUE(speex->start());
}

// Names that begin like a family name but carry extra text match no family, so neither factory
// makes anything.
TEST(RtpPayloadManagerTest, NamesNoFamilyServesMakeNothing) {
    RtpPayloadManager manager;
    manager.setRtpMap({row(70, 100, "ctUnknown"), row(71, 101, "ctPcmWide"), row(72, 102, "ctG711ulawX")});
    for (const char* name : {"ctUnknown", "ctPcmWide", "ctG711ulawX"}) {
        EXPECT_EQ(manager.createEncoderByName(name, 0), nullptr) << name;
        EXPECT_EQ(manager.createDecoderByName(name), nullptr) << name;
    }
}

}  // namespace
