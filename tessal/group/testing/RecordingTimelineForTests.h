#pragma once

// Test helper: a timeline as a group uses it, recording what it was asked and
// the events it made (with what the group set on them). The test owns it and
// hands it to the fake host; events live as long as the timeline.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessal/group/IGroupTimeline.h"

namespace TestSupport {

// A timeline as the group uses it: what it was asked, and the events it made.
class RecordingTimeline : public IGroupTimeline {
public:
    class Event : public IGroupTimelineEvent {
    public:
        void addReference() override { references++; }
        void releaseReference() override { references--; }
        void setRxTxSubchannelTag(uint16_t value) override { tag = value; }
        bool setJsonAttachment(const char* text) override {
            if (std::string(text).rfind("{", 0) != 0) {
                return false;
            }
            json = text;
            return true;
        }
        void setBlobAttachment(const uint8_t* bytes, size_t size) override { blob.assign(bytes, bytes + size); }
        void setGroup(const char* id, const char*) override { groupId = id; }
        void setRxTxFlags(uint16_t value) override { flags = value; }
        void setRxTxPriority(uint8_t value) override { priority = value; }
        void setTxId(uint32_t value) override { txId = value; }
        void setAlias(const char* value) override { alias = value != nullptr ? value : ""; }
        void setNodeId(const char* value) override { nodeId = value != nullptr ? value : ""; }
        void markModified() override { modified++; }
        bool carriesAudio() override { return mediaKind == IGroupTimeline::mkAudio; }
        void setRecordingFormat(int32_t, int32_t) override {}
        void setRecordingFixedSizeMs(int32_t ms) override { fixedMs = ms; }
        void appendAudio(const int16_t*, size_t count) override { samples += count; }
        std::string toJsonString() override { return "{}"; }
        void end() override { ended = true; }

        uint32_t type = 0;
        int32_t mediaKind = 0, direction = -1;
        uint64_t audioLimit = 0;
        int references = 1;  // the open events'
        std::string groupId, json, alias, nodeId;
        uint16_t tag = 0, flags = 0;
        uint8_t priority = 0;
        uint32_t txId = 0;
        bool removed = false;
        std::vector<uint8_t> blob;
        int modified = 0;
        int32_t fixedMs = 0;
        size_t samples = 0;
        bool ended = false;
    };

    void addReference() override { references++; }
    void releaseReference() override { references--; }
    void notifyEventChange(int32_t kind, const std::string&) override { changes.push_back(kind); }
    IGroupTimelineEvent* createEvent(uint32_t type, int32_t mediaKind, int32_t direction,
                                     uint64_t audioLimit) override {
        auto e = std::make_unique<Event>();
        e->type = type;
        e->mediaKind = mediaKind;
        e->direction = direction;
        e->audioLimit = audioLimit;
        events.push_back(std::move(e));
        return events.back().get();
    }
    void removeEvent(IGroupTimelineEvent* event) override {
        for (auto& e : events) {
            if (e.get() == event) {
                e->removed = true;
            }
        }
    }
    std::string query(const char* text) override { return std::string("answer to ") + text; }

    int references = 0;
    std::vector<int32_t> changes;
    std::vector<std::unique_ptr<Event>> events;
};

}  // namespace TestSupport
