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
// Replays, a check beyond what the wire asks (its receiver checks none of the
// header's values). The envelope has no integrity check: whoever can capture
// one can flip bits of its IV and so change the sender value and the counter
// it opens to, without the key. The check therefore refuses only what it can
// refuse without ever doing worse than no check at all:
//  - Per sender value it keeps a floor, the highest counter confirmed, and
//    refuses an envelope whose counter is not above it: a plain re-send, or
//    the sender's copies of one envelope (oversend).
//  - A counter above the floor by at most the window (more than the sender
//    can send in the hold-off) raises the floor. One further above, or the
//    first one heard from a sender value, is delivered but only recorded as a
//    candidate: it becomes the floor when a later envelope confirms it (a
//    counter above it by at most the window). A forged counter near 2^32 is
//    therefore opened once and then forgotten, and the genuine sender's next
//    envelopes go on being accepted.
//  - Whatever still raises the floor past the genuine sender (a forged
//    counter that was confirmed, or one within the window) is undone: when
//    the envelopes a sender value keeps sending (refused, each counter above
//    the last refused one) have been refused for longer than the hold-off,
//    the entry is reset with one warning line, the envelope that showed it
//    becomes the floor and is delivered.
// The table holds kMaxSenders sender values. A new one makes room by evicting
// one not heard within the hold-off (the least recently heard), else the
// newest one heard only once, else the least recently heard: sender values
// heard once (a flood of invented ones) never evict a peer heard within the
// hold-off. A node that restarts draws a new sender value, so it is heard at
// once.
//
// Any thread may call encrypt and decrypt: each direction has its own lock
// around its transformer (a transformer serves one thread at a time).

#include "common/base/ILogger.h"
#include "common/crypto/Transformer.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nsm {

class NsmWireCrypto {
public:
    static constexpr size_t kHeaderBytes = 15;
    static constexpr size_t kMaxSenders = 1024;
    static constexpr int64_t kDefaultHoldOffMs = 3000;
    static constexpr uint32_t kDefaultWindow = 8;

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

    // The replay check's hold-off (milliseconds, at least 1) and window (how
    // far above the floor a counter may be and still raise it, at least 1).
    // Any thread.
    void setReplayLimits(int64_t holdOffMs, uint32_t window);
    // Replaces the steady clock (milliseconds) the replay check reads. Set
    // before use.
    void setClockForTests(std::function<int64_t()> nowMs) { _clockForTests = std::move(nowMs); }
    // How many sender values the table holds.
    size_t senderCount();

private:
    struct SenderEntry {
        bool hasFloor = false;
        uint32_t floor = 0;  // the highest confirmed counter
        bool hasCandidate = false;
        uint32_t candidate = 0;  // a counter delivered but not yet confirmed
        int64_t lastHeardMs = 0;
        uint64_t deliveries = 0;
        uint64_t created = 0;  // _createdSequence when entered
        // The current run of refusals: when it began, when and with which
        // counter it was last extended; -1 when there is none.
        int64_t refusingSinceMs = -1;
        int64_t lastRefusalMs = 0;
        uint32_t lastRefused = 0;
        std::list<uint64_t>::iterator recency;  // in _recency
    };

    // Whether an envelope with this counter from the sender is delivered,
    // recording it. _decryptLock held.
    bool acceptCounter(uint64_t sender, uint32_t counter);
    int64_t nowMs() const;
    // A new entry for the sender whose first envelope has the counter; makes
    // room first. _decryptLock held.
    void enterSender(uint64_t sender, uint32_t counter, int64_t now, bool asFloor);
    void eraseSender(std::unordered_map<uint64_t, SenderEntry>::iterator it);
    void makeRoom(int64_t now);

    uint64_t _senderValue = 0;  // set by init, read-only afterwards

    std::mutex _encryptLock;
    std::unique_ptr<Crypto::Transformer> _encryptor;  // guarded by _encryptLock
    uint32_t _counter = 0;                            // guarded by _encryptLock

    std::mutex _decryptLock;
    std::unique_ptr<Crypto::Transformer> _decryptor;     // guarded by _decryptLock
    std::unordered_map<uint64_t, SenderEntry> _senders;  // guarded by _decryptLock
    std::list<uint64_t> _recency;                        // most recently heard first; guarded by _decryptLock
    std::map<uint64_t, uint64_t> _heardOnce;             // created -> sender, delivered once; guarded by _decryptLock
    uint64_t _createdSequence = 0;                       // guarded by _decryptLock
    int64_t _holdOffMs = kDefaultHoldOffMs;              // guarded by _decryptLock
    uint32_t _window = kDefaultWindow;                   // guarded by _decryptLock
    std::function<int64_t()> _clockForTests;             // set before use
};

}  // namespace nsm
