/*
 * Backs IFlatApi with the engine's flat API when TESSAL_HAVE_FLAT_API is set; each method then
 * forwards to its tessal function and returns that result. Without it, most methods log an error
 * through refused and return -4, while shutdown returns -2 and getAudioDevices returns an empty
 * string, both without logging.
 */
#include "bridge/daemon/server/FlatApi.h"

#include "common/base/Logging.h"

#if TESSAL_HAVE_FLAT_API
#include "tessal/api/TessalApi.h"
#endif

namespace {

#if !TESSAL_HAVE_FLAT_API
// Logs one error naming the refused engine function and returns -4.
int refused(const char* call) {
    TESSAL_LOGE("BridgeServer", "%s() refused: the engine flat API is not part of this build", call);
    return -4;
}
#endif

}  // namespace

FlatApi& FlatApi::instance() {
    // A function-local static is built on first use, thread-safely since C++11, and lives until
    // the process exits.
    static FlatApi api;
    return api;
}

#if TESSAL_HAVE_FLAT_API

int FlatApi::registerEventCallbacks(const TessalEventCallbacks_t* callbacks) {
    return tessalRegisterEventCallbacks(callbacks);
}
int FlatApi::openCertStore(const char* fileName, const char* passwordHex) {
    return tessalOpenCertStore(fileName, passwordHex);
}
int FlatApi::initialize(const char* enginePolicyJson, const char* userIdentityJson) {
    // The engine call takes a third argument, which is passed as null because IFlatApi has no
    // counterpart for it.
    return tessalInitialize(enginePolicyJson, userIdentityJson, nullptr);
}
int FlatApi::start() {
    return tessalStart();
}
int FlatApi::stop() {
    return tessalStop();
}
int FlatApi::shutdown() {
    return tessalShutdown();
}
int FlatApi::createBridge(const char* bridgeJson) {
    return tessalCreateBridge(bridgeJson);
}
int FlatApi::deleteBridge(const char* id) {
    return tessalDeleteBridge(id);
}
int FlatApi::createGroup(const char* groupJson) {
    return tessalCreateGroup(groupJson);
}
int FlatApi::deleteGroup(const char* id) {
    return tessalDeleteGroup(id);
}
int FlatApi::joinGroup(const char* id) {
    return tessalJoinGroup(id);
}
int FlatApi::queryGroupStats(const char* id) {
    return tessalQueryGroupStats(id);
}
std::string FlatApi::getAudioDevices() {
    // A null from the engine becomes an empty string, so a caller cannot tell null from empty
    // text.
    const char* text = tessalGetAudioDevices();
    return text != nullptr ? std::string(text) : std::string();
}

#else

int FlatApi::registerEventCallbacks(const TessalEventCallbacks_t*) {
    return refused("tessalRegisterEventCallbacks");
}
int FlatApi::openCertStore(const char*, const char*) {
    return refused("tessalOpenCertStore");
}
int FlatApi::initialize(const char*, const char*) {
    return refused("tessalInitialize");
}
int FlatApi::start() {
    return refused("tessalStart");
}
int FlatApi::stop() {
    return refused("tessalStop");
}
int FlatApi::shutdown() {
    // Unlike the other methods here, this returns -2 and logs nothing.
    return -2;
}
int FlatApi::createBridge(const char*) {
    return refused("tessalCreateBridge");
}
int FlatApi::deleteBridge(const char*) {
    return refused("tessalDeleteBridge");
}
int FlatApi::createGroup(const char*) {
    return refused("tessalCreateGroup");
}
int FlatApi::deleteGroup(const char*) {
    return refused("tessalDeleteGroup");
}
int FlatApi::joinGroup(const char*) {
    return refused("tessalJoinGroup");
}
int FlatApi::queryGroupStats(const char*) {
    return refused("tessalQueryGroupStats");
}
std::string FlatApi::getAudioDevices() {
    // Returns an empty string without logging, the same result a null from the engine gives.
    return std::string();
}

#endif
