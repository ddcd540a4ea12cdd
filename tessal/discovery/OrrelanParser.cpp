/*
 * Reads an Orrelan gateway document into talk-group assets. parse checks the text and its top
 * level, counts the "talkGroups" elements with orrelanElementCount, then pairs the "thingInfo" id
 * with each array element that from_json accepts and appends the result to the caller's list.
 */
#include "tessal/discovery/OrrelanParser.h"

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"

namespace {

const char* const kOrrelanParserTag = "OrrelanParser";

// Gives the size of an array or object, 0 for null (a missing key included) and 1 for any scalar.
// So "talkGroups": 7 counts as one element and is not refused.
size_t orrelanElementCount(const ConfigurationObjects::json& value) {
    if (value.is_array() || value.is_object()) {
        return value.size();
    }
    return value.is_null() ? 0 : 1;
}

}  // namespace

namespace OrrelanParser {

using ConfigurationObjects::json;

bool parse(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* text) {
    json document;
    if (text == nullptr || *text == '\0' || !ConfigurationObjects::parseJsonText(text, document) ||
        !(document.is_object() || document.is_null())) {
        assets.clear();
        return false;
    }
    json talkGroups;
    if (document.is_object()) {
        auto it = document.find("talkGroups");
        if (it != document.end()) {
            talkGroups = *it;
        }
    }
    const size_t count = orrelanElementCount(talkGroups);
    if (count == 0) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kOrrelanParserTag, nullptr, "no talk group elements found");
        assets.clear();
        return false;
    }
    // Elements are reached by index: a "talkGroups" object has none.
    if (!talkGroups.is_array()) {
        return true;
    }
    const json* hostId = nullptr;
    if (document.is_object()) {
        auto info = document.find("thingInfo");
        if (info != document.end() && info->is_object()) {
            auto id = info->find("id");
            if (id != info->end() && id->is_string()) {
                hostId = &*id;
            }
        }
    }
    if (hostId == nullptr) {
        return true;
    }
    // Each element is converted on its own, and a throw from either conversion drops only that
    // element. The list is not cleared on success, so assets parsed before this call stay in it.
    for (size_t i = 0; i < count; ++i) {
        ConfigurationObjects::TalkgroupAsset asset;
        try {
            asset.hostId = hostId->get<std::string>();
            from_json(talkGroups[i], asset.group);
        } catch (const std::exception&) {
            continue;
        }
        assets.push_back(std::move(asset));
    }
    return true;
}

}  // namespace OrrelanParser
