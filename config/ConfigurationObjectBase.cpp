#include "config/ConfigurationObjectBase.h"

#include <cstring>

namespace ConfigurationObjects {

bool parseJsonText(const char* text, json& out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    try {
        // Exceptions on, comments off; anything but white space after the
        // value is an error.
        out = json::parse(text, text + std::strlen(text), nullptr, true, false);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace ConfigurationObjects
