#include "bridge/election/NsmWireCrypto.h"

#include "common/base/UtilsText.h"

#include <cstring>
#include <vector>

namespace nsm {

namespace {

constexpr const char* kNsmWireCryptoTag = "nsm";
constexpr size_t kIvBytes = Crypto::Transformer::kIvLength;
constexpr size_t kMaxPasswordLength = 513;
// Envelopes of this many bytes or fewer cannot hold an IV and a block.
constexpr size_t kShortestRefusedEnvelope = 30;

void putBigEndian(uint8_t* out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; i++) {
        out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
}

uint64_t getBigEndian(const uint8_t* in, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; i++) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace

bool NsmWireCrypto::initFromCryptoPassword(const std::string& cryptoPassword, ILogger* logger) {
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
    std::memset(material.data(), 0, material.size());
    if (keyLength != Crypto::kDerivedKeyLength) {
        if (logger != nullptr) {
            logger->e(kNsmWireCryptoTag, "failed to derive wire encryption key from cryptoPassword");
        }
        return false;
    }
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, key, 256);
    auto decryptor = Crypto::newDecryptor(Crypto::Transformer::cmAes256Cbc, key, 256);
    std::memset(key, 0, sizeof(key));
    if (!encryptor || !decryptor) {
        if (logger != nullptr) {
            logger->e(kNsmWireCryptoTag, "failed to create NSM wire encryptor/decryptor");
        }
        return false;
    }
    uint64_t sender = Crypto::randomUint64();
    if (sender == 0) {
        sender = 1;
    }
    {
        std::lock_guard<std::mutex> guard(_encryptLock);
        _encryptor = std::move(encryptor);
        _counter = 0;
        _senderValue = sender;
    }
    {
        std::lock_guard<std::mutex> guard(_decryptLock);
        _decryptor = std::move(decryptor);
        _senders.clear();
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
    _counter++;
    if (_counter == 0) {
        _counter = 1;
    }
    uint8_t header[kHeaderBytes] = {1, 0, 0};
    putBigEndian(header + 3, _senderValue, 8);
    putBigEndian(header + 11, _counter, 4);
    const Crypto::Transformer::Source sources[2] = {
        {header, static_cast<int32_t>(kHeaderBytes)},
        {reinterpret_cast<const uint8_t*>(packet.data()), static_cast<int32_t>(packet.size())}};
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
    if (envelope.size() <= kShortestRefusedEnvelope) {
        return {};
    }
    std::lock_guard<std::mutex> guard(_decryptLock);
    if (!_decryptor) {
        return {};
    }
    std::string plain(envelope.size(), '\0');
    const size_t length = _decryptor->transform(reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size(), 0,
                                                reinterpret_cast<uint8_t*>(plain.data()));
    if (length <= kHeaderBytes) {
        return {};
    }
    const auto* header = reinterpret_cast<const uint8_t*>(plain.data());
    const uint64_t sender = getBigEndian(header + 3, 8);
    const auto counter = static_cast<uint32_t>(getBigEndian(header + 11, 4));
    if (!acceptCounter(sender, counter)) {
        if (replayed != nullptr) {
            *replayed = true;
        }
        return {};
    }
    return plain.substr(kHeaderBytes, length - kHeaderBytes);
}

bool NsmWireCrypto::acceptCounter(uint64_t sender, uint32_t counter) {
    _heardSequence++;
    auto it = _senders.find(sender);
    if (it != _senders.end()) {
        if (counter <= it->second.lastCounter) {
            return false;
        }
        it->second.lastCounter = counter;
        it->second.lastHeard = _heardSequence;
        return true;
    }
    if (_senders.size() >= kMaxSenders) {
        auto oldest = _senders.begin();
        for (auto candidate = _senders.begin(); candidate != _senders.end(); ++candidate) {
            if (candidate->second.lastHeard < oldest->second.lastHeard) {
                oldest = candidate;
            }
        }
        _senders.erase(oldest);
    }
    _senders.emplace(sender, SenderEntry{counter, _heardSequence});
    return true;
}

}  // namespace nsm
