/*
 * Builds and checks the text pieces of election packets. It escapes text for attributes or element
 * content, validates latitude/longitude strings by trimming them and parsing their leading number,
 * formats millisecond times as UTC timestamps, and pulls the quoted data attribute after the
 * marker out of a datagram. The functions share no state; errno is reset before each parse.
 */
#include "bridge/election/CotText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace nsm {

namespace {

// Gives an empty string when the text is all blanks; otherwise keeps the span from the first to
// the last non-blank, so "  12.5\n" becomes "12.5".
std::string trimmedPosition(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The leading number of the text, as strtod reads it; false when there is
// none or it is out of range.
bool leadingDouble(const std::string& text, double& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtod only sets ERANGE and never clears it, so a stale value left by earlier code would
    // otherwise fail a good number.
    errno = 0;
    value = std::strtod(start, &end);
    // end equal to start means nothing was parsed, as for "abc".
    return end != start && errno != ERANGE;
}

}  // namespace

std::string escapeCotAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string escapeCotText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool isValidCotPosition(const std::string& lat, const std::string& lon) {
    const std::string latText = trimmedPosition(lat);
    const std::string lonText = trimmedPosition(lon);
    // Blank-only input fails here before any parse; text after the number is ignored, so "45.0xyz"
    // counts as 45.0.
    if (latText.empty() || lonText.empty()) {
        return false;
    }
    double latitude = 0;
    double longitude = 0;
    if (!leadingDouble(latText, latitude) || !leadingDouble(lonText, longitude)) {
        return false;
    }
    // Written so that a NaN fails.
    return latitude >= -90.0 && latitude <= 90.0 && longitude >= -180.0 && longitude <= 180.0;
}

std::string formatCotTime(int64_t systemMs) {
    // For example, 1500 ms gives 1 second and 500 ms, printed as "1970-01-01T00:00:01.500Z".
    const time_t seconds = static_cast<time_t>(systemMs / 1000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &parts);
    char text[48];
    std::snprintf(text, sizeof(text), "%s.%03dZ", date, static_cast<int>(systemMs % 1000));
    return text;
}

bool extractCotPayload(std::string_view datagram, std::string& payload, bool& isCotEvent) {
    static constexpr std::string_view kMarker = "__zvknsm";
    static constexpr std::string_view kData = "data=\"";
    // isCotEvent is set before any return, so callers learn it even when extraction fails.
    isCotEvent = datagram.find("<event") != std::string_view::npos && datagram.find(kMarker) != std::string_view::npos;
    if (!isCotEvent) {
        return false;
    }
    const size_t marker = datagram.find(kMarker);
    // The search starts past the marker, so a data attribute earlier in the datagram is not taken.
    const size_t data = datagram.find(kData, marker + kMarker.size());
    if (data == std::string_view::npos) {
        return false;
    }
    const size_t begin = data + kData.size();
    const size_t end = datagram.find('"', begin);
    if (end == std::string_view::npos) {
        return false;
    }
    // payload is only written on success and keeps its old value on every false return.
    payload.assign(datagram.substr(begin, end - begin));
    return true;
}

}  // namespace nsm
