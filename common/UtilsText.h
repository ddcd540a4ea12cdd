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
bool getEnvBool(const char* name, bool defaultValue);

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

}  // namespace Utils
