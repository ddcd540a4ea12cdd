#pragma once

// Entries of the engine policy's two top-level lists: "externalCodecs" (codecs
// loaded from shared libraries at engine start) and "rtpMap" (rows of the codec
// payload table; an empty list stands for the engine's built-in table).

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// A codec module in a shared library. The engine opens `file`, initialises the
// module with `configuration` as compact JSON text and registers its codec
// under `name`.
//
// "configuration" is written only when it holds something: null, [] and {} are
// left out, while "", 0 and false are written.
class ExternalModule : public ConfigurationObject<ExternalModule> {
public:
    // Empties name and file, and clears `configuration` in place: it keeps its
    // JSON kind (null stays null, containers and texts become empty, numbers
    // 0, booleans false).
    void clear();

    static const FieldTable<ExternalModule>& fields();

    std::string name;
    std::string file;
    json configuration;  // the module's own settings, held exactly as read
};

// One row of the codec payload table.
class RtpMapEntry : public ConfigurationObject<RtpMapEntry> {
public:
    static const FieldTable<RtpMapEntry>& fields();

    std::string name;             // selects the codec implementation
    int32_t tessalType = -1;      // codec type number; -1 for none
    int32_t rtpPayloadType = -1;  // payload type on the wire
};

}  // namespace ConfigurationObjects
