#pragma once

// UUID text forms shared by the configuration readers (which turn node ids into
// bytes) and the runtime's identifier functions.

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// The value of one hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

// Parses the 36-character form (8-4-4-4-12 hex digits) or the 38-character
// braced form into 16 bytes in text order. On failure the bytes are zeroed.
bool parseUuidText(const char* text, uint8_t out[16]);

// The 38-character braced, lower-case text of 16 bytes.
std::string formatUuidText(const uint8_t bytes[16]);

}  // namespace ConfigurationObjects
