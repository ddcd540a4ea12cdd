/*
 * Converts a 16-byte UUID to and from text. Parsing accepts 36 characters, or 38 when wrapped in
 * braces, and checks each dash and hex digit. Formatting always writes lowercase text with braces.
 */
#include "config/UuidText.h"

#include <cstring>

namespace ConfigurationObjects {

// Accepts either case and returns -1 for a character that is not a hex digit.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool parseUuidText(const char* text, uint8_t out[16]) {
    // The output is zeroed first, so any failure leaves 16 zero bytes.
    std::memset(out, 0, 16);
    if (text == nullptr) {
        return false;
    }
    size_t len = std::strlen(text);
    const char* p = text;
    // A length of 38 is allowed only when braces wrap the 36-character form.
    if (len == 38) {
        if (text[0] != '{' || text[37] != '}') {
            return false;
        }
        p = text + 1;
    } else if (len != 36) {
        return false;
    }
    uint8_t bytes[16];
    size_t b = 0;
    for (size_t i = 0; i < 36;) {
        // Dashes at 8, 13, 18 and 23 leave 32 hex digits, which make 16 bytes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (p[i] != '-') {
                return false;
            }
            ++i;
            continue;
        }
        int hi = hexDigitValue(p[i]);
        int lo = hexDigitValue(p[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes[b++] = static_cast<uint8_t>((hi << 4) | lo);
        i += 2;
    }
    // The output is written only once all 36 characters have checked out.
    std::memcpy(out, bytes, 16);
    return true;
}

std::string formatUuidText(const uint8_t bytes[16]) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(38);
    s.push_back('{');
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups, for 38 characters with
        // braces.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            s.push_back('-');
        }
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 0x0f]);
    }
    s.push_back('}');
    return s;
}

}  // namespace ConfigurationObjects
