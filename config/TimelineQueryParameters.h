#pragma once

// What an application asks of a group's timeline: which stored events, in
// which order, how many; or one SQL statement of its own ("sql"), which is run
// for reading only.
//
// A document read from JSON starts from the class defaults, but a key it lacks
// (or gives with a wrong type) takes the value of the reader's column below,
// which differs for "mostRecentFirst": a document without it sorts oldest
// first. Numbers take any JSON number; a boolean counts as 0 or 1.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

class TimelineQueryParameters : public ConfigurationObject<TimelineQueryParameters> {
public:
    static const FieldTable<TimelineQueryParameters>& fields();
    static void readJson(const json& j, TimelineQueryParameters& o);

    //                                   class default   key missing
    int64_t maxCount = 50;            // 50; 0 or less: no limit
    bool mostRecentFirst = true;      // false
    uint64_t startedOnOrAfter = 0;    // 0; wall-clock ms, 0: any
    uint64_t endedOnOrBefore = 0;     // 0; wall-clock ms, 0: any
    int32_t onlyDirection = 0;        // 0; 0 or less: any
    int32_t onlyType = 0;             // 0
    bool onlyCommitted = true;        // true: events no longer in progress
    std::string onlyAlias;            // empty: any
    std::string onlyNodeId;           // empty: any
    int32_t onlyTxId = 0;             // 0
    std::string sql;                  // not empty: this statement instead
};

}  // namespace ConfigurationObjects
