#pragma once

// Router URLs ("tcp://", "wss://", "quic://"), HTTP message heads and the
// WebSocket upgrade checks used by the router link's handshake. Building and
// sending the request and the WebSocket framing belong to the link itself.

#include <map>
#include <string>

namespace Utils {

// Link protocol of a URL scheme: "tcp" 0 (TLS over TCP), "wss" 1 (WebSocket
// over TLS), "quic" 2; -1 for anything else. Exact and case-sensitive.
int protocolFromScheme(const std::string& scheme);

// Splits "scheme://host:port/path". Without "://" the scheme is empty; the
// path keeps its leading '/'; a port that is not a number up to 65535 gives 0.
// An IPv6 literal is the host without its brackets: "[::1]:443" gives "::1"
// and 443; written bare ("::1", more than one ':') it is all host, no port.
void parseUrl(const std::string& url, std::string& scheme, std::string& host, int& port, std::string& path);

// The status line, headers and body of an HTTP response. Header names are
// lower-cased and a later header replaces an earlier one of the same name.
struct HttpResponse {
    explicit HttpResponse(const std::string& text);

    // The value of a header given by its lower-case name; "" when absent.
    std::string headerValue(const std::string& name) const;

    std::string protocol;  // "HTTP/1.1"
    int statusCode = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
    std::string body;
};

// The request line, headers and body of an HTTP request, read the same way.
struct HttpRequest {
    explicit HttpRequest(const std::string& text);

    std::string method;
    std::string target;
    std::string version;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Client side: checks the Upgrade, Connection and Sec-WebSocket-Accept headers
// of the server's answer against the key that was sent. The status code is not
// examined. On failure the reason is in error.
bool validateWebSocketUpgradeResponse(const HttpResponse& response, const std::string& sentKey, std::string& error);

// Server side: checks the Upgrade, Connection and Sec-WebSocket-Key headers of
// a client's request. On failure the reason is in error; on success error is
// left as it was.
bool validateWebSocketUpgradeRequest(const HttpRequest& request, std::string& error);

}  // namespace Utils
