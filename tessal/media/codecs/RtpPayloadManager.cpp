/*
 * Keeps the engine's codec table and builds codec wrappers from it. Entries live in _codecs keyed
 * by codec id, and _payloadTypes points each RTP payload type at one id. setRtpMap() fills both
 * maps from configuration rows, and registerExternalCodec() then binds loaded modules by name. A
 * factory looks up an entry and either wraps its external module or matches its name against the
 * kFamilies rules to make a built-in wrapper; either way it then gives the wrapper the engine
 * format. Lookups by name or tessalType scan the table in id order, so the lowest matching id
 * wins.
 */
#include "tessal/media/codecs/RtpPayloadManager.h"

#include <strings.h>

#include <cstring>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "tessal/media/codecs/CVSDDecoder.h"
#include "tessal/media/codecs/CVSDEncoder.h"
#include "tessal/media/codecs/G711Decoder.h"
#include "tessal/media/codecs/G711Encoder.h"
#include "tessal/media/codecs/MelpeDecoder.h"
#include "tessal/media/codecs/MelpeEncoder.h"
#include "tessal/media/codecs/PcmDecoder.h"
#include "tessal/media/codecs/PcmEncoder.h"
#include "tessal/media/codecs/external/ExternalDecoder.h"
#include "tessal/media/codecs/external/ExternalEncoder.h"
#include "tessal/media/codecs/external/IExternalCodecModule.h"
#include "tessal/media/codecs/library/AmrNbDecoder.h"
#include "tessal/media/codecs/library/AmrNbEncoder.h"
#include "tessal/media/codecs/library/Codec2Decoder.h"
#include "tessal/media/codecs/library/Codec2Encoder.h"
#include "tessal/media/codecs/library/G729Decoder.h"
#include "tessal/media/codecs/library/G729Encoder.h"
#include "tessal/media/codecs/library/GsmDecoder.h"
#include "tessal/media/codecs/library/GsmEncoder.h"
#include "tessal/media/codecs/library/OpusCodecDecoder.h"
#include "tessal/media/codecs/library/OpusCodecEncoder.h"
#include "tessal/media/codecs/library/SpeexNbDecoder.h"
#include "tessal/media/codecs/library/SpeexNbEncoder.h"

namespace {

const char* const kRtpPayloadManagerTag = "RtpPayloadManager";

// Rows that share a payload type, such as the eight AMR-NB rows on 122, each get an entry. After
// setRtpMap(), though, the payload type points only at the last one added, ctAmrNb12200, whose
// decoder is made for any name of the family.
const char* const kDefaultRtpMap = R"([
  {"tessalType": 1, "rtpPayloadType": 0, "name": "ctG711ulaw"},
  {"tessalType": 2, "rtpPayloadType": 8, "name": "ctG711alaw"},
  {"tessalType": 3, "rtpPayloadType": 3, "name": "ctGsm610"},
  {"tessalType": 4, "rtpPayloadType": 18, "name": "ctG729a"},
  {"tessalType": 5, "rtpPayloadType": 99, "name": "ctPcm"},
  {"tessalType": 10, "rtpPayloadType": 122, "name": "ctAmrNb4750"},
  {"tessalType": 11, "rtpPayloadType": 122, "name": "ctAmrNb5150"},
  {"tessalType": 12, "rtpPayloadType": 122, "name": "ctAmrNb5900"},
  {"tessalType": 13, "rtpPayloadType": 122, "name": "ctAmrNb6700"},
  {"tessalType": 14, "rtpPayloadType": 122, "name": "ctAmrNb7400"},
  {"tessalType": 15, "rtpPayloadType": 122, "name": "ctAmrNb7950"},
  {"tessalType": 16, "rtpPayloadType": 122, "name": "ctAmrNb10200"},
  {"tessalType": 17, "rtpPayloadType": 122, "name": "ctAmrNb12200"},
  {"tessalType": 20, "rtpPayloadType": 118, "name": "ctOpus6000"},
  {"tessalType": 21, "rtpPayloadType": 118, "name": "ctOpus8000"},
  {"tessalType": 22, "rtpPayloadType": 118, "name": "ctOpus10000"},
  {"tessalType": 23, "rtpPayloadType": 118, "name": "ctOpus12000"},
  {"tessalType": 24, "rtpPayloadType": 118, "name": "ctOpus14000"},
  {"tessalType": 25, "rtpPayloadType": 118, "name": "ctOpus16000"},
  {"tessalType": 26, "rtpPayloadType": 118, "name": "ctOpus18000"},
  {"tessalType": 27, "rtpPayloadType": 118, "name": "ctOpus20000"},
  {"tessalType": 28, "rtpPayloadType": 118, "name": "ctOpus22000"},
  {"tessalType": 29, "rtpPayloadType": 118, "name": "ctOpus24000"},
  {"tessalType": 30, "rtpPayloadType": 97, "name": "ctSpxNb2150"},
  {"tessalType": 31, "rtpPayloadType": 97, "name": "ctSpxNb3950"},
  {"tessalType": 32, "rtpPayloadType": 97, "name": "ctSpxNb5950"},
  {"tessalType": 33, "rtpPayloadType": 97, "name": "ctSpxNb8000"},
  {"tessalType": 34, "rtpPayloadType": 97, "name": "ctSpxNb11000"},
  {"tessalType": 35, "rtpPayloadType": 97, "name": "ctSpxNb15000"},
  {"tessalType": 36, "rtpPayloadType": 97, "name": "ctSpxNb18200"},
  {"tessalType": 37, "rtpPayloadType": 97, "name": "ctSpxNb24600"},
  {"tessalType": 40, "rtpPayloadType": 88, "name": "ctC2450"},
  {"tessalType": 41, "rtpPayloadType": 87, "name": "ctC2700"},
  {"tessalType": 42, "rtpPayloadType": 85, "name": "ctC21200"},
  {"tessalType": 43, "rtpPayloadType": 84, "name": "ctC21300"},
  {"tessalType": 44, "rtpPayloadType": 83, "name": "ctC21400"},
  {"tessalType": 45, "rtpPayloadType": 82, "name": "ctC21600"},
  {"tessalType": 46, "rtpPayloadType": 81, "name": "ctC22400"},
  {"tessalType": 47, "rtpPayloadType": 80, "name": "ctC23200"},
  {"tessalType": 50, "rtpPayloadType": 79, "name": "ctMelpe600"},
  {"tessalType": 51, "rtpPayloadType": 78, "name": "ctMelpe1200"},
  {"tessalType": 52, "rtpPayloadType": 77, "name": "ctMelpe2400"},
  {"tessalType": 60, "rtpPayloadType": 98, "name": "ctCvsd"}
])";

