#pragma once

// The router link's readers of what the router sends, kept apart from the
// sockets so that they can be tested and fuzzed alone:
//   MessageReadState      bare messages (tcp and quic links): a 10-byte header,
//                         then its payload, read into one buffer
//   WebSocketFrameReader  WebSocket frames (wss links), from bytes as they come
//   checkFramedMessage    the router message a binary frame carries
//   UpgradeHeadReader     the head of the router's answer to the upgrade
// Each object belongs to one thread (the link's reader); none allocates once
// its buffers have grown to the largest message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessal/transport/link/ProtocolUtils.h"

namespace LinkFraming {

// The reader's receive buffer: room for the largest message.
inline constexpr size_t kReceiveBufferSize = 32768;
static_assert(kReceiveBufferSize >= ProtocolUtils::kMaxMessageSize, "the buffer holds the largest message");

// Longest answer head to the WebSocket upgrade; a longer one is invalid.
inline constexpr size_t kMaxUpgradeHead = 16384;

// Largest payload a WebSocket control frame may carry.
inline constexpr size_t kMaxControlPayload = 125;

// Where the message reader stands in the message at the start of its buffer.
// It always asks for exactly the bytes still missing of the header or of the
// payload, so a buffer of kReceiveBufferSize bytes never overflows.
class MessageReadState {
public:
    enum Step_t { stMore = 0, stComplete = 1, stBadHeader = 2 };

    // Bytes still missing of the current part, and where they go.
    size_t needed() const { return _needed; }
    size_t position() const { return _position; }

    // n (1..needed()) bytes have been written at position(). stComplete: a
    // whole message of total() bytes, its header now in host order, lies at
    // the start of the buffer; call startNext() before reading on.
    // stBadHeader: the header failed the checks, error holds why ("invalid
    // protocol version", "invalid payload size").
    Step_t advance(uint8_t* buffer, size_t n, const char*& error);

    // Ready for the next message's header.
    void startNext();

    size_t total() const { return _total; }
    // Whether this link has delivered a valid header (kept across messages).
    bool headerSeen() const { return _headerSeen; }

private:
    size_t _needed = ProtocolUtils::kHeaderSize;
    size_t _position = 0;
    size_t _total = ProtocolUtils::kHeaderSize;
    bool _readingHeader = true;
    bool _headerSeen = false;
};

// One frame as the reader hands it out. The payload (unmasked) lies in the
// reader and stays valid, and writable, until the next call on it.
struct WebSocketFrame {
    bool fin = false;
    uint8_t rsv = 0;  // the three RSV bits, 0..7
    uint8_t opcode = 0;
    bool masked = false;
    uint8_t* payload = nullptr;
    size_t length = 0;
};

// Collects the bytes read from a wss link and takes whole frames from their
// front, in any of the three length forms, masked or not.
class WebSocketFrameReader {
public:
    enum Result_t { frIncomplete = 0, frFrame = 1, frTooLong = 2 };

    void clear();
    void append(const uint8_t* bytes, size_t count);

    // frFrame: the next whole frame, removed from the buffer. frIncomplete:
    // more bytes are needed. frTooLong: the frame's header declares more than
    // maxPayload bytes (in declared); nothing is removed and the link is to
    // end, without waiting for a payload that cannot be a router message.
    Result_t next(WebSocketFrame& frame, uint64_t maxPayload, uint64_t& declared);

    // Bytes held and not yet taken as frames.
    size_t buffered() const { return _bytes.size() - _start; }

private:
    std::vector<uint8_t> _bytes;  // frames from _start on
    size_t _start = 0;
    std::vector<uint8_t> _payload;  // the last frame's payload, unmasked
};

// What a binary frame's payload (already inverted back) holds.
enum FramedMessage_t {
    fmOk = 0,
    fmShort = 1,           // fewer than the 10 header bytes
    fmBadHeader = 2,       // the header checks failed; error holds why
    fmLengthMismatch = 3,  // not exactly the header and the payload it declares
};

// Tests the header (still in network order) and the length; converts
// nothing.
FramedMessage_t checkFramedMessage(const uint8_t* message, size_t length, const char*& error);

// Collects the router's answer to the upgrade up to its empty line.
class UpgradeHeadReader {
public:
    enum Result_t { uhIncomplete = 0, uhComplete = 1, uhTooLarge = 2 };

    // uhComplete once the empty line has come; head() then holds the head up
    // to and including it and rest() what followed in the same bytes (the
    // start of the first frames). uhTooLarge when kMaxUpgradeHead bytes came
    // without it. Further calls after an end change nothing.
    Result_t append(const uint8_t* bytes, size_t count);

    const std::string& head() const { return _head; }
    const std::string& rest() const { return _rest; }

private:
    std::string _head;
    std::string _rest;
    Result_t _result = uhIncomplete;
};

}  // namespace LinkFraming
