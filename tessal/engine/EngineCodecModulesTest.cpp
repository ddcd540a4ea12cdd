// The engine's external codec modules, with the media layer's test module
// built twice (payload types 101 and 102): loading in policy order and its
// failures, the registered codecs at work, log levels, and the unload at the
// stop with a reload at the next start.

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "config/testing/ProjectPathsForTests.h"
#include "tessal/engine/Engine.h"
#include "tessal/media/codecs/IDecoder.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/codecs/external/IExternalCodecModule.h"

namespace {

// Built once, on first use, from the build path of the test module; B below is its second build.
const std::string& codecModuleA() {
    static const std::string path = TestSupport::buildPath(TESSAL_TEST_CODEC_MODULE_BUILD_FILE);
    return path;
}
const std::string& codecModuleB() {
    static const std::string path = TestSupport::buildPath(TESSAL_TEST_CODEC_MODULE_B_BUILD_FILE);
    return path;
}

// Behaviour flags of the test module (tessal/media/testing/TestCodecModule.c).
enum : int { kCodecModuleNoEntries = 8, kCodecModuleEmptyDescriptor = 16 };

// A handle of the test's own on module A, through which its behaviour is set
// before the engine opens the same library. It also keeps the library mapped
// while the engine unloads it; isCodecModuleMapped tells the engine's own use apart by
// dlopen's reference count only through the test's dlclose.
class CodecModuleAHooks {
public:
    // Opens module A with RTLD_NOW and looks up its two test hooks; memcpy moves each dlsym result
    // into a function pointer without casting an object pointer to a function pointer. Behaviour
    // starts at 0 so flags from an earlier test do not carry over.
    CodecModuleAHooks() {
        _handle = dlopen(codecModuleA().c_str(), RTLD_NOW);
        EXPECT_NE(_handle, nullptr) << dlerror();
        void* address = dlsym(_handle, "TestCodecModule_setBehaviour");
        std::memcpy(&_setBehaviour, &address, sizeof(_setBehaviour));
        address = dlsym(_handle, "TestCodecModule_log");
        std::memcpy(&_log, &address, sizeof(_log));
        setBehaviour(0);
    }
    // Flags return to 0 before this handle closes, since the engine may still hold the same mapped
    // library.
    ~CodecModuleAHooks() {
        setBehaviour(0);
        dlclose(_handle);
    }
    void setBehaviour(int flags) { _setBehaviour(flags); }
    void log(int32_t level, const char* text) { _log(level, text); }

private:
    void* _handle = nullptr;
    void (*_setBehaviour)(int) = nullptr;
    void (*_log)(int32_t, const char*) = nullptr;
};

// Walks every loaded object with dl_iterate_phdr and compares its recorded name with the exact
// path string; the callback returns 0, so the walk never stops early.
bool isCodecModuleMapped(const std::string& path) {
    struct Search {
        std::string path;
        bool found = false;
    } search{path};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name != nullptr && s->path == info->dlpi_name) {
                s->found = true;
            }
            return 0;
        },
        &search);
    return search.found;
}

// The configuration {"mode": name} lets a test see, in the module's "initialised with" log line,
// that its own configuration reached initializeModule.
nlohmann::json codecModuleEntry(const std::string& name, const std::string& file) {
    return {{"name", name}, {"file", file}, {"configuration", {{"mode", name}}}};
}

// Each test starts its own engine with a fresh policy, whose data directory is the test's scratch
// directory.
class EngineCodecModulesTest : public ::testing::Test {
protected:
    // Also runs when an assertion ends a test early, so no engine outlives its test.
    void TearDown() override { stopEngine(); }