// The match ignores case, and a null name never matches, so a lookup by a null name finds nothing.
bool equalsNoCase(const std::string& a, const char* b) {
    return b != nullptr && strcasecmp(a.c_str(), b) == 0;
}

// The bit rate in the rest of a codec name; 0 when it is not a decimal number.
int32_t bitRateOf(const char* rest) {
    return Utils::toInt32(rest, 0);
}

// The AMR mode (0..7) of an exact AMR-NB codec name, -1 for any other.
int32_t amrNbMode(const char* name) {
    static const char* const kModes[] = {"ctAmrNb4750", "ctAmrNb5150",  "ctAmrNb5900",  "ctAmrNb6700",
                                         "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200"};
    for (int32_t mode = 0; mode < 8; mode++) {
        if (strcasecmp(name, kModes[mode]) == 0) {
            return mode;
        }
    }
    return -1;
}

// How a family's wrappers are made from a codec name. `rest` is the name after
// the family's prefix, for families that read a bit rate from it. A null
// maker means the family is not available in this build.
struct FamilyRule {
    bool prefix;  // true: the name begins with `text`; false: equals it
    const char* text;
    IDecoder* (*makeDecoder)(const char* rest);
    // The encoder maker also receives the full name, which AMR-NB needs to pick its mode, plus the
    // low byte of dtx.
    IEncoder* (*makeEncoder)(const char* name, const char* rest, uint8_t dtx);
};

