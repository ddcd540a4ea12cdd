/*
 * Tests the HTTP head parsers, readLine and the chunked decoder by comparing outcomes with
 * expected tables, feeding the same heads as growing prefixes, and throwing random bytes at them.
 * parseAs turns one call into a ParseOutcome. parseGrowing repeats parseAs on longer prefixes,
 * passing each earlier length as previousLength, so its last outcome can be compared with a single
 * call on the whole text. decodeInPieces does the same for chunked bodies, carrying one
 * ChunkedDecoder across pieces that each sit in their own allocation.
 */
#include "tessal/transport/http/HttpParser.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using HttpParser::HeaderField;

// A null name marks a continuation line, so it prints as "<null>" and can be told apart from an
// empty name.
std::string fieldName(const HeaderField& f) {
    return f.name != nullptr ? std::string(f.name, f.nameLength) : std::string("<null>");
}
std::string fieldValue(const HeaderField& f) {
    return std::string(f.value, f.valueLength);
}

// The outcome of one parse, in a form two parses can be compared by.
struct ParseOutcome {
    int32_t result = 0;
    int minor = -1;
    int status = 0;
    std::string reason;  // or method and path, for a request
    std::vector<std::string> fields;

    bool operator==(const ParseOutcome&) const = default;
};

// gtest finds this through argument-dependent lookup and uses it to print a ParseOutcome when
// EXPECT_EQ fails; the field texts themselves are left out.
void PrintTo(const ParseOutcome& o, std::ostream* os) {
    *os << "{result " << o.result << ", minor " << o.minor << ", status " << o.status << ", '" << o.reason
        << "', " << o.fields.size() << " fields}";
}

enum class Kind { Response, Request, Headers };

// Parses a heap copy of exactly the text's bytes, so that the sanitizer sees
// any read past its end.
ParseOutcome parseAs(Kind kind, const std::string& text, size_t capacity = 16, size_t previousLength = 0) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.data(), text.size());
    // An empty text is passed as a null pointer with length 0, so the parsers are also run without
    // any buffer at all.
    const char* bytes = text.empty() ? nullptr : copy.get();
    std::vector<HeaderField> fields(capacity);
    // The parsers read *fieldCount as the capacity on entry and overwrite it with the number of
    // fields stored.
    size_t count = capacity;
    ParseOutcome out;
    if (kind == Kind::Response) {
        const char* reason = nullptr;
        size_t reasonLength = 0;
        out.result = HttpParser::parseResponse(bytes, text.size(), &out.minor, &out.status, &reason, &reasonLength,
                                               fields.data(), &count, previousLength);
        // If the parser never reaches the reason, the pointer stays null and shows as "<null>". A
        // head with no reason gives an empty string instead.
        out.reason = reason != nullptr ? std::string(reason, reasonLength) : "<null>";
    } else if (kind == Kind::Request) {
        const char* method = nullptr;
        const char* path = nullptr;
        size_t methodLength = 0;
        size_t pathLength = 0;
        out.result = HttpParser::parseRequest(bytes, text.size(), &method, &methodLength, &path, &pathLength,
                                              &out.minor, fields.data(), &count, previousLength);
        // Method and path are joined with one space into the reason slot, so the table can state a
        // request line as "GET /".
        out.reason = method != nullptr ? std::string(method, methodLength) + " " + std::string(path, pathLength)
                                       : "<null>";
    } else {
        out.result = HttpParser::parseHeaders(bytes, text.size(), fields.data(), &count, previousLength);
    }
    // The count must never exceed the capacity, even on -1 or -2.
    EXPECT_LE(count, capacity);
    for (size_t i = 0; i < count; ++i) {
        out.fields.push_back(fieldName(fields[i]) + "=" + fieldValue(fields[i]));
    }
    return out;
}

// Feeds the text in prefixes growing by step bytes, each call given the
// previous length, until a call does not ask for more; the last outcome.
ParseOutcome parseGrowing(Kind kind, const std::string& text, size_t step, size_t capacity = 16) {
    ParseOutcome out;
    size_t previous = 0;
    for (size_t length = step; ; length += step) {
        // The last step is clamped to the text size, so the whole text is always offered before
        // the loop gives up.
        length = std::min(length, text.size());
        out = parseAs(kind, text.substr(0, length), capacity, previous);
        // Stops at the first call that is not -2. If even the whole text is still -2, that -2 is
        // returned.
        if (out.result != HttpParser::kIncomplete || length == text.size()) {
            return out;
        }
        previous = length;
    }
}

