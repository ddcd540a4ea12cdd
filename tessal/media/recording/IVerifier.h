#pragma once

#include <cstddef>
#include <cstdint>

// The checking side of ISigner: initialise with the signer's certificate, feed
// the same bytes that were signed, then verify the signature bytes. One object
// per file, used by one thread at a time.
class IVerifier {
public:
    virtual ~IVerifier() = default;

    virtual bool initialize(const char* certificate) = 0;
    virtual void reset() = 0;
    virtual void update(const uint8_t* bytes, size_t count) = 0;
    virtual bool verify(const uint8_t* signature, size_t count) = 0;
};
