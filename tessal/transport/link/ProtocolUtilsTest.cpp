/*
 * Tests the framing layer. Outbound messages go to a recording queue as a 10-byte header plus
 * compact JSON with sorted keys, and send refuses payloads over the limit or a refusing pool
 * without leaking buffers. writeHeader puts a stream id big-endian before the payload, and header
 * validation reports the version before the length. Inbound getters convert or refuse a value by
 * its JSON type. The queue takes a reference on each buffer it is given and releases them all when
 * destroyed, so pool statistics can show whether a refused send left a buffer behind.
 */
#include "tessal/transport/link/ProtocolUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/pools/BufferPool.h"
#include "common/testing/LogCaptureForTests.h"
#include "tessal/transport/core/IReferencedBufferQueue.h"

using namespace ProtocolUtils;

namespace {

// Keeps every queued buffer (with the reference the queue takes) for a look.
class RecordingBufferQueue : public IReferencedBufferQueue {
public:
    // Gives back the reference that enqueue took on each buffer, so every buffer returns to its
    // pool when the test ends.
    ~RecordingBufferQueue() override {
        for (ReferencedBuffer* b : buffers) {
            b->release();
        }
    }
    // The reference taken here is what keeps the buffer alive once the sender has dropped its own.
    void enqueue(ReferencedBuffer* buffer) override {
        buffer->addRef();
        buffers.push_back(buffer);
    }
    bool isQueueEmpty() override { return buffers.empty(); }

    // A copy of the whole buffer, header included; at() throws for an index that was never queued.
    std::vector<uint8_t> bytes(size_t index) const {
        const SmartBuffer<uint8_t>& d = buffers.at(index)->data();
        return std::vector<uint8_t>(d.data(), d.data() + d.length());
    }
    // Skips the header, so the buffer must hold at least kHeaderSize bytes.
    std::string payloadText(size_t index) const {
        std::vector<uint8_t> b = bytes(index);
        return std::string(b.begin() + kHeaderSize, b.end());
    }

    std::vector<ReferencedBuffer*> buffers;
};

// The pool's count of buffers allocated and not yet released; tests compare it before and after a
// refused send to show nothing leaked.
uint64_t activeBuffers(BufferPool& pool) {
    PoolStats stats;
    pool.getStats(stats);
    return stats.activeObjects;
}

// A received message: the header in host order (as handlers see it) and the
// payload bytes.
ReferencedBuffer* inboundBuffer(BufferPool& pool, const std::string& payload) {
    // Sized for header and payload only, which matches the trailing stream id of 0: no stream-id
    // bytes go between them.
    std::vector<uint8_t> bytes(kHeaderSize + payload.size());
    writeHeader(reinterpret_cast<MessageHeader*>(bytes.data()), 0, MessageType::registerStream_Response, 7,
                reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 0);
    return pool.allocate(bytes.data(), bytes.size());
}

}  // namespace

// With no members the message is only the header. Version 1, flags 0, type 10 as 0A 00,
// transaction 0x01020304 as 04 03 02 01 and length 0 all appear little-endian on this host.
TEST(ProtocolUtilsTest, MessageWithoutMembersIsTheBareHeaderInHostOrder) {
    BufferPool pool;
    RecordingBufferQueue queue;
    OutboundMessage msg(&pool, MessageType::roundtrip_Request, &queue);
    // send returns the number of bytes queued, here the header alone.
    EXPECT_EQ(msg.send(0x01020304), kHeaderSize);
    ASSERT_EQ(queue.buffers.size(), 1u);
    EXPECT_EQ(queue.bytes(0), (std::vector<uint8_t>{0x01, 0x00, 0x0A, 0x00, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00}));
    EXPECT_EQ(queue.buffers[0]->getWriterFlags(), 0u);
    // The sender dropped its own reference; the queue holds the only one.
    EXPECT_EQ(queue.buffers[0]->getReferenceCount(), 1);
}