// One table row: the expected result code, minor version, status, reason (or "method path") and
// stored fields. Only the members that apply to the kind are checked. capacity defaults to 16
// fields.
struct HeadCase {
    const char* what;
    Kind kind;
    std::string text;
    int32_t result;
    int minor;
    int status;
    std::string reason;
    std::vector<std::string> fields;
    size_t capacity = 16;
};

std::vector<HeadCase> headCases() {
    // Bytes 0x80 to 0xFF must pass through into a value unchanged. This string holds eight of them
    // together with a space.
    const std::string high = "caf\xC3\xA9 \x80\xFF";
    return {
        {"plain 200", Kind::Response, "HTTP/1.1 200 OK\r\n\r\n", 19, 1, 200, "OK", {}},
        {"LF line ends, no reason", Kind::Response, "HTTP/1.0 204\n\n", 14, 0, 204, "", {}},
        {"spaces before status and reason", Kind::Response, "HTTP/1.1   404    Not Found\r\n\r\n", 31, 1, 404,
         "Not Found", {}},
        {"status followed by a letter", Kind::Response, "HTTP/1.1 200X\r\n\r\n", -1, 1, 200, "<null>", {}},
        {"two-digit status", Kind::Response, "HTTP/1.1 20\r\n\r\n", -1, 1, 0, "<null>", {}},
        {"two-digit status at the end", Kind::Response, "HTTP/1.1 20", -2, 1, 0, "<null>", {}},
        {"eight bytes of HTTP", Kind::Response, "HTTP/1.1", -2, -1, 0, "<null>", {}},
        {"eight bytes of line ends", Kind::Response, "\r\n\r\n\r\n\r\n", -2, -1, 0, "<null>", {}},
        {"eight bytes of anything", Kind::Response, std::string("\x7f\0xyz\x01\r\r", 8), -2, -1, 0, "<null>", {}},
        // A repeated call must still see these line ends, which the first
        // calls left unparsed for want of bytes.
        {"line ends in the first eight bytes", Kind::Response, "ab\n\ncdefgh", -1, -1, 0, "<null>", {}},
        {"not HTTP/1.x", Kind::Response, "HTTP/2.0 200 OK\r\n\r\n", -1, -1, 0, "<null>", {}},
        {"no space after the version", Kind::Response, "HTTP/1.1_200 OK\r\n\r\n", -1, 1, 0, "<null>", {}},
        {"fields", Kind::Response, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Y:z\r\n\r\nhello", 45, 1, 200, "OK",
         {"Content-Length=5", "X-Y=z"}},
        {"space before the colon", Kind::Response, "HTTP/1.1 200 OK\r\nHost : x\r\n\r\n", -1, 1, 200, "OK", {}},
        {"blanks around the value dropped", Kind::Headers, "A:v\r\nB: \t v \t \r\nC:\r\n\r\n", 22, -1, 0, "",
         {"A=v", "B=v", "C="}},
        {"continuation line", Kind::Headers, "A: 1\r\n  more\r\n\tand more\r\n\r\n", 27, -1, 0, "",
         {"A=1", "<null>=  more", "<null>=\tand more"}},
        {"continuation without a field", Kind::Headers, " A: 1\r\n\r\n", -1, -1, 0, "", {}},
        {"empty name", Kind::Headers, ": 1\r\n\r\n", -1, -1, 0, "", {}},
        {"name not a token", Kind::Headers, "A(b): 1\r\n\r\n", -1, -1, 0, "", {}},
        {"one line more than the capacity", Kind::Headers, "A: 1\r\nB: 2\r\nC: 3\r\n\r\n", -1, -1, 0, "",
         {"A=1", "B=2"}, 2},
        {"exactly the capacity", Kind::Headers, "A: 1\r\nB: 2\r\n\r\n", 14, -1, 0, "", {"A=1", "B=2"}, 2},
        {"no empty line at the end", Kind::Headers, "A: 1\r\nB: 2\r\n", -2, -1, 0, "", {"A=1", "B=2"}},
        {"empty block, then a body", Kind::Headers, "\r\n00878", 2, -1, 0, "", {}},
        {"high bytes in a value", Kind::Headers, "A: " + high + "\r\n\r\n", 15, -1, 0, "", {"A=" + high}},
        {"DEL in a value", Kind::Headers, "A: x\x7fy\r\n\r\n", -1, -1, 0, "", {}},
        {"control byte in a value", Kind::Headers, "A: x\x01y\r\n\r\n", -1, -1, 0, "", {}},
        {"CR without LF", Kind::Headers, "A: x\ry\r\n\r\n", -1, -1, 0, "", {}},
        {"request", Kind::Request, "GET /index.html?q=1 HTTP/1.1\r\nHost: a\r\n\r\n", 41, 1, 0,
         "GET /index.html?q=1", {"Host=a"}},
        {"request after an empty line", Kind::Request, "\r\nNOTIFY * HTTP/1.1\nNT: x\n\n", 27, 1, 0, "NOTIFY *",
         {"NT=x"}},
        {"request without a method", Kind::Request, " / HTTP/1.1\r\n\r\n", -1, -1, 0, "<null>", {}},
        {"control byte in a path", Kind::Request, "GET /a\tb HTTP/1.1\r\n\r\n", -1, -1, 0, "<null>", {}},
        {"request version followed by junk", Kind::Request, "GET / HTTP/1.1x\r\n\r\n", -1, 1, 0, "GET /", {}},
        {"line ends where the request version goes", Kind::Request, "GET / \n\nabcdefgh", -1, -1, 0, "GET /", {}},
        {"request version cut short", Kind::Request, "GET / HTTP/1.1", -2, -1, 0, "GET /", {}},
    };
}

