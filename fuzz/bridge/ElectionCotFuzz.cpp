// A datagram on the election wire as a node unwraps it (unwrapCot): raw or in
// a CoT event, with or without wire encryption (the first input byte chooses).
// What comes out is empty or a decoded packet; a raw datagram on a wire
// without encryption decodes as the packet decoder reads it; and a packet
// that came out, wrapped again by the same node, unwraps to the same text.
// (With encryption, a node refuses an envelope whose counter it has seen
// from that sender: that record is the one state kept between runs.)

#include "bridge/election/StateMachine.h"
#include "bridge/election/WirePacket.h"
#include "fuzz/FuzzTarget.h"

#include <memory>
#include <string>

namespace {

// Nodes that are set up once: deriving the wire key takes a while. An
// encrypting node's replay record grows with the envelopes it opens.
nsm::StateMachine& cotFuzzMachine(bool encrypted, bool useCot) {
    static std::unique_ptr<nsm::StateMachine> machines[4];
    std::unique_ptr<nsm::StateMachine>& machine = machines[(encrypted ? 2 : 0) + (useCot ? 1 : 0)];
    if (!machine) {
        ConfigurationObjects::NsmNode node;
        node.id = node.stateMachine.id = "cot-node";
        node.cot.useCot = useCot;
        node.cot.lat = "10";
        node.cot.lon = "20";
        node.cot.callsign = "a&b";
        node.cot.detailJson = R"({"remarks":"<x>"})";
        machine = std::make_unique<nsm::StateMachine>();
        machine->initFromNodeConfig(node, nullptr, "", "", nullptr);
        machine->configure(&node.stateMachine);
        if (encrypted) {
            FUZZ_CHECK(machine->installWireCrypto("00112233445566778899aabbccddeeff", nullptr));
        }
    }
    return *machine;
}

}  // namespace

TESSAL_FUZZ_TARGET(ElectionCot) {
    FuzzSupport::FuzzInput input(data, size);
    const uint8_t mode = input.takeByte();
    const bool encrypted = (mode & 1) != 0;
    const bool useCot = (mode & 2) != 0;
    const std::string datagram = input.takeRestAsText();
    nsm::StateMachine& machine = cotFuzzMachine(encrypted, useCot);

    bool replayed = false;
    const std::string text = machine.unwrapCot(datagram, &replayed);
    if (text.empty()) {
        return 0;
    }
    FUZZ_CHECK(!replayed);
    const auto decoded = ConfigurationObjects::json::parse(text, nullptr, false);
    FUZZ_CHECK(decoded.is_object() && decoded.contains("i") && decoded.contains("r"));
    const bool isEvent =
        datagram.find("<event") != std::string::npos && datagram.find("__zvknsm") != std::string::npos;
    if (!encrypted && !isEvent) {
        FUZZ_CHECK(text == nsm::packetToJsonText(data + 1, size - 1));
    }

    // Written back from its decoded form and wrapped by the same node.
    const auto& entries = decoded["r"];
    if (entries.empty()) {
        return 0;
    }
    std::string packet;
    if (decoded.contains("m")) {
        std::vector<std::string_view> ids;
        for (const auto& entry : entries) {
            ids.push_back(entry["r"].get_ref<const std::string&>());
        }
        packet = nsm::buildDeparturePacket(decoded["i"].get<std::string>(), ids);
    } else {
        std::vector<nsm::StatePacketEntry> states;
        for (const auto& entry : entries) {
            states.push_back({entry["r"].get_ref<const std::string&>(), static_cast<uint8_t>(entry["s"].get<int>()),
                              entry["t"].get<int32_t>()});
        }
        packet = nsm::buildStatePacket(decoded["i"].get<std::string>(), states);
    }
    const std::string wire = machine.wrapInCot(packet);
    FUZZ_CHECK(!wire.empty());
    // (A raw packet whose ids hold both CoT markers reads as an event that
    // carries nothing: the wire's own rule.)
    if (useCot || encrypted || wire.find("<event") == std::string::npos ||
        wire.find("__zvknsm") == std::string::npos) {
        FUZZ_CHECK(machine.unwrapCot(wire) == text);
    }
    return 0;
}
