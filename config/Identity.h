#pragma once

// The node and user on whose behalf the engine runs. Handed to the engine as
// text at initialisation and carried inside presence descriptors.

#include "config/ConfigurationObject.h"

#include <string>

namespace ConfigurationObjects {

// An identity has no sample form: makeExample leaves every member, and the
// example flag, as they are. deserialize() returns false for a null, empty or
// unparsable text, the identity then unchanged; otherwise the four texts are
// emptied and read (a value that is not an object leaves them empty) and the
// result is true.
class Identity : public ConfigurationObject<Identity> {
public:
    static const FieldTable<Identity>& fields();

    std::string nodeId;  // a GUID in text form; the engine keeps its own when this is not one
    std::string userId;
    std::string displayName;
    std::string avatar;  // free text
};

}  // namespace ConfigurationObjects