// First match wins, in this order.
const FamilyRule kFamilies[] = {
    {false, "ctPcm", [](const char*) -> IDecoder* { return new PcmDecoder(); },
     [](const char*, const char*, uint8_t) -> IEncoder* { return new PcmEncoder(); }},
    {false, "ctG711ulaw", [](const char*) -> IDecoder* { return new G711Decoder(G711Encoder::lawUlaw); },
     [](const char*, const char*, uint8_t) -> IEncoder* { return new G711Encoder(G711Encoder::lawUlaw); }},
    {false, "ctG711alaw", [](const char*) -> IDecoder* { return new G711Decoder(G711Encoder::lawAlaw); },
     [](const char*, const char*, uint8_t) -> IEncoder* { return new G711Encoder(G711Encoder::lawAlaw); }},
    {false, "ctGsm610", [](const char*) -> IDecoder* { return new GsmDecoder(); },
     [](const char*, const char*, uint8_t) -> IEncoder* { return new GsmEncoder(); }},
    // Encoders only for the eight exact mode names, "ctAmrNb4750" (mode 0) to
    // "ctAmrNb12200" (mode 7); decoders for any name of the family.
    {true, "ctAmrNb", [](const char*) -> IDecoder* { return new AmrNbDecoder(); },
     [](const char* name, const char*, uint8_t dtx) -> IEncoder* {
         const int32_t mode = amrNbMode(name);
         // A family name without a listed mode, such as "ctAmrNb" or "ctAmrNb6000", gets no
         // encoder, so createEncoder() returns null.
         return (mode >= 0) ? new AmrNbEncoder(dtx, mode) : nullptr;
     }},
    {true, "ctOpus", [](const char*) -> IDecoder* { return new OpusCodecDecoder(); },
     [](const char*, const char* rest, uint8_t) -> IEncoder* { return new OpusCodecEncoder(bitRateOf(rest)); }},
    {true, "ctSpxNb", [](const char*) -> IDecoder* { return new SpeexNbDecoder(); },
     [](const char*, const char* rest, uint8_t dtx) -> IEncoder* { return new SpeexNbEncoder(dtx, 0, bitRateOf(rest)); }},
    {true, "ctCvsd", [](const char*) -> IDecoder* { return new CVSDDecoder(); },
     [](const char*, const char*, uint8_t) -> IEncoder* { return new CVSDEncoder(); }},
    {false, "ctG729a", [](const char*) -> IDecoder* { return new G729Decoder(); },
     [](const char*, const char*, uint8_t) -> IEncoder* { return new G729Encoder(); }},
    {true, "ctC2", [](const char* rest) -> IDecoder* { return new Codec2Decoder(bitRateOf(rest)); },
     [](const char*, const char* rest, uint8_t) -> IEncoder* { return new Codec2Encoder(bitRateOf(rest)); }},
    {true, "ctMelpe", [](const char* rest) -> IDecoder* { return new MelpeDecoder(bitRateOf(rest)); },
     [](const char*, const char* rest, uint8_t) -> IEncoder* { return new MelpeEncoder(bitRateOf(rest)); }},
};

// Sets *rest to the text after a prefix rule's prefix; for example, "ctOpus8000" gives "8000" and
// "ctC21200" gives "1200". An exact rule leaves *rest at the terminating null, which is an empty
// string. The pointer aims into name's buffer, so it stays valid only while that string lives and
// is unchanged.
const FamilyRule* findFamily(const std::string& name, const char** rest) {
    for (const FamilyRule& rule : kFamilies) {
        const size_t length = std::strlen(rule.text);
        const bool match =
            rule.prefix ? strncasecmp(name.c_str(), rule.text, length) == 0 : strcasecmp(name.c_str(), rule.text) == 0;
        if (match) {
            *rest = name.c_str() + (rule.prefix ? length : name.size());
            return &rule;
        }
    }
    return nullptr;
}

}  // namespace

const char* RtpPayloadManager::defaultRtpMapJson() {
    return kDefaultRtpMap;
}

// Each JSON row goes through from_json into an RtpMapEntry, kept in table order.
std::vector<ConfigurationObjects::RtpMapEntry> RtpPayloadManager::defaultRtpMap() {
    std::vector<ConfigurationObjects::RtpMapEntry> map;
    for (const auto& row : ConfigurationObjects::json::parse(kDefaultRtpMap)) {
        ConfigurationObjects::RtpMapEntry entry;
        from_json(row, entry);
        map.push_back(entry);
    }
    return map;
}

RtpPayloadManager::RtpPayloadManager() {
    TESSAL_LOGD(kRtpPayloadManagerTag, "created rtp payload manager");
}

// Drops what LimitedLog holds for this source, which is the key createDecoder() passes to its
// rate-limited warning.
RtpPayloadManager::~RtpPayloadManager() { LimitedLog::forgetSource(this); }

// The format is stored as given and reaches only the wrappers made afterwards.
void RtpPayloadManager::setEngineFormat(int32_t rate, int32_t channels) {
    _engineRate = rate;
    _engineChannels = channels;
}

// The entry counter is not reset, so ids of later additions continue from where they were.
void RtpPayloadManager::clear() {
    _codecs.clear();
    _payloadTypes.clear();
}

uint32_t RtpPayloadManager::addEntry(const CodecEntry& entry) {
    _entryCounter++;
    // An id is the running counter, plus kExternalIdBase for a module-only entry. After the 43
    // default rows (ids 1 to 43), a new external codec gets 0x10000 + 44. A repeated payload type
    // is re-pointed to the newest entry, and a payload type of -1 is keyed as 65535 after the
    // cast.
    const uint32_t id = _entryCounter + ((entry.tessalType == -1) ? kExternalIdBase : 0);
    _codecs[id] = entry;
    _payloadTypes[static_cast<uint16_t>(entry.rtpPayloadType)] = id;
    return id;
}

