// Group: the presence items the engine maintains in a presence group's own
// descriptor, and the presence sends (refused until the presence service is
// linked in).
#include <strings.h>

#include <algorithm>

#include "common/base/Logging.h"
#include "tessal/group/Group.h"

namespace {

constexpr const char* kGroupPresenceTag = "Group";

}  // namespace

// ---------------------------------------------------------------------------
// Presence items the engine maintains
// ---------------------------------------------------------------------------

bool Group::hasPresenceGroupAffinity(const char* presenceGroupId) const {
    if (_config.presenceGroupAffinities.empty()) {
        return true;
    }
    if (presenceGroupId == nullptr) {
        return false;
    }
    for (const std::string& id : _config.presenceGroupAffinities) {
        if (strcasecmp(id.c_str(), presenceGroupId) == 0) {
            return true;
        }
    }
    return false;
}

void Group::updatePresenceDescriptorGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item) {
    auto& items = _myPresence.groupAliases;
    auto it = std::find_if(items.begin(), items.end(),
                           [&item](const auto& existing) { return existing.groupId == item.groupId; });
    if (it != items.end()) {
        it->groupId = item.groupId;
        it->alias = item.alias;
        it->status = item.status;
    } else {
        items.push_back(item);
    }
    if (!_config.presence.reduceImmediacy) {
        bringPresenceForward();
    }
}

void Group::removePresenceDescriptorGroupItem(const char* groupId) {
    auto& items = _myPresence.groupAliases;
    const std::string id = groupId != nullptr ? groupId : "";
    auto it = std::find_if(items.begin(), items.end(), [&id](const auto& existing) { return existing.groupId == id; });
    if (it != items.end()) {
        items.erase(it);
    }
    bringPresenceForward();
}

// ---------------------------------------------------------------------------
// Presence sends
// ---------------------------------------------------------------------------

void Group::sendPresence() {
    TESSAL_LOGD(kGroupPresenceTag, "{%p} %s presence send refused: presence announcements are not available in this build",
                static_cast<void*>(this), _id.c_str());
}

void Group::bringPresenceForward() {
    TESSAL_LOGD(kGroupPresenceTag, "{%p} %s presence send refused: presence announcements are not available in this build",
                static_cast<void*>(this), _id.c_str());
}