// Members set in any order come out as compact JSON sorted by key, and setting a key twice keeps
// only the last value.
TEST(ProtocolUtilsTest, PayloadIsCompactWithKeysAscending) {
    BufferPool pool;
    RecordingBufferQueue queue;

    OutboundMessage reg(&pool, MessageType::registerStream_Request, &queue);
    // Set in the order of the message table, not of the keys.
    reg.setString(Keys::kLeafId, "{leaf}");
    reg.setString(Keys::kDeviceId, "dev");
    reg.setString(Keys::kNodeId, "node");
    reg.setString(Keys::kMissionId, "m");
    reg.setString(Keys::kStreamId, "s");
    reg.setValue(Keys::kClientToken, 3);
    reg.setString(Keys::kMulticastReflectRxAddress, "");
    reg.setValue(Keys::kMulticastReflectRxPort, 0);
    reg.setString(Keys::kMulticastReflectTxAddress, "");
    reg.setValue(Keys::kMulticastReflectTxPort, 0);
    reg.setValue(Keys::kForwardToUnicastMesh, false);
    reg.setValue(Keys::kSecurityLevel, 2u);
    reg.setValue(Keys::kClientToken, 4);  // replaces the first
    const std::string regText =
        R"({"clientToken":4,"deviceId":"dev","forwardToUnicastMesh":false,"leafId":"{leaf}","missionId":"m",)"
        R"("multicastReflectRxAddress":"","multicastReflectRxPort":0,"multicastReflectTxAddress":"",)"
        R"("multicastReflectTxPort":0,"nodeId":"node","securityLevel":2,"streamId":"s"})";
    // The return counts the header plus the serialized text, with no separator or terminator
    // between them.
    EXPECT_EQ(reg.send(5), kHeaderSize + regText.size());

    OutboundMessage hello(&pool, MessageType::hello, &queue);
    // A list value is written as a JSON array of its names.
    hello.setValue(Keys::kCapabilities, kHelloCapabilities);
    hello.send(0);

    // Text is written as UTF-8, not escaped; a broken sequence (a group id is
    // outside input) becomes U+FFFD instead of an exception.
    OutboundMessage text(&pool, MessageType::peerAuth_Response, &queue);
    text.setString(Keys::kCert, "caf\xC3\xA9 \xFF!");
    text.send(9);

    ASSERT_EQ(queue.buffers.size(), 3u);
    EXPECT_EQ(queue.payloadText(0), regText);
    // Bytes 8 and 9 hold the payload length, low byte first in host order.
    EXPECT_EQ(queue.bytes(0)[8] | (queue.bytes(0)[9] << 8), static_cast<int>(regText.size()));
    EXPECT_EQ(queue.payloadText(1), R"({"capabilities":["udpStreaming","sharedKeyAes256FullIv","sharedKeyAes256IdxIv",)"
                                    R"("sharedKeyChaCha20FullIv","sharedKeyChaCha20IdxIv","noMessageSigning"]})");
    EXPECT_EQ(queue.payloadText(2), "{\"cert\":\"caf\xC3\xA9 \xEF\xBF\xBD!\"}");
}

