#pragma once

// The node and user on whose behalf the engine runs. Handed to the engine as
// text at initialisation and carried inside presence descriptors.

#include "config/ConfigurationObjectBase.h"
#include "config/FieldTable.h"

#include <string>

namespace ConfigurationObjects {

class Identity : public ConfigurationObjectBase {
public:
    Identity() { clear(); }

    // An identity has no sample form: this leaves every member, and the
    // example flag, as they are.
    void makeExample() override {}

    // Empties the four texts.
    void clear();

    static const FieldTable<Identity>& fields();

    std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

    // False for a null, empty or unparsable text, the identity then unchanged;
    // otherwise the four texts are emptied and read (a value that is not an
    // object leaves them empty) and the result is true.
    bool deserialize(const char* text) { return deserializeObject(*this, text); }

    std::string nodeId;  // a GUID in text form; the engine keeps its own when this is not one
    std::string userId;
    std::string displayName;
    std::string avatar;  // free text
};

void to_json(json& j, const Identity& o);
void from_json(const json& j, Identity& o);

}  // namespace ConfigurationObjects
