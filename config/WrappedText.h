#pragma once

// Outcome and report documents travel wrapped in an object whose single key
// names the document ({"groupStats":{...}}). Only the inner document follows
// the requested indentation; the wrapper always stays on one line.

#include "config/ConfigurationObjectBase.h"

#include <string>

namespace ConfigurationObjects {

// `key` is a plain identifier and is written as it is. Returns "{}" when the
// document cannot be written (a text member that is not valid UTF-8).
template <typename T>
std::string serializeWrapped(const T& obj, const char* key, int indent = -1) {
    try {
        json j;
        to_json(j, obj);
        std::string text = "{\"";
        text += key;
        text += "\":";
        text += j.dump(indent, ' ', false, json::error_handler_t::strict);
        text += '}';
        return text;
    } catch (...) {
        return "{}";
    }
}

}  // namespace ConfigurationObjects