// A payload of exactly kMaxPayloadLength is sent whole. One byte more returns 0, queues nothing,
// leaves no pool buffer active and logs one error. A pool at its cap refuses the buffer, so send
// returns 0 there too.
TEST(ProtocolUtilsTest, SendRefusesPayloadsOverTheLimitAndPoolRefusals) {
    BufferPool pool;
    RecordingBufferQueue queue;
    TestSupport::LogCapture log;
    // {"a":"..."} is 8 bytes around the text.
    auto messageWithPayloadOf = [&](size_t payloadBytes) {
        OutboundMessage msg(&pool, MessageType::peerAuth_Response, &queue);
        msg.setString("a", std::string(payloadBytes - 8, 'x'));
        return msg.send(1);
    };

    // A full payload gives kMaxMessageSize, the header plus kMaxPayloadLength.
    EXPECT_EQ(messageWithPayloadOf(kMaxPayloadLength), kMaxMessageSize);
    ASSERT_EQ(queue.buffers.size(), 1u);
    EXPECT_EQ(queue.bytes(0)[8] | (queue.bytes(0)[9] << 8), kMaxPayloadLength);

    const uint64_t active = activeBuffers(pool);
    // One byte over: 0 is returned and the active buffer count is unchanged, so the refusal
    // allocates nothing or releases what it allocated.
    EXPECT_EQ(messageWithPayloadOf(kMaxPayloadLength + 1), 0u);
    EXPECT_EQ(queue.buffers.size(), 1u);
    EXPECT_EQ(activeBuffers(pool), active);
    // Type 25 is peerAuth_Response, and 31745 is kMaxPayloadLength + 1, which puts the limit at
    // 31744 (0x7C00).
    EXPECT_EQ(
        log.countContaining(ILogger::Error, "message type 25 with 31745 payload bytes exceeds the limit - not sent"),
        1u);

    // Caps the pool at the buffers already out, so the next allocation is refused; even a bare
    // header is then not sent.
    pool.setMaxActiveObjects(active);
    OutboundMessage refused(&pool, MessageType::hello, &queue);
    EXPECT_EQ(refused.send(0), 0u);
    EXPECT_EQ(queue.buffers.size(), 1u);
}

// Writes type 9 and length 5 in host order. The length covers the 2-byte stream id 0x0102, stored
// big-endian as 01 02, and the 3 data bytes that follow.
TEST(ProtocolUtilsTest, WriteHeaderPutsTheStreamIdBigEndianFirst) {
    const uint8_t data[] = {0xAA, 0xBB, 0xCC};
    std::vector<uint8_t> bytes(kHeaderSize + kStreamIdSize + sizeof(data));
    ASSERT_TRUE(writeHeader(reinterpret_cast<MessageHeader*>(bytes.data()), 0, MessageType::forwardStreamMessage, 0,
                            data, sizeof(data), 0x0102));
    // Unconverted, as the UDP streamer sends it: type and length little-endian
    // on this host, the stream id big-endian.
    EXPECT_EQ(bytes,
              (std::vector<uint8_t>{0x01, 0x00, 0x09, 0x00, 0, 0, 0, 0, 0x05, 0x00, 0x01, 0x02, 0xAA, 0xBB, 0xCC}));

    // The stream id counts toward the limit.
    std::vector<uint8_t> big(kMaxMessageSize + kStreamIdSize);
    std::vector<uint8_t> body(kMaxPayloadLength);
    auto* header = reinterpret_cast<MessageHeader*>(big.data());
    // 2 bytes short of the limit, plus the 2-byte stream id, is exactly kMaxPayloadLength, so the
    // header is written with that length.
    EXPECT_TRUE(writeHeader(header, 0, MessageType::forwardStreamMessage, 0, body.data(), body.size() - 2, 9));
    EXPECT_EQ(header->payloadLength, kMaxPayloadLength);
    // Zeroes the buffer so the next, failing call can be shown to write nothing.
    big.assign(big.size(), 0);
    // One byte more passes the limit: writeHeader returns false and big[0], the version byte,
    // stays 0.
    EXPECT_FALSE(writeHeader(header, 0, MessageType::forwardStreamMessage, 0, body.data(), body.size() - 1, 9));
    EXPECT_EQ(big[0], 0);
}

