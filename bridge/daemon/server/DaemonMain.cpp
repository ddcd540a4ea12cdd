#include "bridge/daemon/server/DaemonMain.h"

#include "bridge/config/BridgingServerConfigurationLoader.h"
#include "bridge/daemon/server/BridgeServer.h"
#include "bridge/daemon/server/NsmMachineAdapter.h"
#include "bridge/daemon/server/StatusReport.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoInit.h"
#include "common/crypto/UtilsCrypto.h"
#include "common/exec/TaskExecutor.h"
#include "common/net/UtilsSockets.h"
#include "common/sys/ConsoleLogger.h"
#include "common/sys/InstanceLock.h"

#include "tessal/api/TessalApi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#ifndef TESSAL_DAEMON_VERSION
#define TESSAL_DAEMON_VERSION "0.0.0"
#endif

namespace BridgeDaemon {

namespace {

constexpr const char* kDaemonMainTag = "main";
constexpr const char* kPlatformText = "linux_x64";
#ifdef NDEBUG
constexpr const char* kBuildType = "[RELEASE]";
#else
constexpr const char* kBuildType = "[DEBUG]";
#endif
constexpr const char* kRevision = "none.none.none";
constexpr size_t kMaxConfigurationPathLength = 4096;
constexpr int32_t kMaxRunSecs = 2147483;
constexpr int64_t kHungShutdownMs = 9999;
constexpr int kStatusCommandTimeoutMs = 15000;

// Written by the stop-signal handler: a lock-free atomic is safe to write
// there and to read on another thread.
std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The signal that set the stop flag (0: none yet), so that one that came
// before the command line was read can be given its default action when the
// mode turns out to take no stop signals.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_hungShutdownArmed{false};

// The bridge server the console talks to; set on the main thread for the run
// phase only.
BridgeServer* g_consoleServer = nullptr;

// The main unit's report state, shared by "main.status" and the forced report
// of the start-up.
std::mutex g_statusLock;
uint64_t g_statusNextDueMs = 0;  // guarded by g_statusLock

// What the main unit's report says of the bridge server: set by startProduct
// after the start, cleared before the server goes.
std::atomic<BridgeServer*> g_reportServer{nullptr};
std::atomic<bool> g_bridgeCoreRunning{false};

// The process start, wall-clock ms; taken again by startProduct right after
// platform start-up.
std::atomic<int64_t> g_processStartMs{Utils::systemNowMs()};

// The build date as "Mon D YYYY" (the compiler pads a one-digit day with a
// blank; that second blank is dropped).
std::string buildDate() {
    std::string date = __DATE__;
    if (date.size() > 4 && date[4] == ' ') {
        date.erase(4, 1);
    }
    return date;
}

ILogger* logger() {
    return Logging::getLogger();
}

void setLogLevel(int32_t level) {
    (void)tessalSetLogLevel(level);
    if (level >= ILogger::Fatal && level <= ILogger::Debug) {
        if (ILogger* log = logger()) {
            log->setMaxLevel(level);
        }
    }
}

// "main.status": checks once a second whether the main unit's report is due.
class StatusThread {
public:
    void start(const ConfigurationObjects::BridgingServerConfiguration& configuration) {
        _stop.store(false);
        {
            std::lock_guard<std::mutex> guard(g_statusLock);
            g_statusNextDueMs = 0;
        }
        _thread = std::thread([this, &configuration] {
            PlatformSetThreadName("main.status");
            while (!_stop.load()) {
                _wake.waitFor(1000);
                if (!_stop.load()) {
                    produceStatusReport(configuration, false);
                }
            }
        });
    }

    void stop() {
        _stop.store(true);
        _wake.notify();
        if (_thread.joinable()) {
            _thread.join();
        }
    }

private:
    std::atomic<bool> _stop{false};
    TessalSemaphore _wake;
    std::thread _thread;
};

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) {
            text += ", ";
        }
        text += item;
    }
    return text;
}

