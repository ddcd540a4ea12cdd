#include "config/CreationDetails.h"

#include "config/WrappedText.h"

#include <utility>

namespace ConfigurationObjects {

const FieldTable<OutcomeDetail>& OutcomeDetail::fields() {
    using C = OutcomeDetail;
    static const auto table = FieldTable<C>().field("id", &C::id, "").field("status", &C::status, 0);
    return table;
}
TESSAL_FIELD_TABLE_FUNCTIONS(OutcomeDetail)

std::string BridgeCreationDetail::serialize(int indent) const {
    return serializeWrapped<OutcomeDetail>(*this, "bridgeCreationDetail", indent);
}

std::string GroupCreationDetail::serialize(int indent) const {
    return serializeWrapped<OutcomeDetail>(*this, "groupCreationDetail", indent);
}

std::string GroupReconfigurationDetail::serialize(int indent) const {
    return serializeWrapped<OutcomeDetail>(*this, "groupReconfigurationDetail", indent);
}

void FileRecordingRequest::clear() {
    id.clear();
    fileName.clear();
    maxMs = kDefaultMaxMs;
}

void FileRecordingRequest::makeExample() {
    clear();
    id = "1-2-3-4-5-6-7-8-9";
    fileName = "/tmp/test.wav";
    maxMs = 10000;
}

void from_json(const json& j, FileRecordingRequest& o) {
    o.clear();
    try {
        if (!j.is_object()) {
            return;
        }
        // "id" and "fileName" are required in that order: a request that lacks
        // one is left with its defaults from there on.
        for (auto [key, member] : {std::pair{"id", &o.id}, std::pair{"fileName", &o.fileName}}) {
            auto it = j.find(key);
            if (it == j.end() || !Json::convert(*it, *member)) {
                return;
            }
        }
    } catch (...) {
        return;
    }
    getOptional<int32_t>("maxMs", o.maxMs, j, FileRecordingRequest::kDefaultMaxMs);
}

}  // namespace ConfigurationObjects
