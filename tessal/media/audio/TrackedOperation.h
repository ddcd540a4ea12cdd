#pragma once

#include "common/exec/TaskExecutor.h"

// Pushes a source-location label on the calling thread's executor for the
// life of the scope, while operation tracking (TESSAL_TRACK_TE_OPERATIONS) is
// on, so a hang report names the media operation under way. Nothing on a
// thread that is not an executor's; the pop goes to the executor that got the
// push even if tracking is switched meanwhile.
class TrackedOperation {
public:
    explicit TrackedOperation(const char* label) {
        if (TaskExecutor::isOperationTrackingOn()) {
            _executor = TaskExecutor::current();
            if (_executor != nullptr) {
                _executor->pushOperation(label);
            }
        }
    }
    ~TrackedOperation() {
        if (_executor != nullptr) {
            _executor->popOperation();
        }
    }
    TrackedOperation(const TrackedOperation&) = delete;
    TrackedOperation& operator=(const TrackedOperation&) = delete;

private:
    TaskExecutor* _executor = nullptr;
};

#define TESSAL_MEDIA_LABEL_STR2(x) #x
#define TESSAL_MEDIA_LABEL_STR(x) TESSAL_MEDIA_LABEL_STR2(x)
// "File.cpp:123" of the place it is written.
#define TESSAL_TRACK_OPERATION() \
    TrackedOperation tessalTrackedOperation_(__FILE_NAME__ ":" TESSAL_MEDIA_LABEL_STR(__LINE__))