void printBanner(const std::string& instanceId) {
    const std::string rule(81, '-');
    std::printf("%s\n", rule.c_str());
    std::printf("Tessal Bridge version %s %s for %s\n", TESSAL_DAEMON_VERSION, kBuildType, kPlatformText);
    std::printf("Group voice and data bridge daemon\n");
    std::printf("Build time: %s @ %s\n", buildDate().c_str(), __TIME__);
    std::printf("Revision: %s\n", kRevision);
    std::printf("Instance: %s\n", instanceId.c_str());
    std::printf("%s\n", rule.c_str());
    std::fflush(stdout);
}

// Reads the option value when `arg` begins with `prefix`.
bool valueOf(const char* arg, const char* prefix, const char*& value) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0) {
        return false;
    }
    value = arg + n;
    return true;
}

}  // namespace

const char* versionText() {
    return TESSAL_DAEMON_VERSION;
}

uint64_t uptimeSecs(int64_t wallMs) {
    const int64_t start = g_processStartMs.load();
    return wallMs > start ? static_cast<uint64_t>((wallMs - start) / 1000) : 0;
}

void produceStatusReport(const ConfigurationObjects::BridgingServerConfiguration& configuration, bool force) {
    std::lock_guard<std::mutex> guard(g_statusLock);
    const auto& settings = configuration.statusReport;
    if (!settings.enabled || settings.fileName.empty()) {
        return;
    }
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    if (!force && now < g_statusNextDueMs) {
        return;
    }
    g_statusNextDueMs = now + static_cast<uint64_t>(std::max(settings.intervalSecs, 1)) * 1000;

    using ConfigurationObjects::json;
    json report = json::object();
    const int64_t wallMs = Utils::systemNowMs();
    report["id"] = configuration.id;
    report["version"] = versionText();
    report["ts"] = static_cast<uint64_t>(wallMs / 1000);
    report["uptime"] = uptimeSecs(wallMs);
    const bool coreRunning = g_bridgeCoreRunning.load();
    report["bridgeCoreRunning"] = coreRunning;
    BridgeServer* server = g_reportServer.load();
    if (server != nullptr && coreRunning) {
        json body;
        if (server->getReport(body) && body.is_object()) {
            for (auto& [key, value] : body.items()) {
                report[key] = value;
            }
        }
    }
    report["deviceId"] = Utils::getDeviceId();
    report["hostName"] = Utils::getHostName();

    const std::string text = report.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!StatusReport::writeFileAtomically(settings.fileName, text)) {
        TESSAL_LOGE(kDaemonMainTag, "failed to write status report to '%s'", settings.fileName.c_str());
        return;
    }
    if (!settings.runCmd.empty()) {
        (void)Utils::runCommand(logger(), kDaemonMainTag,
                                StatusReport::commandFor(settings.runCmd, settings.fileName).c_str(),
                                kStatusCommandTimeoutMs);
    }
}

void printUsage() {
    std::printf(
        "usage: tessalbridged [--version] [-cfg:<configuration_file>] [-cs:<certstore_file>] "
        "[-csp:<certstore_password_hex>] [-id:<id>] [-interactive] [-allowmulti] [-mrs:<max_run_seconds>] "
        "[-loglevel:<0-4>] [-ll:<0-4>] [-logfd:<file_descriptor>] [-nosyslog] [-kh:<keltohub_override_file>]\n");
    std::fflush(stdout);
}

void onStopSignal(int signalNumber) {
    std::signal(signalNumber, SIG_IGN);
    g_stopSignal.store(signalNumber);
    g_stopRequested.store(true);
}

void waitForStopSignal() {
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    waitForStopRequest();
}

