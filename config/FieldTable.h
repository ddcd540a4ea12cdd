#pragma once

// One table per configuration class drives its reset, reader and writer, so
// that each member costs one line: its key, its member and, where reading it
// has a rule of its own, that rule.
//
//   const FieldTable<WatchdogSettings>& WatchdogSettings::fields() {
//       static const auto table = FieldTable<WatchdogSettings>(ReadStart::overCurrent, ExampleForm::defaults)
//           .field("enabled", &WatchdogSettings::enabled)
//           .field("hangDetectionMs", &WatchdogSettings::hangDetectionMs);
//       return table;
//   }
//
// A member's default is written once, as its initialiser in the class: the
// table takes it from a default-constructed object when it is built, and uses
// it both to reset the member and as the value of a read that cannot use the
// document's. The class derives from ConfigurationObject<C>
// (config/ConfigurationObject.h), which turns the table into clear,
// makeExample, serialize, deserialize, to_json and from_json.
//
// The reader reads the entries in table order, each under its own guard: no
// entry but a required one ever raises, and a failure inside one never stops
// the others (a gate, when it finds nothing usable, ends the reading on
// purpose). The writer writes every entry not marked otherwise; JSON object
// keys are ordered, so the order of the table does not show in the text.

#include "config/ConfigurationObjectBase.h"
#include "config/ListReader.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ConfigurationObjects {

// The keyed section reader: a parent that is not an object, or lacks the key,
// changes nothing; otherwise the section is reset and read from the value.
template <class S>
void readSection(const json& parent, const char* key, S& section) {
    try {
        if (!parent.is_object()) {
            return;
        }
        auto it = parent.find(key);
        if (it == parent.end()) {
            return;
        }
        section.clear();
        from_json(*it, section);
    } catch (...) {
    }
}

// Where a class's reader (from_json) starts.
enum class ReadStart {
    // The object is reset first: whatever the document lacks ends at its
    // reset value, whatever the object held before.
    afterReset,
    // The document is read over what the object holds: members read with a
    // default still take it, but kept members, sections and lists whose key is
    // missing stay as they were.
    overCurrent,
};

// What makeExample does to an object of the class.
enum class ExampleForm {
    flagOnly,   // raises the example flag, members untouched
    defaults,   // resets every member; the flag stays as it was
    unchanged,  // nothing: the class has no sample form
};

// Whether M is a list of configuration objects.
template <class M>
inline constexpr bool isObjectList = false;
template <class E, class A>
inline constexpr bool isObjectList<std::vector<E, A>> = Json::detail::isConfigObject<E>;

// The reset values of a class: one default-constructed object, made once.
template <class C>
const C& defaultObject() {
    static const C object;
    return object;
}

template <class C>
class FieldTable {
public:
    using Predicate = std::function<bool(const C&)>;

    explicit FieldTable(ReadStart start, ExampleForm example = ExampleForm::flagOnly)
        : _start(start), _example(example) {}

    ReadStart readStart() const { return _start; }
    ExampleForm exampleForm() const { return _example; }

    // --- Entries -----------------------------------------------------------

    // A member read with a default: a missing key, null or a value of a JSON
    // type the member does not take stores its reset value.
    template <class M>
    FieldTable& field(const char* key, M C::*member) {
        return field(key, member, defaultObject<C>().*member);
    }

    // The same, except that a read which cannot use the document stores
    // `whenMissing` instead of the reset value.
    template <class M>
    FieldTable& field(const char* key, M C::*member, std::type_identity_t<M> whenMissing) {
        return add(key, member, [key, member, whenMissing](const json& v, C& o) {
            getOptional<M>(key, o.*member, v, whenMissing);
            return true;
        });
    }

    // A member read with a default taken from members read before it in the
    // same pass (a fallback chain).
    template <class M, class F>
    FieldTable& fallback(const char* key, M C::*member, F whenMissing) {
        return add(key, member, [key, member, whenMissing](const json& v, C& o) {
            getOptional<M>(key, o.*member, v, whenMissing(static_cast<const C&>(o)));
            return true;
        });
    }