// Each case is a header in network order. A valid one leaves the error pointer alone, and an
// invalid one names its error. The case with both a bad version and a bad length shows the version
// is tested first.
TEST(ProtocolUtilsTest, HeaderValidationTestsTheVersionFirst) {
    struct Case {
        uint8_t version;
        uint8_t flags;
        uint16_t lengthOnWire;  // big-endian on the wire
        const char* error;      // null: valid
    };
    for (const auto& c : std::vector<Case>{
             {1, 0, 0, nullptr},
             {1, 0xFF, 0x7C00, nullptr},  // flags are not interpreted
             {1, 0, 0x7C01, "invalid payload size"},
             {1, 0, 0xFFFF, "invalid payload size"},
             {0, 0, 0, "invalid protocol version"},
             {2, 0, 0x7C01, "invalid protocol version"},
         }) {
        // Type 0x0013 and transaction 0x00000102 are big-endian, and the length is split high byte
        // first, as on the wire.
        uint8_t wire[kHeaderSize] = {c.version,
                                     c.flags,
                                     0x00,
                                     0x13,
                                     0,
                                     0,
                                     0x01,
                                     0x02,
                                     static_cast<uint8_t>(c.lengthOnWire >> 8),
                                     static_cast<uint8_t>(c.lengthOnWire)};
        // A sentinel that shows validate writes the error only when it returns false.
        const char* error = "untouched";
        // Validation runs on the header still in network order, before toHostOrder.
        const bool valid = reinterpret_cast<const MessageHeader*>(wire)->validate(error);
        SCOPED_TRACE(testing::Message() << int(c.version) << " " << c.lengthOnWire);
        if (c.error == nullptr) {
            EXPECT_TRUE(valid);
            EXPECT_STREQ(error, "untouched");
        } else {
            EXPECT_FALSE(valid);
            EXPECT_STREQ(error, c.error);
        }
    }

    // toHostOrder converts type, transaction id and length in place: 0x0013 is hello, and 7C 00
    // becomes 0x7C00.
    uint8_t wire[kHeaderSize] = {1, 0, 0x00, 0x13, 0x01, 0x02, 0x03, 0x04, 0x7C, 0x00};
    auto* header = reinterpret_cast<MessageHeader*>(wire);
    header->toHostOrder();
    EXPECT_EQ(header->version, 1);
    EXPECT_EQ(header->type, static_cast<uint16_t>(MessageType::hello));
    EXPECT_EQ(header->transactionId, 0x01020304u);
    EXPECT_EQ(header->payloadLength, 0x7C00);
}

// getU16 and getNumber take any number, truncated toward zero and wrapped to their width. getU16
// also takes a boolean as 0 or 1. Strings, null, arrays, objects, missing keys and numbers out of
// range return false and leave the output untouched.
TEST(ProtocolUtilsTest, GettersConvertOrFailByType) {
    BufferPool pool;
    ReferencedBuffer* buffer = inboundBuffer(
        pool, R"({"big":70000,"neg":-1,"float":2.9,"negFloat":-2.9,"huge":1e300,"edge":18446744073709551615,)"
              R"("t":true,"s":"x","null":null,"arr":[1],"obj":{"a":1}})");
    InboundMessage msg(buffer);
    ASSERT_TRUE(msg.parsePayload());

    struct U16Case {
        const char* key;
        bool ok;
        uint16_t value;
    };
    // Worked values: 70000 - 65536 = 4464; -1 wraps to 0xFFFF; 2.9 truncates to 2; -2.9 truncates
    // to -2, which is 0xFFFE; 1e300 is refused; UINT64_MAX wraps to 0xFFFF.
    for (const auto& c : std::vector<U16Case>{{"big", true, 4464},
                                              {"neg", true, 0xFFFF},
                                              {"float", true, 2},
                                              {"negFloat", true, 0xFFFE},
                                              {"huge", false, 0},
                                              {"edge", true, 0xFFFF},
                                              {"t", true, 1},
                                              {"s", false, 0},
                                              {"null", false, 0},
                                              {"arr", false, 0},
                                              {"obj", false, 0},
                                              {"missing", false, 0}}) {
        uint16_t out = 12345;
        EXPECT_EQ(msg.getU16(c.key, out), c.ok) << c.key;
        // On failure the output must still hold 12345, so a getter that fails writes nothing.
        EXPECT_EQ(out, c.ok ? c.value : 12345) << c.key;
    }

    struct NumberCase {
        const char* key;
        bool ok;
        uint64_t value;
    };
    // getNumber wraps negatives to 64 bits (-1 is UINT64_MAX) and, unlike getU16, refuses a
    // boolean.
    for (const auto& c : std::vector<NumberCase>{{"big", true, 70000},
                                                 {"neg", true, UINT64_MAX},
                                                 {"float", true, 2},
                                                 {"negFloat", true, static_cast<uint64_t>(-2)},
                                                 {"huge", false, 0},
                                                 {"edge", true, UINT64_MAX},
                                                 {"t", false, 0},
                                                 {"s", false, 0},
                                                 {"obj", false, 0},
                                                 {"missing", false, 0}}) {
        uint64_t out = 12345;
        EXPECT_EQ(msg.getNumber(c.key, out), c.ok) << c.key;
        EXPECT_EQ(out, c.ok ? c.value : 12345u) << c.key;
    }

    std::string text = "kept";
    EXPECT_TRUE(msg.getString("s", text));
    EXPECT_EQ(text, "x");
    text = "kept";
    // A number under a string getter fails and, like a missing key, leaves the text as it was.
    EXPECT_FALSE(msg.getString("big", text));
    EXPECT_FALSE(msg.getString("missing", text));
    EXPECT_EQ(text, "kept");
    // The InboundMessage does not release the buffer here; the test drops the reference
    // inboundBuffer's allocation gave it.
    buffer->release();
}

