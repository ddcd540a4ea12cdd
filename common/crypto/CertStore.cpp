/*
 * Keeps certificates and private keys in one encrypted file and answers lookups on them, with
 * every public call holding a recursive mutex. A file is a fixed header holding the magic, the
 * version, a salt and a SHA-256 digest, followed by an AES-256-CBC payload that holds the
 * serialized document. The key is derived from the key constant, the password and the header's
 * salt. load reads the file under an advisory lock, checks the header and digest, decrypts, and
 * loads every element. setCertificate, setCertificateTags and deleteCertificate edit the document
 * in memory and then call save, which picks a fresh salt, encrypts again and replaces the file
 * through a temporary.
 */
#include "common/crypto/CertStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/ByteArray.h"
#include "common/crypto/CryptoCertificates.h"
#include "common/crypto/Digester.h"
#include "common/crypto/Transformer.h"
#include "common/crypto/UtilsCrypto.h"

namespace {

const char kTag[] = "CertStore";
// A text starting with this prefix names an element of the process-wide store instead of holding
// PEM.
const char kCertStoreScheme[] = "@certstore://";

#define LOG_D(...) TESSAL_LOGD(kTag, __VA_ARGS__)
#define LOG_I(...) TESSAL_LOGI(kTag, __VA_ARGS__)
#define LOG_W(...) TESSAL_LOGW(kTag, __VA_ARGS__)
#define LOG_E(...) TESSAL_LOGE(kTag, __VA_ARGS__)

// Turns a null C string into an empty std::string, so callers can store and compare the result
// without null checks.
std::string textOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

bool isEmpty(const char* text) {
    return text == nullptr || *text == '\0';
}

// Files of the store's temporary name pattern (the store's name, a dot and
// six letters or digits) that a save killed half way left behind, removed
// once they are older than this: a save of the same store running in another
// process at this moment keeps its own.
constexpr time_t kStaleTemporarySeconds = 60;

// With storeName "certs.db" the name must be 15 characters: "certs.db", a dot, then six
// alphanumerics, the same shape as the ".XXXXXX" pattern that writeFileLocked hands to mkostemp.
bool isTemporaryOf(const std::string& name, const std::string& storeName) {
    if (name.size() != storeName.size() + 7 || name.compare(0, storeName.size(), storeName) != 0 ||
        name[storeName.size()] != '.') {
        return false;
    }
    for (size_t i = storeName.size() + 1; i < name.size(); ++i) {
        if (!isalnum(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// Only regular files of this user are touched; links are not followed.
void removeStaleTemporaries(const std::string& fileName) {
    // dirname and basename may modify their argument, so each gets its own copy of the path.
    std::string directoryCopy = fileName;
    std::string nameCopy = fileName;
    const std::string directory = dirname(directoryCopy.data());
    const std::string storeName = basename(nameCopy.data());
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return;
    }
    const time_t now = time(nullptr);
    while (const dirent* entry = readdir(dir)) {
        if (!isTemporaryOf(entry->d_name, storeName)) {
            continue;
        }
        const std::string path = directory + "/" + entry->d_name;
        struct stat st;
        // lstat describes a link itself, so S_ISREG skips symbolic links; files owned by another
        // user or modified within the last 60 seconds are left in place.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            now - st.st_mtime < kStaleTemporarySeconds) {
            continue;
        }
        if (unlink(path.c_str()) == 0) {
            LOG_I("Removed '%s', left by an unfinished save", path.c_str());
        }
    }
    closedir(dir);
}

// The 64 bytes of the key constant; false when the setting is malformed.
bool keyConstant(uint8_t out[64]) {
    // An unset or empty variable falls back to the built-in default constant.
    std::string text = Utils::getEnvString(CertStore::kKeyConstantVariable, "");
    if (text.empty()) {
        text = CertStore::kDefaultKeyConstant;
    }
    // Only exactly 128 hex digits that decode to all 64 bytes are accepted.
    if (text.size() != 128 || Utils::hexToBytes(text.c_str(), out) != 64) {
        static std::atomic<bool> reported{false};
        // The exchange lets only the first failure in the process log; later failures return false
        // silently.
        if (!reported.exchange(true)) {
            LOG_E("%s is not 128 hex digits - certificate stores cannot be opened or saved",
                  CertStore::kKeyConstantVariable);
        }
        return false;
    }
    return true;
}

// SHA-256 over header bytes 0-65 and the payload.
bool digestImage(const uint8_t* header, const uint8_t* payload, size_t payloadLength, uint8_t out[32]) {
    Crypto::Digester digester;
    if (!digester.initialize()) {
        LOG_E("Cannot create digestor");
        return false;
    }
    // Only the header bytes before kDigestOffset are hashed, so writing the digest into the header
    // afterwards does not change the digest.
    if (!digester.update(header, CertStore::kDigestOffset) ||
        (payloadLength > 0 && !digester.update(payload, payloadLength))) {
        LOG_E("Cannot digest chunk 1");
        return false;
    }
    // The size check ensures that the copy below reads kDigestLength bytes of real digest.
    if (!digester.finalize() || digester.getDigestSize() != CertStore::kDigestLength) {
        LOG_E("Digest failure");
        return false;
    }
    memcpy(out, digester.getDigest(), CertStore::kDigestLength);
    return true;
}

// The file key for a password and salt; null after logging "Password failure".
std::unique_ptr<uint8_t[]> fileKey(const std::string& password, const uint8_t* salt) {
    // The material holds the key constant in hex, so it is wiped on both the failure path and the
    // success path.
    std::string material = CertStore::buildKeyMaterial(password.c_str(), salt);
    std::unique_ptr<uint8_t[]> key;
    if (material.empty() || !Crypto::deriveKeyFromHexPassword(material.c_str(), key) || key == nullptr) {
        OPENSSL_cleanse(material.data(), material.size());
        LOG_E("Password failure");
        return nullptr;
    }
    OPENSSL_cleanse(material.data(), material.size());
    return key;
}

// Reads a whole file while holding an exclusive advisory lock on it.
// 0: read; 1: cannot open; 2: shorter than a header; 3: short read.
int readLockedFile(const std::string& path, std::vector<uint8_t>& out) {
    // A file that cannot be opened returns 1, and load returns false without logging.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    // flock blocks until any other holder of the lock on this file releases it.
    if (flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return 1;
    }
    int result = 0;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        result = 3;
    } else if (static_cast<size_t>(st.st_size) < CertStore::kHeaderSize) {
        result = 2;
    } else {
        out.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < out.size()) {
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            // An interrupted read is retried; a return of 0 or an error ends the loop, and the
            // shortfall then gives result 3.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (got != out.size()) {
            result = 3;
        }
    }
    flock(fd, LOCK_UN);
    ::close(fd);
    return result;
}

void freeLoaded(ConfigurationObjects::CertStoreCertificate& element) {
    // The holder is the heap X509* slot made when the element was loaded; nulling it keeps a
    // second freeLoaded from freeing it again.
    Crypto::deleteCertificateHolder(reinterpret_cast<X509**>(element.loadedCertificate));
    element.loadedCertificate = nullptr;
}

// A reference into the process-wide store replaced by the PEM it names;
// false when it names nothing. Other texts stay as they are.
bool resolveStoreReference(std::string& text, bool privateKey) {
    // rfind at position 0 tests for the prefix: texts without the scheme pass through unchanged
    // and count as resolved.
    if (text.rfind(kCertStoreScheme, 0) != 0) {
        return true;
    }
    if (privateKey) {
        Crypto::resolvePrivateKeyReference(text);
    } else {
        Crypto::resolveCertificateReference(text);
    }
    // An empty text after resolving counts as a reference that named nothing.
    return !text.empty();
}

}  // namespace

