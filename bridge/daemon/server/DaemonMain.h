#pragma once

// The daemon's main program: the whole life of the process from platform
// start-up through the command line, banner, configuration, instance guard,
// bridge server and run phase (console, signal wait or timed run) to the
// ordered shutdown under the hung-shutdown watchdog, and the exit code.
//
// Exit codes: 0 for --version and after an orderly stop; 1 for an unknown
// argument, a configuration or Keltohub override that does not load, an
// instance guard that is not acquired, or a bridge server that did not start
// (it is still shut down in order first).
//
// Everything runs on the main thread except the "main.status" thread, the
// "stopMonitor" executor during shutdown and the stop-signal handler, which
// only sets the stop flag.

#include "bridge/config/BridgingServerConfiguration.h"

#include <cstdint>

namespace BridgeDaemon {

int startProduct(int argc, char** argv);

// The usage line on standard output.
void printUsage();

// SIGINT and SIGTERM: ignores further signals of the kind, notes the signal
// and sets the stop flag; nothing else. Installed when startProduct begins;
// once the command line is read it stays only for the service run (neither
// -interactive nor -mrs:), so a stop signal at any point of that run's
// start-up stops it in order after the start.
void onStopSignal(int signalNumber);

// Logs "reached non-interactive running state", then waits in one-second
// steps until the stop flag is set.
void waitForStopRequest();

// Installs onStopSignal for SIGINT and SIGTERM, then waitForStopRequest.
void waitForStopSignal();

// The operator's console on standard input and output, until "q". At the end
// of its input (or a read error) the console ends and the daemon waits for a
// stop signal instead, as without -interactive.
void runInteractiveConsole();

// Run on "stopMonitor" during shutdown: returns within 100 ms once the
// shutdown has finished, or, when it takes longer than 10 s, kills the process
// (its whole group when the daemon leads the group, else only itself).
void hungShutdownWatchdog();

// The daemon's version text: three dot-separated numbers.
const char* versionText();

// Whole seconds of wall-clock time from the process start (taken by
// startProduct right after platform start-up; before that, when the program
// was loaded) to `wallMs` (Utils::systemNowMs); 0 for an earlier time.
uint64_t uptimeSecs(int64_t wallMs);

// The main program's status report (the "main.status" thread's, and the
// forced one after the bridge server's start): written when status reporting
// is enabled with a file name and, unless forced, when due. Serialised with
// itself; holds its lock while its command runs.
void produceStatusReport(const ConfigurationObjects::BridgingServerConfiguration& configuration, bool force);

}  // namespace BridgeDaemon
