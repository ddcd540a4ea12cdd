#pragma once

// Text pieces of the CoT (Cursor-on-Target) envelope of election packets:
// XML escaping, position checks, event times and the payload's extraction.
// Free functions without state; any thread may call them.

#include <cstdint>
#include <string>
#include <string_view>

namespace nsm {

// In attribute values "&", "<" and the double quote are replaced; nothing
// else.
std::string escapeCotAttribute(std::string_view text);
// In element content "<", ">" and "&" are replaced.
std::string escapeCotText(std::string_view text);

// lat and lon, trimmed of white space at both ends, are numbers (leading
// number of the text) within -90..90 and -180..180.
bool isValidCotPosition(const std::string& lat, const std::string& lon);

// "%Y-%m-%dT%H:%M:%S.mmmZ" of a wall-clock time in milliseconds (UTC).
std::string formatCotTime(int64_t systemMs);

// The text of the data attribute of the "__zvknsm" element of an event
// (still base64); false when the datagram is not such an event or the
// attribute is not closed. isCotEvent says whether it looked like an event
// at all (it holds "<event" and "__zvknsm").
bool extractCotPayload(std::string_view datagram, std::string& payload, bool& isCotEvent);

}  // namespace nsm
