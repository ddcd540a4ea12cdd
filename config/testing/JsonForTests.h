#pragma once

// JSON helpers shared by the configuration tests: read a document into an
// object the way a parent reader does, write one back, and make the texts a
// few tests need. Test code only.

#include "config/ConfigurationObjectBase.h"
#include "config/testing/ProjectPathsForTests.h"

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace ConfigurationObjects::TestJson {

// Reads `document` with the class's from_json into `start` (a new object
// unless given) and returns the result.
template <class T>
T readFrom(const json& document, T start = T()) {
    from_json(document, start);
    return start;
}

template <class T>
T readFrom(const char* text, T start = T()) {
    return readFrom<T>(json::parse(text), std::move(start));
}

// What to_json writes for `o`.
template <class T>
json written(const T& o) {
    json j;
    to_json(j, o);
    return j;
}

// `o` written and read back into a new object.
template <class T>
T roundTrip(const T& o) {
    return readFrom<T>(written(o));
}

// A JSON text of `depth` arrays, each inside the one before.
inline std::string nestedArrays(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

#ifdef TESSAL_TEST_LAYER_DIR
// A file of the layer's test data directory, without its final line ends.
inline std::string testDataText(const char* name) {
    std::ifstream in(TestSupport::testDataPath(name));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}
#endif

}  // namespace ConfigurationObjects::TestJson
