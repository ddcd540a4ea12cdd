/*
 * Passes each step to the crypto layer's signer and latches the first failed feed or finalize in
 * _failed. Once the flag is set, later feeds and finalize are skipped and both getters return
 * null.
 */
#include "tessal/engine/timeline/EventSigner.h"

EventSigner::~EventSigner() { _signer.reset(); }

bool EventSigner::initialize(const char* certificate, const char* privateKey) {
    return _signer.initialize(certificate, privateKey);
}

void EventSigner::reset() { _signer.reset(); }

void EventSigner::update(const uint8_t* bytes, size_t count) {
    if (!_failed && !_signer.update(bytes, count)) {
        _failed = true;
    }
}

void EventSigner::finalize() {
    if (!_failed && !_signer.finalize()) {
        _failed = true;
    }
}

const char* EventSigner::getCertificatePem() { return _failed ? nullptr : _signer.getCertificatePem().c_str(); }

const char* EventSigner::getSignatureHex() { return _failed ? nullptr : _signer.getSignatureHex().c_str(); }
