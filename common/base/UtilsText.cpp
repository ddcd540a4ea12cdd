/*
 * Gives the Utils namespace its free helpers: environment lookups, strict decimal parsing, bounded
 * C-string copying and formatting, std::string editing (trim, replace, split, masking), hex, bit
 * and base64 text conversions, and a CRC-16. Higher helpers are built from lower ones: getEnvInt
 * goes through toInt32 and parseInt32 into readDigits, hexToBytes goes through hexPairsToBytes and
 * isHexString, and expandEnvironmentReferences goes through getEnvString and replaceAll. Many
 * C-string entry points check their pointers for null and report failure as -1, false or zero. No
 * state is shared between calls except the static buffer in byteToBitsText, which each call
 * overwrites.
 */
#include "common/base/UtilsText.h"

#include "config/UuidText.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Utils {

namespace {

// Matches the characters the C isspace accepts in the "C" locale, without depending on the current
// locale.
bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads base-10 digits to the end of the text into a magnitude no larger than
// limit. At least one digit is required and nothing may follow the digits.
bool readDigits(const char* p, uint64_t limit, uint64_t* magnitude) {
    // An empty digit run fails here, so "", "+" and "-" are all rejected by the parsers.
    if (*p < '0' || *p > '9') {
        return false;
    }
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checking after each digit keeps value at or below limit before the next multiply, so
        // value * 10 + 9 can never overflow 64 bits.
        if (value > limit) {
            return false;
        }
    }
    // Trailing text, including trailing whitespace, makes the whole parse fail: "12 " and "12x"
    // are rejected.
    if (*p != '\0') {
        return false;
    }
    *magnitude = value;
    return true;
}

// Callers treat a negative result as "not a hex digit".
int hexValue(char c) {
    return ConfigurationObjects::hexDigitValue(c);
}

// Index order matches base64Value, so kBase64Alphabet[base64Value(c)] == c for every alphabet
// character.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    // '=' also lands here, so padding has to be handled by the callers.
    return -1;
}

}  // namespace

// ---- Environment variables -------------------------------------------------

bool getEnv(const char* name, char* buffer, size_t size) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        return false;
    }
    // A null buffer or zero size turns the call into a pure existence test; a value that is too
    // long is cut, but true is still returned.
    if (buffer != nullptr && size > 0) {
        size_t n = std::strlen(value);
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
    // A null default yields an empty string, so callers never receive a null-derived value.
    return defaultValue != nullptr ? defaultValue : "";
}

bool getEnvBool(const char* name, bool defaultValue) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        // The default is routed through the same switch as a real value, so both paths share one
        // truth rule.
        value = defaultValue ? "Y" : "N";
    }
    // Only the first character counts: "yes", "True" and "1" are true, while an empty value ("\0")
    // or "0" is false.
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
    // An unset variable passes nullptr, which parseInt32 rejects, so both unset and malformed
    // values give defaultValue.
    return toInt32(value, defaultValue);
}

int setEnv(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) {
        return -1;
    }
    // The third argument 1 overwrites any existing value.
    return ::setenv(name, value, 1) == 0 ? 0 : -1;
}

// ---- Decimal numbers -------------------------------------------------------