void RtpPayloadManager::setRtpMap(const std::vector<ConfigurationObjects::RtpMapEntry>& map) {
    // Counting restarts, so the first row gets id 1.
    clear();
    _entryCounter = 0;
    for (const auto& row : map) {
        CodecEntry entry;
        entry.tessalType = row.tessalType;
        entry.rtpPayloadType = row.rtpPayloadType;
        entry.name = row.name;
        // A row with tessalType -1 makes nothing until a module of that name registers.
        entry.builtIn = (row.tessalType != -1);
        addEntry(entry);
    }
}

bool RtpPayloadManager::registerExternalCodec(IExternalCodecModule* module) {
    if (module == nullptr) {
        // A null module is ignored, and the call still reports true.
        return true;
    }
    const char* name = module->getCodecName();
    const uint32_t id = getCodecIdByName(name);
    // A matching entry, built-in or not, is handed over to the module. Clearing builtIn makes the
    // factories wrap the module instead of the built-in family. Its payload type is also pointed
    // back at this entry, in case a later row had taken it.
    if (id != 0) {
        CodecEntry& entry = _codecs[id];
        entry.builtIn = false;
        entry.module = module;
        _payloadTypes[static_cast<uint16_t>(entry.rtpPayloadType)] = id;
        return true;
    }
    // With no entry of that name, a module-only entry is added with the module's own payload type,
    // which then points at it.
    CodecEntry entry;
    entry.tessalType = -1;
    entry.rtpPayloadType = module->getCodecDescriptor().rtpPayloadType;
    entry.name = (name != nullptr) ? name : "";
    entry.builtIn = false;
    entry.module = module;
    addEntry(entry);
    return true;
}

void RtpPayloadManager::unregisterExternalCodec(IExternalCodecModule* module) {
    if (module == nullptr) {
        return;
    }
    for (auto& [id, entry] : _codecs) {
        if (entry.module == module) {
            // The entry keeps builtIn false, so the factories return null for it until a module of
            // that name registers again.
            entry.module = nullptr;
        }
    }
}

uint32_t RtpPayloadManager::getCodecIdByName(const char* name) const {
    // std::map iterates by ascending id, so with duplicate names the lowest id wins, and built-in
    // ids (below 0x10000) come before module-only ones.
    for (const auto& [id, entry] : _codecs) {
        if (equalsNoCase(entry.name, name)) {
            return id;
        }
    }
    return 0;
}

uint32_t RtpPayloadManager::getCodecIdByTessalType(int32_t tessalType) const {
    for (const auto& [id, entry] : _codecs) {
        // The scan order matches the name lookup. Asked for -1, this returns the lowest entry with
        // tessalType -1.
        if (entry.tessalType == tessalType) {
            return id;
        }
    }
    return 0;
}

uint32_t RtpPayloadManager::getCodecId(int32_t tessalType, const char* name) const {
    // A tessalType of -1 would match an arbitrary module-only entry, so that case goes straight to
    // the name.
    if (tessalType != -1) {
        const uint32_t id = getCodecIdByTessalType(tessalType);
        if (id != 0) {
            return id;
        }
    }
    return getCodecIdByName(name);
}

uint32_t RtpPayloadManager::getCodecIdForPayloadType(int32_t payloadType) const {
    // The cast wraps out-of-range values: -1 looks up 65535, and 0x10008 looks up 8.
    const auto it = _payloadTypes.find(static_cast<uint16_t>(payloadType));
    return (it != _payloadTypes.end()) ? it->second : 0;
}

bool RtpPayloadManager::isKnownPayloadType(int32_t payloadType) const {
    return getCodecIdForPayloadType(payloadType) != 0;
}

uint16_t RtpPayloadManager::getRtpPayloadTypeForTessalType(int32_t tessalType) const {
    const CodecEntry* entry = getEntry(getCodecIdByTessalType(tessalType));
    return (entry != nullptr) ? static_cast<uint16_t>(entry->rtpPayloadType) : 0;
}

