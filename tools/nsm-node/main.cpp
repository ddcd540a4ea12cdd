// tessal-nsm-node: runs one election node from a node configuration file and
// prints every state change of its resources, so that an operator can try an
// election by hand: start it on several hosts (or several times in one
// network namespace) and stop the holder with Ctrl-C.
//
//   tessal-nsm-node <node.json>
//
// The file holds one election node as the daemon configuration's "nsm" nodes
// do (or just its "stateMachine" object). Each change is printed as
// "[<node>] <resource>: <old> -> <new>"; the election's own lines follow the
// TESSAL_LOG_LEVEL in force. SIGINT or SIGTERM leaves the election (the node
// announces its departure) and exits with 0.

#include "bridge/config/NsmNode.h"
#include "bridge/election/Nsm.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsFiles.h"
#include "common/sys/ConsoleLogger.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::atomic<bool> stopRequested{false};

void onStopSignal(int) {
    stopRequested.store(true);
}

int fail(const char* text, const std::string& detail = "") {
    std::fprintf(stderr, "tessal-nsm-node: %s%s\n", text, detail.c_str());
    return 1;
}

const char* const kUsage =
    "usage: tessal-nsm-node <node.json>\n"
    "Runs one election node from the file (a node as the daemon configuration's\n"
    "\"nsm\" \"nodes\" hold it, or its \"stateMachine\" object alone) and prints each\n"
    "state change of its resources as \"[<node>] <resource>: <old> -> <new>\".\n"
    "Ctrl-C (or SIGTERM) leaves the election; TESSAL_LOG_LEVEL (0-4) sets how much\n"
    "of the election's own log is shown.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    PlatformInitialize();
    const std::string text = Utils::readTextFile(argv[1]);
    if (text.empty()) {
        return fail("cannot read ", argv[1]);
    }
    const auto document = ConfigurationObjects::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return fail("not a JSON object: ", argv[1]);
    }
    ConfigurationObjects::NsmNode node;
    ConfigurationObjects::readSingleNodeObject(document, node);
    const std::string id = node.stateMachine.id.empty() ? node.id : node.stateMachine.id;
    if (id.empty()) {
        return fail("the node has no id (\"id\" of the node or of its \"stateMachine\")");
    }
    if (node.stateMachine.resources.empty()) {
        return fail("the node lists no resources (\"stateMachine\": {\"resources\": [{\"id\": ...}]})");
    }

    ConsoleLogger logger("tessal-nsm-node");
    Logging::setLogger(&logger);
    int status = 0;
    {
        nsm::Nsm election(&node, &logger);
        // Called with the machine's mutex held: a print and nothing more.
        election.machine().setStateChangeCallback([id](const std::string& resource, nsm::State from, nsm::State to) {
            std::printf("[%s] %s: %s -> %s\n", id.c_str(), resource.c_str(), nsm::stateName(from), nsm::stateName(to));
            std::fflush(stdout);
        });
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        if (election.start()) {
            std::printf("[%s] taking part on %s:%d; Ctrl-C leaves\n", id.c_str(),
                        node.stateMachine.networking.address.c_str(), node.stateMachine.networking.port);
            std::fflush(stdout);
            while (!stopRequested.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            election.stop();
        } else {
            status = fail("the election node did not start (see the log above)");
        }
    }
    Logging::setLogger(nullptr);
    return status;
}
