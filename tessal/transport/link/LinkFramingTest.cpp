/*
 * Unit tests for the link's framing readers, each fed the bytes the router could send, built by
 * the test wire helpers. The message reader is driven as the link's reader drives it, in reads of
 * varying size into one receive buffer, and must yield the same messages whatever the split. The
 * frame reader gets every length form, masked and unmasked, in pieces, plus oversized declarations
 * that must be refused from the header alone. The framed-message check and the upgrade-head reader
 * are run over a table of good and bad inputs and over every split point.
 */
#include "tessal/transport/link/LinkFraming.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "tessal/transport/testing/TestRouterWire.h"

namespace {

namespace Wire = TestSupport::RouterWire;
using LinkFraming::MessageReadState;
using LinkFraming::UpgradeHeadReader;
using LinkFraming::WebSocketFrame;
using LinkFraming::WebSocketFrameReader;

// Feeds the bytes to a message read state in reads of at most `chunk`
// bytes, as the reader would; returns the messages completed (header in host
// order) or stops at a bad header, putting its text in error.
std::vector<std::string> readMessages(const std::string& bytes, size_t chunk, std::string* error = nullptr) {
    std::vector<uint8_t> buffer(LinkFraming::kReceiveBufferSize);
    MessageReadState state;
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
        // Each read is capped by needed(), so it never runs past the current header or payload and
        // the buffer of kReceiveBufferSize bytes cannot overflow even with a chunk of 4096.
        const size_t n = std::min({chunk, state.needed(), bytes.size() - at});
        std::memcpy(buffer.data() + state.position(), bytes.data() + at, n);
        at += n;
        const char* why = nullptr;
        const auto step = state.advance(buffer.data(), n, why);
        if (step == MessageReadState::stBadHeader) {
            if (error != nullptr) {
                *error = why;
            }
            // Stop at the first bad header: messages completed before it are still returned, and
            // nothing after it is read.
            break;
        }
        if (step == MessageReadState::stComplete) {
            // Copy the message out before startNext(), since the next message is written over the
            // start of the same buffer.
            out.emplace_back(reinterpret_cast<const char*>(buffer.data()), state.total());
            state.startNext();
        }
    }
    return out;
}

// Copies the payload, which stays valid only until the reader's next call.
std::string text(const WebSocketFrame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.payload), frame.length);
}

}  // namespace

TEST(LinkFramingTest, MessagesAreAssembledWhateverTheReadSizes) {
    const std::string stream = Wire::message(19, 0, R"({"a":1})") + Wire::message(17, 7, "") +
                               Wire::message(9, 0, std::string(300, 'x'));
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{10}, size_t{4096}}) {
        const auto messages = readMessages(stream, chunk);
        ASSERT_EQ(messages.size(), 3u) << chunk;
        // Host order: the type reads as a plain number.
        const auto* first = reinterpret_cast<const ProtocolUtils::MessageHeader*>(messages[0].data());
        // A type of 19 would read as a different number had the header been left in network order.
        EXPECT_EQ(first->type, 19);
        EXPECT_EQ(messages[0].substr(10), R"({"a":1})");
        // A message without payload is whole with its header.
        const auto* second = reinterpret_cast<const ProtocolUtils::MessageHeader*>(messages[1].data());
        EXPECT_EQ(messages[1].size(), 10u);
        EXPECT_EQ(second->transactionId, 7u);
        // 300 payload bytes plus the 10-byte header give 310.
        EXPECT_EQ(messages[2].size(), 310u);
    }

    // The largest message fills the buffer's first 31754 bytes.
    const auto largest = readMessages(Wire::message(9, 0, std::string(0x7C00, 'y')), 4096);
    ASSERT_EQ(largest.size(), 1u);
    // 0x7C00 is 31744 payload bytes; with the 10-byte header that is 31754, exactly
    // kMaxMessageSize.
    EXPECT_EQ(largest[0].size(), ProtocolUtils::kMaxMessageSize);
}

