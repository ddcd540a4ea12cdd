#include "config/ConfigurationObjectBase.h"

#include <cstring>

namespace ConfigurationObjects {

bool jsonNestingWithinLimit(const char* text, size_t length) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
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
    if (text == nullptr || length == 0 || std::memchr(text, '\0', length) != nullptr) {
        return false;
    }
    if (!jsonNestingWithinLimit(text, length)) {
        return false;
    }
    try {
        // Exceptions on, comments off; anything but white space after the
        // value is an error.
        out = json::parse(text, text + length, nullptr, true, false);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace ConfigurationObjects
