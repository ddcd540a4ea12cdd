#include "tessal/transport/http/HttpParser.h"

#include <array>
#include <climits>
#include <cstring>
#include <string_view>

#include "config/UuidText.h"

namespace HttpParser {

namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kEveryHighBit = 0x8080808080808080ULL;

// How far before the previous end the completeness scan starts. Three bytes
// would cover a line end split across calls ("\r\n\r" + "\n"); eight also
// covers the bytes the parsers left unread when they asked for more because
// fewer than nine were there (a response of up to eight bytes, the last bytes
// of a request line), so the scan never skips a head end that a parse of the
// whole buffer would find.
constexpr size_t kRescanBytes = 8;

bool isPrintable(unsigned char c) {
    return c >= 0x20 && c <= 0x7E;
}

// True when all eight bytes at p lie in 0x20..0x7E. The caller guarantees
// that the eight bytes are there; they are read with one unaligned load.
bool allPrintable(const char* p) {
    uint64_t x;
    std::memcpy(&x, p, sizeof(x));
    // A byte below 0x20 borrows in the subtraction and leaves its high bit
    // set; a byte above 0x7E has its high bit set already or gets it from the
    // addition of 1. Neither test misses a byte, which is all that is asked.
    const uint64_t below = (x - kEveryByte * 0x20) & ~x & kEveryHighBit;
    const uint64_t above = ((x + kEveryByte) | x) & kEveryHighBit;
    return (below | above) == 0;
}

constexpr std::array<bool, 256> makeTokenTable() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = true;
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        table[c] = true;
        table[c + ('a' - 'A')] = true;
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}

// The characters of a header name (RFC 7230 token characters).
constexpr std::array<bool, 256> kTokenCharacters = makeTokenTable();

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// p points at CR or LF: the position past that line end (CR LF or a lone
// LF), or null with -2 for a CR as the last byte and -1 for a CR followed by
// anything but LF.
const char* skipLineEnd(const char* p, const char* end, int32_t* code) {
    if (*p == '\n') {
        return p + 1;
    }
    if (end - p == 1) {
        *code = kIncomplete;
        return nullptr;
    }
    if (p[1] != '\n') {
        *code = kMalformed;
        return nullptr;
    }
    return p + 2;
}

size_t clampLength(size_t length) {
    return length > static_cast<size_t>(INT32_MAX) ? static_cast<size_t>(INT32_MAX) : length;
}

// Whether a repeated call can have a complete head: 0 when two line ends in a
// row follow the rescan point (the buffer's start counting as one), else -2
// (or -1 for a CR not followed by LF).
// Only the bytes from shortly before the previous end are looked at, so a head
// that arrives in small pieces costs one scan of each piece.
int32_t checkComplete(const char* buffer, size_t length, size_t previousLength) {
    size_t i = previousLength > kRescanBytes ? previousLength - kRescanBytes : 0;
    // An empty first line ends a header block on its own.
    int lineEnds = i == 0 ? 1 : 0;
    for (; i < length; ++i) {
        const char c = buffer[i];
        if (c == '\r') {
            if (i + 1 == length) {
                return kIncomplete;
            }
            if (buffer[i + 1] != '\n') {
                return kMalformed;
            }
            ++i;
            ++lineEnds;
        } else if (c == '\n') {
            ++lineEnds;
        } else {
            lineEnds = 0;
        }
        if (lineEnds == 2) {
            return 0;
        }
    }
    return kIncomplete;
}

// The pre-check of a repeated call; a previous length that is no shorter than
// the buffer is no repeated call and parses everything.
bool worthParsing(const char* buffer, size_t length, size_t previousLength, int32_t* code) {
    if (previousLength == 0 || previousLength >= length) {
        return true;
    }
    *code = checkComplete(buffer, length, previousLength);
    return *code == 0;
}

