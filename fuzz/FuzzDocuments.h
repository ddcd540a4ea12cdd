#pragma once

// The check shared by the harnesses of the configuration documents: a
// document that is read writes a text that reads back to the same text.

#include "fuzz/FuzzTarget.h"

#include <string>

namespace FuzzSupport {

enum class RoundTrip {
    // The written text reads back and writes the same text again.
    exact,
    // As exact, but from the second writing on: the first reading of a
    // section may fill in what a section that was never read leaves empty
    // (the engine policy's discovery sections take their well-known address
    // and port only when read), so the first written text may read back with
    // those filled in.
    settlesAfterOneRound,
};

// A read document's written text, read and written once more as round says.
template <class T>
void checkWrittenDocumentReadsBack(const std::string& written, RoundTrip round = RoundTrip::exact) {
    T second;
    FUZZ_CHECK(second.deserialize(written.c_str()));
    std::string expected = written;
    std::string again = second.serialize();
    if (round == RoundTrip::settlesAfterOneRound) {
        T third;
        FUZZ_CHECK(third.deserialize(again.c_str()));
        expected = again;
        again = third.serialize();
    }
    FUZZ_CHECK(again == expected);
}

// Reads the input as a T through its deserialize (as the flat API and the
// engine do); when it is read, its written text must read back as round says,
// and its one-line description must not fail. Returns 0.
template <class T>
int fuzzDocumentRoundTrip(const uint8_t* data, size_t size, RoundTrip round = RoundTrip::exact) {
    const std::string text = inputText(data, size);
    T first;
    if (!first.deserialize(text.c_str())) {
        return 0;
    }
    (void)first.toString();
    checkWrittenDocumentReadsBack<T>(first.serialize(), round);
    return 0;
}

}  // namespace FuzzSupport