// ---------------------------------------------------------------------------
// Key material
// ---------------------------------------------------------------------------

std::string CertStore::buildKeyMaterial(const char* password, const uint8_t* salt) {
    // The material is the hex of the constant with bytes 11 and 12 swapped, then the password as
    // given, then the hex of the salt; an empty result tells fileKey that the constant was
    // malformed.
    uint8_t constant[64];
    if (!keyConstant(constant)) {
        return std::string();
    }
    std::swap(constant[11], constant[12]);
    std::string material = Utils::bytesToHex(constant, sizeof(constant));
    // The raw constant is wiped once its hex copy exists.
    OPENSSL_cleanse(constant, sizeof(constant));
    if (password != nullptr) {
        material += password;
    }
    material += Utils::bytesToHex(salt, kSaltLength);
    return material;
}

// ---------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------

CertStore::~CertStore() {
    close();
}

void CertStore::close() {
    // The loaded X509 holders are freed before the document is cleared, because clearing drops the
    // pointers to them.
    std::lock_guard<std::recursive_mutex> guard(_lock);
    for (auto& element : _document.certificates) {
        freeLoaded(element);
    }
    _document.clear();
    _valid = false;
}

bool CertStore::isValid() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _valid;
}

std::string CertStore::getFileName() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _fileName;
}

