// The flat API's mission calls (sample missions through the engine on
// "apiCallQ", the mission id), the FIPS switch of the crypto layer and the
// hardware report.

#include <string>
#include <utility>

#include "common/base/Logging.h"
#include "common/crypto/CryptoInit.h"
#include "common/exec/TaskExecutor.h"
#include "config/EnginePolicySecurity.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/Engine.h"

using namespace ApiInternal;

namespace {

constexpr const char* kTessalApiMissionsTag = "====TessalInterface====";

// The common part of both mission calls: the engine makes the mission on
// "apiCallQ" while the caller waits; the result text is the caller's.
const char* internal_GenerateMissionUsingCertStore(const char* passPhrase, int groupCount, const char* keltohubHost,
                                                   const char* missionName, const char* certStoreFileName,
                                                   const char* certStorePassword, const char* certificateId) {
    TESSAL_LOGD(kTessalApiMissionsTag, "internal_GenerateMissionUsingCertStore()");
    std::string& text = threadResultText();
    text.clear();
    const std::string phrase = copyApiText(passPhrase);
    const std::string host = copyApiText(keltohubHost);
    const std::string name = copyApiText(missionName);
    const std::string file = copyApiText(certStoreFileName);
    const std::string password = copyApiText(certStorePassword);
    const std::string id = copyApiText(certificateId);
    std::string mission;
    // The hold keeps "apiCallQ" and the engine from a shutdown on another
    // thread until the task has run.
    withApiHoldOr(
        [] {
            const LibraryState& s = lib();
            if (s.initialized.load(std::memory_order_acquire) && s.apiCallQ.load(std::memory_order_acquire) != nullptr &&
                s.apiNotificationQ.load(std::memory_order_acquire) == nullptr) {
                TESSAL_LOGW(kTessalApiMissionsTag, "not initialized");
            }
            return false;
        },
        [&](const ApiHold& hold) {
            hold.callQueue()->submitAndWait("internal_GenerateMissionUsingCertStore", engineTask([&](Engine& engine) {
                                                mission = engine.generateMissionUsingCertStore(
                                                    phrase.c_str(), groupCount, host.c_str(), name.c_str(),
                                                    file.c_str(), password.c_str(), id.c_str());
                                            }));
            return true;
        });
    text = mission;
    return text.c_str();
}

}  // namespace

const char* tessalGenerateMissionUsingCertStore(const char* passPhrase, int groupCount, const char* keltohubHost,
                                                const char* missionName, const char* certStoreFileName,
                                                const char* certStorePasswordHexByteString,
                                                const char* certStoreElement) {
    TESSAL_LOGD(kTessalApiMissionsTag, "tessalGenerateMissionUsingCertStore");
    return internal_GenerateMissionUsingCertStore(passPhrase, groupCount, keltohubHost, missionName, certStoreFileName,
                                                  certStorePasswordHexByteString, certStoreElement);
}

const char* tessalGenerateMission(const char* passPhrase, int groupCount, const char* keltohubHost,
                                  const char* missionName) {
    TESSAL_LOGD(kTessalApiMissionsTag, "tessalGenerateMission");
    return internal_GenerateMissionUsingCertStore(passPhrase, groupCount, keltohubHost, missionName, "", "", "");
}

int tessalSetMissionId(const char* missionId) {
    if (!isApiReady()) {
        return refuseNotInitialized("tessalSetMissionId");
    }
    std::string copy = copyApiText(missionId);
    TESSAL_LOGD(kTessalApiMissionsTag, "tessalSetMissionId(%s)", copy.c_str());
    // The route takes the call's hold: a shutdown that overtook the check
    // above gives -2 there.
    return postDirect("tessalSetMissionId",
                      [copy = std::move(copy)](Engine& engine) { engine.setMissionId(copy.c_str()); });
}

int tessalIsCryptoFipsValidated(void) {
    TESSAL_LOGD(kTessalApiMissionsTag, "tessalIsCryptoFipsValidated");
    return Crypto::isFipsEnabled() ? 1 : 0;
}

int tessalSetFipsCrypto(const char* jsonParams) {
    TESSAL_LOGD(kTessalApiMissionsTag, "tessalSetFipsCrypto()");
    const char* json = jsonParams != nullptr ? jsonParams : "";
    ConfigurationObjects::FipsCryptoSettings settings;
    if (*json == '\0' || !settings.deserialize(json)) {
        TESSAL_LOGE(kTessalApiMissionsTag, "cannot deserialize crypto engine parameters '%s'", json);
        return TESSAL_RESULT_INVALID_PARAMETERS;
    }
    if (!settings.enabled) {
        return TESSAL_RESULT_OK;
    }
    // One attempt per process: the crypto layer refuses every later one.
    return Crypto::enableFipsMode(settings.path.c_str(), settings.curves.c_str(), settings.ciphers.c_str())
               ? TESSAL_RESULT_OK
               : TESSAL_RESULT_GENERAL_FAILURE;
}

const char* tessalGetHardwareReport(void) {
    TESSAL_LOGD(kTessalApiMissionsTag, "tessalGetHardwareReport");
    std::string& text = threadResultText();
    text.clear();
    return text.c_str();
}