bool RtpPayloadManager::isSupportedEncoder(int32_t tessalType) const {
    // Only the table is checked, so an entry whose family or module cannot make an encoder still
    // counts as supported.
    const uint32_t id = getCodecIdByTessalType(tessalType);
    if (id == 0) {
        TESSAL_LOGD(kRtpPayloadManagerTag, "isSupportedEncoder could not find a keyed entry for encoder %d",
                    tessalType);
        return false;
    }
    if (getEntry(id) == nullptr) {
        TESSAL_LOGD(kRtpPayloadManagerTag, "isSupportedEncoder could not find the map entry for key %u, encoder is %d",
                    id, tessalType);
        return false;
    }
    return true;
}

const RtpPayloadManager::CodecEntry* RtpPayloadManager::getEntry(uint32_t id) const {
    // Id 0 means no codec, so it is answered without a lookup.
    if (id == 0) {
        return nullptr;
    }
    const auto it = _codecs.find(id);
    return (it != _codecs.end()) ? &it->second : nullptr;
}

IDecoder* RtpPayloadManager::createDecoder(uint32_t id) {
    const CodecEntry* entry = getEntry(id);
    if (entry == nullptr) {
        return nullptr;
    }
    IDecoder* decoder = nullptr;
    // A built-in name that registerExternalCodec() has taken over is routed to the module here.
    if (!entry->builtIn) {
        // Nothing until a module of that name has registered.
        if (entry->module == nullptr) {
            return nullptr;
        }
        decoder = new ExternalDecoder(entry->module);
    } else {
        const char* rest = nullptr;
        // The entry name picks the family, and a name that no rule matches gives null.
        const FamilyRule* family = findFamily(entry->name, &rest);
        if (family == nullptr) {
            return nullptr;
        }
        if (family->makeDecoder == nullptr) {
            // Asked for by every received packet of that payload type.
            TESSAL_LOG_LIMITED(TESSAL_LOGW, kRtpPayloadManagerTag, this,
                               "decoder of codec '%s' is not available in this build", entry->name.c_str());
            return nullptr;
        }
        decoder = family->makeDecoder(rest);
    }
    // The wrapper's own format and its engine-side format both become the engine format from
    // setEngineFormat(), which is 16000 Hz stereo by default.
    if (decoder != nullptr) {
        decoder->setRtpPayloadType(static_cast<uint16_t>(entry->rtpPayloadType));
        decoder->setSamplingRate(_engineRate);
        decoder->setChannels(_engineChannels);
        decoder->setEngineSamplingRate(_engineRate);
        decoder->setEngineChannels(_engineChannels);
    }
    return decoder;
}

IDecoder* RtpPayloadManager::createDecoderForPayloadType(int32_t payloadType) {
    // An unmapped payload type gives id 0, and so null.
    return createDecoder(getCodecIdForPayloadType(payloadType));
}

IDecoder* RtpPayloadManager::createDecoderByName(const char* name) {
    return createDecoder(getCodecIdByName(name));
}

IEncoder* RtpPayloadManager::createEncoder(uint32_t id, int32_t dtx) {
    const CodecEntry* entry = getEntry(id);
    if (entry == nullptr) {
        return nullptr;
    }
    IEncoder* encoder = nullptr;
    if (!entry->builtIn) {
        // Nothing until a module of that name has registered.
        if (entry->module == nullptr) {
            return nullptr;
        }
        encoder = new ExternalEncoder(entry->module);
    } else {
        const char* rest = nullptr;
        const FamilyRule* family = findFamily(entry->name, &rest);
        if (family == nullptr) {
            return nullptr;
        }
        // This warning is logged in full on every call, unlike the rate-limited decoder case.
        if (family->makeEncoder == nullptr) {
            TESSAL_LOGW(kRtpPayloadManagerTag, "encoder of codec '%s' is not available in this build",
                        entry->name.c_str());
            return nullptr;
        }
        // Only the low byte of dtx passes through: 257 becomes 1, and -1 becomes 255.
        encoder = family->makeEncoder(entry->name.c_str(), rest, static_cast<uint8_t>(dtx & 0xFF));
    }
    if (encoder != nullptr) {
        encoder->setRtpPayloadType(static_cast<uint16_t>(entry->rtpPayloadType));
        encoder->setSamplingRate(_engineRate);
        encoder->setChannels(_engineChannels);
        encoder->setEngineSamplingRate(_engineRate);
        encoder->setEngineChannels(_engineChannels);
    }
    return encoder;
}

IEncoder* RtpPayloadManager::createEncoderForTessalType(int32_t tessalType, int32_t dtx) {
    // An unknown tessalType gives id 0, and so null.
    return createEncoder(getCodecIdByTessalType(tessalType), dtx);
}

IEncoder* RtpPayloadManager::createEncoderByName(const char* name, int32_t dtx) {
    return createEncoder(getCodecIdByName(name), dtx);
}
