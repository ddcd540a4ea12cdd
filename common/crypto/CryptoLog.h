#pragma once

// Log lines of the crypto layer, all under the tag "Crypto".

namespace Crypto::Log {

inline constexpr const char* kTag = "Crypto";

void f(const char* format, ...) __attribute__((format(printf, 1, 2)));
void e(const char* format, ...) __attribute__((format(printf, 1, 2)));
void w(const char* format, ...) __attribute__((format(printf, 1, 2)));
void i(const char* format, ...) __attribute__((format(printf, 1, 2)));
void d(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Crypto::Log
