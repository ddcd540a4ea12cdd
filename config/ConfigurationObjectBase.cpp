/*
 * Checks configuration text and parses it into a json value. Null, empty or NUL-holding input is
 * refused before the parser sees it, and so is input nested too deep. Both shorter parseJsonText
 * overloads end in the one that takes a length and a reason. jsonNestingWithinLimit is a
 * bracket-counting pre-scan run before parsing, so the parser never builds a value deeper than
 * kMaxJsonNestingDepth.
 */
#include "config/ConfigurationObjectBase.h"

#include <cstring>

namespace ConfigurationObjects {

// One pass: depth rises at each opening bracket outside a string and falls at each closing one, so
// "[[],[]]" peaks at 2. A closing bracket at depth 0 is skipped rather than letting the unsigned
// count wrap.
bool jsonNestingWithinLimit(const char* text, size_t length) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so an escaped quote such as \" does not end the
                // string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonNestingDepth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

bool parseJsonText(const char* text, json& out) {
    if (text == nullptr) {
        return false;
    }
    return parseJsonText(text, std::strlen(text), out);
}

bool parseJsonText(const char* text, size_t length, json& out) {
    std::string reason;
    return parseJsonText(text, length, out, reason);
}

bool parseJsonText(const char* text, size_t length, json& out, std::string& reason) {
    reason.clear();
    if (text == nullptr || length == 0) {
        reason = "the text is empty";
        return false;
    }
    // The position reported is one-based: a NUL at index 7 is reported as byte 8.
    if (const void* nul = std::memchr(text, '\0', length)) {
        reason = "a NUL byte at byte " + std::to_string(static_cast<const char*>(nul) - text + 1);
        return false;
    }
    if (!jsonNestingWithinLimit(text, length)) {
        reason = "arrays and objects nested deeper than " + std::to_string(kMaxJsonNestingDepth) + " levels";
        return false;
    }
    try {
        // Exceptions on, comments off; anything but white space after the
        // value is an error.
        out = json::parse(text, text + length, nullptr, true, false);
        return true;
    } catch (const json::parse_error& e) {
        // The parser's message quotes what it last read ("; last read: '...'"),
        // which may be part of a secret: that part and all after it go.
        std::string message = e.what();
        // Everything from the quoted last-read input onward is dropped; e.byte gives the position
        // instead.
        const size_t quoted = message.find("; last read:");
        if (quoted != std::string::npos) {
            message.erase(quoted);
        }
        const size_t start = message.find("] ");
        if (message.rfind("[json.exception.", 0) == 0 && start != std::string::npos) {
            message.erase(0, start + 2);
        }
        reason = message + " (byte " + std::to_string(e.byte) + ")";
        return false;
    } catch (const std::exception&) {
        reason = "the text cannot be parsed";
        return false;
    }
}

}  // namespace ConfigurationObjects
