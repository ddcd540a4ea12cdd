#pragma once

// The strict reader of a list of configuration objects that a document holds
// under one key: the value must be an array (otherwise the JSON library's type
// error is raised), every element is read into a fresh object, and the new list
// replaces the old one only when every element was read. An element reader
// that raises makes the whole list read raise, leaving the old list in place.

#include "config/ConfigurationObjectBase.h"

#include <string>
#include <utility>
#include <vector>

namespace ConfigurationObjects {

inline void requireArray(const json& value) {
    if (!value.is_array()) {
        throw json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(), &value);
    }
}

template <typename T>
void readListStrict(const json& value, std::vector<T>& list) {
    requireArray(value);
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& element : value) {
        T item;
        from_json(element, item);
        items.push_back(std::move(item));
    }
    list = std::move(items);
}

// Runs a reader that may raise, for a member whose failure must not stop the
// rest of the document; true when it returned normally.
template <typename F>
bool readCaught(F&& reader) {
    try {
        reader();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace ConfigurationObjects
