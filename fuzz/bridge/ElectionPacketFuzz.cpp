// An election packet as a node receives it: decoded to the form the
// evaluation reads, which names at most 255 entries of ids of at most 255
// bytes of valid UTF-8; written again by the builders, it gives back the
// bytes it was read from (the reserved bytes as 0, trailing bytes left out);
// the receiving thread's walk over its entries sees what the decoder sees;
// and a fresh node evaluates it, handed over directly and as a datagram
// through the receive queue, and never holds a resource at once. A packet
// with an empty sender id (no node sends one) is refused as a datagram, a
// receive error with nothing queued, and changes nothing when handed over.

#include "bridge/election/StateMachine.h"
#include "bridge/election/WirePacket.h"
#include "common/pools/ReferencedBuffer.h"
#include "fuzz/FuzzTarget.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

TESSAL_FUZZ_TARGET(ElectionPacket) {
    using ConfigurationObjects::json;
    json decoded;
    const bool valid = nsm::decodePacket(data, size, decoded);
    FUZZ_CHECK(valid == !nsm::packetToJsonText(data, size).empty());
    std::vector<std::pair<std::string, int64_t>> walked;  // id, state and token packed
    const bool whole = nsm::forEachPacketEntry(data, size, [&](std::string_view id, uint8_t state, int32_t token) {
        walked.emplace_back(std::string(id), (int64_t{state} << 32) | static_cast<uint32_t>(token));
        return true;
    });
    FUZZ_CHECK(whole == valid);
    if (!valid) {
        return 0;
    }
    const std::string& sender = decoded["i"].get_ref<const std::string&>();
    const json& entries = decoded["r"];
    FUZZ_CHECK(sender.size() <= nsm::kMaxIdBytes && nsm::isValidUtf8(sender));
    FUZZ_CHECK(entries.size() <= nsm::kMaxPacketEntries);
    const bool departure = decoded.contains("m");
    FUZZ_CHECK(departure == (data[5] == nsm::kDeparturePacketType));

    std::vector<nsm::StatePacketEntry> states;
    std::vector<std::string_view> ids;
    FUZZ_CHECK(walked.size() == entries.size());
    size_t n = 0;
    for (const auto& entry : entries) {
        const std::string& id = entry["r"].get_ref<const std::string&>();
        FUZZ_CHECK(walked[n].first == id);
        FUZZ_CHECK(id.size() <= nsm::kMaxIdBytes && nsm::isValidUtf8(id));
        ids.push_back(id);
        if (!departure) {
            const int64_t state = entry["s"].get<int64_t>();
            FUZZ_CHECK(state >= 0 && state <= 255);
            states.push_back({id, static_cast<uint8_t>(state), entry["t"].get<int32_t>()});
            FUZZ_CHECK(walked[n].second == ((state << 32) | static_cast<uint32_t>(entry["t"].get<int32_t>())));
        } else {
            FUZZ_CHECK(walked[n].second == 0);
        }
        n++;
    }
    if (!entries.empty()) {
        const std::string rebuilt =
            departure ? nsm::buildDeparturePacket(sender, ids) : nsm::buildStatePacket(sender, states);
        FUZZ_CHECK(rebuilt.size() <= size);
        std::string read(reinterpret_cast<const char*>(data), rebuilt.size());
        read[6] = read[7] = '\0';
        FUZZ_CHECK(rebuilt == read);
    }

    // A node holding two resources hears it, twice. A fixed token and no
    // going-active pause: nothing random or slow decides what happens.
    ConfigurationObjects::NsmNode node;
    node.id = node.stateMachine.id = "local";
    node.fixedToken = 0x05000001;
    node.stateMachine.goingActiveRandomDelayMs = 0;
    for (const char* id : {"r", "s"}) {
        ConfigurationObjects::NsmNodeResource resource;
        resource.id = id;
        resource.priority = 5;
        node.stateMachine.resources.push_back(resource);
    }
    nsm::StateMachine machine;
    machine.setClockForTests([] { return int64_t{1000000000000}; });
    machine.initFromNodeConfig(node, nullptr, "", "", nullptr);
    machine.configure(&node.stateMachine);
    machine.evaluateNow(&decoded);
    machine.evaluateNow(&decoded);
    ReferencedBuffer* buffer = machine.onPacketReceiverAllocateReferencedBuffer(0, data, size);
    if (buffer != nullptr) {
        machine.onPacketReceived(0, buffer);
        if (sender.empty()) {
            FUZZ_CHECK(machine.getReceiveErrors() == 1 && machine.waitingReceivedSenders() == 0);
        }
        machine.evaluateReceivedForTests();
    }
    for (const char* id : {"r", "s"}) {
        nsm::State state = nsm::State::NONE;
        std::string owner;
        FUZZ_CHECK(machine.getResourceLocalState(id, state) && machine.getResourceOwner(id, owner));
        FUZZ_CHECK(state == nsm::State::IDLE || state == nsm::State::GOING_ACTIVE);
        FUZZ_CHECK(!sender.empty() || (state == nsm::State::IDLE && owner.empty()));
    }
    return 0;
}
