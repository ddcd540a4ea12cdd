#pragma once

// Environment variables, decimal parsing, text helpers, hexadecimal, base64 and
// small byte transforms. None of these functions logs or keeps state between
// calls, except the bit-text pair, which shares one static buffer. Any thread
// may call them at the same time, except Utils::byteToBitsText and
// Utils::bytesToBitsText (shared buffer) and Utils::setEnv (changes the
// environment the getters read).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Utils {

// ---- Environment variables -------------------------------------------------

// True when the variable exists. Copies at most size - 1 bytes of its value and
// always terminates; with a null buffer or a size of 0 nothing is copied.
bool getEnv(const char* name, char* buffer, size_t size);

// The value; when unset the default, or the empty text for a null default.
std::string getEnvString(const char* name, const char* defaultValue);

// True exactly when the value (or "Y"/"N" for an unset variable, from the
// default) begins with 'Y', 'y', 'T', 't' or '1'. A variable set to the empty
// text is false whatever the default.
bool getEnvBool(const char* name, bool defaultValue = false);

// The value read by parseInt32; the default when unset or not such a number.
int32_t getEnvInt(const char* name, int32_t defaultValue);

// Sets (or replaces) a variable. 0 on success, -1 on failure.
int setEnv(const char* name, const char* value);

// ---- Decimal numbers -------------------------------------------------------

// Base 10, leading white space and one sign allowed, the whole text consumed,
// at least one digit, no overflow. out is written only on success.
bool parseInt32(const char* text, int32_t* out);

// As parseInt32 but unsigned: a '-' is refused, a '+' allowed.
bool parseUint32(const char* text, uint32_t* out);

int32_t toInt32(const char* text, int32_t defaultValue);
uint32_t toUint32(const char* text, uint32_t defaultValue);

// ---- Text ------------------------------------------------------------------

// Copies at most size - 1 bytes and terminates. 0 when the whole source
// fitted, -1 when it was cut. A null target or a size of 0 gives -1 and writes
// nothing; a null source empties the target and gives -1.
int safeStrCopy(char* target, size_t size, const char* source);

// printf-style formatting. The printed length when it fitted; -1 when the
// output was cut (the target still ends with a terminator), on a formatting
// error, or for a null target or a size of 0.
int safeSnprintf(char* target, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Copies the longest prefix of the source that is shorter than size and ends
// on a UTF-8 character boundary, and terminates it when asked. With a size of
// 0 nothing is written. Returns the target.
char* copyUtf8Truncated(char* target, const char* source, size_t size, bool terminate);

// Remove every character of the set from both ends (or one end) in place.
void trim(std::string& text, const char* characters);
void trimLeft(std::string& text, const char* characters);
void trimRight(std::string& text, const char* characters);

// The text with the ASCII letters A to Z in lower case; other bytes as they are.
std::string toLowerAscii(std::string text);

// Replaces every occurrence, left to right; the search resumes after each
// inserted replacement. An empty search text leaves the text as it is.
std::string replaceAll(const std::string& text, const std::string& search, const std::string& replacement);

// The runs of characters between any of the delimiter characters, empty tokens
// dropped; with reverse set the list comes out in reverse order.
std::vector<std::string> split(const std::string& text, const char* delimiters, bool reverse = false);

// Comma-separated items with spaces trimmed from both ends, empty items
// dropped. A null or empty text gives an empty list.
std::vector<std::string> splitCommaList(const char* text);

// The text with every non-printable and white-space character and every ',',
// '/', ';' and '\\' replaced by '_'. A null text gives the empty string.
std::string makeSafeName(const char* text);

// Replaces each "$@{NAME}" by the variable's value (at most 511 characters,
// empty when unset), one name per round, so that values holding references are
// expanded in later rounds. A text without a complete reference comes back
// unchanged. Self-referring values are cut off: expansion stops after a fixed
// number of rounds, or before a round that would make the text too long, and
// whatever references remain stay as they are.
std::string expandEnvironmentReferences(const char* text);

// Every "\r\n" becomes "\n".
void normalizeLineEndings(std::string& text);

// "1 day, 1 hour, 1 minute, 1 second" style text; 0 gives the empty text.
std::string durationToText(uint64_t seconds);

// Masks a secret for display, keeping its length: fewer than 8 characters
// keep the first 2, 8 to 15 keep the first 4, 16 or more keep the first and
// last 4; every other character becomes '*'.
std::string maskText(const std::string& text);

// True when some string of a equals some string of b.
bool containsAnyOf(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The first occurrence of key in text, letters compared without regard to
// case; an empty key matches at the start. Null when absent or either is null.
const char* findCaseInsensitive(const char* text, const char* key);

// Reads the value of "key = value" out of a header value such as
// "max-age=1800, public". The key is found anywhere in the text, ignoring
// case; *found tells whether it was. A quoted value runs to its closing quote,
// a bare one to white space, ';' or ','. At most outSize characters are copied
// and the output is not terminated. Returns the number copied.
size_t getParameterValue(const char* text, const char* key, char* out, size_t outSize, bool* found);

// Eight '0'/'1' characters, most significant bit first, in a static buffer
// shared with bytesToBitsText: not for concurrent use.
const char* byteToBitsText(uint8_t byte);

// The bit texts of every byte separated by single spaces.
std::string bytesToBitsText(const uint8_t* data, size_t length);

// ---- Hexadecimal and digests ------------------------------------------------

// True when the first length characters are one or more pairs of hex digits
// (either case), with at most one ':' between two pairs, ending after a pair.
bool isHexString(const char* text, size_t length);

// Decodes length characters accepted by isHexString into out (which must hold
// length / 2 bytes) and returns the byte count; 0 and nothing written otherwise.
size_t hexPairsToBytes(const char* text, size_t length, uint8_t* out);

// hexPairsToBytes over the whole text; 0 for a null or empty text.
size_t hexToBytes(const char* text, uint8_t* out);

// Two upper-case hex digits per byte; a non-zero separator goes between bytes.
std::string bytesToHex(const void* data, size_t length);
std::string bytesToHexWithSeparator(const void* data, size_t length, char separator);

// ---- Base64 and byte transforms --------------------------------------------

// Standard alphabet with '=' padding, no line breaks.
std::string base64Encode(const void* data, size_t length);

// Strict decoding: white space is ignored; the length must be a multiple of 4;
// '=' only as the last one or two characters of the last group. On failure the
// bytes of the groups before the bad one stay in out and the result is false.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out);

// base64Decode into a byte string, emptied on failure.
bool base64DecodeToString(const std::string& text, std::string& out);

// Forgiving decoding, for base64 embedded in other text: characters outside
// the alphabet are skipped and decoding stops at the first '=' or the end;
// bits of an incomplete last group are dropped. False when no byte comes out.
bool base64DecodeLenient(std::string_view text, std::string& out);

// Complements every byte in place; applying it twice restores the data.
void invertBytes(uint8_t* buffer, size_t length);

// CRC-16 with polynomial 0x1021, initial value 0xFFFF, MSB first, no
// reflection and no final XOR ("123456789" gives 0x29B1).
uint16_t crc16Ccitt(const void* data, size_t length);

}  // namespace Utils
