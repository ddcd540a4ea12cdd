/*
 * Splits router URLs into scheme, host, port and path, reads the head and body of HTTP responses
 * and requests, and checks both sides of a WebSocket upgrade handshake. Both message constructors
 * share the anonymous helpers. nextLine walks the text one line at a time, with a position the
 * caller carries forward, and nextWord and restOfLine split the first line. readHeadersAndBody
 * then continues from where the first line ended. It stores header names in lower case, so the
 * validators look headers up by lower-case keys through findHeader, and a message must be parsed
 * into its struct before it is checked.
 */
#include "common/net/UtilsUrl.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "common/base/UtilsText.h"
#include "common/crypto/CryptoBasics.h"

namespace Utils {

namespace {

// These characters are trimmed from header names, header values and the start of restOfLine's
// result; restOfLine trims only on the left.
constexpr const char* kLineSpace = " \t\r\n";

// Reads one line up to (not including) a line feed and moves pos past it.
// False when the input is exhausted.
bool nextLine(const std::string& text, size_t& pos, std::string& line) {
    // An exhausted text gives false without touching line, so "a\n" yields the single line "a" and
    // then stops, not a second empty line.
    if (pos >= text.size()) {
        return false;
    }
    const size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) {
        // For a last line with no line feed, pos jumps to the end so the next call reports
        // exhaustion.
        line = text.substr(pos);
        pos = text.size();
    } else {
        line = text.substr(pos, lf - pos);
        // The line excludes the LF but keeps any CR before it; callers strip or keep that CR
        // themselves.
        pos = lf + 1;
    }
    return true;
}

bool isSpace(char c) {
    // The cast to unsigned char is needed because std::isspace on a negative char value is
    // undefined.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Takes the next white-space separated word of the line from pos on.
std::string nextWord(const std::string& line, size_t& pos) {
    // If only white space remains, the word is empty and pos ends at line.size().
    while (pos < line.size() && isSpace(line[pos])) {
        ++pos;
    }
    const size_t begin = pos;
    while (pos < line.size() && !isSpace(line[pos])) {
        ++pos;
    }
    return line.substr(begin, pos - begin);
}

// The rest of the line without its leading white space; a trailing CR stays.
std::string restOfLine(const std::string& line, size_t pos) {
    // std::min keeps substr from throwing when pos lies past the end.
    std::string rest = line.substr(std::min(pos, line.size()));
    trimLeft(rest, kLineSpace);
    return rest;
}

// Header lines up to the empty line, then the body.
void readHeadersAndBody(const std::string& text, size_t pos, std::map<std::string, std::string>& headers,
                        std::string& body) {
    std::string line;
    while (nextLine(text, pos, line)) {
        // A blank line ends the headers with either CRLF or LF line ends; pos then already points
        // just past that line.
        if (line.empty() || line == "\r") {
            break;
        }
        if (line.back() == '\r') {
            line.pop_back();
        }
        const size_t colon = line.find(':');
        // A line without a colon, such as "no colon here", is skipped and does not end the header
        // block.
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        trim(name, kLineSpace);
        trim(value, kLineSpace);
        // Names are lowered so that lookups ignore the case of the name while values keep their
        // case. "X-A: 1" followed by "x-a: 2" therefore leaves one key, holding "2".
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        headers[name] = value;
    }
    body = text.substr(std::min(pos, text.size()));
    // At most one CR and then one LF are dropped from the body's start. For example, "\r\nbody
    // line\r\n" after the blank line becomes "body line\r\n".
    if (!body.empty() && body.front() == '\r') {
        body.erase(0, 1);
    }
    if (!body.empty() && body.front() == '\n') {
        body.erase(0, 1);
    }
}

// Returning a pointer into the map lets callers tell an absent header (null) from an empty value.
const std::string* findHeader(const std::map<std::string, std::string>& headers, const char* name) {
    const auto it = headers.find(name);
    return it != headers.end() ? &it->second : nullptr;
}

// strcasecmp compares the whole strings, so "keep-alive, Upgrade" does not equal "upgrade".
bool equalsIgnoringCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

int protocolFromScheme(const std::string& scheme) {
    if (scheme == "tcp") {
        return 0;
    }
    if (scheme == "wss") {
        return 1;
    }
    if (scheme == "quic") {
        return 2;
    }
    return -1;
}

void parseUrl(const std::string& url, std::string& scheme, std::string& host, int& port, std::string& path) {
    // Every output is reset first, so no value from a previous call survives when a part is
    // absent.
    scheme.clear();
    host.clear();
    path.clear();
    port = 0;

    std::string rest = url;
    const size_t separator = url.find("://");
    if (separator != std::string::npos) {
        scheme = url.substr(0, separator);
        rest = url.substr(separator + 3);
    }
    std::string authority = rest;
    // The path begins at the first '/', so a colon inside the path, as in "h/a:1", never reaches
    // the port parsing.
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        authority = rest.substr(0, slash);
    }
    size_t colon = std::string::npos;
    if (!authority.empty() && authority.front() == '[') {
        // A bracketed IPv6 literal, its port after the closing bracket.
        const size_t close = authority.find(']');
        // Without a closing bracket, everything after '[' is the host and the port stays 0.
        if (close == std::string::npos) {
            host = authority.substr(1);
            return;
        }
        host = authority.substr(1, close - 1);
        // A port is read only when ':' follows ']' directly, so "[::1]x:5" keeps port 0.
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            colon = close + 1;
        }
    } else if (authority.find(':') != authority.rfind(':')) {
        // More than one colon and no brackets: a bare IPv6 literal, no port.
        host = authority;
        return;
    } else {
        // With no colon, find returns npos and substr(0, npos) keeps the whole authority as the
        // host.
        colon = authority.find(':');
        host = authority.substr(0, colon);
    }
    if (colon == std::string::npos) {
        return;
    }
    uint32_t value = 0;
    // The digits are read from just after the colon to the end of the authority. If parseUint32
    // fails or the value exceeds 65535 (as 99999 does), port stays 0.
    if (parseUint32(authority.c_str() + colon + 1, &value) && value <= 65535) {
        port = static_cast<int>(value);
    }
}

