#pragma once

// The messages a router link exchanges with a Keltohub router: a 10-byte
// header, then a compact JSON object, a stream message body (a big-endian
// 16-bit stream id and the stream's bytes) or nothing.
//
// Byte order: senders build the header's type, transaction id and length in
// host order. On the stream link the link's writer (TcpSslSocketWriter) turns
// them to network order just before writing; nothing else converts an
// outbound header. The shared-key UDP streamer sends stream messages as they
// are built, so their header leaves in host order. Received headers arrive in
// network order, are validated as they are and converted in place
// (MessageHeader::toHostOrder); handlers see host order.
//
// InboundMessage and OutboundMessage live on the stack of one task of the
// link's executor and are not shared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class BufferPool;
class IReferencedBufferQueue;
class ReferencedBuffer;

namespace ProtocolUtils {

inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kHeaderSize = 10;
// The receiving side refuses a longer payload.
inline constexpr uint16_t kMaxPayloadLength = 0x7C00;
inline constexpr size_t kMaxMessageSize = kHeaderSize + kMaxPayloadLength;
// The stream id that opens a stream message's payload.
inline constexpr size_t kStreamIdSize = 2;

enum class MessageType : uint16_t {
    registerStream_Request = 1,
    registerStream_Response = 2,
    unregisterStream_Request = 3,
    unregisterStream_Response = 4,
    blockStream_Response = 6,
    unblockStream_Response = 8,
    forwardStreamMessage = 9,
    roundtrip_Request = 10,
    roundtrip_Response = 11,
    serverMediaStreamingInfo = 16,
    enableUdpStreaming = 17,
    disableUdpStreaming = 18,
    hello = 19,
    udpStreamingSenderReport = 20,
    udpStreamingReceiverReport = 21,
    udpStreamingProbe_Request = 22,
    peerAuth_Request = 24,
    peerAuth_Response = 25,
};

// Member names of the JSON payloads.
namespace Keys {
// registerStream_Request
inline constexpr char kLeafId[] = "leafId";
inline constexpr char kDeviceId[] = "deviceId";
inline constexpr char kNodeId[] = "nodeId";
inline constexpr char kMissionId[] = "missionId";
inline constexpr char kStreamId[] = "streamId";
inline constexpr char kClientToken[] = "clientToken";
inline constexpr char kMulticastReflectRxAddress[] = "multicastReflectRxAddress";
inline constexpr char kMulticastReflectRxPort[] = "multicastReflectRxPort";
inline constexpr char kMulticastReflectTxAddress[] = "multicastReflectTxAddress";
inline constexpr char kMulticastReflectTxPort[] = "multicastReflectTxPort";
inline constexpr char kForwardToUnicastMesh[] = "forwardToUnicastMesh";
inline constexpr char kSecurityLevel[] = "securityLevel";
// registerStream_Response, unregisterStream_Request
inline constexpr char kResult[] = "result";
inline constexpr char kServerToken[] = "serverToken";
// roundtrip_Request, roundtrip_Response
inline constexpr char kClientTs[] = "clientTs";
inline constexpr char kSkuUdpRxOk[] = "skuUdpRxOk";
inline constexpr char kSkuUdpLastRxTs[] = "skuUdpLastRxTs";
inline constexpr char kServerIoRxTsNs[] = "serverIoRxTsNs";
inline constexpr char kServerIoTxTsNs[] = "serverIoTxTsNs";
// serverMediaStreamingInfo
inline constexpr char kCryptoType[] = "cryptoType";
inline constexpr char kSessionId[] = "sessionId";
inline constexpr char kLastCtr[] = "lastCtr";
inline constexpr char kAddress[] = "address";
inline constexpr char kPort[] = "port";
inline constexpr char kKeepaliveIntervalSecs[] = "keepaliveIntervalSecs";
inline constexpr char kStreamingPwd[] = "streamingPwd";
inline constexpr char kBytesInIvField[] = "bytesInIvField";
// hello
inline constexpr char kCapabilities[] = "capabilities";
// peerAuth_Request, peerAuth_Response
inline constexpr char kMaterial[] = "material";
inline constexpr char kCert[] = "cert";
inline constexpr char kSig[] = "sig";
}  // namespace Keys

// What the link's hello announces, always all of them, in this order.
inline constexpr std::array<const char*, 6> kHelloCapabilities{
    "udpStreaming",           "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv", "sharedKeyChaCha20FullIv",
    "sharedKeyChaCha20IdxIv", "noMessageSigning",
};

#pragma pack(push, 1)
// The header as it lies at the start of a message buffer.
struct MessageHeader {
    uint8_t version;
    uint8_t flags;  // 0 when sent, not interpreted on receipt
    uint16_t type;
    uint32_t transactionId;  // 0 outside request/response pairs
    uint16_t payloadLength;