bool parseInt32(const char* text, int32_t* out) {
    if (text == nullptr || out == nullptr) {
        return false;
    }
    const char* p = text;
    // Leading whitespace is skipped, but trailing whitespace is not (see readDigits).
    while (isCSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint64_t magnitude = 0;
    // The negative limit is one larger so "-2147483648" parses; the negation goes through int64
    // because negating INT32_MIN in 32 bits would overflow.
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
    // An explicit minus is rejected even for "-0"; a single '+' is accepted.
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

int32_t toInt32(const char* text, int32_t defaultValue) {
    int32_t value = 0;
    // value is read only when parseInt32 succeeded, so its initial 0 never leaks out.
    return parseInt32(text, &value) ? value : defaultValue;
}

uint32_t toUint32(const char* text, uint32_t defaultValue) {
    uint32_t value = 0;
    return parseUint32(text, &value) ? value : defaultValue;
}

// ---- Text ------------------------------------------------------------------

int safeStrCopy(char* target, size_t size, const char* source) {
    // Nothing can be written into a zero-size target, not even a terminator.
    if (target == nullptr || size == 0) {
        return -1;
    }
    if (source == nullptr) {
        target[0] = '\0';
        return -1;
    }
    size_t n = std::strlen(source);
    // Truncation still writes as much as fits: size 4 and "hello" give "hel" and return -1.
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
    // vsnprintf reports an encoding error as negative; the target is cleared so it never holds a
    // partial result.
    if (printed < 0) {
        target[0] = '\0';
        return -1;
    }
    // A result of size or more means the output was cut; the last byte is set to '\0' as well.
    if (static_cast<size_t>(printed) >= size) {
        target[size - 1] = '\0';
        return -1;
    }
    return printed;
}

char* copyUtf8Truncated(char* target, const char* source, size_t size, bool terminate) {
    if (target == nullptr || size == 0) {
        return target;
    }
    size_t n = source != nullptr ? std::strlen(source) : 0;
    // Uses >= so a terminator always fits, even when terminate is false. Each pass removes one
    // whole UTF-8 character. With size 4 and "ab€" (61 62 E2 82 AC, n = 5), i goes back over AC
    // and 82 to E2, giving n = 2 and the copy "ab".
    while (n >= size) {
        // Drop the last character: its continuation bytes and its lead byte.
        size_t i = n - 1;
        // Continuation bytes have the form 10xxxxxx; the loop stops on the lead byte, and that
        // byte is dropped too because n is set to its index.
        while (i > 0 && (static_cast<uint8_t>(source[i]) & 0xC0) == 0x80) {
            --i;
        }
        n = i;
    }
    if (n > 0) {
        std::memcpy(target, source, n);
    }
    if (terminate) {
        target[n] = '\0';
    }
    return target;
}

void trimLeft(std::string& text, const char* characters) {
    if (characters == nullptr) {
        return;
    }
    // If text consists only of trim characters, find_first_not_of returns npos; the min clamps it
    // so the whole string is erased.
    text.erase(0, std::min(text.find_first_not_of(characters), text.size()));
}

void trimRight(std::string& text, const char* characters) {
    if (characters == nullptr) {
        return;
    }
    const size_t last = text.find_last_not_of(characters);
    // npos means every character is a trim character, so erasing from 0 clears the string.
    text.erase(last == std::string::npos ? 0 : last + 1);
}

void trim(std::string& text, const char* characters) {
    // Trimming the right first leaves less for trimLeft to scan; the result is the same in either
    // order.
    trimRight(text, characters);
    trimLeft(text, characters);
}

std::string toLowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string replaceAll(const std::string& text, const std::string& search, const std::string& replacement) {
    // An empty search would match at every position and never advance, so the text is returned
    // unchanged.
    if (search.empty()) {
        return text;
    }
    std::string result;
    result.reserve(text.size());
    size_t from = 0;
    // Searching resumes after each match in the original text, so matches do not overlap and
    // inserted replacements are never rescanned: "aaa" with "aa" replaced by "b" gives "ba".
    for (size_t at = text.find(search); at != std::string::npos; at = text.find(search, from)) {
        result.append(text, from, at - from);
        result.append(replacement);
        from = at + search.size();
    }
    result.append(text, from, std::string::npos);
    return result;
}

std::vector<std::string> split(const std::string& text, const char* delimiters, bool reverse) {
    std::vector<std::string> tokens;
    const std::string delims = delimiters != nullptr ? delimiters : "";
    size_t pos = 0;
    // Runs of delimiters are collapsed, so no empty tokens are produced: "a,,b," split on ","
    // gives {"a","b"}.
    while (pos < text.size()) {
        // With null or empty delimiters, find_first_not_of returns pos and find_first_of returns
        // npos, so the whole text becomes one token.
        const size_t begin = text.find_first_not_of(delims, pos);
        if (begin == std::string::npos) {
            break;
        }
        size_t end = text.find_first_of(delims, begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (reverse) {
            // reverse inserts each token at the front, so the vector ends up in reverse order of
            // appearance.
            tokens.insert(tokens.begin(), text.substr(begin, end - begin));
        } else {
            tokens.push_back(text.substr(begin, end - begin));
        }
        pos = end;
    }
    return tokens;
}

std::vector<std::string> splitCommaList(const char* text) {
    std::vector<std::string> items;
    if (text == nullptr) {
        return items;
    }
    for (std::string item : split(text, ",")) {
        // Only spaces are trimmed, so tabs stay; items that are blank after trimming are dropped:
        // " a , ,b" gives {"a","b"}.
        trim(item, " ");
        if (!item.empty()) {
            items.push_back(std::move(item));
        }
    }
    return items;
}

std::string makeSafeName(const char* text) {
    std::string name = text != nullptr ? text : "";
    for (char& c : name) {
        const int u = static_cast<unsigned char>(c);
        // The length is kept, and each offending byte becomes a single '_': "a b/c" gives "a_b_c".
        if (!std::isprint(u) || std::isspace(u) || c == ',' || c == '/' || c == ';' || c == '\\') {
            c = '_';
        }
    }
    return name;
}

std::string expandEnvironmentReferences(const char* text) {
    // A value that refers to itself (directly or through other variables)
    // would otherwise expand for ever, and may double the text every round.
    constexpr int kMaxRounds = 64;
    // If the result would grow beyond this, expansion stops and the last result within the limit
    // is returned.
    constexpr size_t kMaxLength = 64 * 1024;
    constexpr size_t kMaxValueLength = 511;

    std::string result = text != nullptr ? text : "";
    for (int round = 0; round < kMaxRounds; ++round) {
        // Each round expands only the first "$@{" occurrence. References that appear inside an
        // inserted value are expanded in later rounds, up to kMaxRounds in all.
        const size_t open = result.find("$@{");
        if (open == std::string::npos) {
            break;
        }
        const size_t close = result.find('}', open + 3);
        // An unclosed reference ends expansion and leaves the remaining text as it is.
        if (close == std::string::npos) {
            break;
        }
        const std::string reference = result.substr(open, close + 1 - open);
        const std::string name = result.substr(open + 3, close - open - 3);
        // An unset variable expands to nothing, so "x$@{NOPE}y" becomes "xy".
        std::string value = getEnvString(name.c_str(), "");
        if (value.size() > kMaxValueLength) {
            value.resize(kMaxValueLength);
        }
        // Every occurrence of the same reference is replaced at once, so a repeated name costs
        // only one round.
        std::string next = replaceAll(result, reference, value);
        if (next.size() > kMaxLength) {
            break;
        }
        result = std::move(next);
    }
    return result;
}

void normalizeLineEndings(std::string& text) {
    // Only CRLF pairs are converted; a lone '\r' stays in the text.
    text = replaceAll(text, "\r\n", "\n");
}

std::string durationToText(uint64_t seconds) {
    struct Unit {
        uint64_t seconds;
        const char* format;
    };
    // A year is fixed at 365 days. Units are applied greedily from largest to smallest.
    static const Unit kUnits[] = {{31536000, "%lu year%s"}, {604800, "%lu week%s"}, {86400, "%lu day%s"},
                                  {3600, "%lu hour%s"},     {60, "%lu minute%s"},   {1, "%lu second%s"}};
    std::string text;
    uint64_t rest = seconds;
    for (const Unit& unit : kUnits) {
        // The cast matches the %lu in the formats, since uint64_t need not be unsigned long.
        const unsigned long count = static_cast<unsigned long>(rest / unit.seconds);
        rest %= unit.seconds;
        // Zero units are skipped, so 90061 gives "1 day, 1 hour, 1 minute, 1 second", and 0 gives
        // an empty string.
        if (count == 0) {
            continue;
        }
        char part[64];
        std::snprintf(part, sizeof(part), unit.format, count, count == 1 ? "" : "s");
        if (!text.empty()) {
            text += ", ";
        }
        text += part;
    }
    return text;
}

std::string maskText(const std::string& text) {
    const size_t n = text.size();
    if (n == 0) {
        return text;
    }
    std::string masked(n, '*');
    // Texts under 8 characters show 2 leading characters; longer ones show 4, and from 16
    // characters on the last 4 are shown too. For example, "abcdefghij" (10) gives "abcd******".
    const size_t head = n < 8 ? 2 : 4;
    const size_t tail = n < 16 ? 0 : 4;
    // The min keeps the copied head inside text when text is shorter than head.
    masked.replace(0, std::min(head, n), text, 0, std::min(head, n));
    if (tail > 0) {
        masked.replace(n - tail, tail, text, n - tail, tail);
    }
    return masked;
}

bool containsAnyOf(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Compares every pair exactly, case included; an empty list on either side gives false.
    for (const std::string& x : a) {
        for (const std::string& y : b) {
            if (x == y) {
                return true;
            }
        }
    }
    return false;
}

const char* findCaseInsensitive(const char* text, const char* key) {
    if (text == nullptr || key == nullptr) {
        return nullptr;
    }
    const size_t keyLength = std::strlen(key);
    for (const char* p = text;; ++p) {
        // The comparison runs before the end check, so an empty key matches at the start of text,
        // and the terminator position is also tried.
        if (strncasecmp(p, key, keyLength) == 0) {
            return p;
        }
        if (*p == '\0') {
            return nullptr;
        }
    }
}

size_t getParameterValue(const char* text, const char* key, char* out, size_t outSize, bool* found) {
    // Only the first case-insensitive occurrence is used, even inside a longer word: key "id"
    // matches within "uid=5". If that occurrence has no '=', the result is 0 even though *found is
    // true.
    const char* at = findCaseInsensitive(text, key);
    if (found != nullptr) {
        *found = at != nullptr;
    }
    if (at == nullptr || out == nullptr) {
        return 0;
    }
    const char* p = at + std::strlen(key);
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p != '=') {
        return 0;
    }
    ++p;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    size_t count = 0;
    // A quoted value runs to the matching quote or the end of text. An unquoted value stops at
    // whitespace, ';' or ','. For "Mode = 'a b'; x=1" and key "mode", the result is "a b" and 3 is
    // returned.
    if (*p == '"' || *p == '\'') {
        const char quote = *p++;
        // At most outSize bytes are copied and no terminator is written, so callers must use the
        // returned count.
        while (count < outSize && p[count] != '\0' && p[count] != quote) {
            out[count] = p[count];
            ++count;
        }
    } else {
        while (count < outSize && p[count] != '\0' && !std::isspace(static_cast<unsigned char>(p[count])) &&
               p[count] != ';' && p[count] != ',') {
            out[count] = p[count];
            ++count;
        }
    }
    return count;
}

const char* byteToBitsText(uint8_t byte) {
    // This static buffer is shared by all callers, and each call overwrites the text returned by
    // the previous one.
    static char bits[9];
    for (int i = 0; i < 8; ++i) {
        // The most significant bit comes first: 0x05 gives "00000101".
        bits[i] = (byte & (0x80 >> i)) != 0 ? '1' : '0';
    }
    bits[8] = '\0';
    return bits;
}

std::string bytesToBitsText(const uint8_t* data, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (i > 0) {
            text += ' ';
        }
        // The static result is appended right away, before the next call overwrites it.
        text += byteToBitsText(data[i]);
    }
    return text;
}

// ---- Hexadecimal and digests ------------------------------------------------

bool isHexString(const char* text, size_t length) {
    if (text == nullptr || length == 0) {
        return false;
    }
    size_t i = 0;
    while (true) {
        // The text must be whole hex pairs, with an optional single ':' between pairs. "AB:CD" and
        // "ABCD" pass, while "ABC", "AB:" and "AB::CD" fail.
        if (i + 2 > length || hexValue(text[i]) < 0 || hexValue(text[i + 1]) < 0) {
            return false;
        }
        i += 2;
        if (i == length) {
            return true;
        }
        if (text[i] == ':') {
            ++i;
        }
    }
}

// out must hold up to length / 2 bytes; colons are skipped, and each pair becomes one byte with
// the first digit as the high nibble.
size_t hexPairsToBytes(const char* text, size_t length, uint8_t* out) {
    if (out == nullptr || !isHexString(text, length)) {
        return 0;
    }
    size_t count = 0;
    for (size_t i = 0; i < length;) {
        if (text[i] == ':') {
            ++i;
            continue;
        }
        out[count++] = static_cast<uint8_t>((hexValue(text[i]) << 4) | hexValue(text[i + 1]));
        i += 2;
    }
    return count;
}

size_t hexToBytes(const char* text, uint8_t* out) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    return hexPairsToBytes(text, std::strlen(text), out);
}