    // A numeric member that takes JSON numbers only (a boolean, which other
    // numeric members take as 0 or 1, counts as unusable).
    template <class M>
    FieldTable& number(const char* key, M C::*member) {
        return number(key, member, defaultObject<C>().*member);
    }

    template <class M>
    FieldTable& number(const char* key, M C::*member, std::type_identity_t<M> whenMissing) {
        return add(key, member, [key, member, whenMissing](const json& v, C& o) {
            const json* value = find(v, key);
            if (value == nullptr || !value->is_number() || !Json::convert(*value, o.*member)) {
                o.*member = whenMissing;
            }
            return true;
        });
    }

    // A member read without a default: it keeps what it holds when the key is
    // missing or its value unusable.
    template <class M>
    FieldTable& keep(const char* key, M C::*member) {
        return add(key, member, [key, member](const json& v, C& o) {
            getOptional<M>(key, o.*member, v);
            return true;
        });
    }

    // A member the document must hold: raises the JSON library's error when
    // the value is not an object, lacks the key, or holds a value of the wrong
    // JSON kind (a number for numeric members, booleans refused; a text for
    // texts). A number too large for the member leaves its reset value. A
    // nested configuration object is read from the value, whatever it is.
    template <class M>
    FieldTable& required(const char* key, M C::*member) {
        return add(key, member, [key, member](const json& v, C& o) {
            const json& value = v.at(key);
            if constexpr (Json::detail::isConfigObject<M>) {
                from_json(value, o.*member);
            } else if constexpr (std::is_same_v<M, std::string>) {
                o.*member = value.template get<std::string>();
            } else {
                static_assert(std::is_arithmetic_v<M> || std::is_enum_v<M>);
                if (!value.is_number()) {
                    throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                                   &value);
                }
                Json::convert(value, o.*member);
            }
            return true;
        });
    }

    // A member that must be usable for the rest of the document to count: when
    // the key is missing, or (for a plain member) its value is unusable, the
    // member keeps what it holds and no later entry is read. A nested
    // configuration object counts once the key is there.
    template <class M>
    FieldTable& gate(const char* key, M C::*member) {
        return add(key, member, [key, member](const json& v, C& o) {
            try {
                const json* value = find(v, key);
                if (value == nullptr) {
                    return false;
                }
                if constexpr (Json::detail::isConfigObject<M>) {
                    from_json(*value, o.*member);
                    return true;
                } else {
                    return Json::convert(*value, o.*member);
                }
            } catch (...) {
                return false;
            }
        });
    }

    // A nested section: when the container holds the key, the section is reset
    // and read from the value under it; otherwise it is left as it is.
    template <class M>
    FieldTable& section(const char* key, M C::*member) {
        return add(key, member, [key, member](const json& v, C& o) {
            readSection(v, key, o.*member);
            return true;
        });
    }

    // A list of configuration objects read whole and leniently: when the key
    // is there, the list is replaced, by nothing unless the value is an array,
    // and otherwise by one reset entry per element read from it (an element
    // that is not an object gives an entry at its reset values). A missing key
    // leaves the list as it is.
    template <class M>
    FieldTable& list(const char* key, std::vector<M> C::*member) {
        return add(key, member, [key, member](const json& v, C& o) {
            if (find(v, key) != nullptr) {
                readObjectList(v, key, o.*member);
            }
            return true;
        });
    }

    // A list of configuration objects read strictly: when the key is there,
    // the value must be an array whose every element reads (their readers may
    // raise); the list is replaced only then, and otherwise kept.
    template <class M>
    FieldTable& strictList(const char* key, std::vector<M> C::*member) {
        return add(key, member, [key, member](const json& v, C& o) {
            readCaught([&] {
                if (const json* value = find(v, key)) {
                    readListStrict(*value, o.*member);
                }
            });
            return true;
        });
    }

    // A member outside the document: reset with the others, never read or
    // written.
    template <class M>
    FieldTable& internal(M C::*member) {
        _entries.push_back(Entry{nullptr, resetTo(member), nullptr, nullptr});
        return *this;
    }

    // --- Changes to the entry added last -----------------------------------

    // Written only when `when` holds for the object.
    FieldTable& writtenIf(Predicate when) {
        auto write = std::move(_entries.back().write);
        _entries.back().write = [write, when](json& out, const C& o) {
            if (when(o)) {
                write(out, o);
            }
        };
        return *this;
    }

    // Written as null unless `when` holds.
    FieldTable& nullUnless(Predicate when) {
        const char* key = _entries.back().key;
        auto write = std::move(_entries.back().write);
        _entries.back().write = [key, write, when](json& out, const C& o) {
            if (when(o)) {
                write(out, o);
            } else {
                out[key] = nullptr;
            }
        };
        return *this;
    }

    // Read but never written (an input-only key).
    FieldTable& notWritten() {
        _entries.back().write = nullptr;
        return *this;
    }

    // --- Use -----------------------------------------------------------------

    void reset(C& o) const {
        for (const auto& e : _entries) {
            e.reset(o);
        }
    }

    // Reads the entries from `value` in order; a value that is not an object
    // gives every member read with a default that default.
    void read(const json& value, C& o) const {
        for (const auto& e : _entries) {
            if (e.read && !e.read(value, o)) {
                return;
            }
        }
    }

    // The keys the reader reads, in table order (members outside the
    // document have none). What the configuration reference in
    // docs/CONFIGURATION.md is checked against.
    std::vector<std::string> keys() const {
        std::vector<std::string> result;
        for (const auto& e : _entries) {
            if (e.key != nullptr) {
                result.emplace_back(e.key);
            }
        }
        return result;
    }

    // Writes the entries into `out` as an object.
    void write(json& out, const C& o) const {
        json j = json::object();
        for (const auto& e : _entries) {
            if (e.write) {
                e.write(j, o);
            }
        }
        out = std::move(j);
    }

