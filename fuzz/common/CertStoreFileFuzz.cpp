// The certificate-store file. The first input byte picks the form of the
// rest: even, the rest is the whole file as found on disk; odd, the rest is
// the store's JSON document, sealed into a file as the store writes one
// (salt, digest, encryption under the empty password), so the fuzzer reaches
// the document and certificate reading behind the seal.

#include "common/crypto/CertStore.h"
#include "common/crypto/Digester.h"
#include "common/crypto/Transformer.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/common/FuzzCrypto.h"

#include <cstring>
#include <memory>

namespace {

// The file key of the empty password with an all-zero salt, derived once (the
// store derives it again at every load).
const uint8_t* sealingKey() {
    static std::unique_ptr<uint8_t[]> key = [] {
        const uint8_t salt[CertStore::kSaltLength] = {};
        std::unique_ptr<uint8_t[]> derived;
        FUZZ_CHECK(Crypto::deriveKeyFromHexPassword(CertStore::buildKeyMaterial("", salt).c_str(), derived));
        return derived;
    }();
    return key.get();
}

std::vector<uint8_t> sealedStoreFile(const uint8_t* document, size_t length) {
    std::vector<uint8_t> image(CertStore::kHeaderSize, 0);
    memcpy(image.data(), CertStore::kMagic, CertStore::kMagicLength);
    image[CertStore::kVersionOffset] = CertStore::kVersion;
    if (length > 0) {
        auto encryptor = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, sealingKey(), 256);
        FUZZ_CHECK(encryptor != nullptr && encryptor->isReady());
        image.resize(CertStore::kHeaderSize + length + 32);
        const size_t sealed = encryptor->transform(document, length, 0, image.data() + CertStore::kHeaderSize);
        FUZZ_CHECK(sealed > 0);
        image.resize(CertStore::kHeaderSize + sealed);
    }
    Crypto::Digester digester;
    FUZZ_CHECK(digester.initialize());
    FUZZ_CHECK(digester.update(image.data(), CertStore::kDigestOffset));
    if (image.size() > CertStore::kHeaderSize) {
        FUZZ_CHECK(digester.update(image.data() + CertStore::kHeaderSize, image.size() - CertStore::kHeaderSize));
    }
    FUZZ_CHECK(digester.finalize());
    memcpy(image.data() + CertStore::kDigestOffset, digester.getDigest(), CertStore::kDigestLength);
    return image;
}

}  // namespace

TESSAL_FUZZ_TARGET(CertStoreFile) {
    FuzzSupport::initializeCrypto();
    if (size == 0) {
        return 0;
    }
    std::vector<uint8_t> image(data + 1, data + size);
    if ((data[0] & 1) != 0) {
        image = sealedStoreFile(data + 1, size - 1);
    }
    CertStore store;
    if (!store.loadFromMemory(image.data(), image.size(), "")) {
        FUZZ_CHECK(!store.isValid());
        return 0;
    }
    FUZZ_CHECK(store.isValid());
    ConfigurationObjects::CertStoreDescriptor descriptor;
    FUZZ_CHECK(store.getDescriptor(descriptor, true));
    for (const auto& element : descriptor.certificates) {
        std::string pem;
        FUZZ_CHECK(store.getCertificatePemById(element.id.c_str(), pem));
        (void)store.getPrivateKeyPemById(element.id.c_str(), pem);
    }
    (void)store.getIdsOfElementsWithTag("tag");
    return 0;
}