std::string bytesToHex(const void* data, size_t length) {
    return bytesToHexWithSeparator(data, length, 0);
}

std::string bytesToHexWithSeparator(const void* data, size_t length, char separator) {
    static const char kDigits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    // Each byte takes two digits, plus a separator between bytes when separator is nonzero; 0
    // means no separator.
    text.reserve(length * (separator != 0 ? 3 : 2));
    for (size_t i = 0; i < length; ++i) {
        if (i > 0 && separator != 0) {
            text += separator;
        }
        // Digits are uppercase: {0x0A, 0xFF} with ':' gives "0A:FF".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// ---- Base64 and byte transforms --------------------------------------------

std::string base64Encode(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    text.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form 24 bits, which are emitted as four 6-bit alphabet indices, high bits
        // first.
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += kBase64Alphabet[(v >> 18) & 0x3F];
        text += kBase64Alphabet[(v >> 12) & 0x3F];
        text += kBase64Alphabet[(v >> 6) & 0x3F];
        text += kBase64Alphabet[v & 0x3F];
    }
    // One or two trailing bytes are zero-filled on the right and padded with '=' to a full group:
    // "M" (0x4D) gives indices 19 and 16, so "TQ==".
    const size_t rest = length - i;
    if (rest > 0) {
        uint32_t v = uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            v |= uint32_t{bytes[i + 1]} << 8;
        }
        text += kBase64Alphabet[(v >> 18) & 0x3F];
        text += kBase64Alphabet[(v >> 12) & 0x3F];
        text += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        text += '=';
    }
    return text;
}

