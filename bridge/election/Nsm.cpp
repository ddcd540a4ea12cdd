/*
 * Wraps one StateMachine around a node configuration the caller owns. applyFromNodeConfig builds a
 * patched copy of the node's state-machine settings and hands the machine the node, the wire
 * crypto password and that copy, in that order. start runs that step, then the packet size check,
 * then the machine's start, and stops at the first failure. The display methods only read the node
 * or ask the machine to print, writing to the logger or standard output.
 */
#include "bridge/election/Nsm.h"

#include <iostream>

namespace nsm {

namespace {

constexpr const char* kNsmTag = "Nsm";
constexpr const char* kMaskedSecret = "********";

}  // namespace

Nsm::Nsm(const ConfigurationObjects::NsmNode* node, ILogger* logger) : _node(node), _logger(logger) {}

Nsm::~Nsm() {
    _machine.stop();
}

bool Nsm::applyFromNodeConfig() {
    if (_node == nullptr) {
        return false;
    }
    // A copy, so the defaults filled in below never change the caller's node.
    ConfigurationObjects::NsmConfiguration configuration = _node->stateMachine;
    if (configuration.id.empty()) {
        configuration.id = _node->id;
    }
    for (auto& resource : configuration.resources) {
        // A negative priority marks a resource without one; for example -1, with a default
        // priority of 5, becomes 5.
        if (resource.priority < 0) {
            resource.priority = _node->defaultPriority;
        }
    }
    _machine.initFromNodeConfig(*_node, _logger, "", "", nullptr);
    if (!_machine.installWireCrypto(configuration.networking.cryptoPassword, _logger)) {
        if (_logger != nullptr) {
            _logger->e(kNsmTag, "failed to initialize wire encryption from cryptoPassword");
        }
        return false;
    }
    // The machine gets the patched copy, not the node's own settings.
    return _machine.configure(&configuration);
}

bool Nsm::start() {
    if (!applyFromNodeConfig()) {
        if (_logger != nullptr) {
            _logger->e(kNsmTag, "configure failed");
        }
        return false;
    }
    // Reached only after configure has succeeded.
    if (!_machine.validateStatePacketMtu()) {
        return false;
    }
    return _machine.start();
}

void Nsm::stop() {
    _machine.stop();
}

void Nsm::showConfiguration() {
    if (_node == nullptr || _logger == nullptr) {
        return;
    }
    std::string text = "{}";
    try {
        // Converted into a separate JSON document, so secrets can be removed from it without
        // touching the node.
        ConfigurationObjects::json document = *_node;
        auto machine = document.find("stateMachine");
        if (machine != document.end() && machine->is_object()) {
            auto networking = machine->find("networking");
            if (networking != machine->end() && networking->is_object()) {
                networking->erase("cryptoPassword");
            }
        }
        // Shown as the daemon's own displays show it: set, but not what.
        auto upload = document.find("statusUpload");
        if (upload != document.end() && upload->is_object()) {
            auto key = upload->find("apiKey");
            // An empty key is left as it is, so the output still tells an unset key from a set
            // one.
            if (key != upload->end() && key->is_string() && !key->get<std::string>().empty()) {
                *key = kMaskedSecret;
            }
        }
        text = document.dump(2);
    } catch (...) {
        text = "{}";
    }
    _logger->i(kNsmTag, "configuration:\n%s", text.c_str());
}

void Nsm::showStats() {
    _machine.showStats(std::cout);
    std::cout.flush();
}

void Nsm::showResources() {
    _machine.showResources(std::cout);
    std::cout.flush();
}

void Nsm::devTest(int value) {
    if (_logger != nullptr) {
        _logger->i(kNsmTag, "devTest(%d): noop", value);
    }
}

}  // namespace nsm
