#pragma once

// One table per configuration class drives its reset, reader and writer, so
// that each member costs one line:
//
//   const FieldTable<WatchdogSettings>& WatchdogSettings::fields() {
//       static const auto table = FieldTable<WatchdogSettings>()
//           .field("enabled", &WatchdogSettings::enabled, true)
//           .field("hangDetectionMs", &WatchdogSettings::hangDetectionMs, 2000);
//       return table;
//   }
//   TESSAL_FIELD_TABLE_FUNCTIONS(WatchdogSettings)
//
// Members a class treats specially (fallback chains, conditional writes) are
// left out of the table and handled by hand around it.

#include "config/ConfigurationObjectBase.h"

#include <functional>
#include <utility>

namespace ConfigurationObjects {

template <class C>
class FieldTable {
public:
    // A member read with a default: anything unreadable stores `def`.
    template <class M>
    FieldTable& field(const char* key, M C::*member, std::type_identity_t<M> def) {
        _entries.push_back(Entry{
            key,
            [member, def](C& o) { o.*member = def; },
            [key, member, def](const json& v, C& o) { getOptional<M>(key, o.*member, v, def); },
            [key, member](json& out, const C& o) { out[key] = Json::toJson(o.*member); },
        });
        return *this;
    }

    // A member read without a default: it keeps the value the reset gave it
    // (`resetValue`) or whatever it held when it cannot be read.
    template <class M>
    FieldTable& keep(const char* key, M C::*member, std::type_identity_t<M> resetValue) {
        _entries.push_back(Entry{
            key,
            [member, resetValue](C& o) { o.*member = resetValue; },
            [key, member](const json& v, C& o) { getOptional<M>(key, o.*member, v); },
            [key, member](json& out, const C& o) { out[key] = Json::toJson(o.*member); },
        });
        return *this;
    }

    // A nested section: when the container holds the key, the section is reset
    // and read from the value under it; otherwise it is left as it is.
    template <class M>
    FieldTable& section(const char* key, M C::*member) {
        _entries.push_back(Entry{
            key,
            [member](C& o) { (o.*member).clear(); },
            [key, member](const json& v, C& o) { readSection(v, key, o.*member); },
            [key, member](json& out, const C& o) {
                json j;
                to_json(j, o.*member);
                out[key] = std::move(j);
            },
        });
        return *this;
    }

    // A list of configuration objects, read whole (see readObjectList).
    template <class M>
    FieldTable& list(const char* key, std::vector<M> C::*member) {
        _entries.push_back(Entry{
            key,
            [member](C& o) { (o.*member).clear(); },
            [key, member](const json& v, C& o) { readObjectList(v, key, o.*member); },
            [key, member](json& out, const C& o) { out[key] = writeObjectList(o.*member); },
        });
        return *this;
    }

    void clear(C& o) const {
        for (const auto& e : _entries) {
            e.clear(o);
        }
    }

    // Reads every member from `value`; a value that is not an object gives every
    // member its default (or leaves it, for the members read without one).
    void read(const json& value, C& o) const {
        for (const auto& e : _entries) {
            e.read(value, o);
        }
    }

    // Writes every member into `out` as an object. Keys of a JSON object are
    // ordered, so the order of the table does not show in the text.
    void write(json& out, const C& o) const {
        json j = json::object();
        for (const auto& e : _entries) {
            e.write(j, o);
        }
        out = std::move(j);
    }

    // Adds the members to an object already being written (for classes that
    // write a few keys by hand as well).
    void writeInto(json& out, const C& o) const {
        if (!out.is_object()) {
            out = json::object();
        }
        for (const auto& e : _entries) {
            e.write(out, o);
        }
    }

private:
    struct Entry {
        const char* key;
        std::function<void(C&)> clear;
        std::function<void(const json&, C&)> read;
        std::function<void(json&, const C&)> write;
    };
    std::vector<Entry> _entries;
};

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

}  // namespace ConfigurationObjects

// Defines C::clear(), to_json and from_json of a class whose members are all in
// its table `C::fields()`. Use inside namespace ConfigurationObjects.
#define TESSAL_FIELD_TABLE_FUNCTIONS(C)                                   \
    void C::clear() { fields().clear(*this); }                            \
    void to_json(json& j, const C& o) { C::fields().write(j, o); }        \
    void from_json(const json& j, C& o) { C::fields().read(j, o); }