    // The engine pointer is set before any assertion, so TearDown cleans up even when the policy
    // or the start is refused; an ASSERT here leaves only this helper. 8000 Hz mono internal audio
    // makes a 20 ms frame 160 samples.
    void startEngine(const nlohmann::json& modules) {
        engine = new Engine();
        engine->performInitialization();
        nlohmann::json p;
        p["dataDirectory"] = scratch.path();
        p["security"]["certificate"]["certificate"] = "cert-text";
        p["security"]["certificate"]["key"] = "key-text";
        p["internals"]["watchdog"]["enabled"] = false;
        p["timelines"]["enabled"] = false;
        p["audio"]["internalRate"] = 8000;
        p["audio"]["internalChannels"] = 1;
        p["externalCodecs"] = modules;
        ASSERT_TRUE(engine->setPolicy(p.dump().c_str()));
        ASSERT_TRUE(engine->start());
    }
    void stopEngine() {
        // The null check lets a test stop the engine itself and TearDown call this again without
        // effect.
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            delete engine;
            engine = nullptr;
        }
    }
    // Runs fn on the engine's main executor and blocks until it is done, so the payload table is
    // used from that queue.
    void onMain(const std::function<void()>& fn) { engine->getMainExecutor()->submitAndWait("test", fn); }

    // One 20 ms frame through the codec of that name: the payload length and
    // the decoded sample count (both 0 when no codec can be made).
    std::pair<size_t, int> roundTrip(const char* name) {
        std::pair<size_t, int> result{0, 0};
        onMain([&] {
            RtpPayloadManager* table = engine->getRtpPayloadManager();
            std::unique_ptr<IEncoder> encoder(table->createEncoderByName(name, 0));
            std::unique_ptr<IDecoder> decoder(table->createDecoderByName(name));
            if (encoder == nullptr || decoder == nullptr) {
                return;
            }
            encoder->setFramingMs(20);
            if (!encoder->start() || !decoder->start()) {
                return;
            }
            // 160 samples are 20 ms at 8000 Hz; a sawtooth of period 40 running from -5120 (i%40 =
            // 0) to 4864 (i%40 = 39).
            std::vector<int16_t> pcm(160);
            for (size_t i = 0; i < pcm.size(); i++) {
                pcm[i] = static_cast<int16_t>((i % 40) * 256 - 5120);
            }
            encoder->addSamples(pcm.data(), pcm.size(), true);
            std::vector<uint8_t> payload(1024);
            uint64_t samples = 0;
            result.first = encoder->encode(payload.data(), payload.size(), &samples);
            std::vector<int16_t> out(4096);
            result.second = decoder->decode(payload.data(), result.first, out.data(), out.size());
            // The test codec must return the exact samples; -1 tells wrong content apart from a
            // wrong count.
            if (result.second == 160 && !std::equal(pcm.begin(), pcm.end(), out.begin())) {
                result.second = -1;  // decoded, but not the samples encoded
            }
            encoder->stop();
            decoder->stop();
        });
        return result;
    }

    TestSupport::ScratchDirectory scratch;
    Engine* engine = nullptr;
};

// Four entries: A, B, a missing file and A again. The missing file passes the path check (stat
// fails, so dlopen reports it) and ends the loading, so the fourth is never tried, while the
// engine still starts.
TEST_F(EngineCodecModulesTest, ModulesLoadInPolicyOrderUntilTheFirstFailure) {
    CodecModuleAHooks hooks;
    TestSupport::LogCapture capture;
    const std::string missing = scratch.path() + "/missing.so";
    startEngine(nlohmann::json::array(
        {codecModuleEntry("ctModA", codecModuleA()), codecModuleEntry("ctModB", codecModuleB()),
         codecModuleEntry("ctMissing", missing), codecModuleEntry("ctNeverTried", codecModuleA())}));

    std::vector<std::string> loaded;
    for (const auto& line : capture.lines()) {
        // rfind at position 0 is a prefix test on the log line.
        if (line.tag == "Engine" && line.text.rfind("loaded module", 0) == 0) {
            loaded.push_back(line.text);
        }
    }
    EXPECT_EQ(loaded, (std::vector<std::string>{"loaded module '" + codecModuleA() + "'",
                                                "loaded module '" + codecModuleB() + "'"}));
    EXPECT_EQ(capture.countContaining(ILogger::Fatal, "dlopen('" + missing + "') failed, errno="), 1u);
    EXPECT_EQ(capture.count(ILogger::Fatal, "Engine", "cannot load module '" + missing + "'"), 1u);
    EXPECT_EQ(engine->getExternalCodecModuleCount(), 2u) << "the entry after the failure is not tried";
    EXPECT_EQ(capture.count(ILogger::Info, "TestCodec", R"(initialised with {"mode":"ctModA"})"), 1u);

    onMain([&] {
        RtpPayloadManager* table = engine->getRtpPayloadManager();
        EXPECT_NE(table->getCodecIdForPayloadType(101), 0u);
        // Names are looked up without case: "CTMODA" finds the codec registered as "ctModA", which
        // holds payload type 101.
        EXPECT_EQ(table->getCodecIdForPayloadType(101), table->getCodecIdByName("CTMODA"));
        EXPECT_EQ(table->getCodecIdForPayloadType(102), table->getCodecIdByName("ctModB"));
        EXPECT_EQ(table->getCodecIdByName("ctNeverTried"), 0u);
    });
    // Both builds round-trip a frame: 160 payload bytes, then 160 samples equal to those encoded.
    EXPECT_EQ(roundTrip("ctModA"), (std::pair<size_t, int>{160, 160}));
    EXPECT_EQ(roundTrip("ctModB"), (std::pair<size_t, int>{160, 160}));

    // Module log levels: 2 debug, 3 info, 1 (and anything else) error.
    hooks.log(2, "at two");
    hooks.log(3, "at three");
    hooks.log(1, "at one");
    EXPECT_EQ(capture.count(ILogger::Debug, "TestCodec", "at two"), 1u);
    EXPECT_EQ(capture.count(ILogger::Info, "TestCodec", "at three"), 1u);
    EXPECT_EQ(capture.count(ILogger::Error, "TestCodec", "at one"), 1u);

    // The stop de-initialises each module while its library is still open
    // (the module's line shows its code ran) and closes B, which only the
    // engine held; the entries stay but make no codec.
    ASSERT_TRUE(isCodecModuleMapped(codecModuleB()));
    engine->stop();
    EXPECT_EQ(capture.count(ILogger::Info, "TestCodec", "deinitialised"), 2u);
    // Only B is checked: A stays mapped through the hooks' own handle.
    EXPECT_FALSE(isCodecModuleMapped(codecModuleB()));
    // Stopped, "engineMainQ" runs nothing: the table is read here directly.
    EXPECT_EQ(engine->getExternalCodecModuleCount(), 0u);
    RtpPayloadManager* table = engine->getRtpPayloadManager();
    // Each entry survives the stop with no module behind it, and makes no encoder.
    for (const char* name : {"ctModA", "ctModB"}) {
        const RtpPayloadManager::CodecEntry* e = table->getEntry(table->getCodecIdByName(name));
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->module, nullptr) << name;
        EXPECT_EQ(std::unique_ptr<IEncoder>(table->createEncoderByName(name, 0)), nullptr) << name;
    }

    // The next start loads them anew under the same entries.
    ASSERT_TRUE(engine->start());
    EXPECT_EQ(engine->getExternalCodecModuleCount(), 2u);
    EXPECT_EQ(roundTrip("ctModA"), (std::pair<size_t, int>{160, 160}));
    EXPECT_EQ(roundTrip("ctModB"), (std::pair<size_t, int>{160, 160}));
}