bool CertStore::load(const char* fileName, const char* password) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    std::string name = textOrEmpty(fileName);
    LOG_I("Loading '%s'", name.c_str());
    std::vector<uint8_t> image;
    // A read failure returns before loadFromMemoryLocked, so the open store stays as it was. A
    // failure inside loadFromMemoryLocked has already closed the store. In both cases _fileName
    // keeps its old value.
    switch (readLockedFile(name, image)) {
        case 1:
            return false;
        case 2:
            LOG_E("Invalid certstore file size");
            return false;
        case 3:
            LOG_E("Cannot read certstore");
            return false;
        default:
            break;
    }
    if (!loadFromMemoryLocked(image.data(), image.size(), password)) {
        return false;
    }
    _fileName = name;
    return true;
}

bool CertStore::loadFromMemory(const uint8_t* image, size_t size, const char* password) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return loadFromMemoryLocked(image, size, password);
}

bool CertStore::loadFromMemoryLocked(const uint8_t* image, size_t size, const char* password) {
    // Closing first means that any failure below leaves the store invalid with an empty document.
    close();
    // The password is kept, so a later save encrypts with the same password.
    _password = textOrEmpty(password);

    if (image == nullptr || size < kHeaderSize) {
        LOG_E("Invalid certstore file size");
        return false;
    }
    // The header is kept in _header, so getDescriptor can report its version and flags.
    memcpy(_header, image, kHeaderSize);
    if (memcmp(_header, kMagic, kMagicLength) != 0) {
        LOG_E("Not an Tessal CertStore");
        return false;
    }
    if (_header[kVersionOffset] != kVersion) {
        LOG_E("Unsupported certstore version");
        return false;
    }

    const uint8_t* payload = image + kHeaderSize;
    size_t payloadLength = size - kHeaderSize;
    uint8_t digest[kDigestLength];
    if (!digestImage(_header, payload, payloadLength, digest)) {
        return false;
    }
    // A digest mismatch is caught before any key is derived or any decryption runs.
    if (memcmp(digest, _header + kDigestOffset, kDigestLength) != 0) {
        LOG_E("CertStore has been corrupted");
        return false;
    }
    // A header with no payload opens as an empty store without deriving a key.
    if (payloadLength == 0) {
        _valid = true;
        return true;
    }

    std::unique_ptr<uint8_t[]> key = fileKey(_password, _header + kSaltOffset);
    if (key == nullptr) {
        return false;
    }
    auto decryptor = Crypto::newDecryptor(Crypto::Transformer::cmAes256Cbc, key.get(), 256);
    // kDerivedKeyLength bytes of the key are wiped as soon as the decryptor has been built.
    OPENSSL_cleanse(key.get(), Crypto::kDerivedKeyLength);
    if (decryptor == nullptr || !decryptor->isReady()) {
        LOG_E("newDecryptor failed");
        return false;
    }
    // Twice the ciphertext plus 33 bytes leaves room for the decrypted output and for the NUL
    // written at plainLength; for example, a 48-byte payload gets 129 bytes.
    std::vector<char> plain(payloadLength * 2 + 33, 0);
    size_t plainLength = decryptor->transform(payload, payloadLength, 0, reinterpret_cast<uint8_t*>(plain.data()));
    if (plainLength == 0) {
        LOG_E("Cannot decrypt certstore");
        return false;
    }
    plain[plainLength] = '\0';

    bool ok = _document.deserialize(plain.data());
    // The plaintext is wiped whether or not parsing succeeded.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) {
        _document.clear();
        LOG_E("CertStore is corrupted");
        return false;
    }

    // The store does not count as open until every element has loaded, so a
    // reference from one element to another is not resolved against it.
    for (auto& element : _document.certificates) {
        if (element.id.empty()) {
            LOG_E("Certificate has no ID");
            // close frees the holders of the elements loaded so far and clears the whole document.
            close();
            return false;
        }
        if (element.certificatePem.empty()) {
            LOG_E("Certificate has no content");
            close();
            return false;
        }
        // Each element gets its own heap slot for its loaded X509, which freeLoaded releases on
        // close, delete or replacement.
        auto** holder = new X509*(nullptr);
        element.loadedCertificate = reinterpret_cast<x509_st**>(holder);
        std::string error;
        if (!Crypto::loadCertificateAndKey(element.certificatePem.c_str(),
                                           element.privateKeyPem.empty() ? nullptr : element.privateKeyPem.c_str(),
                                           holder, nullptr, nullptr, error)) {
            LOG_E("Certificate and/or keys could not be loaded [%s] for '%s'", error.c_str(),
                  LimitedLog::Quoted(element.id).c_str());
            close();
            return false;
        }
        LOG_I("loaded '%s'", LimitedLog::Quoted(element.id).c_str());
    }
    _valid = true;
    return true;
}