TEST(LinkFramingTest, BadHeadersStopTheReader) {
    struct Case {
        std::string bytes;
        const char* error;
    };
    // 0x7C01 is one above kMaxPayloadLength, so a case reports the length error only when its
    // version passes, as validate tests the version first; the third case fails on its second
    // message.
    for (const auto& c : std::vector<Case>{
             {Wire::message(19, 0, "", true, 2, 0x7C01), "invalid protocol version"},
             {Wire::message(19, 0, "", true, 1, 0x7C01), "invalid payload size"},
             {Wire::message(19, 0, "{}") + Wire::message(19, 0, "", true, 0), "invalid protocol version"},
         }) {
        std::string error;
        readMessages(c.bytes, 7, &error);
        EXPECT_EQ(error, c.error);
    }

    MessageReadState state;
    EXPECT_FALSE(state.headerSeen());
    std::vector<uint8_t> buffer(LinkFraming::kReceiveBufferSize);
    const std::string ok = Wire::message(19, 0, "{}");
    std::memcpy(buffer.data(), ok.data(), 10);
    const char* why = nullptr;
    EXPECT_EQ(state.advance(buffer.data(), 10, why), MessageReadState::stMore);
    EXPECT_TRUE(state.headerSeen());
    // The header declares the two bytes of "{}", so the state now asks for exactly those.
    EXPECT_EQ(state.needed(), 2u);
}

TEST(LinkFramingTest, FramesInEveryFormAndSplitAnyway) {
    std::vector<Wire::Frame> sent;
    for (bool masked : {false, true}) {
        for (auto form : {Wire::lfShortest, Wire::lf16, Wire::lf64}) {
            Wire::Frame f;
            f.masked = masked;
            f.lengthForm = form;
            f.payload = "payload " + std::to_string(sent.size());
            sent.push_back(f);
        }
    }
    Wire::Frame ping;
    ping.opcode = Wire::opPing;
    ping.payload = "abc";
    sent.push_back(ping);
    Wire::Frame empty;
    sent.push_back(empty);
    std::string bytes;
    for (const auto& f : sent) {
        bytes += Wire::buildFrame(f);
    }

    // Reads of one byte, of five bytes and of the whole stream at once must yield the same frames.
    for (size_t chunk : {size_t{1}, size_t{5}, bytes.size()}) {
        WebSocketFrameReader reader;
        std::vector<std::string> payloads;
        std::vector<uint8_t> opcodes;
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            reader.append(reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min(chunk, bytes.size() - at));
            WebSocketFrame frame;
            uint64_t declared = 0;
            // Drains every whole frame the appended bytes complete; frIncomplete ends the loop
            // until the next append.
            while (reader.next(frame, ProtocolUtils::kMaxMessageSize, declared) == WebSocketFrameReader::frFrame) {
                EXPECT_TRUE(frame.fin);
                EXPECT_EQ(frame.rsv, 0);
                payloads.push_back(text(frame));
                opcodes.push_back(frame.opcode);
            }
        }
        ASSERT_EQ(payloads.size(), sent.size()) << chunk;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(payloads[i], sent[i].payload) << chunk << " " << i;
            EXPECT_EQ(opcodes[i], sent[i].opcode);
        }
        // Nothing is left over once every frame has been taken.
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(LinkFramingTest, FrameBitsAndOversizedDeclarations) {
    WebSocketFrameReader reader;
    Wire::Frame odd;
    odd.fin = false;
    odd.rsv = 5;
    odd.opcode = 0xB;
    odd.payload = "x";
    const std::string oddBytes = Wire::buildFrame(odd);
    reader.append(reinterpret_cast<const uint8_t*>(oddBytes.data()), oddBytes.size());
    WebSocketFrame frame;
    uint64_t declared = 0;
    // Unusual fin, RSV and opcode values are handed out as they are; the reader does not judge
    // them.
    ASSERT_EQ(reader.next(frame, 100, declared), WebSocketFrameReader::frFrame);
    EXPECT_FALSE(frame.fin);
    EXPECT_EQ(frame.rsv, 5);
    EXPECT_EQ(frame.opcode, 0xB);

    // Refused as soon as the length is known: here the 64-bit form's header
    // alone, no payload at all.
    for (uint64_t length : {uint64_t{31755}, uint64_t{1} << 40, ~uint64_t{0}}) {
        Wire::Frame big;
        big.lengthForm = Wire::lf64;
        big.declaredLength = length;
        // Two header bytes and the 8-byte length of the 64-bit form make these 10 bytes, with no
        // mask and no payload.
        const std::string head = Wire::buildFrame(big).substr(0, 10);
        WebSocketFrameReader fresh;
        fresh.append(reinterpret_cast<const uint8_t*>(head.data()), head.size());
        ASSERT_EQ(fresh.next(frame, ProtocolUtils::kMaxMessageSize, declared), WebSocketFrameReader::frTooLong);
        EXPECT_EQ(declared, length);
        // A refused frame stays in the buffer untouched.
        EXPECT_EQ(fresh.buffered(), 10u);
    }
    // Exactly the largest message is taken.
    Wire::Frame largest;
    largest.payload = std::string(ProtocolUtils::kMaxMessageSize, 'z');
    const std::string largestBytes = Wire::buildFrame(largest);
    WebSocketFrameReader fresh;
    fresh.append(reinterpret_cast<const uint8_t*>(largestBytes.data()), largestBytes.size());
    EXPECT_EQ(fresh.next(frame, ProtocolUtils::kMaxMessageSize, declared), WebSocketFrameReader::frFrame);
    EXPECT_EQ(frame.length, ProtocolUtils::kMaxMessageSize);
}

