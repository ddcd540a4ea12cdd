#pragma once

// The base of every configuration class, and the rules by which configuration
// members are read from and written to JSON.
//
// A configuration object is a plain value with a default for every member. It
// is read member by member without ever failing: a missing, null or wrongly
// typed member takes its default. Objects are owned by one thread at a time and
// cross threads only as copies or as JSON text.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace ConfigurationObjects {

using json = nlohmann::json;

class ConfigurationObjectBase {
public:
    ConfigurationObjectBase() = default;
    ConfigurationObjectBase(const ConfigurationObjectBase&) = default;
    ConfigurationObjectBase& operator=(const ConfigurationObjectBase&) = default;
    ConfigurationObjectBase(ConfigurationObjectBase&&) = default;
    ConfigurationObjectBase& operator=(ConfigurationObjectBase&&) = default;
    virtual ~ConfigurationObjectBase() = default;

    // The virtual reset: the base only raises the example flag. Classes that
    // fill sample values override it and leave the flag alone.
    virtual void makeExample() { exampleMode = true; }

    // One-line description of the members; empty unless a class says otherwise.
    virtual std::string toString() { return std::string(); }

    virtual bool isExample() { return exampleMode; }

    // Application data travelling with the object; never read or written by
    // the configuration readers and writers of this layer.
    json attached;
    bool exampleMode = false;
};

// ---------------------------------------------------------------------------
// Conversions from a JSON value to a member type. Each returns false when the
// value's JSON type is not accepted for that member type (the caller then
// stores the default or keeps the member). Out-of-range floats read into
// integer members are refused too, so no conversion is ever undefined.
// ---------------------------------------------------------------------------
namespace Json {

namespace detail {

// Cuts a float toward zero into a 64-bit two's complement pattern; false when
// the value lies outside both the signed and the unsigned 64-bit range.
inline bool truncateToBits(double d, uint64_t& bits) {
    if (!std::isfinite(d)) {
        return false;
    }
    double t = std::trunc(d);
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
        bits = static_cast<uint64_t>(static_cast<int64_t>(t));
        return true;
    }
    if (t >= 0 && t < 18446744073709551616.0) {
        bits = static_cast<uint64_t>(t);
        return true;
    }
    return false;
}

// The 64-bit two's complement pattern of a JSON number; booleans give 0 or 1
// when allowBool is set.
inline bool numberBits(const json& v, bool allowBool, uint64_t& bits) {
    switch (v.type()) {
        case json::value_t::number_integer:
            bits = static_cast<uint64_t>(v.get_ref<const json::number_integer_t&>());
            return true;
        case json::value_t::number_unsigned:
            bits = v.get_ref<const json::number_unsigned_t&>();
            return true;
        case json::value_t::number_float:
            return truncateToBits(v.get_ref<const json::number_float_t&>(), bits);
        case json::value_t::boolean:
            if (!allowBool) {
                return false;
            }
            bits = v.get_ref<const json::boolean_t&>() ? 1 : 0;
            return true;
        default:
            return false;
    }
}

template <typename T>
inline constexpr bool isConfigObject = std::is_base_of_v<ConfigurationObjectBase, T>;

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};

}  // namespace detail

inline bool convert(const json& v, bool& out) {
    if (!v.is_boolean()) {
        return false;
    }
    out = v.get<bool>();
    return true;
}

inline bool convert(const json& v, std::string& out) {
    if (!v.is_string()) {
        return false;
    }
    out = v.get_ref<const std::string&>();
    return true;
}

inline bool convert(const json& v, float& out) {
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1.0f : 0.0f;
        return true;
    }
    if (!v.is_number()) {
        return false;
    }
    double d = v.get<double>();
    // Outside float's range the nearest value is the largest finite one.
    if (d > std::numeric_limits<float>::max()) {
        out = std::numeric_limits<float>::max();
    } else if (d < -std::numeric_limits<float>::max()) {
        out = -std::numeric_limits<float>::max();
    } else {
        out = static_cast<float>(d);
    }
    return true;
}

inline bool convert(const json& v, double& out) {
    if (!v.is_number()) {
        return false;
    }
    out = v.get<double>();
    return true;
}

inline bool convert(const json& v, json& out) {
    out = v;
    return true;
}

inline bool convert(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) {
        return false;
    }
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) {
            return false;
        }
        items.push_back(e.get_ref<const std::string&>());
    }
    out = std::move(items);
    return true;
}

// Integers up to 32 bits take booleans; 64-bit integers do not.
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) inline bool convert(const json& v, T& out) {
    uint64_t bits = 0;
    if (!detail::numberBits(v, sizeof(T) < 8, bits)) {
        return false;
    }
    out = static_cast<T>(bits);  // keeps the low bits: two's complement wrap-around
    return true;
}

// A list of integers: an array whose every element converts as above; the list
// is replaced only then.
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) inline bool convert(const json& v, std::vector<T>& out) {
    if (!v.is_array()) {
        return false;
    }
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& e : v) {
        T item{};
        if (!convert(e, item)) {
            return false;
        }
        items.push_back(item);
    }
    out = std::move(items);
    return true;
}

// Enumerations: a number only, stored as its low 32 bits, unchecked.
template <typename T>
requires std::is_enum_v<T>
inline bool convert(const json& v, T& out) {
    uint64_t bits = 0;
    if (!detail::numberBits(v, false, bits)) {
        return false;
    }
    out = static_cast<T>(static_cast<std::underlying_type_t<T>>(static_cast<uint32_t>(bits)));
    return true;
}

