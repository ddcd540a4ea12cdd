#pragma once

#include "common/crypto/Digester.h"
#include "tessal/media/recording/ISigner.h"

// ISigner over the crypto layer's SHA-256 signer: signs the bytes of one event
// file with a certificate's private key. The first failed step is remembered;
// from then on bytes are ignored, finalize does nothing and both texts are
// null, so a writer feeds everything and asks once at the end. One object per
// file, used by one thread at a time (a ".wav" signer moves with its deferred
// save to "slowIo").
class EventSigner : public ISigner {
public:
    EventSigner() = default;
    ~EventSigner() override;

    // Certificate and key as PEM texts or references. The failure flag is
    // left as it is.
    bool initialize(const char* certificate, const char* privateKey) override;
    void reset() override;
    void update(const uint8_t* bytes, size_t count) override;
    void finalize() override;
    bool hasFailed() override { return _failed; }
    // The resolved certificate PEM.
    const char* getCertificatePem() override;
    const char* getSignatureHex() override;

private:
    bool _failed = false;
    Crypto::Signer _signer;
};