// Checks minor and reason only for responses and requests, and status only for responses, since
// parseHeaders gives neither.
TEST(HttpParserTest, HeadsParseToTheExpectedOutcome) {
    for (const auto& c : headCases()) {
        SCOPED_TRACE(c.what);
        const ParseOutcome out = parseAs(c.kind, c.text, c.capacity);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.fields, c.fields);
        if (c.kind != Kind::Headers) {
            EXPECT_EQ(out.minor, c.minor);
            EXPECT_EQ(out.reason, c.reason);
        }
        if (c.kind == Kind::Response) {
            EXPECT_EQ(out.status, c.status);
        }
    }
}

// A head that arrives in pieces, each call given the previous length, ends
// where one call on the whole text ends, whatever the piece size.
TEST(HttpParserTest, GrowingPrefixesEndWithTheSameOutcome) {
    for (const auto& c : headCases()) {
        SCOPED_TRACE(c.what);
        const ParseOutcome whole = parseAs(c.kind, c.text, c.capacity);
        // A text that stays -2 as a whole has no final outcome for the prefixes to match.
        if (whole.result == HttpParser::kIncomplete) {
            continue;  // never complete: nothing to end with
        }
        // Several step sizes are used so that the prefix ends land at many different offsets
        // within the head.
        for (size_t step : {1, 2, 3, 5, 7, 9}) {
            SCOPED_TRACE(step);
            EXPECT_EQ(parseGrowing(c.kind, c.text, step, c.capacity), whole);
        }
    }
}

// A repeated call whose new bytes hold no head end gives -2 without parsing
// the whole head again, even when the old bytes are malformed.
TEST(HttpParserTest, RepeatedCallOnlyScansTheNewBytes) {
    const std::string head = "HTTP/1.1 200 OK\r\nBad Name: x\r\nA: 1";
    // "Bad Name" has a space, which is not allowed in a field name, so a full parse fails.
    EXPECT_EQ(parseAs(Kind::Response, head).result, -1);
    // Only "A: 1" is new and holds no line end, so the result is -2 although the older bytes are
    // malformed.
    EXPECT_EQ(parseAs(Kind::Response, head, 16, head.size() - 4).result, -2);
    // Once the head end arrives, the whole head is parsed again and the bad name is reported.
    EXPECT_EQ(parseAs(Kind::Response, head + "\r\n\r\n", 16, head.size()).result, -1);
    // A CR followed by anything but LF in the new bytes is malformed at once.
    EXPECT_EQ(parseAs(Kind::Headers, "A: 1\r\nB: 2\rx", 16, 8).result, -1);
}

