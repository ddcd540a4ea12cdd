// The HTTP client's URL splitting (in place): every part found lies inside
// the text, and a port is 0 or a valid port number.

#include "fuzz/FuzzTarget.h"
#include "tessal/transport/http/UrlRetriever.h"

#include <cstring>
#include <memory>

namespace {

bool insideText(const char* part, const char* text, size_t length) {
    return part == nullptr || (part >= text && part + std::strlen(part) <= text + length);
}

}  // namespace

TESSAL_FUZZ_TARGET(HttpUrlSplit) {
    const std::string url = FuzzSupport::inputText(data, size);
    const size_t length = std::strlen(url.c_str());
    std::unique_ptr<char[]> text(new char[length + 1]);
    std::memcpy(text.get(), url.c_str(), length + 1);

    UrlRetriever::UrlParts parts;
    if (UrlRetriever::splitUrl(&parts, text.get()) != 0) {
        return 0;
    }
    for (const char* part : {parts.scheme, parts.userName, parts.password, parts.host, parts.path, parts.query,
                             parts.fragment}) {
        FUZZ_CHECK(insideText(part, text.get(), length));
    }
    FUZZ_CHECK(parts.port >= 0 && parts.port <= 65535);
    FUZZ_CHECK(parts.host != nullptr || parts.scheme == nullptr);
    return 0;
}
