// The router's answer to the link's WebSocket upgrade: its head collected up
// to the empty line from reads of sizes the input chooses, then read as an
// HTTP response and checked against a fixed key, its redirect location split
// as the link splits it. A complete head ends with its empty line and is at
// most 16 KiB; head and rest together are what came, in order.

#include "common/net/UtilsUrl.h"
#include "fuzz/FuzzTarget.h"
#include "tessal/transport/link/LinkFraming.h"

#include <algorithm>

TESSAL_FUZZ_TARGET(UpgradeHead) {
    FuzzSupport::FuzzInput input(data, size);
    const size_t chunk = input.takeInRange(1, 4096);
    const std::vector<uint8_t> stream = input.takeRest();
    LinkFraming::UpgradeHeadReader reader;
    auto result = LinkFraming::UpgradeHeadReader::uhIncomplete;
    size_t at = 0;
    while (at < stream.size() && result == LinkFraming::UpgradeHeadReader::uhIncomplete) {
        const size_t n = std::min(chunk, stream.size() - at);
        result = reader.append(stream.data() + at, n);
        at += n;
    }
    if (result != LinkFraming::UpgradeHeadReader::uhComplete) {
        return 0;
    }
    const std::string& head = reader.head();
    FUZZ_CHECK(head.size() <= LinkFraming::kMaxUpgradeHead);
    FUZZ_CHECK((head.size() >= 2 && head.compare(head.size() - 2, 2, "\n\n") == 0) ||
               (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0));
    FUZZ_CHECK(head + reader.rest() == std::string(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at)));

    const Utils::HttpResponse response(head);
    std::string why;
    Utils::validateWebSocketUpgradeResponse(response, "dGhlIHNhbXBsZSBub25jZQ==", why);
    std::string scheme, host, path;
    int port = -1;
    Utils::parseUrl(response.headerValue("location"), scheme, host, port, path);
    FUZZ_CHECK(port >= 0 && port <= 65535);
    return 0;
}
