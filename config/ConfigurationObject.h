#pragma once

// The base of every table-driven configuration class. A class C derives from
// ConfigurationObject<C>, gives each member its default as an initialiser and
// lists its members in `static const FieldTable<C>& fields()`; the base turns
// the table into:
//
//   clear()          every member of the table back to its default; the
//                    attached value and the example flag are left alone
//   makeExample()    as the table's ExampleForm says
//   serialize()      compact text (indent -1), "{}" when it cannot be written
//   deserialize()    false, object untouched, for a null, empty, unparsable or
//                    too deeply nested text; otherwise reset and read
//   to_json, from_json (found by argument-dependent lookup); from_json resets
//                    the object first when the table's ReadStart says so
//
// What a class does beyond its table it writes by hand, and only that: a
// static readJson or writeJson of its own (hiding the base's, which run the
// table alone), or a clear of its own where its reset is not the table's.

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"

#include <string>

namespace ConfigurationObjects {

template <class C>
class ConfigurationObject : public ConfigurationObjectBase {
public:
    void clear() { C::fields().reset(self()); }

    void makeExample() override {
        switch (C::fields().exampleForm()) {
            case ExampleForm::flagOnly:
                ConfigurationObjectBase::makeExample();
                break;
            case ExampleForm::defaults:
                self().clear();
                break;
            case ExampleForm::unchanged:
                break;
        }
    }

    std::string serialize(int indent = -1) const { return serializeObject(self(), indent); }
    bool deserialize(const char* text) { return deserializeObject(self(), text); }

    // The reader and writer proper, after from_json's reset.
    static void readJson(const json& j, C& o) { C::fields().read(j, o); }
    static void writeJson(json& j, const C& o) { C::fields().write(j, o); }

    friend void to_json(json& j, const C& o) { C::writeJson(j, o); }
    friend void from_json(const json& j, C& o) {
        if (C::fields().readStart() == ReadStart::afterReset) {
            o.clear();
        }
        C::readJson(j, o);
    }

private:
    C& self() { return static_cast<C&>(*this); }
    const C& self() const { return static_cast<const C&>(*this); }
};

}  // namespace ConfigurationObjects