// The 8-byte scan: a byte that ends or breaks a line at every position
// relative to the 8-byte steps, in lines of every length around them.
TEST(HttpParserTest, ReadLineFindsEveryByteWhereverTheBlocksFall) {
    struct Special {
        char byte;
        bool allowed;
    };
    // TAB and bytes 0x80 to 0xFF must be accepted. DEL, NUL and 0x1F must be rejected.
    for (const Special s : {Special{'\t', true}, Special{'\x80', true}, Special{'\xff', true},
                            Special{'\x7f', false}, Special{'\x00', false}, Special{'\x1f', false}}) {
        // Line lengths 1 to 26 span more than three 8-byte blocks, so the special byte falls at
        // every offset within a block and in any tail shorter than one.
        for (size_t length = 1; length < 27; ++length) {
            for (size_t at = 0; at < length; ++at) {
                std::string line(length, 'a');
                line[at] = s.byte;
                for (const std::string ending : {"\r\n", "\n"}) {
                    const std::string text = line + ending + "next";
                    std::unique_ptr<char[]> copy(new char[text.size()]);
                    std::memcpy(copy.get(), text.data(), text.size());
                    const char* start = nullptr;
                    size_t lineLength = 0;
                    int32_t code = 0;
                    const char* past =
                        HttpParser::readLine(copy.get(), copy.get() + text.size(), &start, &lineLength, &code);
                    if (s.allowed) {
                        ASSERT_NE(past, nullptr) << length << " " << at;
                        EXPECT_EQ(start, copy.get());
                        EXPECT_EQ(lineLength, length);
                        // The returned position is just past the line end, that is, at the "next"
                        // that follows.
                        EXPECT_EQ(past, copy.get() + length + ending.size());
                    } else {
                        ASSERT_EQ(past, nullptr) << length << " " << at;
                        EXPECT_EQ(code, -1);
                    }
                }
                // Without a line end the line is incomplete, or still malformed.
                std::unique_ptr<char[]> bare(new char[length]);
                std::memcpy(bare.get(), line.data(), length);
                const char* start = nullptr;
                size_t lineLength = 0;
                int32_t code = 0;
                EXPECT_EQ(HttpParser::readLine(bare.get(), bare.get() + length, &start, &lineLength, &code), nullptr);
                // A forbidden byte is reported as -1 even before any line end arrives. An allowed
                // byte waits with -2.
                EXPECT_EQ(code, s.allowed ? -2 : -1);
            }
        }
    }
}

// Decodes text in pieces of the given size (the decoder's state carried over)
// and returns the decoded bytes, the final result and the leftover bytes.
struct ChunkedOutcome {
    std::string decoded;
    int64_t result = 0;
    std::string leftover;
};

// Each piece gets its own exact-size buffer, so only the decoder's state links one piece to the
// next. The loop stops at the first result that is not -2; an empty text keeps -2.
ChunkedOutcome decodeInPieces(const std::string& text, size_t piece, bool consumeTrailer) {
    HttpParser::ChunkedDecoder decoder{};
    decoder.consumeTrailer = consumeTrailer;
    ChunkedOutcome out;
    out.result = HttpParser::kIncomplete;
    for (size_t at = 0; at < text.size() && out.result == HttpParser::kIncomplete; at += piece) {
        const std::string part = text.substr(at, piece);
        std::unique_ptr<char[]> buffer(new char[part.size()]);
        std::memcpy(buffer.get(), part.data(), part.size());
        size_t length = part.size();
        out.result = HttpParser::decodeChunked(&decoder, buffer.get(), &length);
        // After each call, the first length bytes of the buffer are that piece's decoded data.
        out.decoded.append(buffer.get(), length);
        if (out.result >= 0) {
            // The rest of this piece was not input to the decoder.
            out.leftover.assign(buffer.get() + length, static_cast<size_t>(out.result));
            // The leftover is the rest of the piece that follows the decoded bytes, plus every
            // later piece that was never offered.
            out.leftover += text.substr(at + part.size());
        }
    }
    return out;
}