private:
    struct Entry {
        const char* key;  // null for an internal member
        std::function<void(C&)> reset;
        std::function<bool(const json&, C&)> read;  // false: read no further
        std::function<void(json&, const C&)> write;
    };

    // An entry of `member` under `key`, read by `read`; reset and written as
    // every entry of the member's type is.
    template <class M, class R>
    FieldTable& add(const char* key, M C::*member, R read) {
        _entries.push_back(Entry{key, resetTo(member), std::move(read), writeValue(key, member)});
        return *this;
    }

    static const json* find(const json& container, const char* key) {
        if (!container.is_object()) {
            return nullptr;
        }
        auto it = container.find(key);
        return it == container.end() ? nullptr : &*it;
    }

    // A nested configuration object is reset by its own clear (which leaves
    // its attached value and example flag alone); anything else is given the
    // value it has in a default-constructed object.
    template <class M>
    static std::function<void(C&)> resetTo(M C::*member) {
        if constexpr (Json::detail::isConfigObject<M>) {
            return [member](C& o) { (o.*member).clear(); };
        } else if constexpr (std::is_array_v<M>) {
            return [member](C& o) {
                const auto& source = defaultObject<C>().*member;
                std::copy(std::begin(source), std::end(source), std::begin(o.*member));
            };
        } else {
            return [member, value = defaultObject<C>().*member](C& o) { o.*member = value; };
        }
    }

    template <class M>
    static std::function<void(json&, const C&)> writeValue(const char* key, M C::*member) {
        return [key, member](json& out, const C& o) {
            if constexpr (Json::detail::isConfigObject<M>) {
                json j;
                to_json(j, o.*member);
                out[key] = std::move(j);
            } else if constexpr (isObjectList<M>) {
                out[key] = writeObjectList(o.*member);
            } else {
                out[key] = Json::toJson(o.*member);
            }
        };
    }

    ReadStart _start;
    ExampleForm _example;
    std::vector<Entry> _entries;
};

}  // namespace ConfigurationObjects
