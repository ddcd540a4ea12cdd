/*
 * Maps each State value to the printed name used in log messages and reports.
 */
#include "bridge/election/ResourceRecord.h"

namespace nsm {

const char* stateName(State state) {
    switch (state) {
        case State::NONE:
            return "NONE";
        case State::IDLE:
            return "IDLE";
        case State::GOING_ACTIVE:
            return "GOING_ACTIVE";
        case State::ACTIVE:
            return "ACTIVE";
    }
    // Reached only by a value outside the four enumerators.
    return "?";
}

}  // namespace nsm