bool base64Decode(const std::string& text, std::vector<uint8_t>& out) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        // Whitespace anywhere is removed before the length check, so wrapped lines are accepted.
        if (!isCSpace(c)) {
            clean += c;
        }
    }
    // out is cleared before any failure return, so a failed decode never leaves old or partial
    // data behind.
    out.clear();
    if (clean.size() % 4 != 0) {
        return false;
    }
    out.reserve(clean.size() / 4 * 3);
    for (size_t g = 0; g < clean.size(); g += 4) {
        const bool last = g + 4 == clean.size();
        const char* q = clean.data() + g;
        int padding = 0;
        // Padding is recognised only in the final group, and '=' in position 2 counts only when
        // position 3 is '=' too.
        if (last && q[3] == '=') {
            padding = q[2] == '=' ? 2 : 1;
        }
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int d = 0;
            // Padded positions add zero bits. For "TQ==", v = 19<<18 | 16<<12, and v >> 16 is
            // 0x4D.
            if (k < 4 - padding) {
                d = base64Value(q[k]);
                if (d < 0) {
                    return false;  // also a '=' anywhere but the padding
                }
            }
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (padding < 2) {
            out.push_back(static_cast<uint8_t>(v >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<uint8_t>(v));
        }
    }
    return true;
}

bool base64DecodeToString(const std::string& text, std::string& out) {
    std::vector<uint8_t> bytes;
    if (!base64Decode(text, bytes)) {
        out.clear();
        return false;
    }
    out.assign(bytes.begin(), bytes.end());
    return true;
}

