#include "tessal/transport/link/ProtocolUtils.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <exception>

#include "common/base/Logging.h"
#include "common/pools/BufferPool.h"
#include "config/ConfigurationObjectBase.h"
#include "tessal/transport/core/IReferencedBufferQueue.h"

namespace ProtocolUtils {

namespace {

constexpr const char* kProtocolUtilsTag = "ProtocolUtils";

// The truncated value of a floating number as 64 bits (a negative one as its
// two's complement), or false when the truncation fits neither the signed nor
// the unsigned 64-bit range (converting it would be undefined).
bool truncatedFloatBits(double value, uint64_t& bits) {
    const double t = std::trunc(value);
    // -2^63 and 2^64 are exact doubles: compare with them, not with the
    // integer limits, which round when converted.
    if (!(t >= -9223372036854775808.0 && t < 18446744073709551616.0)) {
        return false;
    }
    bits = (t < 0) ? static_cast<uint64_t>(static_cast<int64_t>(t)) : static_cast<uint64_t>(t);
    return true;
}

// The 64 bits the getters take from a member: an integer as it is, a
// floating number truncated, a boolean as 0 or 1 when takeBoolean; false for
// anything else.
bool numberBits(const nlohmann::json& v, bool takeBoolean, uint64_t& bits) {
    if (v.is_number_unsigned()) {
        bits = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        bits = static_cast<uint64_t>(v.get<int64_t>());
    } else if (v.is_number_float()) {
        return truncatedFloatBits(v.get<double>(), bits);
    } else if (takeBoolean && v.is_boolean()) {
        bits = v.get<bool>() ? 1 : 0;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool MessageHeader::validate(const char*& error) const {
    if (version != kProtocolVersion) {
        error = "invalid protocol version";
        return false;
    }
    if (ntohs(payloadLength) > kMaxPayloadLength) {
        error = "invalid payload size";
        return false;
    }
    return true;
}

void MessageHeader::toHostOrder() {
    type = ntohs(type);
    transactionId = ntohl(transactionId);
    payloadLength = ntohs(payloadLength);
}

bool writeHeader(MessageHeader* header, uint8_t flags, MessageType type, uint32_t transactionId, const uint8_t* payload,
                 size_t length, uint16_t streamId) {
    const size_t payloadLength = length + ((streamId != 0) ? kStreamIdSize : 0);
    if (payloadLength > kMaxPayloadLength) {
        return false;
    }
    header->version = kProtocolVersion;
    header->flags = flags;
    header->type = static_cast<uint16_t>(type);
    header->transactionId = transactionId;
    header->payloadLength = static_cast<uint16_t>(payloadLength);
    uint8_t* body = reinterpret_cast<uint8_t*>(header) + kHeaderSize;
    if (streamId != 0) {
        body[0] = static_cast<uint8_t>(streamId >> 8);
        body[1] = static_cast<uint8_t>(streamId);
        body += kStreamIdSize;
    }
    if (length > 0) {
        std::memcpy(body, payload, length);
    }
    return true;
}

// ---- InboundMessage ---------------------------------------------------------

InboundMessage::InboundMessage(ReferencedBuffer* buffer) : _buffer(buffer) {}

bool InboundMessage::parsePayload() {
    _payload = nullptr;
    if (_buffer == nullptr || _buffer->data().length() < kHeaderSize) {
        return false;
    }
    const uint8_t* bytes = _buffer->data().data();
    const auto* header = reinterpret_cast<const MessageHeader*>(bytes);
    const size_t length = header->payloadLength;
    if (length == 0 || _buffer->data().length() - kHeaderSize < length) {
        return false;
    }
    nlohmann::json parsed;
    if (!ConfigurationObjects::parseJsonText(reinterpret_cast<const char*>(bytes + kHeaderSize), length, parsed)) {
        return false;
    }
    _payload = std::move(parsed);
    return true;
}

const nlohmann::json* InboundMessage::findMember(const char* key) const {
    if (!_payload.is_object()) {
        return nullptr;
    }
    auto it = _payload.find(key);
    return (it != _payload.end()) ? &*it : nullptr;
}

bool InboundMessage::getString(const char* key, std::string& out) const {
    const nlohmann::json* v = findMember(key);
    if (v == nullptr || !v->is_string()) {
        return false;
    }
    out = v->get_ref<const std::string&>();
    return true;
}

bool InboundMessage::getU16(const char* key, uint16_t& out) const {
    const nlohmann::json* v = findMember(key);
    uint64_t bits = 0;
    if (v == nullptr || !numberBits(*v, true, bits)) {
        return false;
    }
    out = static_cast<uint16_t>(bits);
    return true;
}

bool InboundMessage::getNumber(const char* key, uint64_t& out) const {
    const nlohmann::json* v = findMember(key);
    uint64_t bits = 0;
    if (v == nullptr || !numberBits(*v, false, bits)) {
        return false;
    }
    out = bits;
    return true;
}

// ---- OutboundMessage --------------------------------------------------------

OutboundMessage::OutboundMessage(BufferPool* pool, MessageType type, IReferencedBufferQueue* queue)
    : _pool(pool), _type(type), _queue(queue) {}

void OutboundMessage::setString(const char* key, const std::string& text) {
    _payload[key] = text;
    _hasPayload = true;
}

void OutboundMessage::setValue(const char* key, nlohmann::json value) {
    _payload[key] = std::move(value);
    _hasPayload = true;
}

size_t OutboundMessage::send(uint32_t transactionId) {
    // Called from the link's tasks: nothing may be thrown out of here (an
    // allocation failure while serialising is the one thing that could).
    try {
        std::string text;
        if (_hasPayload) {
            text = _payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        if (text.size() > kMaxPayloadLength) {
            // The 16-bit length would wrap and the router would lose the
            // framing of every message after this one.
            TESSAL_LOGE(kProtocolUtilsTag, "{%p} message type %u with %zu payload bytes exceeds the limit - not sent",
                        static_cast<void*>(this), static_cast<unsigned>(_type), text.size());
            return 0;
        }
        ReferencedBuffer* buffer = _pool->allocate(nullptr, kHeaderSize + text.size());
        if (buffer == nullptr) {
            return 0;
        }
        writeHeader(reinterpret_cast<MessageHeader*>(buffer->data().data()), 0, _type, transactionId,
                    reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
        const size_t queued = buffer->data().length();
        _queue->enqueue(buffer);
        buffer->release();
        return queued;
    } catch (const std::exception& e) {
        TESSAL_LOGE(kProtocolUtilsTag, "{%p} message type %u not sent: %s", static_cast<void*>(this),
                    static_cast<unsigned>(_type), e.what());
        return 0;
    }
}

}  // namespace ProtocolUtils
