#pragma once

#include "common/crypto/Digester.h"
#include "tessal/media/recording/IVerifier.h"

// IVerifier over the crypto layer's SHA-256 verifier: checks an event file
// against the certificate it carries. The first failure (a feed before a
// successful initialise included, or a mismatch) is remembered and makes every
// later verify false. Whether the certificate is trusted is not examined. One
// object per file, used by one thread at a time.
class EventVerifier : public IVerifier {
public:
    EventVerifier() = default;
    ~EventVerifier() override;

    // Certificate as PEM text; a reference ("@...") is refused, since the
    // text comes from the file under check. The failure flag is left as it is.
    bool initialize(const char* certificate) override;
    void reset() override;
    void update(const uint8_t* bytes, size_t count) override;
    bool verify(const uint8_t* signature, size_t count) override;
    virtual bool hasFailed() { return _failed; }

private:
    bool _failed = false;
    Crypto::Verifier _verifier;
};