HttpResponse::HttpResponse(const std::string& text) {
    size_t pos = 0;
    std::string line;
    // Empty text leaves every field at its default: empty strings, status 0 and no headers.
    if (!nextLine(text, pos, line)) {
        return;
    }
    size_t at = 0;
    protocol = nextWord(line, at);
    while (at < line.size() && isSpace(line[at])) {
        ++at;
    }
    int status = 0;
    // Digits accumulate until the first non-digit, and the bound caps the status at six digits so
    // it cannot overflow. For "1234567 X" the status becomes 123456 and the reason "7 X".
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) && status < 100000) {
        status = status * 10 + (line[at] - '0');
        ++at;
    }
    statusCode = status;
    // When the status line ended in CRLF, the reason keeps that CR, because restOfLine trims only
    // on the left.
    reason = restOfLine(line, at);
    readHeadersAndBody(text, pos, headers, body);
}

std::string HttpResponse::headerValue(const std::string& name) const {
    // The lookup uses the exact key, and names were lowered when parsed, so "Location" finds
    // nothing where "location" would.
    const auto it = headers.find(name);
    return it != headers.end() ? it->second : std::string();
}

HttpRequest::HttpRequest(const std::string& text) {
    size_t pos = 0;
    std::string line;
    if (!nextLine(text, pos, line)) {
        return;
    }
    size_t at = 0;
    method = nextWord(line, at);
    // The version is the rest of the line, so it may hold further words and keeps a trailing CR.
    target = nextWord(line, at);
    version = restOfLine(line, at);
    readHeadersAndBody(text, pos, headers, body);
}

bool validateWebSocketUpgradeResponse(const HttpResponse& response, const std::string& sentKey, std::string& error) {
    // error is cleared first, so on success it is always empty.
    error.clear();

    const std::string* upgrade = findHeader(response.headers, "upgrade");
    // The whole value is compared ignoring case: "WebSocket" passes, while "h2c" or an empty value
    // fails.
    if (upgrade == nullptr || upgrade->empty() || !equalsIgnoringCase(*upgrade, "websocket")) {
        error = "missing or invalid Upgrade header";
        return false;
    }
    // The whole value must be "upgrade": a token list such as
    // "keep-alive, Upgrade" is not accepted from a server.
    const std::string* connection = findHeader(response.headers, "connection");
    if (connection == nullptr || connection->empty() || !equalsIgnoringCase(*connection, "upgrade")) {
        error = "missing or invalid Connection header";
        return false;
    }

    // The expected accept value is the base64 of the SHA-1 digest (20 bytes) of the sent key text
    // followed by the handshake's fixed GUID. The key is used as given, not decoded first.
    const std::string keyAndGuid = sentKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[20] = {};
    Crypto::sha1(keyAndGuid.data(), keyAndGuid.size(), digest);
    const std::string expected = base64Encode(digest, sizeof(digest));

    const std::string* accept = findHeader(response.headers, "sec-websocket-accept");
    // This comparison is exact and case-sensitive. The error carries both values, and an absent
    // header reports an empty "Got".
    if (accept == nullptr || accept->empty() || *accept != expected) {
        error = "invalid WebSocket-Accept header";
        error += "\nExpected: " + expected;
        error += "\nGot: " + (accept != nullptr ? *accept : std::string());
        return false;
    }
    return true;
}

bool validateWebSocketUpgradeRequest(const HttpRequest& request, std::string& error) {
    const std::string* upgrade = findHeader(request.headers, "upgrade");
    // Unlike the client check, this one is case-sensitive, so "WebSocket" is refused here.
    if (upgrade == nullptr || *upgrade != "websocket") {
        error = "Missing or invalid Upgrade header";
        return false;
    }
    const std::string* connection = findHeader(request.headers, "connection");
    if (connection == nullptr) {
        error = "Missing Connection header";
        return false;
    }
    std::string lowered = *connection;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A substring search on the lower-cased value accepts token lists such as "keep-alive,
    // Upgrade".
    if (lowered.find("upgrade") == std::string::npos) {
        error = "Connection header does not contain Upgrade";
        return false;
    }
    // Only the presence of the key header is checked; its value is not examined.
    if (findHeader(request.headers, "sec-websocket-key") == nullptr) {
        error = "Missing sec-websocket-key header";
        return false;
    }
    return true;
}

}  // namespace Utils
