// Router URL splitting: any text gives a port in range and a scheme the
// protocol table either knows or refuses.

#include "common/net/UtilsUrl.h"
#include "fuzz/FuzzTarget.h"

TESSAL_FUZZ_TARGET(UrlSplit) {
    const std::string url = FuzzSupport::inputText(data, size);
    std::string scheme;
    std::string host;
    std::string path;
    int port = -1;
    Utils::parseUrl(url, scheme, host, port, path);
    FUZZ_CHECK(port >= 0 && port <= 65535);
    FUZZ_CHECK(scheme.size() + host.size() + path.size() <= url.size());
    FUZZ_CHECK(path.empty() || path[0] == '/');
    const int protocol = Utils::protocolFromScheme(scheme);
    FUZZ_CHECK(protocol >= -1 && protocol <= 2);
    return 0;
}
