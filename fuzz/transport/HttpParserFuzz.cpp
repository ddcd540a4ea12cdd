// The HTTP/1.x head parser and chunked decoder as the HTTP client and the SSDP
// reader use them. The first input byte picks the reader (response head,
// request head, header block, chunked body, with the trailer consumed or
// not), the second where the input is cut in two; the rest is what arrived.
// Everything handed out lies inside the buffer, a head read in two pieces
// (the second call told how much the first saw) gives what it gives in one
// (sameHead), and a chunked body decoded in two pieces gives the same bytes
// as in one.

#include "fuzz/FuzzTarget.h"
#include "tessal/transport/http/HttpParser.h"

#include <memory>

namespace {

constexpr size_t kHttpFieldCapacity = 8;

struct HeadOutcome {
    int32_t result = 0;
    int minor = -1;
    int status = -1;
    const char* text1 = nullptr;
    size_t text1Length = 0;
    const char* text2 = nullptr;
    size_t text2Length = 0;
    size_t fieldCount = 0;
    HttpParser::HeaderField fields[kHttpFieldCapacity];
};

HeadOutcome parseHead(int kind, const char* buffer, size_t length, size_t previousLength) {
    HeadOutcome out;
    out.fieldCount = kHttpFieldCapacity;
    if (kind == 0) {
        out.result = HttpParser::parseResponse(buffer, length, &out.minor, &out.status, &out.text1, &out.text1Length,
                                               out.fields, &out.fieldCount, previousLength);
    } else if (kind == 1) {
        out.result = HttpParser::parseRequest(buffer, length, &out.text1, &out.text1Length, &out.text2,
                                              &out.text2Length, &out.minor, out.fields, &out.fieldCount,
                                              previousLength);
    } else {
        out.result = HttpParser::parseHeaders(buffer, length, out.fields, &out.fieldCount, previousLength);
    }
    return out;
}

bool inside(const char* buffer, size_t length, const char* text, size_t textLength) {
    return text == nullptr ? textLength == 0 : text >= buffer && textLength <= length && text - buffer <= ptrdiff_t(length - textLength);
}

void checkHead(const HeadOutcome& out, const char* buffer, size_t length) {
    FUZZ_CHECK(out.result == HttpParser::kMalformed || out.result == HttpParser::kIncomplete ||
               (out.result >= 0 && size_t(out.result) <= length));
    FUZZ_CHECK(out.fieldCount <= kHttpFieldCapacity);
    if (out.result < 0) {
        return;
    }
    FUZZ_CHECK(inside(buffer, length, out.text1, out.text1Length));
    FUZZ_CHECK(inside(buffer, length, out.text2, out.text2Length));
    for (size_t i = 0; i < out.fieldCount; ++i) {
        FUZZ_CHECK(inside(buffer, length, out.fields[i].name, out.fields[i].nameLength));
        FUZZ_CHECK(inside(buffer, length, out.fields[i].value, out.fields[i].valueLength));
    }
}

// What a repeated call (b) gives against a parse of the whole buffer (a):
// the same complete head with the same parts, or no complete head in either.
// Which of malformed and incomplete a head that is not complete gets may
// differ: the repeated call's quick scan looks only for the head's end (and a
// CR without LF), a parse of a short buffer asks for more before it looks.
bool sameHead(const HeadOutcome& a, const HeadOutcome& b) {
    if (a.result < 0 || b.result < 0) {
        return a.result < 0 && b.result < 0;
    }
    if (a.result != b.result) {
        return false;
    }
    if (a.minor != b.minor || a.text1 != b.text1 || a.text1Length != b.text1Length ||
        a.text2 != b.text2 || a.text2Length != b.text2Length || a.fieldCount != b.fieldCount) {
        return false;
    }
    for (size_t i = 0; i < a.fieldCount; ++i) {
        if (a.fields[i].name != b.fields[i].name || a.fields[i].nameLength != b.fields[i].nameLength ||
            a.fields[i].value != b.fields[i].value || a.fields[i].valueLength != b.fields[i].valueLength) {
            return false;
        }
    }
    return true;
}

struct ChunkedOutcome {
    int64_t result = HttpParser::kIncomplete;
    std::string decoded;
    std::string leftover;
};

// Decodes the pieces in turn, each in an allocation of exactly its size.
ChunkedOutcome decodeChunkedPieces(const std::vector<std::string>& pieces, bool consumeTrailer) {
    HttpParser::ChunkedDecoder decoder{};
    decoder.consumeTrailer = consumeTrailer;
    ChunkedOutcome out;
    for (size_t p = 0; p < pieces.size() && out.result == HttpParser::kIncomplete; ++p) {
        std::unique_ptr<char[]> buffer(new char[pieces[p].size()]);
        std::copy(pieces[p].begin(), pieces[p].end(), buffer.get());
        size_t length = pieces[p].size();
        out.result = HttpParser::decodeChunked(&decoder, buffer.get(), &length);
        FUZZ_CHECK(length <= pieces[p].size());
        out.decoded.append(buffer.get(), length);
        if (out.result >= 0) {
            FUZZ_CHECK(length + size_t(out.result) <= pieces[p].size());
            out.leftover.assign(buffer.get() + length, size_t(out.result));
            for (size_t rest = p + 1; rest < pieces.size(); ++rest) {
                out.leftover += pieces[rest];
            }
        }
    }
    return out;
}

}  // namespace

TESSAL_FUZZ_TARGET(HttpParser) {
    FuzzSupport::FuzzInput input(data, size);
    const uint8_t mode = input.takeByte();
    const uint8_t cutByte = input.takeByte();
    const std::string text = input.takeRestAsText();
    const size_t cut = text.empty() ? 0 : cutByte % (text.size() + 1);

    const int kind = mode % 5;
    if (kind <= 2) {
        std::unique_ptr<char[]> buffer(new char[text.size()]);
        std::copy(text.begin(), text.end(), buffer.get());
        const HeadOutcome whole = parseHead(kind, buffer.get(), text.size(), 0);
        checkHead(whole, buffer.get(), text.size());

        const HeadOutcome first = parseHead(kind, buffer.get(), cut, 0);
        checkHead(first, buffer.get(), cut);
        if (first.result == HttpParser::kIncomplete) {
            const HeadOutcome second = parseHead(kind, buffer.get(), text.size(), cut);
            checkHead(second, buffer.get(), text.size());
            FUZZ_CHECK(sameHead(whole, second));
        }
        return 0;
    }

    const bool consumeTrailer = kind == 4;
    const ChunkedOutcome whole = decodeChunkedPieces({text}, consumeTrailer);
    if (whole.result >= 0) {
        const ChunkedOutcome split = decodeChunkedPieces({text.substr(0, cut), text.substr(cut)}, consumeTrailer);
        FUZZ_CHECK(split.result >= 0);
        FUZZ_CHECK(split.decoded == whole.decoded);
        FUZZ_CHECK(split.leftover == whole.leftover);
    }
    return 0;
}