// The bytes of a request's method or path up to the next space.
const char* readToken(const char* p, const char* end, const char** token, size_t* tokenLength, int32_t* code) {
    const char* start = p;
    for (; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ') {
            *token = start;
            *tokenLength = static_cast<size_t>(p - start);
            return p;
        }
        if (c < 0x20 || c == 0x7F) {
            *code = kMalformed;
            return nullptr;
        }
    }
    *code = kIncomplete;
    return nullptr;
}

// Skips spaces; null with -2 when the buffer ends first.
const char* skipSpaces(const char* p, const char* end, int32_t* code) {
    while (p < end && *p == ' ') {
        ++p;
    }
    if (p == end) {
        *code = kIncomplete;
        return nullptr;
    }
    return p;
}

}  // namespace

const char* readLine(const char* start, const char* end, const char** lineStart, size_t* lineLength, int32_t* code) {
    const char* p = start;
    for (;;) {
        while (end - p >= 8 && allPrintable(p)) {
            p += 8;
        }
        if (end - p >= 8) {
            // One of these eight is not printable: only that one is examined.
            while (isPrintable(static_cast<unsigned char>(*p))) {
                ++p;
            }
        } else {
            while (p < end && isPrintable(static_cast<unsigned char>(*p))) {
                ++p;
            }
            if (p == end) {
                *code = kIncomplete;
                return nullptr;
            }
        }
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\t' || c >= 0x80) {
            ++p;
            continue;
        }
        if (c == '\r' || c == '\n') {
            const char* past = skipLineEnd(p, end, code);
            if (past != nullptr) {
                *lineStart = start;
                *lineLength = static_cast<size_t>(p - start);
            }
            return past;
        }
        *code = kMalformed;  // DEL or another control byte
        return nullptr;
    }
}

const char* parseHeaderFields(const char* start, const char* end, HeaderField* fields, size_t* fieldCount,
                              size_t capacity, int32_t* code) {
    const char* p = start;
    for (;;) {
        if (p == end) {
            *code = kIncomplete;
            return nullptr;
        }
        if (*p == '\r' || *p == '\n') {
            return skipLineEnd(p, end, code);  // the empty line
        }
        if (*fieldCount == capacity) {
            *code = kMalformed;
            return nullptr;
        }
        HeaderField field;
        if ((*p == ' ' || *p == '\t') && *fieldCount > 0) {
            // Continuation of the previous field: the value keeps its blank.
            field.name = nullptr;
            field.nameLength = 0;
        } else {
            const char* name = p;
            for (;; ++p) {
                if (p == end) {
                    *code = kIncomplete;
                    return nullptr;
                }
                if (*p == ':') {
                    break;
                }
                if (!kTokenCharacters[static_cast<unsigned char>(*p)]) {
                    *code = kMalformed;
                    return nullptr;
                }
            }
            if (p == name) {
                *code = kMalformed;
                return nullptr;
            }
            field.name = name;
            field.nameLength = static_cast<size_t>(p - name);
            ++p;
            for (;; ++p) {
                if (p == end) {
                    *code = kIncomplete;
                    return nullptr;
                }
                if (*p != ' ' && *p != '\t') {
                    break;
                }
            }
        }
        const char* value = nullptr;
        size_t valueLength = 0;
        p = readLine(p, end, &value, &valueLength, code);
        if (p == nullptr) {
            return nullptr;
        }
        while (valueLength > 0 && (value[valueLength - 1] == ' ' || value[valueLength - 1] == '\t')) {
            --valueLength;
        }
        field.value = value;
        field.valueLength = valueLength;
        fields[*fieldCount] = field;
        ++*fieldCount;
    }
}

