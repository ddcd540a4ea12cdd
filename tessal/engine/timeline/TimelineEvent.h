#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/base/ReferenceCountedObject.h"
#include "common/base/SmartBuffer.h"
#include "tessal/group/IGroupTimeline.h"

class AudioRecordingBuffer;
class Timeline;
struct sqlite3_stmt;

// One recorded event of a group's timeline: a transmission of the group
// (type 1, direction 2), a received talker (type 1, direction 1) or an event
// the application adds (type 3, direction 0). An audio event (media kind 1)
// keeps its samples in an AudioRecordingBuffer and is stored as a signed
// RIFF/WAVE file "<id>.wav"; any other event (media kind 6) is stored as
// "<id>.json". Each save also writes the event's row of timeline_events.
//
// The JSON form (notifications, files, rows, query results) is compact, with
// the members in ascending key order; the wrapped form puts it under the one
// member "tessalEvent".
//
// Threads: the fields are set by the group and its receive processors on
// "engineMainQ", where saves and the end run too; the samples are guarded by
// the buffer's own lock, which the serialisation and the deferred save on
// "slowIo" take. A deferred save holds a reference on the event until it has
// run.
class TimelineEvent : public ReferenceCountedObject, public IGroupTimelineEvent {
public:
    enum MediaKind_t : int32_t { mkAudio = 1, mkOther = 6 };

    // A member written to JSON only while present.
    template <typename T>
    struct Optional {
        const char* key;
        T value{};
        bool present = false;
        void set(const T& v) {
            value = v;
            present = true;
        }
    };

    TimelineEvent();
    ~TimelineEvent() override;

    // ---- IInboundTimelineEvent (each change marks the event modified) ----
    void setGroup(const char* groupId, const char* groupName) override;
    void setRxTxFlags(uint16_t flags) override;
    void setRxTxPriority(uint8_t priority) override;
    void setTxId(uint32_t txId) override;
    void setAlias(const char* alias) override;
    void setNodeId(const char* nodeId) override;
    void markModified() override;
    bool carriesAudio() override;
    void setRecordingFormat(int32_t samplingRate, int32_t channels) override;
    void setRecordingFixedSizeMs(int32_t ms) override;
    // Writes to the buffer of an audio event; logs once when old audio had to
    // make room.
    void appendAudio(const int16_t* samples, size_t count) override;
    std::string toJsonString() override { return toJsonString(false); }
    void releaseReference() override { release(); }

    // ---- IGroupTimelineEvent ----
    void addReference() override { addRef(); }
    void setRxTxSubchannelTag(uint16_t tag) override;
    bool setJsonAttachment(const char* jsonText) override;
    void setBlobAttachment(const uint8_t* bytes, size_t size) override;

    // Takes a reference on the buffer, lets the previous one go.
    void setAudioBuffer(AudioRecordingBuffer* buffer);
    void setJsonAttachment(const nlohmann::json& value);

    // ---- JSON ----
    nlohmann::json toJson();
    // Compact text (bytes that are not UTF-8 are replaced); wrapped under
    // "tessalEvent" with the flag.
    std::string toJsonString(bool wrap);
    // False when "id", "type" or "started" is missing or of a wrong type.
    bool fromJson(const nlohmann::json& event);
    // Resets, parses, keeps the "tessalEvent" member in wrapper and reads it.
    bool fromJsonString(const char* text);
    // Every field but timeline, audio, wrapper and blobAttachment back to its
    // initial value; the buffer is let go.
    void reset();

    // ---- Storage ----
    // Writes the file (".json" events always; ".wav" events once their buffer
    // is finalized, the signed ones on "slowIo") and the row. False when the
    // event cannot be serialised, its uri is not "file://" or its ".json"
    // file cannot be written.
    bool save();
    // Ends the event (now, unless it has an end already), saves it for the
    // last time, lets its samples go and reports it ended to its timeline,
    // which drops it from its open events.
    void end() override;
    // Loads a stored ".wav" event: its metadata (or the description made from
    // the file when it has none) and its sample count; with verify, only when
    // its signature holds. An event found in progress is marked crashed.
    bool loadFromFile(const char* path, bool verify);

    static const char* const kInsertRowSql;
    static const char* const kInsertOrReplaceRowSql;
    // Binds ?1 to ?15 of the timeline_events INSERT statements with the row of
    // this event; metadata is ?13.
    void bindRow(sqlite3_stmt* statement, const std::string& metadata);

    // ---- Fields ----
    uint32_t type = 0;
    int32_t mediaKind = 0;
    std::string id;
    uint64_t started = 0;  // wall-clock ms
    uint64_t ended = 0;    // wall-clock ms; 0 while not ended
    std::atomic<bool> inProgress{true};  // also read by grooming on "slowIo"
    bool archived = false;
    bool crashed = false;
    nlohmann::json audio;  // "audio" of an event read from JSON
    std::string uri;       // "file://" and the path of the event's file
    AudioRecordingBuffer* audioBuffer = nullptr;  // one reference
    Timeline* timeline = nullptr;                 // not owned
    bool saved = false;  // nothing changed since the last final save

    Optional<std::string> thisNodeId{"thisNodeId"};
    Optional<uint32_t> direction{"direction"};
    Optional<std::string> groupId{"groupId"};
    Optional<std::string> groupName{"groupName"};
    Optional<std::string> alias{"alias"};
    Optional<std::string> nodeId{"nodeId"};
    Optional<uint16_t> rxTxFlags{"rxTxFlags"};
    Optional<uint16_t> rxTxPriority{"rxTxPriority"};
    Optional<uint16_t> rxTxSubchannelTag{"rxTxSubchannelTag"};
    Optional<uint32_t> txId{"txId"};

    nlohmann::json wrapper;  // "tessalEvent" of the last text read
    nlohmann::json jsonAttachment;
    bool hasJsonAttachment = false;
    SmartBuffer<unsigned char> blobAttachment;
    bool overflowLogged = false;

private:
    bool saveFile(const std::string& path, std::string& metadata);
    void saveAudio(const std::string& path, const std::string& metadata);
};
