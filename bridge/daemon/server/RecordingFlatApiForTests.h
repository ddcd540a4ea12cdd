#pragma once

// The engine as the bridge server's tests see it: a flat API that records
// every call as "<call> <argument>" and answers with the results a test set;
// the engine reports its stop at once.

#include "bridge/daemon/server/BridgeServer.h"

#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class RecordingFlatApi : public IFlatApi {
public:
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(_lock);
        return _calls;
    }
    // The calls since the last take, emptied.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(_lock);
        std::vector<std::string> out;
        out.swap(_calls);
        return out;
    }
    // The calls so far that start with prefix.
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(_lock);
        size_t n = 0;
        for (const auto& c : _calls) {
            n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    BridgeServer* server = nullptr;
    int createBridgeResult = 0;
    int createGroupResult = 0;
    int joinResult = 0;
    std::string devices;

    int registerEventCallbacks(const TessalEventCallbacks_t*) override { return 0; }
    int openCertStore(const char*, const char*) override { return record("openCertStore", ""); }
    int initialize(const char*, const char*) override { return record("initialize", ""); }
    int start() override { return record("start", ""); }
    int stop() override {
        const int rc = record("stop", "");
        if (server != nullptr) {
            server->onEngineStopped();
        }
        return rc;
    }
    int shutdown() override { return record("shutdown", ""); }
    int createBridge(const char* text) override { return record("createBridge", text, createBridgeResult); }
    int deleteBridge(const char* id) override { return record("deleteBridge", id); }
    int createGroup(const char* text) override { return record("createGroup", text, createGroupResult); }
    int deleteGroup(const char* id) override { return record("deleteGroup", id); }
    int joinGroup(const char* id) override { return record("joinGroup", id, joinResult); }
    int queryGroupStats(const char* id) override { return record("queryGroupStats", id); }
    std::string getAudioDevices() override { return devices; }

private:
    int record(const char* call, const std::string& argument, int result = 0) {
        std::lock_guard<std::mutex> guard(_lock);
        _calls.push_back(std::string(call) + " " + argument);
        return result;
    }
    std::mutex _lock;
    std::vector<std::string> _calls;
};

}  // namespace TestSupport
