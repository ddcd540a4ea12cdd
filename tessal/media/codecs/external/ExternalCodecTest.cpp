/*
 * Loads a real codec module that the build produces, first as LoadableModule does and then as the
 * engine's loader does: LoadableModule opens it and calls its entry, then the test initializes the
 * module and reads its descriptor. ExternalEncoder and ExternalDecoder forward their operations to
 * the module's instances, and RtpPayloadManager builds both for the module's payload type.
 * TestModuleHooks opens the same file on its own, which lets it change the module's behaviour and
 * read its counters. That works because dlopen of a file that is already loaded returns the same
 * loaded image.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "config/testing/ProjectPathsForTests.h"
#include "tessal/media/testing/CodecTestingForTests.h"
#include "tessal/media/codecs/external/ExternalDecoder.h"
#include "tessal/media/codecs/external/ExternalEncoder.h"
#include "tessal/media/codecs/external/LoadableModule.h"
#include "tessal/media/codecs/RtpPayloadManager.h"

namespace {

// The test module the build makes (testing/TestCodecModule.c).
const std::string& testModulePath() {
    // Built once per process, on first use.
    static const std::string path = TestSupport::buildPath(TESSAL_TEST_CODEC_MODULE_BUILD_FILE);
    return path;
}

using TestSupport::setEngineFormat;

// Behaviour flags of the test module (testing/TestCodecModule.c).
enum : int { kEntryFails = 1, kNoInstanceTable = 2, kRefuseInstances = 4 };

// The test module's own hooks, reached through a handle of the test's own so
// that they can be set before LoadableModule opens the same library.
class TestModuleHooks {
public:
    // Resets the behaviour and the counters, so no test inherits settings or counts from an
    // earlier one.
    TestModuleHooks() {
        _handle = dlopen(testModulePath().c_str(), RTLD_NOW);
        EXPECT_NE(_handle, nullptr) << dlerror();
        setBehaviour = symbol<void (*)(int)>("TestCodecModule_setBehaviour");
        callCount = symbol<long (*)()>("TestCodecModule_callCount");
        liveInstances = symbol<int (*)()>("TestCodecModule_liveInstances");
        lastVoiceActive = symbol<int (*)()>("TestCodecModule_lastVoiceActive");
        lastCreateText = symbol<const char* (*)()>("TestCodecModule_lastCreateText");
        handshakeVersion = symbol<int32_t (*)()>("TestCodecModule_handshakeVersion");
        log = symbol<void (*)(int32_t, const char*)>("TestCodecModule_log");
        resetCounters = symbol<void (*)()>("TestCodecModule_resetCounters");
        setBehaviour(0);
        resetCounters();
    }
    // Restores the normal behaviour before dropping this reference to the library.
    ~TestModuleHooks() {
        if (_handle != nullptr) {
            setBehaviour(0);
            dlclose(_handle);
        }
    }

    void (*setBehaviour)(int) = nullptr;
    long (*callCount)() = nullptr;
    int (*liveInstances)() = nullptr;
    int (*lastVoiceActive)() = nullptr;
    const char* (*lastCreateText)() = nullptr;
    int32_t (*handshakeVersion)() = nullptr;
    void (*log)(int32_t, const char*) = nullptr;
    void (*resetCounters)() = nullptr;

private:
    // A void* from dlsym is copied into the function pointer with memcpy, because standard C++
    // only conditionally supports casting between object and function pointers.
    template <typename Fn>
    Fn symbol(const char* name) {
        void* address = (_handle != nullptr) ? dlsym(_handle, name) : nullptr;
        EXPECT_NE(address, nullptr) << name;
        Fn fn = nullptr;
        std::memcpy(&fn, &address, sizeof(fn));
        return fn;
    }

    void* _handle = nullptr;
};

// The settings name becomes the module's codec name; the configuration reaches the module's
// initialize function as compact JSON text.
ConfigurationObjects::ExternalModule settingsFor(const char* file) {
    ConfigurationObjects::ExternalModule settings;
    settings.name = "ctTestCodec";
    settings.file = file;
    // The module logs this text back on initialization, and ModuleLoadsWithItsHandshakeAndTable
    // checks for it.
    settings.configuration = ConfigurationObjects::json::parse(R"({"quality":3})");
    return settings;
}

// What the engine's loader does after load(): initialise the module with its
// configuration and read its descriptor.
bool initializeAsTheEngineDoes(LoadableModule& module, ConfigurationObjects::ExternalCodecDescriptor& descriptor) {
    // An entry reads as null when the table is too short or the slot is empty; either case ends
    // the setup here.
    const uint8_t* table = module.getFunctionTable();
    const size_t length = module.getFunctionTableLength();
    const auto initialize =
        ExternalCodecAbi::entry<TessalLmInitializeModuleFn>(table, length, TESSAL_LM_OFFSET_INITIALIZE_MODULE);
    const auto describe =
        ExternalCodecAbi::entry<TessalLmGetModuleDescriptorFn>(table, length, TESSAL_LM_OFFSET_GET_MODULE_DESCRIPTOR);
    if (initialize == nullptr || describe == nullptr) {
        return false;
    }
    // Initialize must return 0 for success.
    if (initialize(module.getSettings().configuration.dump().c_str()) != 0) {
        return false;
    }
    from_json(ConfigurationObjects::json::parse(describe()), descriptor);
    // The module keeps only a pointer to the descriptor, so the descriptor must outlive the
    // module's use of it.
    module.setDescriptor(&descriptor);
    return true;
}

class ExternalCodecTest : public ::testing::Test {
protected:
    // Loads the test module with the given behaviour.
    bool loadModule(int behaviour) {
        // The behaviour is set before load, because kEntryFails acts inside the entry call that
        // load makes.
        hooks.setBehaviour(behaviour);
        module.setSettings(settingsFor(testModulePath().c_str()));
        if (!module.load()) {
            return false;
        }
        return initializeAsTheEngineDoes(module, descriptor);
    }

    // Members are destroyed in reverse order: module first, then descriptor, then hooks. The
    // module therefore stops using the descriptor, and unloads, before hooks closes its own
    // handle.
    TestModuleHooks hooks;
    ConfigurationObjects::ExternalCodecDescriptor descriptor;
    LoadableModule module;
};

TEST_F(ExternalCodecTest, ModuleLoadsWithItsHandshakeAndTable) {
    TestSupport::LogCapture log;
    ASSERT_TRUE(loadModule(0));
    EXPECT_TRUE(module.isLoaded());
    // 12 is TESSAL_LM_INTERFACE_VERSION, as received in the handshake.
    EXPECT_EQ(hooks.handshakeVersion(), 12);
    // 512 is TESSAL_LM_MIN_TABLE_BYTES.
    EXPECT_GE(module.getFunctionTableLength(), 512u);
    EXPECT_STREQ(module.getCodecName(), "ctTestCodec");
    EXPECT_EQ(module.getCodecDescriptor().rtpPayloadType, 101);
    EXPECT_EQ(module.getCodecDescriptor().samplingRate, 8000);
    EXPECT_EQ(module.getCodecDescriptor().channels, 1);
    EXPECT_EQ(module.getCodecDescriptor().rtpTsMultiplier, 8);
    // The module logged through the engine's log function.
    EXPECT_EQ(log.count(ILogger::Info, "TestCodec", R"(initialised with {"quality":3})"), 1u);

    // Unloading clears the descriptor pointer and the table; the codec descriptor then reports
    // payload type -1.
    module.unload();
    EXPECT_FALSE(module.isLoaded());
    EXPECT_EQ(module.getDescriptor(), nullptr);
    EXPECT_EQ(module.getFunctionTable(), nullptr);
    EXPECT_EQ(module.getCodecDescriptor().rtpPayloadType, -1);
}

TEST_F(ExternalCodecTest, ModuleLogLevelsMapToTheLoggersLevels) {
    ASSERT_TRUE(loadModule(0));
    TestSupport::LogCapture log;
    struct Case {
        int32_t level;
        int expected;
    };
    for (const auto& c : std::vector<Case>{{2, ILogger::Debug},
                                           {3, ILogger::Info},
                                           {4, ILogger::Debug},
                                           {1, ILogger::Error},
                                           {5, ILogger::Error},
                                           {0, ILogger::Error}}) {
        const std::string text = "level " + std::to_string(c.level);
        // The module passes each level unchanged to the log function it received in its handshake.
        hooks.log(c.level, text.c_str());
        EXPECT_EQ(log.count(c.expected, "TestCodec", text), 1u) << text;
    }
}

// Keeps the whole text of every info line (the shared test logger cuts long
// lines itself).
class LongLineLogger : public ILogger {
public:
    // Replaces the global logger for its own lifetime and puts the previous logger back in its
    // destructor.
    LongLineLogger() : _previous(Logging::getLogger()) { Logging::setLogger(this); }
    ~LongLineLogger() override { Logging::setLogger(_previous); }
    void writeLine(int32_t level, const char*, const char* format, va_list args) override {
        char* text = nullptr;
        // vasprintf allocates room for the whole text, so any cut seen here was made by
        // logFromModule itself.
        if (level == Info && vasprintf(&text, format, args) >= 0) {
            lines.emplace_back(text);
            free(text);
        }
    }

    std::vector<std::string> lines;

private:
    ILogger* _previous;
};

TEST(LoadableModuleLogTest, LongTextsAreCutToTheSharedBuffer) {
    LongLineLogger log;
    const std::string longText(40000, 'x');
    // 40000 characters arrive cut to 32767; the short line that follows arrives whole.
    LoadableModule::logFromModule(3, "TestCodec", "%s", longText.c_str());
    LoadableModule::logFromModule(3, "TestCodec", "%s", "short");
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], std::string(32767, 'x'));
    EXPECT_EQ(log.lines[1], "short");
}

// Three failures, one per stage: the file is missing, the library has no entry symbol, and the
// entry returns nonzero.
TEST_F(ExternalCodecTest, LoadFailuresAreLoggedAndUnload) {
    struct Case {
        const char* file;
        int behaviour;
        std::string expectedPrefix;
    };
    // This local string holds the path; the cases keep pointers into it, so it must outlive them.
    const std::string module = testModulePath();
    // Only prefixes are compared, because the errno value that follows varies.
    const std::vector<Case> cases = {
        {"/nonexistent/libnothing.so", 0, "dlopen('/nonexistent/libnothing.so') failed, errno="},
        {"libm.so.6", 0, "cannot load symbol 'TessalLM_XVT', errno="},
        {module.c_str(), kEntryFails, "TessalLM_XVT() failed in '" + module + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TestSupport::LogCapture log;
        hooks.setBehaviour(c.behaviour);
        LoadableModule failing;
        failing.setSettings(settingsFor(c.file));
        // A failed load leaves no table and reports the module as not loaded.
        EXPECT_FALSE(failing.load());
        EXPECT_FALSE(failing.isLoaded());
        EXPECT_EQ(failing.getFunctionTable(), nullptr);
        size_t found = 0;
        for (const auto& line : log.lines()) {
            // rfind with position 0 matches only at the start of the line; each failure must be
            // logged exactly once, at Fatal level with tag Lm.
            found += (line.level == ILogger::Fatal && line.tag == "Lm" && line.text.rfind(c.expectedPrefix, 0) == 0);
        }
        EXPECT_EQ(found, 1u);
    }
}

// Framing is set before start, because the module takes it when the instance starts.
TEST_F(ExternalCodecTest, WrappersForwardToTheirInstances) {
    ASSERT_TRUE(loadModule(0));
    TestSupport::LogCapture log;
    ExternalEncoder encoder(&module);
    setEngineFormat(encoder, 8000, 1);
    encoder.setFramingMs(20);
    ASSERT_TRUE(encoder.start());
    EXPECT_STREQ(hooks.lastCreateText(), R"({"type":"encoder"})");
    EXPECT_EQ(encoder.getRtpTsMultiplier(), 8);
    EXPECT_EQ(encoder.getNativeSamplingRate(), 8000);
    EXPECT_EQ(encoder.getNativeChannels(), 1);
    EXPECT_EQ(encoder.getResampler(), nullptr);
    EXPECT_DOUBLE_EQ(encoder.getTxDurationMs(), 0.0);
    encoder.setFramingMs(60);
    EXPECT_DOUBLE_EQ(encoder.getTxDurationMs(), 0.0);

    ExternalDecoder decoder(&module);
    setEngineFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    EXPECT_STREQ(hooks.lastCreateText(), R"({"type":"decoder"})");
    EXPECT_EQ(hooks.liveInstances(), 2);

    std::vector<int16_t> pcm(200);
    for (size_t i = 0; i < pcm.size(); i++) {
        // A ramp from -6400 (i = 0) to 6144 (i = 49) in steps of 256, repeated four times.
        pcm[i] = static_cast<int16_t>((i % 50) * 256 - 6400);
    }
    encoder.addSamples(pcm.data(), pcm.size(), true);
    // The wrapper holds no samples back; all 200 go straight to the module.
    EXPECT_EQ(encoder.pendingSamples().length(), 0u);
    EXPECT_EQ(hooks.lastVoiceActive(), 1);
    std::vector<uint8_t> payload(4096);
    uint64_t samples = 0;
    // The module kept its framing of 20 ms from start: 160 one-byte samples.
    ASSERT_EQ(encoder.encode(payload.data(), payload.size(), &samples), 160u);
    EXPECT_EQ(samples, 160u);
    // The 40 samples left are fewer than one 160-sample frame, so nothing is encoded and samples
    // is set to 0.
    EXPECT_EQ(encoder.encode(payload.data(), payload.size(), &samples), 0u);
    EXPECT_EQ(samples, 0u);

    std::vector<int16_t> out(40000);
    // A 160-byte payload decodes to 160 samples; the output has room for far more.
    ASSERT_EQ(decoder.decode(payload.data(), 160, out.data(), out.size()), 160);
    EXPECT_EQ(decoder.getLastStatus(), 0);
    for (size_t i = 0; i < 160; i++) {
        EXPECT_EQ(out[i], pcm[i]) << i;  // multiples of 256 survive the 8-bit codec
    }

    // Reset reaches the instance: the 40 samples left are gone.
    encoder.reset();
    // 40 samples kept plus these 120 would make a full frame, so an empty encode shows that reset
    // dropped the 40.
    encoder.addSamples(pcm.data(), 120, false);
    EXPECT_EQ(encoder.encode(payload.data(), payload.size(), &samples), 0u);

    char created[96];
    // The log line names the wrapper by its own address.
    snprintf(created, sizeof(created), "{%p} created encoder 'ctTestCodec'", static_cast<void*>(&encoder));
    EXPECT_EQ(log.count(ILogger::Debug, "ExternalEncoder", created), 1u);

    // Stop destroys only the encoder's instance; the decoder's instance is still alive.
    encoder.stop();
    EXPECT_FALSE(encoder.hasInstance());
    EXPECT_EQ(hooks.liveInstances(), 1);
    char destroyed[96];
    snprintf(destroyed, sizeof(destroyed), "{%p} destroyed encoder 'ctTestCodec'", static_cast<void*>(&encoder));
    EXPECT_EQ(log.count(ILogger::Debug, "ExternalEncoder", destroyed), 1u);
    // With no instance, encode returns 0.
    EXPECT_EQ(encoder.encode(payload.data(), payload.size(), &samples), 0u);
}

// Destruction alone, without stop, destroys both instances.
TEST_F(ExternalCodecTest, DestructorsDestroyTheirInstances) {
    ASSERT_TRUE(loadModule(0));
    {
        ExternalEncoder encoder(&module);
        ExternalDecoder decoder(&module);
        ASSERT_TRUE(encoder.start());
        ASSERT_TRUE(decoder.start());
        EXPECT_EQ(hooks.liveInstances(), 2);
    }
    EXPECT_EQ(hooks.liveInstances(), 0);
}

// A module that returns no instance fails start, and nothing reaches it
// afterwards; a table without instance entries fails start without a call.
TEST_F(ExternalCodecTest, NoInstanceMeansNoStartAndNoFurtherCalls) {
    // callsAtStart is how many module calls the encoder's start makes before it fails.
    struct Case {
        int behaviour;
        long callsAtStart;
    };
    // kRefuseInstances: the single createInstance call returns null. kNoInstanceTable: start fails
    // before calling anything.
    for (const auto& c : std::vector<Case>{{kRefuseInstances, 1}, {kNoInstanceTable, 0}}) {
        SCOPED_TRACE(c.behaviour);
        ASSERT_TRUE(loadModule(c.behaviour));
        // Clears the calls made by load and initialization, so only the wrappers' calls are
        // counted.
        hooks.resetCounters();
        ExternalEncoder encoder(&module);
        ExternalDecoder decoder(&module);
        setEngineFormat(encoder, 8000, 1);
        setEngineFormat(decoder, 8000, 1);
        EXPECT_FALSE(encoder.start());
        EXPECT_EQ(hooks.callCount(), c.callsAtStart);
        EXPECT_FALSE(decoder.start());
        const long calls = hooks.callCount();

        std::vector<int16_t> pcm(320, 100);
        std::vector<uint8_t> payload(4096);
        std::vector<int16_t> out(4000);
        // Starts at 5, which shows that encode writes 0 even without an instance.
        uint64_t samples = 5;
        encoder.addSamples(pcm.data(), pcm.size(), true);
        EXPECT_EQ(encoder.encode(payload.data(), payload.size(), &samples), 0u);
        EXPECT_EQ(samples, 0u);
        encoder.reset();
        EXPECT_EQ(decoder.decode(payload.data(), 10, out.data(), out.size()), 0);
        decoder.reset();
        encoder.stop();
        decoder.stop();
        EXPECT_EQ(hooks.callCount(), calls);
        // Unloading lets the next case load the module again with its own behaviour.
        module.unload();
    }
}

// Registers the loaded module with the manager, which appends it to the 43 default rows as the
// FakeModule tests do, then runs real audio through both wrappers.
TEST_F(ExternalCodecTest, PayloadTableMakesTheModulesCodec) {
    ASSERT_TRUE(loadModule(0));
    RtpPayloadManager manager;
    manager.setEngineFormat(8000, 1);
    manager.setRtpMap(RtpPayloadManager::defaultRtpMap());
    ASSERT_TRUE(manager.registerExternalCodec(&module));
    const uint32_t id = manager.getCodecIdByName("CTTESTCODEC");
    EXPECT_EQ(id, 0x10000u + 44);
    std::unique_ptr<IEncoder> encoder(manager.createEncoder(id, 0));
    // Found by the payload type from the module's descriptor, 101.
    std::unique_ptr<IDecoder> decoder(manager.createDecoderForPayloadType(101));
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(encoder->getRtpPayloadType(), 101);
    EXPECT_EQ(decoder->getEngineSamplingRate(), 8000);
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    const auto pcm = TestSupport::steadyVowel(8000, 150.0, 0.2);
    // Runs the samples through the encoder and the decoder with a framing of 160 samples; as many
    // samples must come out as went in.
    const auto out = TestSupport::roundTrip(*encoder, *decoder, pcm, 160);
    EXPECT_EQ(out.size(), pcm.size());
}

}  // namespace