    // On a received header still in network order. The version is tested
    // first ("invalid protocol version"), then the length ("invalid payload
    // size"); error receives the text on false.
    bool validate(const char*& error) const;

    // Type, transaction id and length from network to host order, in place.
    void toHostOrder();
};
#pragma pack(pop)
static_assert(sizeof(MessageHeader) == kHeaderSize, "the header is 10 bytes on the wire");

// Fills a header in host order (version 1) at the start of a message buffer
// and copies the payload behind it. With a stream id other than 0 the id goes
// big-endian at offset 10, the payload at offset 12 and the length field
// counts both. The buffer holds at least kHeaderSize (+ kStreamIdSize) +
// length bytes. False, writing nothing, when the payload would not fit the
// length field's limit.
bool writeHeader(MessageHeader* header, uint8_t flags, MessageType type, uint32_t transactionId, const uint8_t* payload,
                 size_t length, uint16_t streamId);

// One received message. The buffer (not owned) begins with the header, already
// in host order; whoever made the wrapper releases the buffer.
class InboundMessage {
public:
    explicit InboundMessage(ReferencedBuffer* buffer);
    virtual ~InboundMessage() = default;
    InboundMessage(const InboundMessage&) = delete;
    InboundMessage& operator=(const InboundMessage&) = delete;

    ReferencedBuffer* getBuffer() const { return _buffer; }

    // Strict JSON from the payload bytes the header counts. False, leaving the
    // payload null, for an empty payload, a buffer shorter than the header
    // says, text that is not JSON or nests deeper than the configuration
    // readers allow. Logs nothing; the caller does.
    bool parsePayload();
    const nlohmann::json& getPayload() const { return _payload; }

    // Getters of top-level members. Each returns false, leaving out as it was,
    // when the payload is not an object, lacks the member or holds a value the
    // getter does not take.
    //   getString: strings only.
    //   getU16: integers (kept modulo 2^16), floating numbers (truncated toward
    //     zero, then the same), booleans (0 or 1).
    //   getNumber: integers (their 64 bits as they are), floating numbers
    //     (truncated); no booleans.
    // A floating number whose truncation lies outside both the signed and the
    // unsigned 64-bit range fails.
    bool getString(const char* key, std::string& out) const;
    bool getU16(const char* key, uint16_t& out) const;
    bool getNumber(const char* key, uint64_t& out) const;

private:
    const nlohmann::json* findMember(const char* key) const;

    ReferencedBuffer* const _buffer;
    nlohmann::json _payload;  // null until parsePayload succeeds
};

// One message being built. Members keep their keys in ascending byte order,
// which is the order they are written in.
class OutboundMessage {
public:
    // pool: where the wire buffer comes from; queue: where it goes. Neither is
    // owned.
    OutboundMessage(BufferPool* pool, MessageType type, IReferencedBufferQueue* queue);
    virtual ~OutboundMessage() = default;
    OutboundMessage(const OutboundMessage&) = delete;
    OutboundMessage& operator=(const OutboundMessage&) = delete;

    // Set (or replace) one member; the message then has a payload.
    void setString(const char* key, const std::string& text);
    void setValue(const char* key, nlohmann::json value);

    // Serialises the payload as compact UTF-8 text (an invalid UTF-8 sequence
    // in a member becomes U+FFFD), writes header and text into one buffer of
    // exactly their size from the pool and hands it to the queue. Returns the
    // bytes queued; 0 when the pool refuses a buffer or the text exceeds
    // kMaxPayloadLength (logged), and nothing is queued. Does not look at the
    // link state: the sender checks that the link is up.
    size_t send(uint32_t transactionId);

private:
    BufferPool* const _pool;
    const MessageType _type;
    IReferencedBufferQueue* const _queue;
    nlohmann::json _payload = nlohmann::json::object();
    bool _hasPayload = false;
};

}  // namespace ProtocolUtils
