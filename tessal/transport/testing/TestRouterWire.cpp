/*
 * Builds and parses the test router's wire formats: router messages whose header holds version,
 * flags, type, transaction id and length in either byte order, WebSocket-style frames with
 * optional masking, the handshake accept key, and the encrypted datagrams of the shared-key UDP
 * link. readHeader and writeHeader lay out the header, message and its wrappers prepend it to a
 * payload, and checkHeader judges a header read back. SkuCipher binds one session's derived key to
 * a sealer and an opener whose inner header carries op, session and counter in network order; a
 * cipher whose setup failed yields nothing from seal and an error from open.
 */
#include "tessal/transport/testing/TestRouterWire.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "common/base/UtilsText.h"
#include "common/crypto/Transformer.h"

namespace TestSupport::RouterWire {

namespace {

// big reads the most significant byte first; otherwise the first byte is the least significant.
uint16_t get16(const uint8_t* p, bool big) {
    return big ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t* p, bool big) {
    return big ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
               : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

void put16(uint8_t* p, uint16_t v, bool big) {
    p[big ? 0 : 1] = static_cast<uint8_t>(v >> 8);
    p[big ? 1 : 0] = static_cast<uint8_t>(v);
}

// For big, byte i takes bits 31-8i downward; otherwise the same bytes go in reverse: 0x01020304 is
// 01 02 03 04 big, 04 03 02 01 little.
void put32(uint8_t* p, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) {
        p[big ? i : 3 - i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

// Appends the low bytes of value, most significant first: 300 in 2 bytes gives 0x01 0x2C.
void putBig(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

}  // namespace

// Version at 0, flags at 1, type at 2-3, transaction id at 4-7, length at 8-9; the caller must
// supply all ten bytes.
Header readHeader(const uint8_t* bytes, bool networkOrder) {
    Header h;
    h.version = bytes[0];
    h.flags = bytes[1];
    h.type = get16(bytes + 2, networkOrder);
    h.transactionId = get32(bytes + 4, networkOrder);
    h.length = get16(bytes + 8, networkOrder);
    return h;
}

void writeHeader(uint8_t* bytes, const Header& header, bool networkOrder) {
    bytes[0] = header.version;
    bytes[1] = header.flags;
    put16(bytes + 2, header.type, networkOrder);
    put32(bytes + 4, header.transactionId, networkOrder);
    put16(bytes + 8, header.length, networkOrder);
}

// An empty string means acceptable; only the version and the length limit are checked.
std::string checkHeader(const Header& header) {
    if (header.version != 1) {
        return "invalid protocol version";
    }
    if (header.length > kMaxPayload) {
        return "invalid payload size";
    }
    return std::string();
}

// declaredLength lets a test write a length that disagrees with the payload; without it the length
// is the payload size, cut to 16 bits.
std::string message(uint16_t type, uint32_t transactionId, const std::string& payload, bool networkOrder,
                    uint8_t version, std::optional<uint16_t> declaredLength) {
    Header h;
    h.version = version;
    h.type = type;
    h.transactionId = transactionId;
    h.length = declaredLength ? *declaredLength : static_cast<uint16_t>(payload.size());
    std::string out(kHeaderLength, '\0');
    writeHeader(reinterpret_cast<uint8_t*>(out.data()), h, networkOrder);
    out += payload;
    return out;
}

std::string jsonMessage(uint16_t type, uint32_t transactionId, const nlohmann::json& payload, bool networkOrder) {
    // A null JSON value becomes an empty payload rather than the text of a null.
    return message(type, transactionId, payload.is_null() ? std::string() : payload.dump(), networkOrder);
}

std::string streamMessage(uint16_t token, const std::string& bytes, bool networkOrder) {
    std::string body;
    // The token is always big-endian, whatever networkOrder says for the header.
    putBig(body, token, 2);
    body += bytes;
    return message(tForwardStreamMessage, 0, body, networkOrder);
}

std::string buildFrame(const Frame& frame) {
    std::string out;
    // Fin in the top bit, three reserved bits below it, the opcode in the low four.
    out.push_back(static_cast<char>((frame.fin ? 0x80 : 0) | ((frame.rsv & 7) << 4) | (frame.opcode & 0x0F)));
    // A declared length changes only the header; the full payload is still written.
    const uint64_t length = frame.declaredLength ? *frame.declaredLength : frame.payload.size();
    LengthForm_t form = frame.lengthForm;
    if (form == lfShortest) {
        // Shortest form by length: up to 125 fits in the length byte, up to 65535 uses 126 plus
        // two bytes, larger uses 127 plus eight; 300 gives 126, 0x01, 0x2C.
        form = length <= 125 ? lfShortest : (length <= 0xFFFF ? lf16 : lf64);
    }
    const uint8_t maskBit = frame.masked ? 0x80 : 0;
    if (form == lfShortest) {
        out.push_back(static_cast<char>(maskBit | length));
    } else if (form == lf16) {
        out.push_back(static_cast<char>(maskBit | 126));
        putBig(out, length, 2);
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        putBig(out, length, 8);
    }
    if (!frame.masked) {
        return out + frame.payload;
    }
    uint8_t key[4] = {0x5A, 0xC3, 0x1E, 0x77};
    RAND_bytes(key, sizeof(key));
    out.append(reinterpret_cast<const char*>(key), 4);
    // Each payload byte is XORed with the key byte at its position mod 4.
    for (size_t i = 0; i < frame.payload.size(); ++i) {
        out.push_back(static_cast<char>(frame.payload[i] ^ key[i % 4]));
    }
    return out;
}

// Reads one frame from the front of data: fpIncomplete until the header and payload are all
// present, fpTooLong as soon as the header shows a length above maxLength, otherwise fpFrame with
// consumed set to the frame's size.
FrameParse_t parseFrame(const uint8_t* data, size_t size, uint64_t maxLength, ParsedFrame& out) {
    if (size < 2) {
        return fpIncomplete;
    }
    Frame& f = out.frame;
    f.fin = (data[0] & 0x80) != 0;
    f.rsv = static_cast<uint8_t>((data[0] >> 4) & 7);
    f.opcode = data[0] & 0x0F;
    f.masked = (data[1] & 0x80) != 0;
    const uint8_t code = data[1] & 0x7F;
    size_t headerLength = 2;
    uint64_t length = code;
    f.lengthForm = lfShortest;
    if (code == 126) {
        if (size < 4) {
            return fpIncomplete;
        }
        length = (uint64_t(data[2]) << 8) | data[3];
        headerLength = 4;
        f.lengthForm = lf16;
    } else if (code == 127) {
        if (size < 10) {
            return fpIncomplete;
        }
        length = 0;
        for (int i = 0; i < 8; ++i) {
            length = (length << 8) | data[2 + i];
        }
        headerLength = 10;
        f.lengthForm = lf64;
    }
    out.length = length;
    if (length > maxLength) {
        return fpTooLong;
    }
    const size_t keyAt = headerLength;
    if (f.masked) {
        headerLength += 4;
    }
    // Checking size first lets the subtraction stand in for headerLength + length, which could
    // overflow for a length near 2^64.
    if (size < headerLength || size - headerLength < length) {
        return fpIncomplete;
    }
    f.payload.assign(reinterpret_cast<const char*>(data + headerLength), static_cast<size_t>(length));
    if (f.masked) {
        // Eight bytes at a time: the key repeats every four.
        uint8_t key[8];
        // Chunks start at multiples of 8, so byte i meets key[i % 8], which is mask byte i % 4;
        // loading key and chunk the same way through memcpy keeps them aligned in any byte order.
        for (size_t i = 0; i < sizeof(key); ++i) {
            key[i] = data[keyAt + i % 4];
        }
        uint64_t word;
        std::memcpy(&word, key, sizeof(word));
        char* bytes = f.payload.data();
        size_t i = 0;
        for (; i + sizeof(word) <= f.payload.size(); i += sizeof(word)) {
            uint64_t chunk;
            std::memcpy(&chunk, bytes + i, sizeof(chunk));
            chunk ^= word;
            std::memcpy(bytes + i, &chunk, sizeof(chunk));
        }
        for (; i < f.payload.size(); ++i) {
            bytes[i] = static_cast<char>(bytes[i] ^ key[i % 8]);
        }
    }
    f.declaredLength.reset();
    // A masked 5-byte payload with a one-byte length consumes 2 + 4 + 5 = 11 bytes.
    out.consumed = headerLength + static_cast<size_t>(length);
    return fpFrame;
}

// Flips every bit, eight bytes at a time, then byte by byte for the tail.
std::string inverted(const std::string& bytes) {
    std::string out(bytes);
    char* data = out.data();
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= out.size(); i += sizeof(uint64_t)) {
        uint64_t chunk;
        std::memcpy(&chunk, data + i, sizeof(chunk));
        chunk = ~chunk;
        std::memcpy(data + i, &chunk, sizeof(chunk));
    }
    for (; i < out.size(); ++i) {
        data[i] = static_cast<char>(~static_cast<unsigned char>(data[i]));
    }
    return out;
}

// Base64 of the SHA-1 of the client key followed by the fixed suffix, the WebSocket handshake's
// accept value; empty if hashing fails.
std::string acceptKey(const std::string& clientKey) {
    const std::string text = clientKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1) {
        return std::string();
    }
    unsigned char encoded[64] = {};
    // A 20-byte SHA-1 digest encodes to 28 characters, well inside the 64-byte buffer.
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
    return std::string(reinterpret_cast<const char*>(encoded), n > 0 ? static_cast<size_t>(n) : 0);
}

// ---- SkuCipher ---------------------------------------------------------------

SkuCipher::SkuCipher(uint16_t cryptoType, const std::string& passwordHex, uint16_t ivTableBytes) {
    // Types 1 and 2 use AES-256-CBC, 3 and 4 ChaCha20; any other type, or any later setup failure,
    // leaves _valid false.
    int32_t mode = 0;
    if (cryptoType == 1 || cryptoType == 2) {
        mode = Crypto::Transformer::cmAes256Cbc;
    } else if (cryptoType == 3 || cryptoType == 4) {
        mode = Crypto::Transformer::cmChaCha20;
    } else {
        return;
    }
    std::vector<uint8_t> material(passwordHex.size() / 2 + 1);
    const size_t materialLength = Utils::hexToBytes(passwordHex.c_str(), material.data());
    uint8_t key[Crypto::kDerivedKeyLength];
    // Setup fails if no bytes decode or deriveKey returns fewer than kDerivedKeyLength bytes.
    if (materialLength == 0 || Crypto::deriveKey(material.data(), materialLength, key) != sizeof(key)) {
        return;
    }
    _encryptor = Crypto::newEncryptor(mode, key, 256);
    _decryptor = Crypto::newDecryptor(mode, key, 256);
    if (!_encryptor || !_decryptor || !_encryptor->isReady() || !_decryptor->isReady()) {
        return;
    }
    if (ivTableBytes != 0) {
        if (!Crypto::createRandomBytesFromPassphrase(key, sizeof(key), ivTableBytes, _ivTable, nullptr, nullptr)) {
            return;
        }
        // Both ends attach half of the table they derive.
        _encryptor->setIvTable(_ivTable.get(), ivTableBytes / 2);
        _decryptor->setIvTable(_ivTable.get(), ivTableBytes / 2);
    }
    _valid = true;
}

SkuCipher::~SkuCipher() = default;

// Inner header: version, reserved, op, the session as 8 big-endian bytes at offset 3 and the
// counter as 4 big-endian bytes at 11, encrypted together with the payload as one message.
std::string SkuCipher::seal(const SkuHeader& header, const std::string& payload) {
    if (!_valid) {
        return std::string();
    }
    uint8_t inner[kSkuInnerHeaderLength];
    inner[0] = header.version;
    inner[1] = header.reserved;
    inner[2] = header.op;
    for (int i = 0; i < 8; ++i) {
        inner[3 + i] = static_cast<uint8_t>(header.session >> (56 - 8 * i));
    }
    put32(inner + 11, header.counter, true);
    const Crypto::Transformer::Source sources[2] = {
        {inner, static_cast<int32_t>(sizeof(inner))},
        {reinterpret_cast<const uint8_t*>(payload.data()), static_cast<int32_t>(payload.size())}};
    // Room for the plaintext plus 64 bytes of cipher overhead; the string is cut to the length
    // actually written.
    std::string out(payload.size() + sizeof(inner) + 64, '\0');
    const size_t n = _encryptor->encryptSources(sources, 2, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

bool SkuCipher::open(const uint8_t* data, size_t size, SkuHeader& header, std::string& payload, std::string& error) {
    if (!_valid) {
        error = "no cipher";
        return false;
    }
    // Input under 17 bytes is refused before any decryption.
    if (size < 17) {
        error = "too short";
        return false;
    }
    std::string plain(size + 32, '\0');
    const size_t n = _decryptor->transform(data, size, 0, reinterpret_cast<uint8_t*>(plain.data()));
    if (n == 0) {
        error = "decryption failure";
        return false;
    }
    if (n < kSkuInnerHeaderLength) {
        error = "too short";
        return false;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(plain.data());
    header.version = p[0];
    header.reserved = p[1];
    header.op = p[2];
    header.session = 0;
    for (int i = 0; i < 8; ++i) {
        header.session = (header.session << 8) | p[3 + i];
    }
    header.counter = get32(p + 11, true);
    // The version is checked after parsing, so header holds the read fields even when open fails
    // here.
    if (header.version != 1) {
        error = "unsupported version";
        return false;
    }
    // The payload is whatever decrypted after the inner header, possibly empty.
    payload.assign(plain.data() + kSkuInnerHeaderLength, n - kSkuInnerHeaderLength);
    return true;
}

}  // namespace TestSupport::RouterWire
