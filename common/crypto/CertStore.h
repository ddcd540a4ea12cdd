#pragma once

// An encrypted certificate store: one file holding named certificates, each
// with an optional private key and a tag text, plus store-level key/value
// pairs. A CertStore keeps one open store in memory and writes the whole file
// again after every change.
//
// File layout (offsets in bytes; the payload runs from 98 to the end):
//    0  16  magic "Tessal CertStore"
//   16  16  reserved, zero
//   32   1  version, 1
//   33   1  flags, 0 (reported, never interpreted)
//   34  16  reserved, zero
//   50  16  salt, fresh at every save
//   66  32  SHA-256 over bytes 0-65 and the payload (no key: it detects
//           damage before a password is needed, not a wrong password)
//   98   n  payload: the compact JSON document encrypted with AES-256-CBC as
//           the packet transformer does it (16-byte IV, then ciphertext);
//           n = 0 is a valid empty store
//
// The file key is derived from the key constant (setting below), the password
// and the salt; the password must therefore be hex digits, an even number of
// them, possibly none.
//
// Key constant: TESSAL_CERTSTORE_KEY, 128 hex digits (64 bytes). Unset, the
// long-standing default is used, so stores written before it existed still
// open; an operator sets a key of their own to keep the stores of their
// installation apart from every other. A store opens only under the constant
// it was written with. A value that is not 128 hex digits makes every open of
// a non-empty store and every save fail ("Password failure").
//
// Every operation takes the store's recursive lock for its whole body and may
// be called from any thread; the lock is re-entered when a save runs inside a
// change, a close inside an open, or a certificate reference is resolved
// through the process-wide store while this store loads or sets a certificate.
// Log lines carry the tag "CertStore".

#include "config/CertStoreDocument.h"
#include "config/CertificateDescriptors.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CertStore {
public:
    static constexpr size_t kHeaderSize = 98;
    static constexpr size_t kMagicLength = 16;
    static constexpr size_t kVersionOffset = 32;
    static constexpr size_t kFlagsOffset = 33;
    static constexpr size_t kSaltOffset = 50;
    static constexpr size_t kSaltLength = 16;
    static constexpr size_t kDigestOffset = 66;
    static constexpr size_t kDigestLength = 32;
    static constexpr uint8_t kVersion = 1;
    static constexpr const char* kMagic = "Tessal CertStore";
    static constexpr const char* kKeyConstantVariable = "TESSAL_CERTSTORE_KEY";
    static constexpr const char* kDefaultKeyConstant =
        "9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f"
        "7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b";

    CertStore() = default;
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;
    ~CertStore();

    // The key-derivation text: the key constant's 64 bytes (bytes 11 and 12
    // exchanged) as upper-case hex, the password as given (null as empty),
    // the 16 salt bytes as upper-case hex. Empty when the key constant
    // setting is malformed.
    static std::string buildKeyMaterial(const char* password, const uint8_t* salt);

    // Frees the loaded certificates and empties the document; the store is
    // then closed. File name, password and header stay.
    void close();

    // Opens a store file (read whole under an exclusive advisory lock). On
    // failure the store is as it was before the call when the file could not
    // be read, and closed when its contents were refused; the file name of
    // the earlier store stays in both cases, so a later save never lands on
    // the file that failed.
    bool load(const char* fileName, const char* password);

    // Opens a store from a memory image. Closes the current store first;
    // any failure leaves the store closed.
    bool loadFromMemory(const uint8_t* image, size_t size, const char* password);

    // Writes the open store to its file: a temporary file (mode 0600) in the
    // same directory, synced and renamed over the old file, so a failure at
    // any point leaves the old file whole. False, with nothing written, for a
    // closed store or one without a file name.
    bool save();

    // Starts an empty open store and saves it. The store stays open in
    // memory even when the save fails.
    bool create(const char* fileName, const char* password);

    bool isValid();
    std::string getFileName();

    // Lookups; a store that is not open finds nothing.
    // Whether the open store holds an element with the id; logs nothing, so a
    // caller can name a missing element in a line of its own.
    bool hasElement(const char* id);
    bool getCertificatePemById(const char* id, std::string& pem);
    // An element without a private key yields true and an empty text.
    bool getPrivateKeyPemById(const char* id, std::string& pem);
    bool getIdOfFirstElementWithTag(const char* tag, std::string& id);
    std::vector<std::string> getIdsOfElementsWithTag(const char* tag);
    std::set<std::string> getIdsOfElementsWithAnyTag(const std::vector<std::string>& tags);
    bool getDescriptor(ConfigurationObjects::CertStoreDescriptor& descriptor, bool includePem);

    // Changes; each saves at once and returns the save's result, keeping the
    // change in memory when the save fails. A certificate or private-key text
    // that refers to an element of the process-wide store is stored as the
    // PEM it names, so the saved store reopens on its own.
    bool setCertificate(const char* id, const char* certificatePem, const char* privateKeyPem, const char* tags);
    bool setCertificateFromPkcs12(const char* id, const uint8_t* pkcs12, size_t length, const char* pkcs12Password,
                                  const char* tags);
    bool setCertificateTags(const char* id, const char* tags);
    bool deleteCertificate(const char* id);

    // Replaces (non-empty value) or removes (null or empty value) an existing
    // pair; an unknown key changes nothing. Not saved until the next change.
    bool setKvPair(const char* key, const char* value);

private:
    using Element = ConfigurationObjects::CertStoreCertificate;

    bool isOpenLocked();  // logs "No or invalid certstore" when closed
    Element* findLocked(const char* id);
    static bool hasTag(const std::string& tagText, const char* tag);
    bool loadFromMemoryLocked(const uint8_t* image, size_t size, const char* password);
    bool writeFileLocked(const std::vector<uint8_t>& image);

    ConfigurationObjects::CertStore _document;  // guarded by _lock
    std::recursive_mutex _lock;
    std::string _fileName;              // guarded by _lock
    std::string _password;              // guarded by _lock
    bool _valid = false;                // guarded by _lock
    uint8_t _header[kHeaderSize] = {};  // guarded by _lock
};

// The store of the process: the one the flat API opens and the one every
// "@certstore://" reference is resolved against.
CertStore& processCertStore();

// Lookups of the process-wide store in the form the crypto layer's start-up
// takes for its certificate and private-key references.
bool processCertStoreCertificateLookup(const char* id, std::string& pem);
bool processCertStorePrivateKeyLookup(const char* id, std::string& pem);