// ---------------------------------------------------------------------------
// The JSON value each member type is written as.
// ---------------------------------------------------------------------------
inline json toJson(bool v) {
    return json(v);
}
inline json toJson(const std::string& v) {
    return json(v);
}
inline json toJson(float v) {
    return json(static_cast<double>(v));
}
inline json toJson(double v) {
    return json(v);
}
inline json toJson(const json& v) {
    return v;
}
inline json toJson(const std::vector<std::string>& v) {
    json a = json::array();
    for (const auto& s : v) {
        a.push_back(s);
    }
    return a;
}
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) inline json toJson(T v) {
    if constexpr (std::is_signed_v<T>) {
        return json(static_cast<int64_t>(v));
    } else {
        return json(static_cast<uint64_t>(v));
    }
}
// Enumerations are written as their low 32 bits, signed when the underlying
// type is.
template <typename T>
requires std::is_enum_v<T>
inline json toJson(T v) {
    if constexpr (std::is_signed_v<std::underlying_type_t<T>>) {
        return json(static_cast<int64_t>(static_cast<int32_t>(v)));
    } else {
        return json(static_cast<uint64_t>(static_cast<uint32_t>(v)));
    }
}
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) inline json toJson(const std::vector<T>& v) {
    json a = json::array();
    for (T e : v) {
        a.push_back(toJson(e));
    }
    return a;
}

}  // namespace Json

// Reads `key` of `container` into `member`; a missing key, a container that is
// not an object, null or a wrong JSON type store `def`. Never throws.
template <typename T>
void getOptional(const char* key, T& member, const json& container, std::type_identity_t<T> def) {
    try {
        if (container.is_object()) {
            auto it = container.find(key);
            if (it != container.end() && Json::convert(*it, member)) {
                return;
            }
        }
    } catch (...) {
    }
    member = std::move(def);
}

// The same, except that the member keeps its value when it cannot be read.
template <typename T>
void getOptional(const char* key, T& member, const json& container) {
    try {
        if (container.is_object()) {
            auto it = container.find(key);
            if (it != container.end()) {
                T value = member;
                if (Json::convert(*it, value)) {
                    member = std::move(value);
                }
            }
        }
    } catch (...) {
    }
}

// Reads a list of configuration objects whole: anything but an array under the
// key leaves the list empty; otherwise one reset entry per element, read from
// it (an element that is not an object gives an entry at its reset values).
template <typename T>
void readObjectList(const json& container, const char* key, std::vector<T>& list) {
    list.clear();
    try {
        if (!container.is_object()) {
            return;
        }
        auto it = container.find(key);
        if (it == container.end() || !it->is_array()) {
            return;
        }
        list.reserve(it->size());
        for (const auto& e : *it) {
            T item;
            item.clear();
            from_json(e, item);
            list.push_back(std::move(item));
        }
    } catch (...) {
    }
}

template <typename T>
json writeObjectList(const std::vector<T>& list) {
    json a = json::array();
    for (const auto& item : list) {
        json j;
        to_json(j, item);
        a.push_back(std::move(j));
    }
    return a;
}

// The two text forms shared by every class that travels alone as text.
// serializeObject: compact with indent -1, "{}" when writing fails (for
// example a text member holding invalid UTF-8).
template <typename T>
std::string serializeObject(const T& obj, int indent = -1) {
    try {
        json j;
        to_json(j, obj);
        return j.dump(indent, ' ', false, json::error_handler_t::strict);
    } catch (...) {
        return "{}";
    }
}

// The deepest nesting of arrays and objects a configuration text may have.
// Documents nest a handful of levels; the limit keeps a hostile text from
// building a value whose recursive copy, write or destruction would exhaust
// the stack.
inline constexpr size_t kMaxJsonNestingDepth = 128;

// Whether no array or object of the text lies deeper than kMaxJsonNestingDepth.
// Counts brackets outside strings only; a malformed text is left to the parser.
// For a reader that parses a text of its own and wants the parser's reason for
// other faults; the rest use parseJsonText.
bool jsonNestingWithinLimit(const char* text, size_t length);

// Parses the whole text (no comments, nothing but white space after the value).
// A null, empty or unparsable text, or one nested deeper than
// kMaxJsonNestingDepth, returns false. Every reader of configuration text goes
// through it.
bool parseJsonText(const char* text, json& out);

// The same for a text of known length that need not end in a NUL (a received
// message's payload). Every one of the length bytes belongs to the text: one
// that holds a NUL is refused (the parser would take a NUL after the value for
// the end of the input and ignore what follows).
bool parseJsonText(const char* text, size_t length, json& out);

// The same, saying why a text was refused: the parser's reason with its line,
// column and byte position, or what else stopped it. The reason never quotes
// the text (a configuration can hold keys).
bool parseJsonText(const char* text, size_t length, json& out, std::string& reason);

// Reads the object from a text after a reset; false, with the object untouched,
// when parseJsonText refuses the text.

template <typename T>
bool deserializeObject(T& obj, const char* text) {
    json j;
    if (!parseJsonText(text, j)) {
        return false;
    }
    try {
        obj.clear();
        from_json(j, obj);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace ConfigurationObjects
