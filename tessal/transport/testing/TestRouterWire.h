#pragma once

// The test router's own reading and writing of what crosses a router link:
// message headers, WebSocket frames, the upgrade accept key and shared-key
// UDP datagrams. Written apart from the link's code on purpose, so that a
// fault in the link is not mirrored by its peer. Tests may use these to build
// what a bare client sends. Free functions are pure; a SkuCipher is used by
// one thread at a time.
//
// Message: a 10-byte header (version 1, flags, type, transaction id, payload
// length) and at most 0x7C00 payload bytes. On the stream link and in the
// router's datagrams the header is in network order; in the link's datagrams
// it arrives in host order (little-endian here).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace Crypto {
class Transformer;
}

namespace TestSupport::RouterWire {

constexpr size_t kHeaderLength = 10;
constexpr uint16_t kMaxPayload = 0x7C00;
constexpr size_t kMaxMessage = kHeaderLength + kMaxPayload;
constexpr const char* kProtocol = "zvk-keltohub-v1";  // WebSocket subprotocol and QUIC ALPN

// Message types of the link.
enum Type_t : uint16_t {
    tRegisterStreamRequest = 1,
    tRegisterStreamResponse = 2,
    tUnregisterStreamRequest = 3,
    tUnregisterStreamResponse = 4,
    tBlockStreamResponse = 6,
    tUnblockStreamResponse = 8,
    tForwardStreamMessage = 9,
    tRoundtripRequest = 10,
    tRoundtripResponse = 11,
    tServerMediaStreamingInfo = 16,
    tEnableUdpStreaming = 17,
    tDisableUdpStreaming = 18,
    tHello = 19,
    tUdpStreamingSenderReport = 20,
    tUdpStreamingReceiverReport = 21,
    tUdpStreamingProbeRequest = 22,
    tPeerAuthRequest = 24,
    tPeerAuthResponse = 25,
};

struct Header {
    uint8_t version = 1;
    uint8_t flags = 0;
    uint16_t type = 0;
    uint32_t transactionId = 0;
    uint16_t length = 0;
};

// Reads or writes the 10 header bytes, in network order or in host order.
Header readHeader(const uint8_t* bytes, bool networkOrder = true);
void writeHeader(uint8_t* bytes, const Header& header, bool networkOrder = true);

// "" for a header the link may send; else "invalid protocol version" or
// "invalid payload size".
std::string checkHeader(const Header& header);

// A whole message: the header (its length field = payload size unless
// declaredLength is given) and the payload.
std::string message(uint16_t type, uint32_t transactionId, const std::string& payload, bool networkOrder = true,
                    uint8_t version = 1, std::optional<uint16_t> declaredLength = std::nullopt);
// A JSON message: compact text with members in key order; a null value gives
// an empty payload.
std::string jsonMessage(uint16_t type, uint32_t transactionId, const nlohmann::json& payload, bool networkOrder = true);
// A stream message: the 16-bit token big-endian, then the bytes.
std::string streamMessage(uint16_t token, const std::string& bytes, bool networkOrder = true);

// ---- WebSocket ---------------------------------------------------------------

enum LengthForm_t { lfShortest = 0, lf16 = 1, lf64 = 2 };

enum Opcode_t : uint8_t { opText = 1, opBinary = 2, opClose = 8, opPing = 9, opPong = 10 };

struct Frame {
    uint8_t opcode = opBinary;
    bool fin = true;
    uint8_t rsv = 0;  // the three RSV bits, 0..7
    bool masked = false;
    LengthForm_t lengthForm = lfShortest;
    std::string payload;  // as it goes on the wire before masking (binary messages: already inverted)
    // Written in the length field in place of the payload's size.
    std::optional<uint64_t> declaredLength;
};

// The frame's bytes; a masked frame gets a random key.
std::string buildFrame(const Frame& frame);

// Frame parsing. lengthForm in the result tells which form the sender used.
enum FrameParse_t { fpIncomplete = 0, fpFrame = 1, fpTooLong = 2 };
struct ParsedFrame {
    Frame frame;          // payload unmasked, not inverted
    uint64_t length = 0;  // declared payload length
    size_t consumed = 0;  // bytes of the whole frame
};
// Reads one frame from the front of data. fpTooLong when the declared length
// is above maxLength (nothing consumed: the caller ends the connection).
FrameParse_t parseFrame(const uint8_t* data, size_t size, uint64_t maxLength, ParsedFrame& out);

// Bitwise NOT of every byte, as binary frame payloads carry messages.
std::string inverted(const std::string& bytes);

// Sec-WebSocket-Accept for a client's key (SHA-1 and base64 by OpenSSL).
std::string acceptKey(const std::string& clientKey);

// ---- Shared-key UDP datagrams -------------------------------------------------

enum SkuOp_t : uint8_t { soData = 0, soProbe = 1, soProbeResponse = 2 };

constexpr size_t kSkuInnerHeaderLength = 15;

struct SkuHeader {
    uint8_t version = 1;
    uint8_t reserved = 0;
    uint8_t op = soData;
    uint64_t session = 0;
    uint32_t counter = 0;
};

// The cipher of one UDP streaming session: the key derived from the hex
// password, AES-256-CBC (crypto types 1, 2) or ChaCha20 (3, 4), and the IV
// table of ivTableBytes when that is not 0.
class SkuCipher {
public:
    SkuCipher(uint16_t cryptoType, const std::string& passwordHex, uint16_t ivTableBytes);
    ~SkuCipher();
    SkuCipher(const SkuCipher&) = delete;
    SkuCipher& operator=(const SkuCipher&) = delete;

    bool valid() const { return _valid; }

    // IV field and ciphertext of the inner header and the payload; empty on failure.
    std::string seal(const SkuHeader& header, const std::string& payload);
    // Decrypts a datagram; false with the reason in error ("too short",
    // "decryption failure", "unsupported version").
    bool open(const uint8_t* data, size_t size, SkuHeader& header, std::string& payload, std::string& error);

private:
    bool _valid = false;
    std::unique_ptr<uint8_t[]> _ivTable;
    std::unique_ptr<Crypto::Transformer> _encryptor;
    std::unique_ptr<Crypto::Transformer> _decryptor;
};

}  // namespace TestSupport::RouterWire
