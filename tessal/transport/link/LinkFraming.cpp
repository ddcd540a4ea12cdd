/*
 * Incremental parsers for the link's incoming bytes, each keeping its state between calls so that
 * input can arrive in pieces of any size. MessageReadState counts the bytes still needed for one
 * protocol message: first its header, then the payload length that header declares.
 * WebSocketFrameReader accumulates received bytes and cuts whole frames from them, unmasking each
 * payload into its own buffer. checkFramedMessage checks one complete message's header and total
 * length in a single call. UpgradeHeadReader gathers the HTTP upgrade answer up to its empty line
 * and keeps whatever follows.
 */
#include "tessal/transport/link/LinkFraming.h"

#include <arpa/inet.h>

#include <cstring>

namespace LinkFraming {

// Counts n more bytes read at _position, but never more than are still needed. buffer must hold
// the message from its first byte, because once the header is whole it is validated and converted
// to host order in place. Example: if the header declares payloadLength 20, _needed becomes 20 and
// _total becomes the header size plus 20.
MessageReadState::Step_t MessageReadState::advance(uint8_t* buffer, size_t n, const char*& error) {
    if (n > _needed) {
        n = _needed;
    }
    _position += n;
    _needed -= n;
    if (_needed > 0) {
        return stMore;
    }
    if (!_readingHeader) {
        return stComplete;
    }
    auto* header = reinterpret_cast<ProtocolUtils::MessageHeader*>(buffer);
    if (!header->validate(error)) {
        return stBadHeader;
    }
    header->toHostOrder();
    _headerSeen = true;
    _readingHeader = false;
    _needed = header->payloadLength;
    _total += _needed;
    // A message without payload is whole with its header.
    return _needed == 0 ? stComplete : stMore;
}

// Resets for a new message, starting with its header; _headerSeen is left unchanged.
void MessageReadState::startNext() {
    _needed = ProtocolUtils::kHeaderSize;
    _position = 0;
    _total = ProtocolUtils::kHeaderSize;
    _readingHeader = true;
}

void WebSocketFrameReader::clear() {
    _bytes.clear();
    _start = 0;
    _payload.clear();
}

void WebSocketFrameReader::append(const uint8_t* bytes, size_t count) {
    // The unread tail is moved to the front before appending, so consumed frames do not make
    // _bytes grow without limit.
    if (_start > 0) {
        // What is left is at most the start of one frame: a short move.
        _bytes.erase(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(_start));
        _start = 0;
    }
    _bytes.insert(_bytes.end(), bytes, bytes + count);
}

// Returns a frame only when the buffer holds all of it. frame.payload points into _payload and
// stays valid only until the next call. Example: p[1] = 0xFE means masked with length code 126, so
// the length comes from p[2] and p[3] and the header is 8 bytes long.
WebSocketFrameReader::Result_t WebSocketFrameReader::next(WebSocketFrame& frame, uint64_t maxPayload,
                                                          uint64_t& declared) {
    const uint8_t* p = _bytes.data() + _start;
    const size_t held = buffered();
    if (held < 2) {
        return frIncomplete;
    }
    const uint8_t code = p[1] & 0x7F;
    const bool masked = (p[1] & 0x80) != 0;
    size_t headerLength = 2;
    uint64_t length = code;
    if (code == 126) {
        if (held < 4) {
            return frIncomplete;
        }
        length = (static_cast<uint64_t>(p[2]) << 8) | p[3];
        headerLength = 4;
    } else if (code == 127) {
        if (held < 10) {
            return frIncomplete;
        }
        length = 0;
        for (int i = 2; i < 10; ++i) {
            length = (length << 8) | p[i];
        }
        headerLength = 10;
    }
    // Known as soon as the length is: no waiting for a payload that no
    // router message can fill.
    if (length > maxPayload) {
        declared = length;
        return frTooLong;
    }
    if (masked) {
        headerLength += 4;
    }
    // Writing the test as a subtraction avoids the overflow that adding a 64-bit length to
    // headerLength could cause.
    if (held < headerLength || held - headerLength < length) {
        return frIncomplete;
    }

    _payload.resize(static_cast<size_t>(length));
    const uint8_t* source = p + headerLength;
    if (length > 0) {
        std::memcpy(_payload.data(), source, static_cast<size_t>(length));
    }
    if (masked) {
        const uint8_t* key = p + headerLength - 4;
        for (size_t i = 0; i < _payload.size(); ++i) {
            _payload[i] ^= key[i & 3];
        }
    }
    frame.fin = (p[0] & 0x80) != 0;
    frame.rsv = static_cast<uint8_t>((p[0] >> 4) & 0x07);
    frame.opcode = p[0] & 0x0F;
    frame.masked = masked;
    frame.payload = _payload.data();
    frame.length = _payload.size();

    _start += headerLength + static_cast<size_t>(length);
    if (_start == _bytes.size()) {
        _bytes.clear();
        _start = 0;
    }
    return frFrame;
}

FramedMessage_t checkFramedMessage(const uint8_t* message, size_t length, const char*& error) {
    if (length < ProtocolUtils::kHeaderSize) {
        return fmShort;
    }
    ProtocolUtils::MessageHeader header;
    std::memcpy(&header, message, sizeof(header));
    if (!header.validate(error)) {
        return fmBadHeader;
    }
    // payloadLength was copied without byte swapping, so ntohs yields the declared size. A 12-byte
    // payload needs exactly kHeaderSize + 12 bytes.
    if (length != ProtocolUtils::kHeaderSize + ntohs(header.payloadLength)) {
        return fmLengthMismatch;
    }
    return fmOk;
}

// Once the result is complete or too large it no longer changes, and later bytes are ignored.
// Whichever of "\r\n\r\n" and "\n\n" comes first ends the head, and a head ending beyond
// kMaxUpgradeHead is not accepted.
UpgradeHeadReader::Result_t UpgradeHeadReader::append(const uint8_t* bytes, size_t count) {
    if (_result != uhIncomplete) {
        return _result;
    }
    // The empty line may straddle the previous bytes.
    const size_t from = _head.size() >= 3 ? _head.size() - 3 : 0;
    _head.append(reinterpret_cast<const char*>(bytes), count);
    size_t end = std::string::npos;
    const size_t crlf = _head.find("\r\n\r\n", from);
    if (crlf != std::string::npos) {
        end = crlf + 4;
    }
    const size_t lf = _head.find("\n\n", from);
    if (lf != std::string::npos && (end == std::string::npos || lf + 2 < end)) {
        end = lf + 2;
    }
    if (end != std::string::npos && end <= kMaxUpgradeHead) {
        _rest = _head.substr(end);
        _head.resize(end);
        _result = uhComplete;
    } else if (_head.size() >= kMaxUpgradeHead) {
        _result = uhTooLarge;
    }
    return _result;
}

}  // namespace LinkFraming
