/*
 * Implements the environment readers, strict base-10 parsers and bounded text copies declared with
 * it. The environment getters share one pattern: a null name is read as unset. getEnvInt and the
 * toInt32/toUint32 helpers route through the parsers and fall back to a default whenever parsing
 * fails. Both parsers skip C white space, handle the sign themselves and leave digit reading and
 * range checks to readDigits.
 */
#include "common/UtilsText.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Utils {

namespace {

bool isCSpace(char c) {
    // The six characters isspace accepts in the C locale, compared directly so the result does not
    // depend on the current locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads base-10 digits to the end of the text into a magnitude no larger than
// limit. At least one digit is required and nothing may follow the digits.
bool readDigits(const char* p, uint64_t limit, uint64_t* magnitude) {
    if (*p < '0' || *p > '9') {
        return false;
    }
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so value stays at most limit times 10 plus 9 and cannot wrap a
        // uint64; for "2147483648" with limit 2147483647 the last digit pushes value past the
        // limit and parsing fails.
        if (value > limit) {
            return false;
        }
    }
    if (*p != '\0') {
        return false;
    }
    *magnitude = value;
    return true;
}

}  // namespace

// ---- Environment variables -------------------------------------------------

bool getEnv(const char* name, char* buffer, size_t size) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        return false;
    }
    if (buffer != nullptr && size > 0) {
        size_t n = std::strlen(value);
        // Truncates to leave room for the terminator: value "abcdef" with size 4 copies "abc".
        if (n > size - 1) {
            n = size - 1;
        }
        std::memcpy(buffer, value, n);
        buffer[n] = '\0';
    }
    return true;
}

std::string getEnvString(const char* name, const char* defaultValue) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value != nullptr) {
        return value;
    }
    return defaultValue != nullptr ? defaultValue : "";
}

bool getEnvBool(const char* name, bool defaultValue) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        // An unset variable is mapped to a letter so it goes through the same switch as a real
        // value.
        value = defaultValue ? "Y" : "N";
    }
    // Only the first character counts; an empty value reaches the default case through its
    // terminator and is false.
    switch (value[0]) {
        case 'Y':
        case 'y':
        case 'T':
        case 't':
        case '1':
            return true;
        default:
            return false;
    }
}

int32_t getEnvInt(const char* name, int32_t defaultValue) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    return toInt32(value, defaultValue);
}

int setEnv(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) {
        return -1;
    }
    return ::setenv(name, value, 1) == 0 ? 0 : -1;
}

// ---- Decimal numbers -------------------------------------------------------

bool parseInt32(const char* text, int32_t* out) {
    if (text == nullptr || out == nullptr) {
        return false;
    }
    const char* p = text;
    while (isCSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint64_t magnitude = 0;
    // The negative limit is one larger so that -2147483648 is accepted.
    if (!readDigits(p, negative ? 2147483648ULL : 2147483647ULL, &magnitude)) {
        return false;
    }
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

bool parseUint32(const char* text, uint32_t* out) {
    if (text == nullptr || out == nullptr) {
        return false;
    }
    const char* p = text;
    while (isCSpace(*p)) {
        ++p;
    }
    // A '-' is refused even before zero, so "-0" fails.
    if (*p == '-') {
        return false;
    }
    if (*p == '+') {
        ++p;
    }
    uint64_t magnitude = 0;
    if (!readDigits(p, 4294967295ULL, &magnitude)) {
        return false;
    }
    *out = static_cast<uint32_t>(magnitude);
    return true;
}

// ---- Text ------------------------------------------------------------------

int safeStrCopy(char* target, size_t size, const char* source) {
    if (target == nullptr || size == 0) {
        return -1;
    }
    if (source == nullptr) {
        target[0] = '\0';
        return -1;
    }
    size_t n = std::strlen(source);
    const bool cut = n > size - 1;
    if (cut) {
        n = size - 1;
    }
    std::memcpy(target, source, n);
    target[n] = '\0';
    return cut ? -1 : 0;
}

int safeSnprintf(char* target, size_t size, const char* format, ...) {
    if (target == nullptr || size == 0 || format == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    const int printed = std::vsnprintf(target, size, format, args);
    va_end(args);
    if (printed < 0) {
        target[0] = '\0';
        return -1;
    }
    // vsnprintf returns the length the full output needs; with size 6, "123-ab" needs 6 and is cut
    // to "123-a".
    if (static_cast<size_t>(printed) >= size) {
        target[size - 1] = '\0';
        return -1;
    }
    return printed;
}

int32_t toInt32(const char* text, int32_t defaultValue) {
    int32_t value = 0;
    return parseInt32(text, &value) ? value : defaultValue;
}

uint32_t toUint32(const char* text, uint32_t defaultValue) {
    uint32_t value = 0;
    return parseUint32(text, &value) ? value : defaultValue;
}

}  // namespace Utils