void waitForStopRequest() {
    TESSAL_LOGI(kDaemonMainTag, "reached non-interactive running state");
    while (!g_stopRequested.load()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void hungShutdownWatchdog() {
    const int64_t started = Utils::steadyNowMs();
    if (!g_hungShutdownArmed.load()) {
        return;
    }
    for (;;) {
        if (Utils::steadyNowMs() - started > kHungShutdownMs && g_hungShutdownArmed.load()) {
            std::printf("\n\nERROR: killing process due to hung shutdown\n\n!");
            std::fflush(stdout);
            // The group is ours to end only when the daemon leads it (a service
            // manager or setsid started it); otherwise the shell, make or
            // supervisor that started the daemon shares the group and must live.
            if (::getpgrp() == ::getpid()) {
                Utils::killProcessGroup();
            } else {
                ::kill(::getpid(), SIGKILL);
            }
            PlatformAbort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!g_hungShutdownArmed.load()) {
            return;
        }
    }
}

void runInteractiveConsole() {
    char line[1024];
    while (!g_stopRequested.load()) {
        std::printf("tessalbridge> ");
        std::fflush(stdout);
        if (std::fgets(line, sizeof(line), stdin) == nullptr) {
            // End of input (or a read error) stays so: prompting again would
            // only spin. The daemon runs on as a service would, until a signal.
            TESSAL_LOGI(kDaemonMainTag, "console input %s - the console ends, the daemon runs on until stopped",
                        std::ferror(stdin) ? "failed" : "ended");
            std::printf("\n");
            std::fflush(stdout);
            waitForStopSignal();
            return;
        }
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0') {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const std::string command = line;
        if (command == "?" || command == "help") {
            std::printf(
                "?.....................help\n"
                "q.....................quit\n"
                "cfg...................show configuration\n"
                "lm....................log mute\n"
                "lu....................log unmute\n"
                "s.....................show stats\n"
                "b.....................show bridges\n");
        } else if (command == "q") {
            g_stopRequested.store(true);
        } else if (command == "lm") {
            if (ILogger* log = logger()) {
                log->setMaxLevel(ILogger::Error);
                log->enableSyslog(false);
            }
        } else if (command == "lu") {
            if (ILogger* log = logger()) {
                log->setMaxLevel(ILogger::Debug);
                log->enableSyslog(true);
            }
        } else if (command == "l") {
            std::printf("%s\n", std::string(58, '-').c_str());
        } else if (command == "s") {
            if (g_consoleServer != nullptr) {
                g_consoleServer->showStats();
            }
        } else if (command == "b") {
            if (g_consoleServer != nullptr) {
                g_consoleServer->showBridges();
            }
        } else if (command == "cfg") {
            if (g_consoleServer != nullptr) {
                g_consoleServer->showConfiguration();
            }
        }
        std::fflush(stdout);
    }
}

int startProduct(int argc, char** argv) {
    // A service manager's SIGTERM or an operator's Ctrl-C may come at any
    // point of the start-up: it is taken over first, process-wide, so that it
    // only asks for the orderly stop that follows the start. (Blocking the
    // signals instead would leave them to threads started before main and
    // pass the mask on to every thread and child made meanwhile.)
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);

    if (!PlatformInitialize()) {
        std::printf("ERROR: Platform initialization failed!\n");
        return 1;
    }
    g_processStartMs.store(Utils::systemNowMs());
    PlatformSetThreadName("main");

    // The engine library sets up the process-wide logger and the crypto layer
    // when it loads; a build without it sets them up here.
    std::unique_ptr<ConsoleLogger> ownLogger;
    if (Logging::getLogger() == nullptr) {
        ownLogger = std::make_unique<ConsoleLogger>("tessalbridged");
        Logging::setLogger(ownLogger.get());
    }
    if (!Crypto::isInitialized()) {
        Crypto::initialize(nullptr, nullptr);
    }
    struct LoggerRelease {
        std::unique_ptr<ConsoleLogger>& logger;
        ~LoggerRelease() {
            if (logger) {
                Logging::setLogger(nullptr);
            }
        }
    } loggerRelease{ownLogger};

    char value[1024];
    if (Utils::getEnv("TESSAL_LOG_LEVEL", value, sizeof(value)) && value[0] != '\0') {
        setLogLevel(Utils::toInt32(value, -1));
    }
    if (Utils::getEnv("TESSAL_LOG_SYSLOG", value, sizeof(value))) {
        if (ILogger* log = logger()) {
            log->enableSyslog(value[0] == 'Y' || value[0] == 'y');
        }
    }

    Utils::InstanceLock instanceGuard;

    std::string configurationPath;
    std::optional<std::string> idOverride;
    std::optional<std::string> certStoreOverride;
    std::optional<std::string> certStorePasswordOverride;
    std::optional<std::string> keltohubOverridePath;
    bool interactive = false;
    bool allowMulti = false;
    int32_t maxRunSecs = 0;

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* v = nullptr;
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("%s\n", versionText());
            std::fflush(stdout);
            PlatformDeinitialize();
            return 0;
        } else if (valueOf(arg, "-cfg:", v)) {
            configurationPath.assign(v, strnlen(v, kMaxConfigurationPathLength));
        } else if (valueOf(arg, "-cs:", v)) {
            certStoreOverride = v;
        } else if (valueOf(arg, "-csp:", v)) {
            certStorePasswordOverride = v;
        } else if (valueOf(arg, "-id:", v)) {
            idOverride = v;
        } else if (std::strcmp(arg, "-interactive") == 0) {
            interactive = true;
        } else if (std::strcmp(arg, "-allowmulti") == 0) {
            allowMulti = true;
        } else if (valueOf(arg, "-mrs:", v)) {
            maxRunSecs = std::min(Utils::toInt32(v, 0), kMaxRunSecs);
        } else if (valueOf(arg, "-loglevel:", v) || valueOf(arg, "-ll:", v)) {
            setLogLevel(Utils::toInt32(v, 0));
        } else if (valueOf(arg, "-logfd:", v)) {
            if (ILogger* log = logger()) {
                log->setOutputFd(Utils::toInt32(v, 0));
            }
        } else if (std::strcmp(arg, "-nosyslog") == 0) {
            if (ILogger* log = logger()) {
                log->enableSyslog(false);
            }
        } else if (valueOf(arg, "-kh:", v)) {
            keltohubOverridePath = v;
        } else {
            printUsage();
            PlatformDeinitialize();
            return 1;
        }
    }

    if (maxRunSecs >= 1) {
        interactive = false;
    }
    // The console and the timed run take no stop signals: their default
    // action is back, and one that came meanwhile takes it now.
    const bool stopsOnSignal = !interactive && maxRunSecs < 1;
    if (!stopsOnSignal) {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        if (const int early = g_stopSignal.load(); early != 0) {
            std::raise(early);
        }
    }

    std::string instanceId;
    for (char c : Utils::generateUuid()) {
        if (c != '-' && c != '{' && c != '}') {
            instanceId.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
    }
    printBanner(instanceId);
    TESSAL_LOGI(kDaemonMainTag, "ZVK JQZ [%s]/%s/[%s] [%s @ %s] [%s] [%s]", TESSAL_DAEMON_VERSION, kBuildType,
                kPlatformText, buildDate().c_str(), __TIME__, instanceId.c_str(), Crypto::getOpenSslVersion().c_str());
    if (!Utils::isRunningAsRoot()) {
        TESSAL_LOGW(kDaemonMainTag, "not running with administrative privileges - your mileage may vary!");
    }

    if (configurationPath.empty()) {
        const std::string defaultPath = Utils::getEtcDirectory("tessalbridged") + "/tessalbridged_conf.json";
        if (FILE* f = std::fopen(defaultPath.c_str(), "r")) {
            std::fclose(f);
            configurationPath = defaultPath;
        } else {
            const int error = errno;
            TESSAL_LOGE(kDaemonMainTag, "no configuration file given with -cfg: and the default '%s' cannot be opened: %s",
                        defaultPath.c_str(), std::strerror(error));
        }
    }
    TESSAL_LOGI(kDaemonMainTag, "loading configuration from '%s'", configurationPath.c_str());

    auto& configuration = ConfigurationObjects::processBridgingServerConfiguration();
    if (!ConfigurationObjects::loadBridgingServerConfiguration(configurationPath.c_str(), configuration, idOverride,
                                                               certStoreOverride, certStorePasswordOverride)) {
        TESSAL_LOGF(kDaemonMainTag, "failed to load configuration '%s'", configurationPath.c_str());
        PlatformDeinitialize();
        return 1;
    }
    if (keltohubOverridePath && !ConfigurationObjects::loadKeltohubOverrideFile(keltohubOverridePath->c_str())) {
        TESSAL_LOGF(kDaemonMainTag, "failed to load KH override file '%s'", keltohubOverridePath->c_str());
        PlatformDeinitialize();
        return 1;
    }
    if (!allowMulti) {
        const std::string hash = ConfigurationObjects::configurationHash(configuration);
        TESSAL_LOGI(kDaemonMainTag, "configuration hash: %s", hash.c_str());
        if (instanceGuard.acquire("ZVK.JQZ", hash) != Utils::InstanceLock::kHeld) {
            TESSAL_LOGF(kDaemonMainTag,
                        "failed to acquire process instance guard for config hash '%s'  - is another instance of "
                        "Tessal Bridge already running with the same configuration?",
                        hash.c_str());
            PlatformDeinitialize();
            return 1;
        }
    }

    const std::string& nic = configuration.enginePolicy.networking.defaultNic;
    if (!nic.empty()) {
        Utils::NicInfo entry;
        (void)Utils::getNicByName(nic.c_str(), AF_INET, entry);
        TESSAL_LOGI(kDaemonMainTag,
                    "nic: name='%s', family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
                    entry.name.c_str(), entry.family, joined(entry.addresses).c_str(), entry.available ? 1 : 0,
                    entry.isLoopback ? 1 : 0, entry.supportsMulticast ? 1 : 0);
    } else {
        TESSAL_LOGI(kDaemonMainTag, "nic: ALL");
    }

    // The election nodes' machines.
    BridgeServer::setNsmMachineFactory([] { return std::make_unique<NsmMachineAdapter>(); });
    auto server = std::make_unique<BridgeServer>(configuration);
    const bool coreRunning = server->start();
    g_bridgeCoreRunning.store(coreRunning);
    g_reportServer.store(server.get());

    StatusThread statusThread;
    const bool statusReporting = configuration.statusReport.enabled && !configuration.statusReport.fileName.empty();
    if (statusReporting) {
        statusThread.start(configuration);
        produceStatusReport(configuration, true);
    }

    if (coreRunning) {
        if (interactive) {
            g_consoleServer = server.get();
            runInteractiveConsole();
            g_consoleServer = nullptr;
        } else {
            TESSAL_LOGI(kDaemonMainTag, "running in non-interactive mode");
            if (stopsOnSignal) {
                waitForStopRequest();
            } else {
                std::this_thread::sleep_for(std::chrono::seconds(maxRunSecs));
            }
        }
    }

    statusThread.stop();
    TESSAL_LOGD(kDaemonMainTag, "stopping...");
    g_hungShutdownArmed.store(true);
    {
        TaskExecutor stopMonitor;
        stopMonitor.setName("stopMonitor");
        stopMonitor.start();
        stopMonitor.submit("startProduct", [] { hungShutdownWatchdog(); });

        g_reportServer.store(nullptr);
        server->stop();
        server.reset();

        g_hungShutdownArmed.store(false);
        TESSAL_LOGD(kDaemonMainTag, "stopped");
        stopMonitor.stop();
    }

    PlatformDeinitialize();
    instanceGuard.release();
    // A bridge server that did not start is a failed run, not an orderly one.
    return coreRunning ? 0 : 1;
}

}  // namespace BridgeDaemon