// ---------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------

bool CertStore::create(const char* fileName, const char* password) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // The current contents are discarded and the header is zeroed. _valid is set before save
    // because save refuses a store that is not valid, so create writes an empty document at once.
    close();
    _password = textOrEmpty(password);
    memset(_header, 0, sizeof(_header));
    _fileName = textOrEmpty(fileName);
    _valid = true;
    return save();
}

bool CertStore::save() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_valid || _fileName.empty()) {
        return false;
    }
    LOG_I("Saving '%s'", _fileName.c_str());

    // Every save builds a fresh header with a new random salt, so the derived key and the
    // ciphertext change on each save.
    uint8_t header[kHeaderSize] = {};
    memcpy(header, kMagic, kMagicLength);
    header[kVersionOffset] = kVersion;
    if (Crypto::randomBytes(header + kSaltOffset, kSaltLength) != 1) {
        LOG_E("Password failure");
        return false;
    }

    // A document without an ID receives a new UUID on its first save.
    if (_document.id.empty()) {
        _document.id = Utils::generateUuid();
    }
    std::string text = _document.serialize();
    if (text.empty()) {
        // A text member that is not valid UTF-8: writing "{}" would lose
        // every certificate, so the file keeps what it holds.
        LOG_E("Cannot encrypt certstore");
        return false;
    }

    // With an empty password, the key depends only on the key constant and the salt; the warning
    // is logged once per process.
    if (_password.empty()) {
        for (const auto& element : _document.certificates) {
            if (!element.privateKeyPem.empty()) {
                static std::atomic<bool> warned{false};
                if (!warned.exchange(true)) {
                    LOG_W(
                        "saving private keys in '%s' without a password - anyone who knows the store key can "
                        "read them",
                        _fileName.c_str());
                }
                break;
            }
        }
    }

    std::unique_ptr<uint8_t[]> key = fileKey(_password, header + kSaltOffset);
    if (key == nullptr) {
        OPENSSL_cleanse(text.data(), text.size());
        return false;
    }
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, key.get(), 256);
    OPENSSL_cleanse(key.get(), Crypto::kDerivedKeyLength);
    if (encryptor == nullptr || !encryptor->isReady()) {
        OPENSSL_cleanse(text.data(), text.size());
        LOG_E("newEncryptor failed");
        return false;
    }
    // The buffer holds the header plus twice the plaintext plus 33 bytes; after encryption it is
    // cut back to the real payload length.
    std::vector<uint8_t> image(kHeaderSize + text.size() * 2 + 33, 0);
    size_t payloadLength =
        encryptor->transform(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, image.data() + kHeaderSize);
    OPENSSL_cleanse(text.data(), text.size());
    if (payloadLength == 0) {
        LOG_E("Cannot encrypt certstore");
        return false;
    }
    image.resize(kHeaderSize + payloadLength);
    // The header is copied in after encryption. The digest over the final image is then written at
    // kDigestOffset, which lies just past the hashed header bytes.
    memcpy(image.data(), header, kHeaderSize);
    if (!digestImage(image.data(), image.data() + kHeaderSize, payloadLength, image.data() + kDigestOffset)) {
        return false;
    }
    if (!writeFileLocked(image)) {
        return false;
    }
    // _header is updated only after the file has been written, so it describes what was last
    // saved.
    memcpy(_header, image.data(), kHeaderSize);
    return true;
}