// Refuses empty text, truncated JSON, anything after the value (even one NUL byte) and nesting
// 10000 deep, leaving the payload null. Valid JSON that is no object parses, but no getter then
// finds anything.
TEST(ProtocolUtilsTest, ParsePayloadRefusesWhatIsNoUsableJson) {
    BufferPool pool;
    struct Case {
        std::string payload;
        bool parses;
    };
    for (const auto& c : std::vector<Case>{
             {"", false},
             {"{\"a\":", false},
             {"{\"a\":1} x", false},
             {std::string("{\"a\":1}\0", 8), false},
             {std::string(10000, '[') + std::string(10000, ']'), false},
             // Valid but no object: parses, and then no getter finds anything.
             {"[1,2]", true},
             {"\"s\"", true},
             {"{\"s\":\"x\"}", true},
         }) {
        ReferencedBuffer* buffer = inboundBuffer(pool, c.payload);
        InboundMessage msg(buffer);
        // Only the first 20 characters are printed, so the 20000-character case stays readable.
        EXPECT_EQ(msg.parsePayload(), c.parses) << c.payload.substr(0, 20);
        std::string s = "kept";
        uint16_t u = 1;
        uint64_t n = 1;
        const bool isObject = msg.getPayload().is_object();
        // A string lookup succeeds exactly when the payload is an object, which here always holds
        // "s".
        EXPECT_EQ(msg.getString("s", s), isObject);
        // "s" is a string, so the numeric getters fail whether or not the payload parsed.
        EXPECT_FALSE(msg.getU16("s", u));
        EXPECT_FALSE(msg.getNumber("s", n));
        if (!c.parses) {
            EXPECT_TRUE(msg.getPayload().is_null());
        }
        buffer->release();
    }

    // A header that counts more bytes than the buffer holds.
    ReferencedBuffer* shortBuffer = inboundBuffer(pool, "{\"s\":\"x\"}");
    // One byte short: the header's length now counts more bytes than the buffer holds.
    shortBuffer->data().setLength(shortBuffer->data().length() - 1);
    InboundMessage truncated(shortBuffer);
    EXPECT_FALSE(truncated.parsePayload());
    // Shorter than a header: parsing must fail without reading past the data.
    shortBuffer->data().setLength(kHeaderSize - 1);
    EXPECT_FALSE(truncated.parsePayload());
    shortBuffer->release();
}