int32_t parseResponse(const char* buffer, size_t length, int* minorVersion, int* status, const char** reason,
                      size_t* reasonLength, HeaderField* fields, size_t* fieldCount, size_t previousLength) {
    const size_t capacity = *fieldCount;
    *minorVersion = -1;
    *status = 0;
    *reason = nullptr;
    *reasonLength = 0;
    *fieldCount = 0;
    length = clampLength(length);
    int32_t code = 0;
    if (!worthParsing(buffer, length, previousLength, &code)) {
        return code;
    }
    if (length <= 8) {
        return kIncomplete;
    }
    const char* p = buffer;
    const char* const end = buffer + length;
    if (std::memcmp(p, "HTTP/1.", 7) != 0 || !isDigit(p[7])) {
        return kMalformed;
    }
    *minorVersion = p[7] - '0';
    p += 8;
    if (*p != ' ') {
        return kMalformed;
    }
    while (p < end && *p == ' ') {
        ++p;
    }
    if (end - p < 4) {
        return kIncomplete;
    }
    if (!isDigit(p[0]) || !isDigit(p[1]) || !isDigit(p[2])) {
        return kMalformed;
    }
    *status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    p += 3;
    const char* line = nullptr;
    size_t lineLength = 0;
    p = readLine(p, end, &line, &lineLength, &code);
    if (p == nullptr) {
        return code;
    }
    if (lineLength > 0) {
        if (*line != ' ') {
            return kMalformed;
        }
        while (lineLength > 0 && *line == ' ') {
            ++line;
            --lineLength;
        }
    }
    *reason = line;
    *reasonLength = lineLength;
    p = parseHeaderFields(p, end, fields, fieldCount, capacity, &code);
    return p != nullptr ? static_cast<int32_t>(p - buffer) : code;
}

int32_t parseRequest(const char* buffer, size_t length, const char** method, size_t* methodLength,
                     const char** path, size_t* pathLength, int* minorVersion, HeaderField* fields,
                     size_t* fieldCount, size_t previousLength) {
    const size_t capacity = *fieldCount;
    *method = nullptr;
    *methodLength = 0;
    *path = nullptr;
    *pathLength = 0;
    *minorVersion = -1;
    *fieldCount = 0;
    length = clampLength(length);
    int32_t code = 0;
    if (!worthParsing(buffer, length, previousLength, &code)) {
        return code;
    }
    const char* p = buffer;
    const char* const end = buffer + length;
    if (p == end) {
        return kIncomplete;
    }
    // One empty line before the request line is tolerated.
    if ((*p == '\r' || *p == '\n') && (p = skipLineEnd(p, end, &code)) == nullptr) {
        return code;
    }
    if (p == end) {
        return kIncomplete;
    }
    const char* methodStart = nullptr;
    size_t methodBytes = 0;
    if ((p = readToken(p, end, &methodStart, &methodBytes, &code)) == nullptr ||
        (p = skipSpaces(p, end, &code)) == nullptr) {
        return code;
    }
    const char* pathStart = nullptr;
    size_t pathBytes = 0;
    if ((p = readToken(p, end, &pathStart, &pathBytes, &code)) == nullptr ||
        (p = skipSpaces(p, end, &code)) == nullptr) {
        return code;
    }
    if (methodBytes == 0 || pathBytes == 0) {
        return kMalformed;
    }
    *method = methodStart;
    *methodLength = methodBytes;
    *path = pathStart;
    *pathLength = pathBytes;
    if (end - p <= 8) {
        return kIncomplete;
    }
    if (std::memcmp(p, "HTTP/1.", 7) != 0 || !isDigit(p[7])) {
        return kMalformed;
    }
    *minorVersion = p[7] - '0';
    p += 8;
    if (*p != '\r' && *p != '\n') {
        return kMalformed;
    }
    if ((p = skipLineEnd(p, end, &code)) == nullptr) {
        return code;
    }
    p = parseHeaderFields(p, end, fields, fieldCount, capacity, &code);
    return p != nullptr ? static_cast<int32_t>(p - buffer) : code;
}

int32_t parseHeaders(const char* buffer, size_t length, HeaderField* fields, size_t* fieldCount,
                     size_t previousLength) {
    const size_t capacity = *fieldCount;
    *fieldCount = 0;
    length = clampLength(length);
    int32_t code = 0;
    if (!worthParsing(buffer, length, previousLength, &code)) {
        return code;
    }
    const char* p = parseHeaderFields(buffer, buffer + length, fields, fieldCount, capacity, &code);
    return p != nullptr ? static_cast<int32_t>(p - buffer) : code;
}

