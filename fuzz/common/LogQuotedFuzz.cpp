// The escaping of outside bytes quoted in a log line: whatever the input, the
// text is printable ASCII only, at most four characters per byte of the first
// 200 plus the cut marker, and reads back to exactly those bytes.

#include <string>

#include "common/base/LimitedLog.h"
#include "fuzz/FuzzTarget.h"

namespace {

int logQuotedHexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

TESSAL_FUZZ_TARGET(LogQuoted) {
    const LimitedLog::Quoted quoted(data, size);
    const std::string text = quoted.c_str();
    const size_t shown = size < LimitedLog::kQuotedBytes ? size : LimitedLog::kQuotedBytes;
    std::string body = text;
    if (size > LimitedLog::kQuotedBytes) {
        const std::string marker = "...(cut from " + std::to_string(size) + " bytes)";
        FUZZ_CHECK(text.size() > marker.size() &&
                   text.compare(text.size() - marker.size(), marker.size(), marker) == 0);
        body.resize(text.size() - marker.size());
    }
    FUZZ_CHECK(body.size() <= 4 * shown);
    std::string back;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
        if (c != '\\') {
            back.push_back(c);
            continue;
        }
        FUZZ_CHECK(i + 3 < body.size() && body[i + 1] == 'x');
        const int high = logQuotedHexValue(body[i + 2]);
        const int low = logQuotedHexValue(body[i + 3]);
        FUZZ_CHECK(high >= 0 && low >= 0);
        back.push_back(static_cast<char>(high * 16 + low));
        i += 3;
    }
    FUZZ_CHECK(back == std::string(reinterpret_cast<const char*>(data), shown));
    return 0;
}