TEST(LinkFramingTest, FramedMessageChecks) {
    struct Case {
        std::string message;
        LinkFraming::FramedMessage_t expected;
        const char* error;
    };
    // "123456789" has 9 bytes, one short of the header; a message with trailing bytes, or
    // declaring 3 bytes for a 2-byte payload, is a length mismatch.
    for (const auto& c : std::vector<Case>{
             {Wire::message(19, 0, "{}"), LinkFraming::fmOk, ""},
             {Wire::message(19, 0, ""), LinkFraming::fmOk, ""},
             {"123456789", LinkFraming::fmShort, ""},
             {"", LinkFraming::fmShort, ""},
             {Wire::message(19, 0, "{}", true, 0xFE), LinkFraming::fmBadHeader, "invalid protocol version"},
             {Wire::message(19, 0, "{}", true, 1, 0x7C01), LinkFraming::fmBadHeader, "invalid payload size"},
             {Wire::message(19, 0, "{}") + "x", LinkFraming::fmLengthMismatch, ""},
             {Wire::message(19, 0, "{}", true, 1, 3), LinkFraming::fmLengthMismatch, ""},
         }) {
        // Starts as "" so that cases where the check sets no error compare equal.
        const char* why = "";
        EXPECT_EQ(LinkFraming::checkFramedMessage(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size(),
                                                  why),
                  c.expected);
        EXPECT_STREQ(why, c.error);
    }
}

TEST(LinkFramingTest, UpgradeHeadUpToItsEmptyLine) {
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    const std::string frames = "\x82\x02hi";
    const std::string all = head + frames;
    // Every split, including one inside the empty line.
    for (size_t split = 0; split <= all.size(); ++split) {
        UpgradeHeadReader reader;
        auto r = reader.append(reinterpret_cast<const uint8_t*>(all.data()), split);
        if (r != UpgradeHeadReader::uhComplete) {
            r = reader.append(reinterpret_cast<const uint8_t*>(all.data()) + split, all.size() - split);
        }
        ASSERT_EQ(r, UpgradeHeadReader::uhComplete) << split;
        EXPECT_EQ(reader.head(), head) << split;
        // Bytes after the empty line of the completing read are kept.
        EXPECT_EQ(reader.rest(), split < head.size() ? frames : all.substr(head.size(), split - head.size()));
    }

    UpgradeHeadReader bare;
    // Bare LF line endings end the head as well; the 29 bytes are the 28 of the head and the "z"
    // after it.
    EXPECT_EQ(bare.append(reinterpret_cast<const uint8_t*>("HTTP/1.1 301 X\nLocation: a\n\nz"), 29),
              UpgradeHeadReader::uhComplete);
    EXPECT_EQ(bare.rest(), "z");

    UpgradeHeadReader endless;
    // Each line is 1012 bytes: 16 lines make 16192, under kMaxUpgradeHead, and the 17th goes past
    // it, within the loop's 20.
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    UpgradeHeadReader::Result_t r = UpgradeHeadReader::uhIncomplete;
    for (int i = 0; i < 20 && r == UpgradeHeadReader::uhIncomplete; ++i) {
        r = endless.append(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    }
    EXPECT_EQ(r, UpgradeHeadReader::uhTooLarge);
    // After uhTooLarge even the empty line changes nothing.
    EXPECT_EQ(endless.append(reinterpret_cast<const uint8_t*>("\r\n\r\n"), 4), UpgradeHeadReader::uhTooLarge);
}
