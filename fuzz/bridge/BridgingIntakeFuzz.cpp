// The daemon's intake of a bridging configuration document (its election keys
// and its lists), processed by a running server in raw and in audio mode
// against a flat API that accepts every call: a document the server refuses
// leaves the bridges and groups it was running as they were.

#include "bridge/daemon/server/BridgeServer.h"
#include "fuzz/FuzzTarget.h"

#include <memory>

namespace {

// Accepts every call; the engine reports its stop at once.
class AcceptingFlatApi : public IFlatApi {
public:
    // Set once the server exists, so stop() can report the engine's stop straight back to it.
    BridgeServer* server = nullptr;

    int registerEventCallbacks(const TessalEventCallbacks_t*) override { return 0; }
    int openCertStore(const char*, const char*) override { return 0; }
    int initialize(const char*, const char*) override { return 0; }
    int start() override { return 0; }
    int stop() override {
        if (server != nullptr) {
            server->onEngineStopped();
        }
        return 0;
    }
    int shutdown() override { return 0; }
    int createBridge(const char*) override { return 0; }
    int deleteBridge(const char*) override { return 0; }
    int createGroup(const char*) override { return 0; }
    int deleteGroup(const char*) override { return 0; }
    int joinGroup(const char*) override { return 0; }
    int queryGroupStats(const char*) override { return 0; }
    std::string getAudioDevices() override { return std::string(); }
};

struct IntakeServer {
    explicit IntakeServer(ConfigurationObjects::BridgingServerConfiguration::Mode_t mode) {
        ConfigurationObjects::BridgingServerConfiguration configuration;
        configuration.mode = mode;
        // The configuration is a default one except for the mode, the cleared signal name and the
        // disabled watchdog. If the server does not start, the check aborts the run.
        configuration.configurationCheckSignalName.clear();
        configuration.internals.watchdog.enabled = false;
        server = std::make_unique<BridgeServer>(configuration);
        api.server = server.get();
        server->setFlatApi(&api);
        FUZZ_CHECK(server->start());
    }
    // server is declared after api, so it is destroyed first, and api is still alive for anything
    // the server calls on it while stopping.
    ~IntakeServer() { server->stop(); }

    AcceptingFlatApi api;
    std::unique_ptr<BridgeServer> server;
};

// Every record as the server holds it.
std::string intakeRecords(const BridgeServer& server) {
    // Each record is flattened with its state, changed and obsolete values run together, its
    // serialized form and, for bridges, the three NSM ids. Any difference in these between the two
    // snapshots fails the check.
    std::string out;
    for (const auto& [id, r] : server.bridges()) {
        out += "bridge " + id + " " + r->name + " " + std::to_string(r->state) + std::to_string(r->changed) +
               std::to_string(r->obsolete) + " " + r->bridge.serialize() + " " + r->nsmNodeId + "/" + r->nsmDomainId +
               "/" + r->nsmResourceId + "\n";
    }
    for (const auto& [id, r] : server.groups()) {
        out += "group " + id + " " + r->name + " " + std::to_string(r->state) + std::to_string(r->changed) +
               std::to_string(r->obsolete) + " " + r->group.serialize() + "\n";
    }
    return out;
}

void runIntake(BridgeServer& server, const std::string& text) {
    static const std::string kRunning =
        R"({"bridges":[{"id":"b1","name":"one","groups":["gA","gB"]}],)"
        R"("groups":[{"id":"gA","type":1,"rx":{"address":"127.0.0.1","port":47001}},)"
        R"({"id":"gB","type":1,"tx":{"address":"127.0.0.1","port":47002}}]})";
    // All steps run on the server's main queue, and the check fails if runOnMainQueue reports
    // false.
    FUZZ_CHECK(server.runOnMainQueue([&] {
        ConfigurationObjects::BridgingConfiguration running;
        // Every run first loads the same running document (bridge b1 over gA receiving on 47001
        // and gB sending on 47002). The snapshot is therefore taken from the same baseline,
        // whatever the previous input left.
        FUZZ_CHECK(server.loadBridgingConfigurationFromJson(kRunning.c_str(), running));
        FUZZ_CHECK(server.processBridgingConfiguration(running));
        server.checkOnBridges();
        server.checkOnGroups();
        const std::string before = intakeRecords(server);

        ConfigurationObjects::BridgingConfiguration document;
        // Only a document that parses but is then refused is compared. One that fails to parse, or
        // one that is accepted, is not checked against the snapshot.
        if (server.loadBridgingConfigurationFromJson(text.c_str(), document) &&
            !server.processBridgingConfiguration(document)) {
            FUZZ_CHECK(intakeRecords(server) == before);
        }
    }));
    // Once the queued work is done, no binding may still be pending.
    FUZZ_CHECK(server.pendingBindingCount() == 0);
}

}  // namespace

TESSAL_FUZZ_TARGET(BridgingIntake) {
    // Both servers are made on the first input and kept for every later run in the process.
    static IntakeServer raw(ConfigurationObjects::BridgingServerConfiguration::bmRaw);
    static IntakeServer audio(ConfigurationObjects::BridgingServerConfiguration::bmMultistream);
    const std::string text = FuzzSupport::inputText(data, size);
    runIntake(*raw.server, text);
    // The same text goes through the raw server and then the multistream one.
    runIntake(*audio.server, text);
    return 0;
}
