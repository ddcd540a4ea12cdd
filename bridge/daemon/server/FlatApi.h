#pragma once

// The real engine behind IFlatApi: each method calls its flat API function.
// In a build without the engine every call is refused with -4 and the error
// "%s() refused: the engine flat API is not part of this build".

#include "bridge/daemon/server/IFlatApi.h"

class FlatApi : public IFlatApi {
public:
    // The one process-wide instance.
    static FlatApi& instance();

    int registerEventCallbacks(const TessalEventCallbacks_t* callbacks) override;
    int openCertStore(const char* fileName, const char* passwordHex) override;
    int initialize(const char* enginePolicyJson, const char* userIdentityJson) override;
    int start() override;
    int stop() override;
    int shutdown() override;
    int createBridge(const char* bridgeJson) override;
    int deleteBridge(const char* id) override;
    int createGroup(const char* groupJson) override;
    int deleteGroup(const char* id) override;
    int joinGroup(const char* id) override;
    int queryGroupStats(const char* id) override;
    std::string getAudioDevices() override;
};
