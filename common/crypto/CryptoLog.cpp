/*
 * Writes the crypto layer's log lines to standard error as "<level letter>/Crypto: <text>". The
 * macro defines one printf-style function per level, f, e, w, i and d. Each forwards its arguments
 * to write together with its own letter.
 */
#include "common/crypto/CryptoLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace Crypto::Log {

namespace {

// Until the process-wide logger is available the lines go to standard error.
void write(char level, const char* format, va_list args) {
    static std::mutex lock;
    char line[4096];
    // Text longer than 4095 characters is cut. Formatting happens before the lock is taken.
    vsnprintf(line, sizeof(line), format, args);
    // The lock keeps lines from different threads from interleaving.
    std::lock_guard<std::mutex> guard(lock);
    fprintf(stderr, "%c/%s: %s\n", level, kTag, line);
}

}  // namespace

#define TESSAL_CRYPTO_LOG_LEVEL(name, letter) \
    void name(const char* format, ...) {      \
        va_list args;                         \
        va_start(args, format);               \
        write(letter, format, args);          \
        va_end(args);                         \
    }

TESSAL_CRYPTO_LOG_LEVEL(f, 'F')
TESSAL_CRYPTO_LOG_LEVEL(e, 'E')
TESSAL_CRYPTO_LOG_LEVEL(w, 'W')
TESSAL_CRYPTO_LOG_LEVEL(i, 'I')
TESSAL_CRYPTO_LOG_LEVEL(d, 'D')

#undef TESSAL_CRYPTO_LOG_LEVEL

}  // namespace Crypto::Log
