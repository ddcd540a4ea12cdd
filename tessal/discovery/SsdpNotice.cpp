/*
 * Reads an SSDP NOTIFY datagram into a Notice and compares its location with the sender. parse
 * checks the request line and finds the end of the first CRLF line. It hands the rest to the HTTP
 * header parser, which fills a fixed array of fields. From those fields it keeps the id, version,
 * location and max-age, matching header names case-insensitively. senderAddressText and
 * locationIsSender read the sockaddr_storage by its family, so only IPv4 and IPv6 senders give
 * text or a match.
 */
#include "tessal/discovery/SsdpNotice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "common/base/UtilsText.h"
#include "common/net/UtilsUrl.h"
#include "tessal/transport/http/HttpParser.h"

namespace {

// An exact, case-insensitive match: the length test stops a header named LOCATIONX from matching
// LOCATION, which strncasecmp over n bytes alone would accept.
bool ssdpNameIs(const HttpParser::HeaderField& field, const char* name) {
    const size_t n = std::strlen(name);
    return field.name != nullptr && field.nameLength == n && strncasecmp(field.name, name, n) == 0;
}

// Reads only the leading digits and clamps at UINT32_MAX: "12abc" gives 12, while an empty value
// or one starting with a non-digit gives 0, which parse then rejects.
uint32_t leadingNumber(const std::string& value) {
    uint64_t v = 0;
    for (char c : value) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            break;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so v stays below ten times UINT32_MAX plus 9 and the 64-bit
        // sum cannot wrap.
        if (v > UINT32_MAX) {
            return UINT32_MAX;
        }
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

namespace SsdpNotice {

bool parse(const char* text, size_t length, Notice& out) {
    out = Notice();
    if (text == nullptr || length < 9 || strncasecmp(text, "NOTIFY * ", 9) != 0) {
        return false;
    }
    const char* lineEnd = nullptr;
    // i + 1 < length keeps text[i + 1] inside the datagram; the header fields start after the
    // first CRLF.
    for (size_t i = 0; i + 1 < length; ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n') {
            lineEnd = text + i + 2;
            break;
        }
    }
    if (lineEnd == nullptr) {
        return false;
    }

    HttpParser::HeaderField fields[kMaxHeaderFields];
    size_t count = kMaxHeaderFields;
    // Fields read before an error or the end still count.
    HttpParser::parseHeaders(lineEnd, static_cast<size_t>(text + length - lineEnd), fields, &count, 0);
    if (count > kMaxHeaderFields) {
        count = kMaxHeaderFields;
    }
    // A repeated header keeps its last value, because each match overwrites the one before.
    for (size_t i = 0; i < count; ++i) {
        const HttpParser::HeaderField& f = fields[i];
        const std::string value = f.value != nullptr ? std::string(f.value, f.valueLength) : std::string();
        if (ssdpNameIs(f, "X-ORRELAN-ID")) {
            out.id = value;
        } else if (ssdpNameIs(f, "X-ORRELAN-CV")) {
            out.version = leadingNumber(value);
        } else if (ssdpNameIs(f, "LOCATION")) {
            out.location = value;
        } else if (ssdpNameIs(f, "CACHE-CONTROL")) {
            char age[256];
            bool found = false;
            // A missing max-age leaves -1. A value of 0, or a non-number that strtoll reads as 0,
            // is replaced by the default below.
            Utils::getParameterValue(value.c_str(), "max-age", age, sizeof(age), &found);
            if (found && age[0] != '\0') {
                out.ageSecs = std::strtoll(age, nullptr, 10);
            }
        }
    }
    if (out.version == 0 || out.id.empty() || out.location.empty()) {
        return false;
    }
    if (out.ageSecs < 1) {
        out.ageSecs = kDefaultAgeSecs;
    }
    return true;
}

std::string senderAddressText(const struct sockaddr_storage& sender) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sender.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&sender);
        if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text)) != nullptr) {
            return text;
        }
    } else if (sender.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&sender);
        if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text)) != nullptr) {
            return text;
        }
    }
    return std::string();
}

bool locationIsSender(const std::string& location, const struct sockaddr_storage& sender) {
    std::string scheme;
    std::string host;
    std::string path;
    int port = 0;
    Utils::parseUrl(location, scheme, host, port, path);
    if (host.empty()) {
        return false;
    }
    // The raw address bytes are compared, so a host name never matches, and the port plays no
    // part.
    if (sender.ss_family == AF_INET) {
        struct in_addr a {};
        return inet_pton(AF_INET, host.c_str(), &a) == 1 &&
               reinterpret_cast<const sockaddr_in*>(&sender)->sin_addr.s_addr == a.s_addr;
    }
    if (sender.ss_family == AF_INET6) {
        struct in6_addr a {};
        return inet_pton(AF_INET6, host.c_str(), &a) == 1 &&
               std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&sender)->sin6_addr, &a, sizeof(a)) == 0;
    }
    return false;
}

}  // namespace SsdpNotice
