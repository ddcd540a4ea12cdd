#include "tessal/engine/timeline/EventVerifier.h"

EventVerifier::~EventVerifier() { _verifier.reset(); }

bool EventVerifier::initialize(const char* certificate) {
    // The text comes from the file being checked: a reference would let the
    // file name a path or a certificate-store entry to read.
    if (certificate == nullptr || certificate[0] == '@') {
        return false;
    }
    return _verifier.initialize(certificate);
}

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
    const bool ok = _verifier.verify(signature, count);
    if (!ok) {
        _failed = true;
    }
    return ok;
}
