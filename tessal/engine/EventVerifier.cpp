/*
 * Wraps _verifier so that its first failed update or verify sets _failed; after that, updates skip
 * _verifier and verify returns false without calling it.
 */
#include "tessal/engine/EventVerifier.h"

EventVerifier::~EventVerifier() { _verifier.reset(); }

bool EventVerifier::initialize(const char* certificate) { return _verifier.initialize(certificate); }

void EventVerifier::reset() { _verifier.reset(); }

void EventVerifier::update(const uint8_t* bytes, size_t count) {
    if (!_failed && !_verifier.update(bytes, count)) {
        _failed = true;
    }
}

bool EventVerifier::verify(const uint8_t* signature, size_t count) {
    if (_failed) {
        return false;
    }
    // Only reached while every earlier step has succeeded.
    const bool ok = _verifier.verify(signature, count);
    if (!ok) {
        _failed = true;
    }
    return ok;
}