int64_t decodeChunked(ChunkedDecoder* decoder, char* buffer, size_t* length) {
    const size_t inputLength = *length;
    size_t src = 0;  // next input byte
    size_t dst = 0;  // end of the decoded bytes
    // Every return moves what was not consumed to follow the decoded bytes.
    auto finish = [&](int64_t result) -> int64_t {
        if (src < inputLength && dst != src) {
            std::memmove(buffer + dst, buffer + src, inputLength - src);
        }
        *length = dst;
        return result;
    };
    for (;;) {
        switch (decoder->state) {
            case 0:  // chunk size
                for (;; ++src) {
                    if (src == inputLength) {
                        return finish(kIncomplete);
                    }
                    const int digit = ConfigurationObjects::hexDigitValue(buffer[src]);
                    if (digit < 0) {
                        break;
                    }
                    // Sixteen digits fill the 64-bit size; a seventeenth would overflow it.
                    if (decoder->hexDigitCount == 16) {
                        return finish(kMalformed);
                    }
                    decoder->bytesLeftInChunk = decoder->bytesLeftInChunk * 16 + static_cast<uint64_t>(digit);
                    ++decoder->hexDigitCount;
                }
                if (decoder->hexDigitCount == 0) {
                    return finish(kMalformed);
                }
                decoder->hexDigitCount = 0;
                decoder->state = 1;
                break;
            case 1:  // chunk extensions up to the line end
                while (src < inputLength && buffer[src] != '\n') {
                    ++src;
                }
                if (src == inputLength) {
                    return finish(kIncomplete);
                }
                ++src;
                if (decoder->bytesLeftInChunk != 0) {
                    decoder->state = 2;
                } else if (decoder->consumeTrailer) {
                    decoder->state = 4;
                } else {
                    return finish(static_cast<int64_t>(inputLength - src));
                }
                break;
            case 2: {  // chunk data
                const size_t available = inputLength - src;
                if (available < decoder->bytesLeftInChunk) {
                    std::memmove(buffer + dst, buffer + src, available);
                    dst += available;
                    src = inputLength;
                    decoder->bytesLeftInChunk -= available;
                    return finish(kIncomplete);
                }
                const size_t take = static_cast<size_t>(decoder->bytesLeftInChunk);
                std::memmove(buffer + dst, buffer + src, take);
                dst += take;
                src += take;
                decoder->bytesLeftInChunk = 0;
                decoder->state = 3;
                break;
            }
            case 3:  // line end after the chunk data
                for (;; ++src) {
                    if (src == inputLength) {
                        return finish(kIncomplete);
                    }
                    if (buffer[src] == '\r') {
                        continue;
                    }
                    if (buffer[src] != '\n') {
                        return finish(kMalformed);
                    }
                    ++src;
                    decoder->state = 0;
                    break;
                }
                break;
            case 4:  // start of a trailer line, or the empty line that ends the body
                for (;; ++src) {
                    if (src == inputLength) {
                        return finish(kIncomplete);
                    }
                    if (buffer[src] == '\r') {
                        continue;
                    }
                    if (buffer[src] == '\n') {
                        ++src;
                        return finish(static_cast<int64_t>(inputLength - src));
                    }
                    decoder->state = 5;
                    break;
                }
                break;
            case 5:  // inside a trailer line
                while (src < inputLength && buffer[src] != '\n') {
                    ++src;
                }
                if (src == inputLength) {
                    return finish(kIncomplete);
                }
                ++src;
                decoder->state = 4;
                break;
            default:
                return finish(kMalformed);
        }
    }
}

bool isChunkedDecodeInData(const ChunkedDecoder* decoder) {
    return decoder->state == 2;
}

}  // namespace HttpParser
