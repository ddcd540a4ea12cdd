#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/ExternalModules.h"

class IDecoder;
class IEncoder;
class IExternalCodecModule;

// The engine's one table of codecs. It maps between the three names of a
// codec (the integer tessalType of configurations and the flat API, the codec
// name such as "ctOpus8000", and the RTP payload type in packets) and it is
// the only place where codec wrappers are made.
//
// Codec ids: the k-th codec added since the last setRtpMap() gets id k (16
// bits), plus 0x10000 when only an external module provides it (tessalType
// -1). Id 0 means no codec everywhere.
//
// Every wrapper it makes gets the engine's internal format (setEngineFormat)
// as its entity format and engine-side format.
//
// No lock: the table is written while the engine initialises and starts,
// before any group exists; lookups and factory calls then come from
// "engineMainQ".
class RtpPayloadManager {
public:
    struct CodecEntry {
        int32_t tessalType = -1;  // -1: only an external module provides it
        int32_t rtpPayloadType = -1;
        std::string name;                        // compared without regard to case
        bool builtIn = false;                    // made by the factories from its name
        IExternalCodecModule* module = nullptr;  // supplies a codec that is not built in
    };

    static constexpr uint32_t kExternalIdBase = 0x10000;

    // The built-in table used when the engine policy has no "rtpMap": 43 rows
    // of "tessalType", "rtpPayloadType" and "name".
    static const char* defaultRtpMapJson();
    // The built-in table parsed.
    static std::vector<ConfigurationObjects::RtpMapEntry> defaultRtpMap();

    RtpPayloadManager();
    ~RtpPayloadManager();
    RtpPayloadManager(const RtpPayloadManager&) = delete;
    RtpPayloadManager& operator=(const RtpPayloadManager&) = delete;

    // The engine's internal audio format (policy audio internalRate and
    // internalChannels); 16000 Hz stereo until the engine sets it.
    void setEngineFormat(int32_t rate, int32_t channels);
    int32_t getEngineRate() const { return _engineRate; }
    int32_t getEngineChannels() const { return _engineChannels; }

    // Replaces the whole table, external registrations included. For a
    // payload type listed more than once the last entry wins.
    void setRtpMap(const std::vector<ConfigurationObjects::RtpMapEntry>& map);

    // Binds a loaded module to the entry of its codec name, or adds an entry
    // for it (tessalType -1, the module's payload type); the module's payload
    // type then points to it. Call after setRtpMap(). True.
    bool registerExternalCodec(IExternalCodecModule* module);
    // Detaches the module from every entry that refers to it: the entries
    // stay (a later registration under the name takes them again) and make no
    // codec until then. Call before the module is deleted.
    void unregisterExternalCodec(IExternalCodecModule* module);

    // Empties both maps.
    void clear();

    // Lookups; 0 / false when the table lacks it.
    uint32_t getCodecIdByName(const char* name) const;
    uint32_t getCodecIdByTessalType(int32_t tessalType) const;
    // By tessalType unless it is -1 or unknown, then by name.
    uint32_t getCodecId(int32_t tessalType, const char* name) const;
    uint32_t getCodecIdForPayloadType(int32_t payloadType) const;
    bool isKnownPayloadType(int32_t payloadType) const;
    uint16_t getRtpPayloadTypeForTessalType(int32_t tessalType) const;
    bool isSupportedEncoder(int32_t tessalType) const;
    // Null when the id has no entry.
    const CodecEntry* getEntry(uint32_t id) const;
    size_t size() const { return _codecs.size(); }

    // Factories. Null for id 0, an id without entry, a codec whose family is
    // not available, or an external codec whose module has not registered.
    // The caller owns the wrapper and starts it.
    IDecoder* createDecoder(uint32_t id);
    IDecoder* createDecoderForPayloadType(int32_t payloadType);
    IDecoder* createDecoderByName(const char* name);
    // Only the low 8 bits of dtx reach the codec.
    IEncoder* createEncoder(uint32_t id, int32_t dtx);
    IEncoder* createEncoderForTessalType(int32_t tessalType, int32_t dtx);
    IEncoder* createEncoderByName(const char* name, int32_t dtx);

private:
    uint32_t addEntry(const CodecEntry& entry);

    int32_t _engineRate = 16000;
    int32_t _engineChannels = 2;
    std::map<uint32_t, CodecEntry> _codecs;
    uint16_t _entryCounter = 0;
    std::map<uint16_t, uint32_t> _payloadTypes;  // payload type -> codec id
};