// The new contents go to a temporary file beside the store, which replaces
// the store only once it is completely on disk: a crash or a full disk leaves
// either the old file or the new one, never a truncated store. The temporary
// file of a save that never finished is removed by a later save.
bool CertStore::writeFileLocked(const std::vector<uint8_t>& image) {
    // Leftovers from earlier interrupted saves are cleared first, so they do not pile up.
    removeStaleTemporaries(_fileName);
    std::string temporary = _fileName + ".XXXXXX";
    // mkostemp fills in the six Xs and creates the file exclusively, so two saves never share a
    // temporary.
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        LOG_E("Cannot open '%s' for writing", _fileName.c_str());
        return false;
    }
    // Permissions are narrowed to owner read and write before any encrypted bytes are written.
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    size_t written = 0;
    while (ok && written < image.size()) {
        ssize_t n = ::write(fd, image.data() + written, image.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    // fsync before rename puts the data on disk before the store's name points at it.
    ok = ok && written == image.size() && fsync(fd) == 0;
    // close always runs, and an error from close also fails the save.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        unlink(temporary.c_str());
        LOG_E("Cannot write to '%s'", _fileName.c_str());
        return false;
    }
    // rename swaps in the new file in one step; on failure the temporary is removed and the old
    // store stays in place.
    if (rename(temporary.c_str(), _fileName.c_str()) != 0) {
        unlink(temporary.c_str());
        LOG_E("Cannot write to '%s'", _fileName.c_str());
        return false;
    }
    // Make the rename itself durable.
    std::string directory = _fileName;
    int dirFd = ::open(dirname(directory.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

bool CertStore::isOpenLocked() {
    if (!_valid) {
        LOG_D("No or invalid certstore");
        return false;
    }
    return true;
}

// Returns a pointer into _document.certificates, so it is good only until that list changes.
CertStore::Element* CertStore::findLocked(const char* id) {
    if (id == nullptr) {
        return nullptr;
    }
    for (auto& element : _document.certificates) {
        if (element.id == id) {
            return &element;
        }
    }
    return nullptr;
}

// Tags split on spaces, commas, semicolons and tabs, and a tag matches whole words only: "ca,web"
// has the tag "web" but not "we".
bool CertStore::hasTag(const std::string& tagText, const char* tag) {
    if (tag == nullptr || tagText.empty()) {
        return false;
    }
    for (const auto& word : Utils::split(tagText, " ,;\t")) {
        if (word == tag) {
            return true;
        }
    }
    return false;
}

bool CertStore::hasElement(const char* id) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _valid && findLocked(id) != nullptr;
}

bool CertStore::getCertificatePemById(const char* id, std::string& pem) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // A closed store and an unknown ID give the same error and an empty pem.
    Element* element = isOpenLocked() ? findLocked(id) : nullptr;
    if (element == nullptr) {
        LOG_E("Cannot find certificate for '%s'", LimitedLog::Quoted(id).c_str());
        pem.clear();
        return false;
    }
    pem = element->certificatePem;
    return true;
}

bool CertStore::getPrivateKeyPemById(const char* id, std::string& pem) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    Element* element = isOpenLocked() ? findLocked(id) : nullptr;
    if (element == nullptr) {
        LOG_E("Cannot find private key for '%s'", LimitedLog::Quoted(id).c_str());
        pem.clear();
        return false;
    }
    pem = element->privateKeyPem;
    return true;
}

