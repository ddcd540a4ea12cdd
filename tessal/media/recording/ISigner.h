#pragma once

#include <cstddef>
#include <cstdint>

// A streaming signature over the bytes of one file: initialise with a
// certificate and its private key, feed the bytes, finish, then read the
// certificate and the signature. It remembers its first failure, so a writer
// can feed everything and ask once at the end. One object per file, used by
// one thread at a time.
class ISigner {
public:
    virtual ~ISigner() = default;

    virtual bool initialize(const char* certificate, const char* privateKey) = 0;
    virtual void reset() = 0;
    virtual void update(const uint8_t* bytes, size_t count) = 0;
    virtual void finalize() = 0;
    virtual bool hasFailed() = 0;
    // Null once a failure has been recorded.
    virtual const char* getCertificatePem() = 0;
    // Upper-case hex, two digits per byte; empty before finalize, null once a
    // failure has been recorded.
    virtual const char* getSignatureHex() = 0;
};