TEST_F(EngineCodecModulesTest, DescriptorAndEntryFailures) {
    CodecModuleAHooks hooks;
    {
        // "{}": registered, every number -1.
        hooks.setBehaviour(kCodecModuleEmptyDescriptor);
        startEngine(nlohmann::json::array({codecModuleEntry("ctEmpty", codecModuleA())}));
        ASSERT_EQ(engine->getExternalCodecModuleCount(), 1u);
        onMain([&] {
            RtpPayloadManager* table = engine->getRtpPayloadManager();
            const RtpPayloadManager::CodecEntry* e = table->getEntry(table->getCodecIdByName("ctEmpty"));
            ASSERT_NE(e, nullptr);
            ASSERT_NE(e->module, nullptr);
            const auto& d = e->module->getCodecDescriptor();
            EXPECT_EQ(d.rtpPayloadType, -1);
            EXPECT_EQ(d.samplingRate, -1);
            EXPECT_EQ(d.channels, -1);
            EXPECT_EQ(d.rtpTsMultiplier, -1);
        });
        stopEngine();
    }
    {
        // A table without initializeModule: refused at that step, no crash.
        TestSupport::LogCapture capture;
        // Without an entry table, initializeModule is missing at the first module; loading stops
        // there, so B is not tried and no module is counted.
        hooks.setBehaviour(kCodecModuleNoEntries);
        startEngine(nlohmann::json::array(
            {codecModuleEntry("ctNull", codecModuleA()), codecModuleEntry("ctB", codecModuleB())}));
        EXPECT_EQ(engine->getExternalCodecModuleCount(), 0u);
        EXPECT_EQ(
            capture.count(ILogger::Fatal, "Engine", "initializeModule() failed for module '" + codecModuleA() + "'"),
            1u);
        EXPECT_TRUE(engine->isStarted()) << "the start goes on";
        stopEngine();
    }
}

// Each path is refused by the check before dlopen: the bare library name and the relative path
// lack a leading '/', the scratch directory is not a regular file, and open.so is writable by
// every user.
TEST_F(EngineCodecModulesTest, OnlyFilesNamedByFullPathAndNotOpenToEveryone) {
    const std::string open = scratch.path() + "/open.so";
    {
        // A copy of module A gets mode 0777 so the build output's own mode stays untouched; chmod
        // is not reduced by the umask.
        std::ifstream in(codecModuleA(), std::ios::binary);
        std::ofstream out(open, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    for (const std::string& file :
         {std::string("libtessal_test_codec_module.so"), std::string("relative/x.so"), scratch.path(), open}) {
        // A fresh capture per file, so counts do not add up across iterations.
        TestSupport::LogCapture capture;
        startEngine(nlohmann::json::array({codecModuleEntry("ctRefused", file)}));
        EXPECT_EQ(engine->getExternalCodecModuleCount(), 0u) << file;
        EXPECT_EQ(capture.countContaining(ILogger::Fatal, "module '" + file + "' refused: "), 1u) << file;
        EXPECT_EQ(capture.count(ILogger::Fatal, "Engine", "cannot load module '" + file + "'"), 1u) << file;
        stopEngine();
    }
}

}  // namespace
