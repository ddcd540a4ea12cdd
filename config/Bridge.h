#pragma once

// A bridge: two or more groups whose traffic is forwarded to one another. The
// daemon decides whether a bridge changed by comparing serialize() texts, which
// are identical for equal members. The bridging configuration is the document
// of bridges and groups the daemon runs, read from a file or a command.

#include "config/ConfigurationObject.h"
#include "config/Group.h"

#include <string>
#include <vector>

namespace ConfigurationObjects {

// The reader resets the bridge, then reads it; "groups" is taken only as an
// array of strings, the flags only as booleans. serialize() gives the compact
// text with keys "active", "enabled", "groups", "id", "name"; deserialize()
// returns false, leaving the bridge unchanged, for a null, empty or unparsable
// text, and otherwise resets and reads it (a value that is not an object gives
// the reset bridge).
class Bridge : public ConfigurationObject<Bridge> {
public:
    std::string id;
    std::string name;
    // Ids of the bridged groups in document order; duplicates are kept (the
    // engine refuses such a bridge).
    std::vector<std::string> groups;
    bool enabled = true;  // the configuration wants the bridge at all
    bool active = true;   // the bridge is to run on this node now

    static const FieldTable<Bridge>& fields();
};

class BridgingConfiguration : public ConfigurationObjectBase {
public:
    void clear() {
        bridges.clear();
        groups.clear();
    }

    // Reads {"bridges":[...],"groups":[...]}; other keys are ignored, and a
    // document without either key (or one that is not an object) gives two
    // empty lists. Returns false, leaving both lists as they were, for a null,
    // empty or unparsable text and for a "bridges" or "groups" key that cannot
    // be read: not an array, or holding a group document that is unreadable.
    // The caller then keeps running what it had rather than tearing down every
    // group over one bad entry. A bridge entry of any shape is read, with
    // defaults for whatever it lacks.
    bool deserialize(const char* text);

    std::vector<Bridge> bridges;
    std::vector<Group> groups;
};

}  // namespace ConfigurationObjects
