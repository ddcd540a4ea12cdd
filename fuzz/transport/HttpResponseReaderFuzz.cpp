// The HTTP client's reading of a response (head, Content-Length, body) as
// the fetch feeds it: never more than the reader wants per read. The first
// input byte is the largest read (1 to 256 bytes), the next two the body
// limit; the rest is what the far end sent. The reader never asks for more
// than a read holds, holds no more body than its length and the limit allow,
// a complete body is the bytes after the head, and reads of any size end
// with the same response as the largest reads do.

#include "fuzz/FuzzTarget.h"
#include "tessal/transport/http/HttpResponseReader.h"

#include <algorithm>
#include <string>

namespace {

struct ReadResponse {
    HttpResponseReader::Result_t result = HttpResponseReader::NeedMore;
    uint32_t status = 0;
    size_t headLength = 0;
    uint32_t bodyLength = 0;
    std::string body;
};

ReadResponse readResponseInReads(const std::string& text, size_t largestRead, uint32_t limit) {
    HttpResponseReader reader(limit);
    for (size_t taken = 0; taken < text.size();) {
        const size_t wanted = reader.wanted();
        FUZZ_CHECK(wanted <= HttpResponseReader::kReadBytes);
        FUZZ_CHECK((wanted == 0) == (reader.result() != HttpResponseReader::NeedMore));
        if (wanted == 0) {
            break;
        }
        const size_t count = std::min({largestRead, wanted, text.size() - taken});
        reader.add(text.data() + taken, count);
        taken += count;
        FUZZ_CHECK(reader.body().size() <= reader.bodyLength());
        FUZZ_CHECK(reader.bodyLength() <= limit || reader.result() == HttpResponseReader::BodyTooLarge);
    }
    ReadResponse out;
    out.result = reader.result();
    out.status = reader.status();
    out.headLength = reader.headLength();
    out.bodyLength = reader.bodyLength();
    out.body.assign(reader.body().begin(), reader.body().end());
    FUZZ_CHECK(out.status <= 999);
    if (out.result == HttpResponseReader::Complete) {
        FUZZ_CHECK(out.body.size() == out.bodyLength);
        FUZZ_CHECK(out.headLength <= text.size() && text.compare(out.headLength, out.bodyLength, out.body) == 0);
    }
    return out;
}

}  // namespace

TESSAL_FUZZ_TARGET(HttpResponseReader) {
    FuzzSupport::FuzzInput input(data, size);
    const size_t largestRead = 1 + input.takeByte();
    const uint32_t limit = input.takeInt<uint16_t>();
    const std::string text = input.takeRestAsText();

    const ReadResponse small = readResponseInReads(text, largestRead, limit);
    const ReadResponse large = readResponseInReads(text, HttpResponseReader::kReadBytes, limit);
    // Where the head cap falls depends on the reads; below it a complete
    // response is the same whatever the reads.
    if (large.result == HttpResponseReader::Complete && text.size() < HttpResponseReader::kMaxHeadBytes) {
        FUZZ_CHECK(small.result == HttpResponseReader::Complete);
        FUZZ_CHECK(small.status == large.status);
        FUZZ_CHECK(small.headLength == large.headLength);
        FUZZ_CHECK(small.body == large.body);
    }
    return 0;
}
