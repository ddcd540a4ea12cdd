// HTTP message heads as the router link's handshake reads them (response on
// the client side, request on the server side), with the WebSocket upgrade
// checks on what was read.

#include "common/net/UtilsUrl.h"
#include "fuzz/FuzzTarget.h"

#include <cctype>

namespace {

bool namesLowerCase(const std::map<std::string, std::string>& headers) {
    for (const auto& [name, value] : headers) {
        for (unsigned char c : name) {
            if (std::isupper(c)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

TESSAL_FUZZ_TARGET(HttpHead) {
    const std::string text = FuzzSupport::inputText(data, size);

    const Utils::HttpResponse response(text);
    FUZZ_CHECK(namesLowerCase(response.headers));
    FUZZ_CHECK(response.body.size() <= text.size());
    std::string error;
    (void)Utils::validateWebSocketUpgradeResponse(response, "dGhlIHNhbXBsZSBub25jZQ==", error);
    for (const auto& [name, value] : response.headers) {
        FUZZ_CHECK(response.headerValue(name) == value);
    }

    const Utils::HttpRequest request(text);
    FUZZ_CHECK(namesLowerCase(request.headers));
    FUZZ_CHECK(request.body.size() <= text.size());
    error.clear();
    (void)Utils::validateWebSocketUpgradeRequest(request, error);
    return 0;
}
