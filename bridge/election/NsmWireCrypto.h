#pragma once

// Encryption of the election wire with a key derived from the domain's
// shared crypto password. Each packet travels as an envelope:
//
//   IV (16 random bytes), then AES-256-CBC (PKCS#7 padding) of
//   1, 0, 0, the sender value (8 bytes), the message counter (4 bytes), the packet
//
// Numbers big-endian. The sender value is drawn at random once per object,
// never 0; the counter starts at 0 and every envelope carries it incremented
// (never 0). A packet of n bytes becomes 16 + 16 * (floor((n + 15) / 16) + 1)
// bytes.
//
// Replays: a receiver remembers, per sender value, the highest counter it has
// opened and refuses an envelope whose counter is not above it. Without this
// an envelope captured from a holder that has since died (announcing ACTIVE)
// could be sent again and again to keep the others from taking over. A node
// that restarts draws a new sender value, so it is heard at once. The table
// holds kMaxSenders senders; the one heard least recently makes room.
//
// Any thread may call encrypt and decrypt: each direction has its own lock
// around its transformer (a transformer serves one thread at a time).

#include "common/base/ILogger.h"
#include "common/crypto/Transformer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nsm {

class NsmWireCrypto {
public:
    static constexpr size_t kHeaderBytes = 15;
    static constexpr size_t kMaxSenders = 1024;

    NsmWireCrypto() = default;
    NsmWireCrypto(const NsmWireCrypto&) = delete;
    NsmWireCrypto& operator=(const NsmWireCrypto&) = delete;

    // Derives the key from the hexadecimal password (pairs of hex digits,
    // single colons allowed between pairs, fewer than 514 characters) and
    // makes the transformers. False, with an error line when a logger is
    // given, for an empty or invalid password or a crypto failure.
    bool initFromCryptoPassword(const std::string& cryptoPassword, ILogger* logger);

    // The envelope of a packet; empty for an empty packet or when not
    // initialised or encryption fails.
    std::string wireEncrypt(const std::string& packet);

    // The packet inside an envelope; empty when it does not open. When it
    // opens but its counter is not above the last one taken from its sender,
    // the result is empty and *replayed (when given) is set.
    std::string wireDecrypt(const std::string& envelope, bool* replayed = nullptr);

    uint64_t getSenderValue() const { return _senderValue; }

private:
    struct SenderEntry {
        uint32_t lastCounter = 0;
        uint64_t lastHeard = 0;  // _heardSequence when last accepted
    };

    // Whether the counter is new for the sender, recording it when it is.
    // _decryptLock held.
    bool acceptCounter(uint64_t sender, uint32_t counter);

    uint64_t _senderValue = 0;  // set by init, read-only afterwards

    std::mutex _encryptLock;
    std::unique_ptr<Crypto::Transformer> _encryptor;  // guarded by _encryptLock
    uint32_t _counter = 0;                            // guarded by _encryptLock

    std::mutex _decryptLock;
    std::unique_ptr<Crypto::Transformer> _decryptor;     // guarded by _decryptLock
    std::unordered_map<uint64_t, SenderEntry> _senders;  // guarded by _decryptLock
    uint64_t _heardSequence = 0;                         // guarded by _decryptLock
};

}  // namespace nsm
