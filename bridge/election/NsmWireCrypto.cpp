/*
 * Implements the envelope encryption and per-sender replay check laid out in the header.
 * initFromCryptoPassword validates and decodes the hex password, derives one key, builds an
 * AES-256-CBC encryptor and decryptor, and resets each direction's state under that direction's
 * own lock. wireEncrypt prefixes each packet with the 15-byte header carrying a fresh counter.
 * wireDecrypt opens an envelope, reads the sender value and counter back from the header and lets
 * acceptCounter decide. acceptCounter, enterSender, makeRoom and eraseSender keep _senders,
 * _recency and _heardOnce consistent, always under _decryptLock.
 */
#include "bridge/election/NsmWireCrypto.h"

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"

#include <chrono>
#include <cstring>
#include <vector>

namespace nsm {

namespace {

constexpr const char* kNsmWireCryptoTag = "nsm";
constexpr size_t kIvBytes = Crypto::Transformer::kIvLength;
// Longer passwords are refused: 512 characters pass and 514 fail validation.
constexpr size_t kMaxPasswordLength = 513;
// Envelopes of this many bytes or fewer cannot hold an IV and a block.
constexpr size_t kShortestRefusedEnvelope = 30;

// Writes the low `bytes` bytes of value, most significant first; for example, 0x0102 with bytes 4
// gives 00 00 01 02.
void putBigEndian(uint8_t* out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; i++) {
        out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
}

// The inverse of putBigEndian: the bytes are read most significant first into the low bits of the
// result.
uint64_t getBigEndian(const uint8_t* in, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; i++) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace

bool NsmWireCrypto::initFromCryptoPassword(const std::string& cryptoPassword, ILogger* logger) {
    // An empty password means no encryption, so it fails without an error line.
    if (cryptoPassword.empty()) {
        return false;
    }
    if (cryptoPassword.size() > kMaxPasswordLength ||
        !Utils::isHexString(cryptoPassword.c_str(), cryptoPassword.size())) {
        if (logger != nullptr) {
            logger->e(kNsmWireCryptoTag, "cryptoPassword failed validation (expect hex-encoded key material)");
        }
        return false;
    }
    // Two hex digits make one byte, so half the length plus one is room enough; the decoded count
    // comes back from hexToBytes.
    std::vector<uint8_t> material(cryptoPassword.size() / 2 + 1);
    const size_t materialLength = Utils::hexToBytes(cryptoPassword.c_str(), material.data());
    if (materialLength == 0) {
        if (logger != nullptr) {
            logger->e(kNsmWireCryptoTag, "cryptoPassword could not be decoded as hex");
        }
        return false;
    }
    uint8_t key[Crypto::kDerivedKeyLength] = {};
    const size_t keyLength = Crypto::deriveKey(material.data(), materialLength, key);
    // The decoded material is wiped as soon as the key is derived, before the key length is even
    // checked.
    std::memset(material.data(), 0, material.size());
    if (keyLength != Crypto::kDerivedKeyLength) {
        if (logger != nullptr) {
            logger->e(kNsmWireCryptoTag, "failed to derive wire encryption key from cryptoPassword");
        }
        return false;
    }
    // Both directions use the same derived key, which is wiped right after both transformers
    // exist, whether or not they were made.
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, key, 256);
    auto decryptor = Crypto::newDecryptor(Crypto::Transformer::cmAes256Cbc, key, 256);
    std::memset(key, 0, sizeof(key));
    if (!encryptor || !decryptor) {
        if (logger != nullptr) {
            logger->e(kNsmWireCryptoTag, "failed to create NSM wire encryptor/decryptor");
        }
        return false;
    }
    // 0 is mapped to 1, so the sender value is never 0.
    uint64_t sender = Crypto::randomUint64();
    if (sender == 0) {
        sender = 1;
    }
    {
        // Re-initialising resets the outgoing counter to 0 and, in the block below, forgets every
        // known sender, so all peers are treated as new.
        std::lock_guard<std::mutex> guard(_encryptLock);
        _encryptor = std::move(encryptor);
        _counter = 0;
        _senderValue = sender;
    }
    {
        std::lock_guard<std::mutex> guard(_decryptLock);
        _decryptor = std::move(decryptor);
        _senders.clear();
        _recency.clear();
        _heardOnce.clear();
    }
    if (logger != nullptr) {
        logger->i(kNsmWireCryptoTag, "wire payload encryption enabled");
    }
    return true;
}

std::string NsmWireCrypto::wireEncrypt(const std::string& packet) {
    if (packet.empty()) {
        return {};
    }
    std::lock_guard<std::mutex> guard(_encryptLock);
    if (!_encryptor) {
        return {};
    }
    // The counter is incremented before use, so the first envelope carries 1; on wrap-around 0 is
    // skipped in favour of 1.
    _counter++;
    if (_counter == 0) {
        _counter = 1;
    }
    // Header bytes 0 to 2 are fixed at 1, 0, 0; bytes 3 to 10 hold the sender value and bytes 11
    // to 14 the counter.
    uint8_t header[kHeaderBytes] = {1, 0, 0};
    putBigEndian(header + 3, _senderValue, 8);
    putBigEndian(header + 11, _counter, 4);
    const Crypto::Transformer::Source sources[2] = {
        {header, static_cast<int32_t>(kHeaderBytes)},
        {reinterpret_cast<const uint8_t*>(packet.data()), static_cast<int32_t>(packet.size())}};
    // The buffer holds the IV, the header, the packet and 32 spare bytes for padding. A 33-byte
    // packet gives 48 bytes of plaintext, padded to 64, plus a 16-byte IV, for 80 bytes; the
    // string is then cut to what was actually written.
    std::string out(kIvBytes + kHeaderBytes + packet.size() + 32, '\0');
    const size_t written = _encryptor->encryptSources(sources, 2, reinterpret_cast<uint8_t*>(out.data()));
    if (written == 0) {
        return {};
    }
    out.resize(written);
    return out;
}

std::string NsmWireCrypto::wireDecrypt(const std::string& envelope, bool* replayed) {
    if (replayed != nullptr) {
        *replayed = false;
    }
    // Short envelopes are refused before the lock is taken, and *replayed stays false.
    if (envelope.size() <= kShortestRefusedEnvelope) {
        return {};
    }
    std::lock_guard<std::mutex> guard(_decryptLock);
    if (!_decryptor) {
        return {};
    }
    // The plaintext is never longer than the envelope.
    std::string plain(envelope.size(), '\0');
    const size_t length = _decryptor->transform(reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size(), 0,
                                                reinterpret_cast<uint8_t*>(plain.data()));
    // Covers both a failed decryption (length 0) and a plaintext that is only a header with no
    // packet.
    if (length <= kHeaderBytes) {
        return {};
    }
    const auto* header = reinterpret_cast<const uint8_t*>(plain.data());
    const uint64_t sender = getBigEndian(header + 3, 8);
    const auto counter = static_cast<uint32_t>(getBigEndian(header + 11, 4));
    // Sender value and counter come from the decrypted bytes; only a refusal from the replay check
    // counts as a replay.
    if (!acceptCounter(sender, counter)) {
        if (replayed != nullptr) {
            *replayed = true;
        }
        return {};
    }
    // The header is stripped, leaving the packet.
    return plain.substr(kHeaderBytes, length - kHeaderBytes);
}

void NsmWireCrypto::setReplayLimits(int64_t holdOffMs, uint32_t window) {
    std::lock_guard<std::mutex> guard(_decryptLock);
    // Both limits are clamped to at least 1.
    _holdOffMs = holdOffMs < 1 ? 1 : holdOffMs;
    _window = window < 1 ? 1 : window;
}

size_t NsmWireCrypto::senderCount() {
    std::lock_guard<std::mutex> guard(_decryptLock);
    return _senders.size();
}

// Uses the steady clock, so wall-clock changes do not move the hold-off.
int64_t NsmWireCrypto::nowMs() const {
    if (_clockForTests) {
        return _clockForTests();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The recency and heard-once entries are erased through the entry's own fields first, because
// erasing the map entry invalidates `it`.
void NsmWireCrypto::eraseSender(std::unordered_map<uint64_t, SenderEntry>::iterator it) {
    _recency.erase(it->second.recency);
    _heardOnce.erase(it->second.created);
    _senders.erase(it);
}

// Evicts one entry only when the table is full. The least recently heard entry (the back of
// _recency) goes when it has been silent for longer than the hold-off, or when no entry is
// heard-once. Otherwise the newest heard-once entry goes: with a hold-off of 3000 and the oldest
// entry heard 1000 ms ago, an invented one-off sender is evicted instead.
void NsmWireCrypto::makeRoom(int64_t now) {
    if (_senders.size() < kMaxSenders || _recency.empty()) {
        return;
    }
    // Not heard within the hold-off: the least recently heard goes.
    auto victim = _senders.find(_recency.back());
    if (now - victim->second.lastHeardMs <= _holdOffMs && !_heardOnce.empty()) {
        // Else the newest of those heard once, so that a flood of invented
        // sender values only ever evicts its own.
        victim = _senders.find(std::prev(_heardOnce.end())->second);
    }
    eraseSender(victim);
}

// Callers pass only a sender value absent from _senders, so emplace always inserts. Normally the
// first counter becomes a candidate; after a reset (asFloor) it becomes the floor.
void NsmWireCrypto::enterSender(uint64_t sender, uint32_t counter, int64_t now, bool asFloor) {
    makeRoom(now);
    SenderEntry entry;
    entry.hasFloor = asFloor;
    entry.floor = asFloor ? counter : 0;
    entry.hasCandidate = !asFloor;
    entry.candidate = asFloor ? 0 : counter;
    entry.lastHeardMs = now;
    entry.deliveries = 1;
    // _createdSequence only grows, so the last element of _heardOnce is always the newest entry
    // heard once.
    entry.created = ++_createdSequence;
    _recency.push_front(sender);
    entry.recency = _recency.begin();
    _heardOnce.emplace(entry.created, sender);
    _senders.emplace(sender, entry);
}

// A first-heard sender is entered and delivered; a counter at or below the floor, or equal to the
// candidate, goes through the refusal-run logic; any other counter is delivered and moves the
// floor or the candidate.
bool NsmWireCrypto::acceptCounter(uint64_t sender, uint32_t counter) {
    const int64_t now = nowMs();
    auto it = _senders.find(sender);
    if (it == _senders.end()) {
        // Heard for the first time: delivered, and a candidate only.
        enterSender(sender, counter, now, false);
        return true;
    }
    SenderEntry& entry = it->second;
    const bool belowFloor = entry.hasFloor && counter <= entry.floor;
    if (belowFloor || (entry.hasCandidate && counter == entry.candidate)) {
        // A copy of the last envelope (its counter equals the floor or the
        // candidate) is only refused. Others extend the run of refusals when
        // their counter is above the last refused one; a run that has gone on
        // for longer than the hold-off shows a sender held back by a floor it
        // never reached.
        const bool copy = counter == (belowFloor ? entry.floor : entry.candidate);
        if (copy) {
            return false;
        }
        // A run starts when there is none, or when the last refusal is older than the hold-off.
        if (entry.refusingSinceMs < 0 || now - entry.lastRefusalMs > _holdOffMs) {
            entry.refusingSinceMs = now;
            entry.lastRefusalMs = now;
            entry.lastRefused = counter;
            return false;
        }
        // A counter not above the last refused one is refused without extending the run, so one
        // envelope re-sent forever never triggers a reset.
        if (counter <= entry.lastRefused) {
            return false;
        }
        entry.lastRefusalMs = now;
        entry.lastRefused = counter;
        // With a hold-off of 3000 and a refusal each second, the refusals at start, +1000, +2000
        // and +3000 stay refused (3000 is not above 3000), and the one at +4000 resets the entry:
        // four refusals in all.
        if (now - entry.refusingSinceMs <= _holdOffMs) {
            return false;
        }
        TESSAL_LOGW(kNsmWireCryptoTag,
                    "wire crypto: envelopes of sender %016llx refused for %lld ms (hold-off %lld ms), its counter "
                    "%u below the highest taken (%u); replay state of the sender reset",
                    static_cast<unsigned long long>(sender), static_cast<long long>(now - entry.refusingSinceMs),
                    static_cast<long long>(_holdOffMs), counter, entry.floor);
        // The entry is re-made with this counter as its floor, and the envelope is delivered.
        eraseSender(it);
        enterSender(sender, counter, now, true);
        return true;
    }
    // Delivered. Within the window above the floor, or confirming the
    // candidate: the new floor. Otherwise (far above, or no floor yet) the new
    // candidate.
    if (entry.hasFloor && counter - entry.floor <= _window) {
        entry.floor = counter;
    } else if (entry.hasCandidate && counter > entry.candidate && counter - entry.candidate <= _window) {
        entry.hasFloor = true;
        entry.floor = counter;
        entry.hasCandidate = false;
    } else {
        entry.hasCandidate = true;
        entry.candidate = counter;
    }
    // A delivery does not end a run of refusals: a forger's envelopes may be
    // delivered while the genuine sender's are refused.
    entry.lastHeardMs = now;
    // deliveries is post-incremented, so on the second delivery the entry leaves _heardOnce and
    // can no longer be preferred for eviction.
    if (entry.deliveries++ == 1) {
        _heardOnce.erase(entry.created);
    }
    // splice moves the node to the front of the list without invalidating the iterator the entry
    // stores.
    _recency.splice(_recency.begin(), _recency, entry.recency);
    return true;
}

}  // namespace nsm