bool CertStore::getIdOfFirstElementWithTag(const char* tag, std::string& id) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (isOpenLocked()) {
        for (const auto& element : _document.certificates) {
            if (hasTag(element.tags, tag)) {
                id = element.id;
                return true;
            }
        }
    }
    LOG_D("Cannot find element with tag '%s'", tag != nullptr ? tag : "");
    id.clear();
    return false;
}

std::vector<std::string> CertStore::getIdsOfElementsWithTag(const char* tag) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    std::vector<std::string> ids;
    if (!isOpenLocked()) {
        return ids;
    }
    for (const auto& element : _document.certificates) {
        if (hasTag(element.tags, tag)) {
            ids.push_back(element.id);
        }
    }
    return ids;
}

std::set<std::string> CertStore::getIdsOfElementsWithAnyTag(const std::vector<std::string>& tags) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    std::set<std::string> ids;
    for (const auto& tag : tags) {
        // getIdsOfElementsWithTag takes the recursive lock again on the same thread, and the set
        // removes an ID that matches several tags.
        for (auto& id : getIdsOfElementsWithTag(tag.c_str())) {
            ids.insert(std::move(id));
        }
    }
    return ids;
}

bool CertStore::getDescriptor(ConfigurationObjects::CertStoreDescriptor& descriptor, bool includePem) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // The descriptor is cleared first, so a closed store returns false with nothing stale in it.
    descriptor.clear();
    if (!isOpenLocked()) {
        return false;
    }
    descriptor.id = _document.id;
    descriptor.fileName = _fileName;
    descriptor.version = _header[kVersionOffset];
    descriptor.flags = _header[kFlagsOffset];
    descriptor.kvp = _document.kvp;
    for (const auto& element : _document.certificates) {
        ConfigurationObjects::CertStoreCertificateElement e;
        e.id = element.id;
        // The descriptor shows only whether a private key exists; the key PEM itself is never
        // copied into it.
        e.hasPrivateKey = !element.privateKeyPem.empty();
        e.tags = element.tags;
        if (includePem) {
            e.certificatePem = element.certificatePem;
        }
        descriptor.certificates.push_back(std::move(e));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Changes
// ---------------------------------------------------------------------------

bool CertStore::setCertificate(const char* id, const char* certificatePem, const char* privateKeyPem,
                               const char* tags) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!isOpenLocked()) {
        return false;
    }
    if (isEmpty(id)) {
        LOG_E("No or invalid ID");
        return false;
    }
    std::string certificateText = textOrEmpty(certificatePem);
    std::string keyText = textOrEmpty(privateKeyPem);
    std::string error;
    // References to the process-wide store are resolved to PEM first, so the element keeps the PEM
    // text itself.
    if (!resolveStoreReference(certificateText, false) || !resolveStoreReference(keyText, true)) {
        error = "certificate store reference not found";
        LOG_E("Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }
    // The new certificate is loaded before any element is touched, so a bad PEM leaves an existing
    // element unchanged.
    auto** holder = new X509*(nullptr);
    if (certificateText.empty() ||
        !Crypto::loadCertificateAndKey(certificateText.c_str(), keyText.empty() ? nullptr : keyText.c_str(), holder,
                                       nullptr, nullptr, error)) {
        Crypto::deleteCertificateHolder(holder);
        LOG_E("Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }

    // An existing ID is replaced where it stands, and a new ID is appended at the end.
    Element* element = findLocked(id);
    if (element != nullptr) {
        freeLoaded(*element);
    } else {
        _document.certificates.emplace_back();
        element = &_document.certificates.back();
        element->id = id;
    }
    element->certificatePem = std::move(certificateText);
    element->privateKeyPem = std::move(keyText);
    element->loadedCertificate = reinterpret_cast<x509_st**>(holder);
    element->tags = textOrEmpty(tags);

    // When saving fails, the change stays in memory and the call returns false.
    if (!save()) {
        LOG_W("General failure while trying to put certificate '%s'", id);
        return false;
    }
    LOG_I("Added/updated certificate '%s'", id);
    return true;
}

bool CertStore::setCertificateFromPkcs12(const char* id, const uint8_t* pkcs12, size_t length,
                                         const char* pkcs12Password, const char* tags) {
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    ByteArray blob(pkcs12, length);
    if (!Crypto::parsePkcs12(blob, pkcs12Password, &certificate, &privateKey, error)) {
        LOG_E("Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }
    // The parsed certificate and key are turned back into PEM, so setCertificate loads them like
    // any other PEM input.
    std::string certificateText = Crypto::certificateToPem(certificate);
    std::string keyText = Crypto::privateKeyToPem(privateKey);
    Crypto::releaseCertificate(certificate);
    Crypto::releasePrivateKey(privateKey);
    bool ok = setCertificate(id, certificateText.c_str(), keyText.c_str(), tags);
    // The private key PEM is wiped once setCertificate has returned.
    OPENSSL_cleanse(keyText.data(), keyText.size());
    return ok;
}

bool CertStore::setCertificateTags(const char* id, const char* tags) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!isOpenLocked()) {
        return false;
    }
    if (isEmpty(id)) {
        LOG_E("No or invalid ID");
        return false;
    }
    Element* element = findLocked(id);
    if (element == nullptr) {
        LOG_W("Element '%s' not found", id);
        return false;
    }
    element->tags = textOrEmpty(tags);
    if (!save()) {
        LOG_W("General failure while trying to save tags for '%s'", id);
        return false;
    }
    LOG_I("Updated tags for '%s'", id);
    return true;
}

bool CertStore::deleteCertificate(const char* id) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!isOpenLocked()) {
        return false;
    }
    if (isEmpty(id)) {
        LOG_E("No or invalid ID");
        return false;
    }
    auto& list = _document.certificates;
    auto it = list.begin();
    while (it != list.end() && it->id != id) {
        ++it;
    }
    if (it == list.end()) {
        LOG_W("Certificate '%s' not found", id);
        return false;
    }
    freeLoaded(*it);
    list.erase(it);
    if (!save()) {
        LOG_W("General failure while trying to delete certificate '%s'", id);
        return false;
    }
    LOG_I("Deleted certificate '%s'", id);
    return true;
}

bool CertStore::setKvPair(const char* key, const char* value) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // The key is checked before the open state. Only a key already present changes: an empty value
    // erases it and any other value replaces it. No save follows, so the change lives only in
    // memory.
    if (isEmpty(key)) {
        LOG_E("No or invalid key");
        return false;
    }
    if (!isOpenLocked()) {
        return false;
    }
    auto& pairs = _document.kvp;
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        if (it->key == key) {
            if (isEmpty(value)) {
                pairs.erase(it);
            } else {
                it->value = value;
            }
            break;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The process-wide store
// ---------------------------------------------------------------------------

CertStore& processCertStore() {
    // Never destroyed: references may be resolved from threads that outlive
    // static destruction order.
    static CertStore* store = new CertStore();
    return *store;
}

bool processCertStoreCertificateLookup(const char* id, std::string& pem) {
    return processCertStore().getCertificatePemById(id, pem);
}

bool processCertStorePrivateKeyLookup(const char* id, std::string& pem) {
    return processCertStore().getPrivateKeyPemById(id, pem);
}
