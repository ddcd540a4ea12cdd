#pragma once

// The engine calls the bridge server makes, one method per flat API function
// (tessal/api/TessalApi.h) with the same arguments and result codes. The
// server holds one; FlatApi is the real engine, and tests substitute one that
// records the calls.

#include <string>

struct TessalEventCallbacks_t;

class IFlatApi {
public:
    virtual ~IFlatApi() = default;

    virtual int registerEventCallbacks(const TessalEventCallbacks_t* callbacks) = 0;
    virtual int openCertStore(const char* fileName, const char* passwordHex) = 0;
    virtual int initialize(const char* enginePolicyJson, const char* userIdentityJson) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int shutdown() = 0;
    virtual int createBridge(const char* bridgeJson) = 0;
    virtual int deleteBridge(const char* id) = 0;
    virtual int createGroup(const char* groupJson) = 0;
    virtual int deleteGroup(const char* id) = 0;
    virtual int joinGroup(const char* id) = 0;
    virtual int queryGroupStats(const char* id) = 0;
    // The engine's audio-device list ({"list":[...]}); empty when unknown.
    virtual std::string getAudioDevices() = 0;
};
