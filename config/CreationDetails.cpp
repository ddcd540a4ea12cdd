/*
 * Builds the field tables for the three outcome documents and the file recording request, and
 * gives each outcome type a serialize under its own wrapper key. All three outcome types use
 * OutcomeDetail's table, so they carry the same id and status keys and differ only in the wrapper.
 */
#include "config/CreationDetails.h"

#include "config/WrappedText.h"

namespace ConfigurationObjects {

const FieldTable<OutcomeDetail>& OutcomeDetail::fields() {
    using C = OutcomeDetail;
    static const auto table = FieldTable<C>(ReadStart::overCurrent).field("id", &C::id).field("status", &C::status);
    return table;
}

std::string BridgeCreationDetail::serialize(int indent) const {
    // The test shows that an indent spreads only the inner id/status object over lines; the
    // wrapper stays on one line.
    return serializeWrapped<OutcomeDetail>(*this, "bridgeCreationDetail", indent);
}

std::string GroupCreationDetail::serialize(int indent) const {
    return serializeWrapped<OutcomeDetail>(*this, "groupCreationDetail", indent);
}

std::string GroupReconfigurationDetail::serialize(int indent) const {
    return serializeWrapped<OutcomeDetail>(*this, "groupReconfigurationDetail", indent);
}

// "id" and "fileName" are required in that order: a request that lacks one is
// left with its defaults from there on.
const FieldTable<FileRecordingRequest>& FileRecordingRequest::fields() {
    using C = FileRecordingRequest;
    static const auto table = FieldTable<C>(ReadStart::afterReset)
                                  .gate("id", &C::id)
                                  .gate("fileName", &C::fileName)
                                  .field("maxMs", &C::maxMs);
    return table;
}

void FileRecordingRequest::makeExample() {
    // clear() runs first so that nothing from an earlier state outlives the sample values set
    // below.
    clear();
    id = "1-2-3-4-5-6-7-8-9";
    fileName = "/tmp/test.wav";
    maxMs = 10000;
}

}  // namespace ConfigurationObjects