TEST(HttpParserTest, ChunkedBodiesDecodeInPlace) {
    struct Case {
        const char* what;
        std::string text;
        bool consumeTrailer;
        int64_t result;  // for the whole text in one piece
        std::string decoded;
        std::string leftover;
    };
    const std::vector<Case> cases = {
        {"one chunk, trailer left", "4\r\nWiki\r\n0\r\n\r\n", false, 2, "Wiki", "\r\n"},
        {"one chunk, trailer consumed", "4\r\nWiki\r\n0\r\n\r\n", true, 0, "Wiki", ""},
        {"several chunks, extensions, LF only", "3;x=y\nabc\n10\n0123456789abcdef\nA\r\n0123456789\r\n0\n", false,
         0, "abc0123456789abcdef0123456789", ""},
        {"trailer lines and what follows", "2\r\nhi\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\nHTTP/1.1", true, 8, "hi",
         "HTTP/1.1"},
        {"sixteen digits", "000000000000000A\r\n0123456789\r\n0\r\n", false, 0, "0123456789", ""},
        {"seventeen digits", "0000000000000000A\r\n0123456789\r\n0\r\n", false, -1, "", ""},
        {"no digits", "\r\nabc\r\n", false, -1, "", ""},
        {"data longer than its size", "2\r\nabc\r\n0\r\n", false, -1, "ab", ""},
        {"cut short in data", "5\r\nab", false, -2, "ab", ""},
        {"cut short in the size", "1F", false, -2, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChunkedOutcome whole = decodeInPieces(c.text, c.text.size(), c.consumeTrailer);
        EXPECT_EQ(whole.result, c.result);
        EXPECT_EQ(whole.decoded, c.decoded);
        EXPECT_EQ(whole.leftover, c.leftover);
        // For a malformed or cut-short text, splitting the input is not checked.
        if (c.result < 0) {
            continue;
        }
        for (size_t piece = 1; piece < c.text.size(); ++piece) {
            SCOPED_TRACE(piece);
            const ChunkedOutcome split = decodeInPieces(c.text, piece, c.consumeTrailer);
            // Only the sign is checked, because the leftover count that the last call reports
            // depends on where that piece happens to end.
            EXPECT_EQ(split.result >= 0, true);
            EXPECT_EQ(split.decoded, c.decoded);
            EXPECT_EQ(split.leftover, c.leftover);
        }
    }
}

// After "5\r\nab" the decoder has read 2 of 5 data bytes: it is inside data with 3 still to come.
TEST(HttpParserTest, ChunkedDecoderTellsWhenItIsInsideData) {
    HttpParser::ChunkedDecoder decoder{};
    char text[] = "5\r\nab";
    // The array's terminating NUL is left out of the input.
    size_t length = sizeof(text) - 1;
    EXPECT_FALSE(HttpParser::isChunkedDecodeInData(&decoder));
    EXPECT_EQ(HttpParser::decodeChunked(&decoder, text, &length), -2);
    EXPECT_TRUE(HttpParser::isChunkedDecodeInData(&decoder));
    EXPECT_EQ(decoder.bytesLeftInChunk, 3u);
}

// Random bytes, in an allocation of exactly their size, through every parser:
// the sanitizer build reports any read outside it. Half of the bytes come from
// the characters the parsers branch on, so they get past the first line.
TEST(HttpParserTest, RandomBuffersAreReadOnlyWithinTheirBounds) {
    // A fixed seed makes every run feed the same bytes.
    std::mt19937 random(20240611);
    const std::string interesting = "HTTP/1.1 200 \r\n\r\n:\t -a0Z\x7f\x80\xff";
    for (int round = 0; round < 8; ++round) {
        // The first round uses a 64 KiB buffer and the others use sizes from 1 to 4096.
        const size_t size = round == 0 ? 65536 : 1 + random() % 4096;
        std::unique_ptr<char[]> bytes(new char[size]);
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = (random() & 1) ? interesting[random() % interesting.size()] : static_cast<char>(random());
        }
        // Odd rounds start with a valid status line, so the response parser gets as far as the
        // header lines.
        if (round % 2 == 1) {
            std::memcpy(bytes.get(), "HTTP/1.1 200 OK\r\n", std::min<size_t>(size, 17));
        }
        HeaderField fields[8];
        // Each buffer is parsed once from scratch and once as a repeated call whose new bytes are
        // the second half.
        for (size_t previous : {size_t(0), size / 2}) {
            int minor = 0;
            int status = 0;
            const char* text = nullptr;
            const char* text2 = nullptr;
            size_t textLength = 0;
            size_t text2Length = 0;
            // The count is reset before each call because the previous call overwrote it with the
            // number stored.
            size_t count = 8;
            HttpParser::parseResponse(bytes.get(), size, &minor, &status, &text, &textLength, fields, &count,
                                      previous);
            count = 8;
            HttpParser::parseRequest(bytes.get(), size, &text, &textLength, &text2, &text2Length, &minor, fields,
                                     &count, previous);
            count = 8;
            HttpParser::parseHeaders(bytes.get(), size, fields, &count, previous);
        }
        for (const bool trailer : {false, true}) {
            // The decoder rewrites its buffer, so it works on a copy to keep the random bytes the
            // same for the second pass.
            std::unique_ptr<char[]> copy(new char[size]);
            std::memcpy(copy.get(), bytes.get(), size);
            HttpParser::ChunkedDecoder decoder{};
            decoder.consumeTrailer = trailer;
            size_t length = size;
            const int64_t result = HttpParser::decodeChunked(&decoder, copy.get(), &length);
            EXPECT_LE(length, size);
            if (result >= 0) {
                // On success, the decoded bytes plus the leftover that follows them must still fit
                // inside the input.
                EXPECT_LE(length + static_cast<size_t>(result), size);
            }
        }
    }
}

}  // namespace
