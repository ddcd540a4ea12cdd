/*
 * Checks the reader against whole response texts fed in reads of several sizes. It also checks
 * that a long body is gathered into one allocation, with no read larger than what the reader still
 * wants.
 */
#include "tessal/transport/http/HttpResponseReader.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ReaderOutcome {
    HttpResponseReader::Result_t result = HttpResponseReader::NeedMore;
    uint32_t status = 0;
    std::string body;
};

// Feeds the text as the client reads it: never more than the reader wants,
// and in reads of at most piece bytes.
ReaderOutcome readInPieces(const std::string& text, size_t piece, uint32_t limit) {
    HttpResponseReader reader(limit);
    ReaderOutcome out;
    // The loop stops when the text runs out or wanted() is 0, so bytes after an ended response are
    // never fed; a text cut short leaves the result at NeedMore.
    for (size_t taken = 0; taken < text.size() && reader.wanted() > 0;) {
        // During the head, wanted() caps each read at kReadBytes, so even the whole-text size
        // arrives in reads of at most 8192 bytes.
        const size_t count = std::min({piece, reader.wanted(), text.size() - taken});
        reader.add(text.data() + taken, count);
        taken += count;
    }
    out.result = reader.result();
    out.status = reader.status();
    out.body.assign(reader.body().begin(), reader.body().end());
    return out;
}

TEST(HttpResponseReaderTest, ResponsesEndWhereTheirHeadAndLengthSay) {
    using R = HttpResponseReader;
    // One long line: more lines than the field array holds would be malformed first.
    const std::string longHead = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(R::kMaxHeadBytes, 'a') + "\r\n\r\n";
    struct Case {
        const char* what;
        std::string text;
        // This is the body limit given to the reader; 16 << 20 is 16777216, below the largest
        // length 4294967295.
        uint32_t limit;
        R::Result_t result;
        // The expected status is 0 when the status line is refused, as for "HTTP/2".
        uint32_t status;
        std::string body;
    };
    // In the first case, a read of the whole text brings the head and all ten bytes after it at
    // once, and only "hello" is kept. With 1-byte reads the reader ends after "hello", so "EXTRA"
    // is never fed.
    const std::vector<Case> cases = {
        {"body of its length, the rest left unread", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 100,
         R::Complete, 200, "hello"},
        {"no length: the head only", "HTTP/1.1 204 No Content\r\n\r\nignored", 100, R::Complete, 204, ""},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", 100, R::Complete, 200, ""},
        {"length of 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nhello", 100, R::Complete, 200, ""},
        {"the first length counts", "HTTP/1.1 200 OK\r\ncontent-length:2\r\nContent-Length: 5\r\n\r\nhello", 100,
         R::Complete, 200, "he"},
        {"a continuation line is no length", "HTTP/1.1 200 OK\r\nX: 1\r\n Content-Length: 3\r\n\r\nabc", 100,
         R::Complete, 200, ""},
        {"a shorter name is no length", "HTTP/1.1 200 OK\r\nContent-Len: 3\r\n\r\nabc", 100, R::Complete, 200, ""},
        {"cut short in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", 100, R::NeedMore, 200,
         "hello"},
        {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 5, R::Complete, 200, "hello"},
        {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello!", 5, R::BodyTooLarge, 200, ""},
        {"largest length", "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\nx", 16 << 20, R::BodyTooLarge, 200,
         ""},
        {"malformed", "HTTP/2 200 OK\r\n\r\n", 100, R::Malformed, 0, ""},
        {"head without an end", longHead, 100, R::HeadTooLong, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t piece : {size_t(1), size_t(7), size_t(4096), c.text.size()}) {
            SCOPED_TRACE(piece);
            // With the whole text or with 4096-byte reads, the head reaches exactly 65536 bytes (8
            // × 8192 or 16 × 4096) when the cap is checked.
            if (c.result == R::HeadTooLong && piece < 4096) {
                continue;  // where the cap falls depends on the reads
            }
            const ReaderOutcome out = readInPieces(c.text, piece, c.limit);
            EXPECT_EQ(out.result, c.result);
            EXPECT_EQ(out.status, c.status);
            EXPECT_EQ(out.body, c.body);
        }
    }
}

// A body of 20000 bytes in 100-byte reads: one allocation of its length, and
// the reader never asks for more than is missing.
TEST(HttpResponseReaderTest, BodyIsCollectedIntoOneAllocation) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n";
    std::string body(20000, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        // 7 is odd, so every 256 bytes run through all byte values, zeros included.
        body[i] = static_cast<char>(i * 7);
    }
    // The limit only needs to reach 20000, and 65536 does.
    HttpResponseReader reader(HttpResponseReader::kMaxHeadBytes);
    // The head comes as one read with no body bytes, so the result is NeedMore and the full
    // capacity is already reserved.
    ASSERT_EQ(reader.add(head.data(), head.size()), HttpResponseReader::NeedMore);
    const uint8_t* storage = reader.body().data();
    EXPECT_GE(reader.body().capacity(), 20000u);
    for (size_t at = 0; at < body.size(); at += 100) {
        // This is 100 at the last step and never less, so each 100-byte read fits.
        ASSERT_EQ(reader.wanted(), std::min<size_t>(HttpResponseReader::kReadBytes, body.size() - at));
        reader.add(body.data() + at, 100);
    }
    EXPECT_EQ(reader.result(), HttpResponseReader::Complete);
    EXPECT_EQ(reader.wanted(), 0u);
    // The address is the same as before the reads, so the vector never grew past its reserve.
    EXPECT_EQ(reader.body().data(), storage);
    EXPECT_EQ(std::string(reader.body().begin(), reader.body().end()), body);
    EXPECT_EQ(reader.headLength(), head.size());
    // Once ended, nothing more is taken.
    EXPECT_EQ(reader.add("more", 4), HttpResponseReader::Complete);
    EXPECT_EQ(reader.body().size(), 20000u);
}

}  // namespace
