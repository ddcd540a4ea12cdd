// A stored timeline event (a ".json" event file, a recording's metadata
// chunk, a database row's metadata) read as the engine reads it: what it
// reads writes a wrapped text that reads back and writes the same text.

#include "fuzz/FuzzTarget.h"
#include "tessal/engine/timeline/TimelineEvent.h"

TESSAL_FUZZ_TARGET(TimelineEvent) {
    const std::string text = FuzzSupport::inputText(data, size);
    TimelineEvent first;
    if (!first.fromJsonString(text.c_str())) {
        return 0;
    }
    const std::string written = first.toJsonString(true);
    TimelineEvent second;
    FUZZ_CHECK(second.fromJsonString(written.c_str()));
    FUZZ_CHECK(second.toJsonString(true) == written);
    FUZZ_CHECK(second.id == first.id && second.started == first.started && second.type == first.type);
    return 0;
}