bool base64DecodeLenient(std::string_view text, std::string& out) {
    // This variant skips every character outside the alphabet, stops at the first '=', and needs
    // no group structure.
    out.clear();
    uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        const int value = base64Value(c);
        if (value < 0) {
            continue;
        }
        // held stays below 8 after each byte is emitted, so only the low 14 bits of bits matter;
        // older bits shifted out of the word are never needed. Leftover bits at the end are
        // dropped.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // An input that decodes to nothing is reported as failure, the same as an input that has no
    // alphabet characters.
    return !out.empty();
}

void invertBytes(uint8_t* buffer, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // Complementing twice restores the original bytes.
        buffer[i] = static_cast<uint8_t>(~buffer[i]);
    }
}

uint16_t crc16Ccitt(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // This is CRC-16 with polynomial 0x1021 processed MSB-first, a start value of 0xFFFF and no
    // final XOR; the shifts by 12 and 5 fold the polynomial in without a table. Zero length
    // returns 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        uint8_t x = static_cast<uint8_t>((crc >> 8) ^ bytes[i]);
        x ^= x >> 4;
        crc =
            static_cast<uint16_t>((crc << 8) ^ (static_cast<uint16_t>(x) << 12) ^ (static_cast<uint16_t>(x) << 5) ^ x);
    }
    return crc;
}

}  // namespace Utils
