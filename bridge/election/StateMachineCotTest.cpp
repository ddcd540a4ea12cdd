/*
 * Tests the CoT side of the state machine. wrapInCot and unwrapCot either pass a packet through
 * unchanged or carry it inside an XML event. The tests also cover the helpers that escape text,
 * format times and extract the payload, the position checks, wire encryption with replay
 * detection, and the location poll that runs a command to get a fix. Each test builds fresh
 * machines through CotMachine, which sets a machine up from a node but never starts it, so only
 * the wrapping, parsing and polling paths run. kPacket is the payload every test shares.
 */
#include "bridge/election/StateMachine.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "bridge/election/CotText.h"
#include "bridge/election/ElectionTestSupport.h"
#include "bridge/election/WirePacket.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/testing/LogCaptureForTests.h"

namespace {

using ElectionTestSupport::makeNode;
using TestSupport::LogCapture;

// A machine set up from the node, never started.
struct CotMachine {
    // A failed setUp is only a non-fatal expectation, so the test goes on with whatever machine it
    // got.
    explicit CotMachine(const ConfigurationObjects::NsmNode& n) : node(n) {
        EXPECT_TRUE(ElectionTestSupport::setUp(machine, node));
    }
    ConfigurationObjects::NsmNode node;
    nsm::StateMachine machine;
};

// One resource "r" with CoT switched on; each test then fills in the position, contact or poll
// fields it checks.
ConfigurationObjects::NsmNode cotNode(const std::string& id) {
    auto node = makeNode(id, {{"r", 1}});
    node.cot.useCot = true;
    return node;
}

// The leading space in the pattern stops a match inside a longer attribute name. "<missing>" makes
// a failed lookup visible in the assertion output, where an empty string would not be.
std::string attribute(const std::string& event, const std::string& name) {
    std::smatch match;
    const std::regex pattern(" " + name + "=\"([^\"]*)\"");
    return std::regex_search(event, match, pattern) ? match[1].str() : "<missing>";
}

// Turns "YYYY-MM-DDTHH:MM:SS.mmmZ" into milliseconds. The parsed value is divided by 1000000 to
// milliseconds, and the three digits at offset 20, just past the '.', are added, so a time ending
// ".250Z" contributes 250.
int64_t cotTimeMs(const std::string& text) {
    return Utils::parseIso8601(text) / 1000000 + std::stoi(text.substr(20, 3));
}

// A state packet from "node-a" with resource "r" in state 3 and token 0x01000002, which the
// decoded JSON shows as 16777218.
const std::string kPacket = nsm::buildStatePacket("node-a", {{"r", 3, 0x01000002}});

// This node leaves useCot unset. wrapInCot therefore returns the packet byte for byte, unwrapCot
// decodes it to its JSON text, and text that is not a packet decodes to an empty string.
TEST(StateMachineCotTest, RawWireCarriesThePacketItself) {
    CotMachine m(makeNode("node-a", {}));
    EXPECT_EQ(m.machine.wrapInCot(kPacket), kPacket);
    EXPECT_EQ(m.machine.unwrapCot(kPacket), R"({"i":"node-a","r":[{"r":"r","s":3,"t":16777218}]})");
    EXPECT_EQ(m.machine.unwrapCot("not a packet"), "");
    // "<event" alone does not make a CoT event: a raw packet may hold it.
    const std::string odd = nsm::buildDeparturePacket("<event", {"r"});
    EXPECT_EQ(m.machine.unwrapCot(odd), R"({"i":"<event","m":1,"r":[{"r":"r"}]})");
}

// time and stale depend on the clock, so they are copied out of the event itself. Everything else
// is fixed: uid from the node id, empty type and how, the configured position with empty ce, hae
// and le, and the packet base64-encoded in the data attribute.
TEST(StateMachineCotTest, EventWithPositionStatusAndPayload) {
    auto node = cotNode("node-a");
    node.cot.lat = "10";
    node.cot.lon = "20";
    CotMachine m(node);
    const std::string event = m.machine.wrapInCot(kPacket);
    const std::string time = attribute(event, "time");
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><event version=\"2.0\" uid=\"node-a\" type=\"\" time=\"" + time +
        "\" start=\"" + time + "\" stale=\"" + attribute(event, "stale") +
        "\" how=\"\"><point lat=\"10\" lon=\"20\" ce=\"\" hae=\"\" le=\"\"/><detail><status>Down</status><__zvknsm "
        "data=\"" +
        Utils::base64Encode(kPacket.data(), kPacket.size()) + "\"/></detail></event>";
    EXPECT_EQ(event, expected);
    // The time carries exactly three millisecond digits and a Z suffix.
    ASSERT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << time;
    // With the defaults (factor 3, multiplier 1, interval 1 s) stale is 3 s on.
    EXPECT_EQ(cotTimeMs(attribute(event, "stale")) - cotTimeMs(time), 3000);
    // Unwrapping the event gives the same JSON as decoding the raw packet directly.
    EXPECT_EQ(m.machine.unwrapCot(event), R"({"i":"node-a","r":[{"r":"r","s":3,"t":16777218}]})");
}

// Attribute escaping turns '<' in uid into &lt; but leaves '>', while the callsign escapes all of
// &, " and <. String members of detailJson become child elements whose text is escaped. Without
// lat and lon the event carries no point.
TEST(StateMachineCotTest, EscapingContactAndExtras) {
    auto node = cotNode("node-a");
    node.cot.uid = "u<1>";
    node.cot.callsign = "&\"<";
    node.cot.detailJson = R"({"status":"x","remarks":"<a>&","n":5,"b":"2"})";
    CotMachine m(node);
    const std::string event = m.machine.wrapInCot(kPacket);
    EXPECT_NE(event.find(" uid=\"u&lt;1>\""), std::string::npos) << event;
    EXPECT_NE(event.find("<contact callsign=\"&amp;&quot;&lt;\"/>"), std::string::npos) << event;
    // Members in key order; "status" and numbers left out.
    EXPECT_NE(event.find("\"/><b>2</b><remarks>&lt;a&gt;&amp;</remarks></detail>"), std::string::npos) << event;
    EXPECT_EQ(event.find("<point"), std::string::npos);

    // Unparsable detailJson adds no elements, so the payload element stays the last thing inside
    // detail.
    node.cot.detailJson = "[not json";
    CotMachine broken(node);
    EXPECT_NE(broken.machine.wrapInCot(kPacket).find("\"/></detail></event>"), std::string::npos);
}

TEST(StateMachineCotTest, PositionValidity) {
    struct Case {
        const char* lat;
        const char* lon;
        bool valid;
    };
    // Each pair is checked both directly and through a built event: a point element must appear
    // exactly when the pair is valid. The cases cover trimmed white space, the inclusive ±90 and
    // ±180 bounds, and rejection of empty, non-numeric, nan and overflowing text.
    for (const auto& c : std::vector<Case>{{"10", "20", true},
                                           {" 45.5 ", "\t-180\n", true},
                                           {"90", "180", true},
                                           {"91", "0", false},
                                           {"0", "abc", false},
                                           {"", "1", false},
                                           {"12abc", "1", true},  // the leading number counts
                                           {"nan", "1", false},
                                           {"1e999", "1", false}}) {
        EXPECT_EQ(nsm::isValidCotPosition(c.lat, c.lon), c.valid) << c.lat << " " << c.lon;
        auto node = cotNode("n");
        node.cot.lat = c.lat;
        node.cot.lon = c.lon;
        CotMachine m(node);
        EXPECT_EQ(m.machine.wrapInCot(kPacket).find("<point") != std::string::npos, c.valid) << c.lat;
    }
}

TEST(StateMachineCotTest, CotTextPieces) {
    // Attribute escaping leaves '>' and the apostrophe alone. Text escaping escapes '>' but leaves
    // the double quote.
    EXPECT_EQ(nsm::escapeCotAttribute("a&b<c>d\"e'"), "a&amp;b&lt;c>d&quot;e'");
    EXPECT_EQ(nsm::escapeCotText("a&b<c>d\"e"), "a&amp;b&lt;c&gt;d\"e");
    // makeTimeNs gives nanoseconds; dividing by 1000000 and adding 250 must format as ".250Z".
    EXPECT_EQ(nsm::formatCotTime(Utils::makeTimeNs(2026, 3, 1, 12, 0, 0) / 1000000 + 250), "2026-03-01T12:00:00.250Z");

    std::string payload;
    bool isEvent = false;
    // Extraction needs a data attribute on the payload element with a closing quote. isEvent stays
    // true for both failing texts that hold that element, and is cleared for a bare "<event/>".
    EXPECT_TRUE(nsm::extractCotPayload("<event><__zvknsm data=\"abc\"/>", payload, isEvent));
    EXPECT_EQ(payload, "abc");
    EXPECT_FALSE(nsm::extractCotPayload("<event><__zvknsm data=\"abc", payload, isEvent));
    EXPECT_TRUE(isEvent);
    EXPECT_FALSE(nsm::extractCotPayload("<event><__zvknsm other=\"abc\"/>", payload, isEvent));
    EXPECT_TRUE(isEvent);
    EXPECT_FALSE(nsm::extractCotPayload("<event/>", payload, isEvent));
    EXPECT_FALSE(isEvent);
}

TEST(StateMachineCotTest, UnclosedDataAttributeDecodesToNothing) {
    CotMachine m(cotNode("node-a"));
    std::string event = m.machine.wrapInCot(kPacket);
    const size_t close = event.find("\"/></detail>");
    ASSERT_NE(close, std::string::npos);
    // Cutting just before the closing quote leaves the data attribute open, and unwrapping must
    // then yield nothing.
    event = event.substr(0, close);
    EXPECT_EQ(m.machine.unwrapCot(event), "");
}

TEST(StateMachineCotTest, EncryptedWireRawAndInCot) {
    // The same check runs raw and in CoT. Sender and receiver install the same key text and the
    // stranger a different one. The ciphertext must not contain the plain packet, and the stranger
    // must decode nothing. The receiver decodes the first copy with replayed false; an identical
    // second copy comes back empty with replayed true.
    for (const bool useCot : {false, true}) {
        auto node = makeNode("node-a", {});
        node.cot.useCot = useCot;
        CotMachine sender(node);
        CotMachine receiver(node);
        CotMachine stranger(node);
        ASSERT_TRUE(sender.machine.installWireCrypto("a1b2c3", nullptr));
        ASSERT_TRUE(receiver.machine.installWireCrypto("a1b2c3", nullptr));
        ASSERT_TRUE(stranger.machine.installWireCrypto("d4e5", nullptr));
        const std::string wire = sender.machine.wrapInCot(kPacket);
        EXPECT_EQ(wire.find(kPacket), std::string::npos);
        EXPECT_EQ(stranger.machine.unwrapCot(wire), "") << useCot;
        bool replayed = true;
        EXPECT_EQ(receiver.machine.unwrapCot(wire, &replayed), R"({"i":"node-a","r":[{"r":"r","s":3,"t":16777218}]})")
            << useCot;
        EXPECT_FALSE(replayed);
        EXPECT_EQ(receiver.machine.unwrapCot(wire, &replayed), "") << useCot;
        EXPECT_TRUE(replayed);
    }
    CotMachine m(makeNode("node-a", {}));
    // A key text that installWireCrypto refuses leaves the machine unencrypted, so wrapping still
    // returns the raw packet.
    EXPECT_FALSE(m.machine.installWireCrypto("xyz", nullptr));
    EXPECT_FALSE(m.machine.isWireEncrypted());
    EXPECT_EQ(m.machine.wrapInCot(kPacket), kPacket);
}

// The command prints a JSON fix. The expected values show lat and lon kept to six significant
// digits: 37.7749295 becomes 37.7749 and -122.4194155 becomes -122.419. ce and le are reported as
// "(default)" because the command did not give them.
TEST(StateMachineCotTest, LocationPoll) {
    LogCapture log;
    auto node = cotNode("node-a");
    node.cot.lat = "1";
    node.cot.lon = "2";
    node.cot.ce = "9";
    node.cot.locationPoll.enabled = true;
    node.cot.locationPoll.runCmd = R"(echo '{"lat": 37.7749295, "lon": -122.4194155, "hae": 5}')";
    CotMachine m(node);

    nsm::StateMachine::CotLocation location;
    ASSERT_TRUE(m.machine.getCotLocation(location));  // the configured one to start with
    EXPECT_EQ(location.lat, "1");
    ASSERT_TRUE(m.machine.pollCotLocation(location));
    EXPECT_EQ(location.lat, "37.7749");
    EXPECT_EQ(location.lon, "-122.419");
    EXPECT_EQ(location.hae, "5");
    EXPECT_EQ(log.count(ILogger::Debug, "nsm",
                        "CoT location poll: runCmd outcome lat=37.7749 lon=-122.419 ce=(default) hae=5 le=(default)"),
              1u);
    // Only applyCotLocationPollResult makes a polled fix the location in use; pollCotLocation just
    // fills the caller's struct.
    m.machine.applyCotLocationPollResult(true, &location);
    nsm::StateMachine::CotLocation used;
    ASSERT_TRUE(m.machine.getCotLocation(used));
    EXPECT_EQ(used.lat, "37.7749");
    EXPECT_EQ(used.ce, "9");  // an empty polled value falls back to the configured one

    struct Case {
        const char* command;
        const char* line;
    };
    // Each failing command must log exactly one debug line naming its cause. In the last case the
    // lon value appears trimmed in that line.
    for (const auto& c :
         std::vector<Case>{{"echo '[1, 2]'", "CoT location poll: runCmd stdout is not a JSON object"},
                           {"echo '{'", "CoT location poll: failed to parse runCmd stdout as JSON"},
                           {"true", "CoT location poll: runCmd returned empty stdout"},
                           {R"(echo '{"lat": "91", "lon": " 2 "}')",
                            "CoT location poll: invalid or missing lat/lon in stdout (lat=\"91\" lon=\"2\")"}}) {
        node.cot.locationPoll.runCmd = c.command;
        CotMachine failing(node);
        EXPECT_FALSE(failing.machine.pollCotLocation(location)) << c.command;
        EXPECT_EQ(log.count(ILogger::Debug, "nsm", c.line), 1u) << c.command;
    }

    // A failed poll keeps the fix (failClosed) or drops it, and the event its point.
    m.machine.applyCotLocationPollResult(false, nullptr);
    // Machine m keeps the node's default failClosed setting, and its earlier applied fix survives
    // the failed poll.
    EXPECT_TRUE(m.machine.getCotLocation(used));
    node.cot.locationPoll.failClosed = false;
    CotMachine open(node);
    open.machine.applyCotLocationPollResult(false, nullptr);
    // With failClosed off, the fix is dropped, getCotLocation fails and the event carries no
    // point.
    EXPECT_FALSE(open.machine.getCotLocation(used));
    EXPECT_EQ(open.machine.wrapInCot(kPacket).find("<point"), std::string::npos);
}

}  // namespace
