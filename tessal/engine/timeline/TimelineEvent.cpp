/*
 * Holds one recorded event's fields, renders them to JSON and parses them back, and stores the
 * event as a file plus a row of timeline_events. Setters change a field and call markModified,
 * which clears the event's saved flag and its timeline's all-saved flag. save writes a ".json"
 * file, or a ".wav" file once the audio buffer is finalized, and passes the row write to the
 * timeline's "slowIo" executor through postOrRunInline. Signed audio files are written there too,
 * with a reference kept on the event until the job ends. end finalizes, saves and reports the
 * event, and loadFromFile rebuilds one from a stored file.
 */
#include "tessal/engine/timeline/TimelineEvent.h"

#include <sqlite3.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/UtilsCrypto.h"
#include "common/exec/TaskExecutor.h"
#include "config/ConfigurationObjectBase.h"
#include "tessal/engine/timeline/EventSigner.h"
#include "tessal/engine/timeline/EventVerifier.h"
#include "tessal/engine/timeline/Timeline.h"
#include "tessal/media/recording/AudioRecordingBuffer.h"
#include "tessal/media/recording/RiffUtils.h"

namespace {

const char* const kTimelineEventTag = "TimelineEvent";

// The row statements of timeline_events: the event's own saves replace its
// row, the rebuild from the files inserts.
#define TIMELINE_EVENT_ROW_SQL \
    "timeline_events         (event_id, group_id, type, direction, this_node_id, ts_started, ts_ended, in_progress, " \
    "file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id)  VALUES (?1,       ?2,       ?3,   ?4,        "   \
    "?5,           ?6,         ?7,       ?8,          ?9,       ?10,     ?11,   ?12,        ?13,      ?14,      ?15)"

using nlohmann::json;

// Compact text; with strict, bytes that are not UTF-8 make it throw.
std::string compact(const json& value, bool strict) {
    // An indent of -1 gives one line without whitespace, and ASCII escaping is off. Without
    // strict, invalid UTF-8 is replaced instead of throwing.
    return value.dump(-1, ' ', false, strict ? json::error_handler_t::strict : json::error_handler_t::replace);
}

// Work for "slowIo" that must happen even when that executor does not run it:
// refused (not running), dropped (disabled while the engine stops) or
// discarded (stopped). Whoever lets go of the last reference to a job that has
// not run runs it there, on its own thread; run's flag tells the two apart.
class SlowIoJob {
public:
    explicit SlowIoJob(std::function<void(bool deferred)> work) : _work(std::move(work)) {}
    // Destroying a job that never ran runs it with deferred false, on whichever thread lets go of
    // the last reference.
    ~SlowIoJob() { run(false); }
    SlowIoJob(const SlowIoJob&) = delete;
    SlowIoJob& operator=(const SlowIoJob&) = delete;
    void run(bool deferred) {
        // The work is moved out and emptied before it runs, so it runs once even when the
        // destructor calls run again.
        if (_work) {
            auto work = std::move(_work);
            _work = nullptr;
            work(deferred);
        }
    }

private:
    std::function<void(bool)> _work;
};

void postOrRunInline(TaskExecutor* executor, std::function<void(bool deferred)> work) {
    // Shared between the submitted task and this function. When the executor keeps the task, its
    // copy outlives the reset below and the work runs there with true. When the task is refused or
    // thrown away, or there is no executor, the last reference goes without a run and the work
    // runs with false.
    auto job = std::make_shared<SlowIoJob>(std::move(work));
    if (executor != nullptr) {
        executor->submit("save", [job] { job->run(true); });
    }
    // Runs the work here when the executor did not keep the task.
    job.reset();
}

// A group directory emptied by grooming is removed; an event still being
// recorded in it has its directory made again before its file is written.
void ensureDirectoryOf(const std::string& path) {
    // For "/d/g1/E.json" this makes "/d/g1". A path with no slash, or with only a leading one,
    // makes nothing.
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        Utils::makeDirectories(path.substr(0, slash).c_str(), 0755);
    }
}

template <typename T>
void readOptional(const json& event, TimelineEvent::Optional<T>& field) {
    auto it = event.find(field.key);
    T value{};
    // A missing key, or a value that does not convert, leaves the field as it was, whether present
    // or not.
    if (it != event.end() && ConfigurationObjects::Json::convert(*it, value)) {
        field.set(value);
    }
}

template <typename T>
void writeOptional(json& event, const TimelineEvent::Optional<T>& field) {
    // An absent field writes no key at all, so a round trip through fromJson keeps it absent.
    if (field.present) {
        event[field.key] = field.value;
    }
}

}  // namespace

// Both statements share the same fifteen parameters, which bindRow fills.
const char* const TimelineEvent::kInsertRowSql = "INSERT INTO " TIMELINE_EVENT_ROW_SQL;
const char* const TimelineEvent::kInsertOrReplaceRowSql = "INSERT OR REPLACE INTO " TIMELINE_EVENT_ROW_SQL;

TimelineEvent::TimelineEvent() = default;

// A deferred save may hold the last reference after the timeline is gone:
// nothing here may reach the timeline.
TimelineEvent::~TimelineEvent() {
    if (audioBuffer != nullptr) {
        audioBuffer->release();
    }
}

// ---- Fields ----

void TimelineEvent::markModified() {
    // The timeline may be null, for example for an event that outlived it or one loaded on its
    // own.
    saved = false;
    if (timeline != nullptr) {
        timeline->clearAllSaved();
    }
}

void TimelineEvent::setGroup(const char* id_, const char* name) {
    groupId.set(id_ != nullptr ? id_ : "");
    groupName.set(name != nullptr ? name : "");
    markModified();
}

void TimelineEvent::setRxTxFlags(uint16_t flags) {
    rxTxFlags.set(flags);
    markModified();
}

void TimelineEvent::setRxTxPriority(uint8_t priority) {
    rxTxPriority.set(priority);
    markModified();
}

void TimelineEvent::setTxId(uint32_t value) {
    txId.set(value);
    markModified();
}

void TimelineEvent::setAlias(const char* text) {
    alias.set(text != nullptr ? text : "");
    markModified();
}

void TimelineEvent::setNodeId(const char* text) {
    nodeId.set(text != nullptr ? text : "");
    markModified();
}

void TimelineEvent::setAudioBuffer(AudioRecordingBuffer* buffer) {
    // The new buffer gets its reference before the old one is released, so setting the buffer the
    // event already has cannot destroy it in between. Passing null just drops the current buffer.
    if (buffer != nullptr) {
        buffer->addRef();
    }
    AudioRecordingBuffer* previous = audioBuffer;
    audioBuffer = buffer;
    if (previous != nullptr) {
        previous->release();
    }
    markModified();
}

void TimelineEvent::setJsonAttachment(const json& value) {
    jsonAttachment = value;
    hasJsonAttachment = true;
    markModified();
}

bool TimelineEvent::setJsonAttachment(const char* jsonText) {
    json document;
    // Text that does not parse returns false and leaves both the attachment and the saved state
    // unchanged.
    if (!ConfigurationObjects::parseJsonText(jsonText, document)) {
        return false;
    }
    setJsonAttachment(document);
    return true;
}

void TimelineEvent::setBlobAttachment(const uint8_t* bytes, size_t size) {
    blobAttachment.assign(bytes, size);
    markModified();
}

void TimelineEvent::setRxTxSubchannelTag(uint16_t tag) {
    rxTxSubchannelTag.set(tag);
    markModified();
}

bool TimelineEvent::carriesAudio() { return mediaKind == mkAudio && audioBuffer != nullptr; }

void TimelineEvent::setRecordingFormat(int32_t samplingRate, int32_t channels) {
    // Without a buffer, as for events that are not audio, the format is ignored.
    if (audioBuffer != nullptr) {
        audioBuffer->setSamplingRate(samplingRate);
        audioBuffer->setChannels(channels);
    }
}

void TimelineEvent::setRecordingFixedSizeMs(int32_t ms) {
    // Zero or negative lengths are ignored, as is any call on an event without a buffer.
    if (audioBuffer != nullptr && ms > 0) {
        audioBuffer->setFixedSize(static_cast<uint64_t>(ms));
    }
}

void TimelineEvent::appendAudio(const int16_t* samples, size_t count) {
    // Samples go only to an audio event that has a buffer, but every call still marks the event
    // modified.
    if (carriesAudio()) {
        audioBuffer->write(samples, count);
        // The overflow warning is logged once per event; reset allows it again.
        if (!overflowLogged && audioBuffer->hasOverflowed()) {
            overflowLogged = true;
            TESSAL_LOGW(kTimelineEventTag, "event %s buffer overflowed - oldest audio discarded", id.c_str());
        }
    }
    markModified();
}

// ---- JSON ----

json TimelineEvent::toJson() {
    // The keys id, type and started are always written. The flags appear only when true, ended
    // only when nonzero, and each optional field only when present.
    json event = json::object();
    event["id"] = id;
    event["type"] = type;
    event["started"] = started;
    if (!uri.empty()) {
        event["uri"] = uri;
    }
    if (crashed) {
        event["crashed"] = true;
    }
    if (inProgress) {
        event["inProgress"] = true;
    }
    if (archived) {
        event["archived"] = true;
    }
    if (ended != 0) {
        event["ended"] = ended;
    }
    writeOptional(event, direction);
    writeOptional(event, thisNodeId);
    writeOptional(event, groupId);
    writeOptional(event, groupName);
    writeOptional(event, alias);
    writeOptional(event, nodeId);
    writeOptional(event, rxTxFlags);
    writeOptional(event, rxTxPriority);
    writeOptional(event, rxTxSubchannelTag);
    writeOptional(event, txId);
    if (mediaKind == mkAudio) {
        if (audioBuffer != nullptr) {
            // The buffer lock keeps the count, rate and channel values consistent with one another
            // while a writer may still be adding samples.
            std::lock_guard<std::recursive_mutex> guard(audioBuffer->lock());
            const uint64_t count = audioBuffer->getSampleCount();
            const int32_t rate = audioBuffer->getSamplingRate();
            const int32_t channels = audioBuffer->getChannels();
            // The duration comes from interleaved samples. For example, 16000 samples at 8000 Hz
            // over 2 channels give 16000 / 8000 / 2 * 1000 = 1000 ms. An unknown rate or channel
            // count gives 0.
            const double ms = (rate > 0 && channels > 0)
                                  ? static_cast<double>(count) / rate / channels * 1000.0
                                  : 0.0;
            event["audio"] = json{{"ms", ms}, {"samples", count}};
        } else if (!audio.is_null()) {
            event["audio"] = audio;
        }
    }
    // The JSON attachment is written only for the other media kind, even when one has been set on
    // an event of another kind.
    if (mediaKind == mkOther && hasJsonAttachment) {
        event["jsonAttachment"] = jsonAttachment;
    }
    if (blobAttachment.length() != 0) {
        // Bytes become hex text, which fromJson turns back into bytes.
        event["blobAttachment"] = Utils::bytesToHex(blobAttachment.data(), blobAttachment.length());
    }
    return event;
}

std::string TimelineEvent::toJsonString(bool wrap) {
    const std::string text = compact(toJson(), false);
    // With wrap, {"id":...} becomes {"tessalEvent":{"id":...}}, the form that fromJsonString
    // expects.
    return wrap ? "{\"tessalEvent\":" + text + "}" : text;
}

bool TimelineEvent::fromJson(const json& event) {
    using ConfigurationObjects::Json::convert;
    // Conversion errors thrown by get are caught below, so malformed input gives false rather than
    // an exception.
    try {
        if (!event.is_object()) {
            return false;
        }
        auto idIt = event.find("id");
        auto typeIt = event.find("type");
        auto startedIt = event.find("started");
        uint16_t eventType = 0;
        uint64_t eventStarted = 0;
        // Rejects the event without touching any field when id is not a string, type does not
        // convert to 16 bits, or started does not convert or is negative.
        if (idIt == event.end() || !idIt->is_string() || typeIt == event.end() || !convert(*typeIt, eventType) ||
            startedIt == event.end() || !convert(*startedIt, eventStarted) || startedIt->get<double>() < 0) {
            return false;
        }
        id = idIt->get<std::string>();
        type = eventType;
        started = eventStarted;
        // A flag counts only when it is a boolean true. A missing key, false, or any other type
        // gives false.
        auto flag = [&event](const char* key) {
            auto it = event.find(key);
            return it != event.end() && it->is_boolean() && it->get<bool>();
        };
        inProgress = flag("inProgress");
        archived = flag("archived");
        auto uriIt = event.find("uri");
        // A missing or non-string uri leaves the current uri in place.
        if (uriIt != event.end() && uriIt->is_string()) {
            uri = uriIt->get<std::string>();
        }
        auto endedIt = event.find("ended");
        if (endedIt == event.end() || !convert(*endedIt, ended)) {
            ended = 0;
        }
        // Read through a 16-bit field and then stored in the 32-bit direction, so only values that
        // convert to 16 bits are taken.
        Optional<uint16_t> shortDirection{"direction"};
        readOptional(event, shortDirection);
        if (shortDirection.present) {
            direction.set(shortDirection.value);
        }
        readOptional(event, thisNodeId);
        readOptional(event, groupId);
        readOptional(event, groupName);
        readOptional(event, alias);
        readOptional(event, nodeId);
        readOptional(event, rxTxFlags);
        readOptional(event, rxTxPriority);
        readOptional(event, rxTxSubchannelTag);
        readOptional(event, txId);
        // The presence of "audio" alone makes this the audio kind, and its contents are kept as
        // given.
        auto audioIt = event.find("audio");
        if (audioIt != event.end()) {
            mediaKind = mkAudio;
            audio = *audioIt;
        }
        auto attachmentIt = event.find("jsonAttachment");
        if (attachmentIt != event.end()) {
            jsonAttachment = *attachmentIt;
            hasJsonAttachment = true;
            // An attachment makes the event the other kind only when no "audio" key is present.
            if (audioIt == event.end()) {
                mediaKind = mkOther;
            }
        }
        auto blobIt = event.find("blobAttachment");
        if (blobIt != event.end() && blobIt->is_string() && !blobIt->get_ref<const std::string&>().empty()) {
            const std::string& hex = blobIt->get_ref<const std::string&>();
            // The buffer has room for half the hex length plus one byte, and only the count that
            // hexToBytes reports is kept.
            std::vector<uint8_t> bytes(hex.size() / 2 + 1);
            const size_t count = Utils::hexToBytes(hex.c_str(), bytes.data());
            blobAttachment.assign(bytes.data(), count);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool TimelineEvent::fromJsonString(const char* text) {
    // Resets first, so text that fails to parse leaves a cleared event rather than the previous
    // one.
    reset();
    json document;
    if (!ConfigurationObjects::parseJsonText(text, document) || !document.is_object()) {
        return false;
    }
    auto it = document.find("tessalEvent");
    if (it == document.end()) {
        return false;
    }
    // The inner object is kept in wrapper and parsed from there.
    wrapper = *it;
    return fromJson(wrapper);
}

void TimelineEvent::reset() {
    // The buffer is dropped through setAudioBuffer, which also marks the event modified.
    setAudioBuffer(nullptr);
    type = 0;
    mediaKind = 0;
    id.clear();
    started = 0;
    ended = 0;
    // A cleared event counts as in progress until fromJson reads the stored flag.
    inProgress = true;
    archived = false;
    crashed = false;
    uri.clear();
    saved = false;
    // Each optional field is rebuilt with its own key and no value, so it is absent again but
    // still keeps the name used for JSON.
    for (auto* field : {&thisNodeId, &groupId, &groupName, &alias, &nodeId}) {
        *field = Optional<std::string>{field->key};
    }
    direction = Optional<uint32_t>{direction.key};
    txId = Optional<uint32_t>{txId.key};
    for (auto* field : {&rxTxFlags, &rxTxPriority, &rxTxSubchannelTag}) {
        *field = Optional<uint16_t>{field->key};
    }
    jsonAttachment = json();
    hasJsonAttachment = false;
    overflowLogged = false;
}

// ---- Storage ----

void TimelineEvent::bindRow(sqlite3_stmt* statement, const std::string& metadata) {
    auto text = [statement](int index, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite copy the text, because the statement may be stepped on
        // another thread after these strings are gone.
        sqlite3_bind_text(statement, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    };
    text(1, id);
    text(2, groupId.value);
    sqlite3_bind_int(statement, 3, static_cast<int>(type));
    sqlite3_bind_int(statement, 4, static_cast<int>(direction.value));
    text(5, thisNodeId.value);
    sqlite3_bind_int64(statement, 6, static_cast<sqlite3_int64>(started));
    sqlite3_bind_int64(statement, 7, static_cast<sqlite3_int64>(ended));
    sqlite3_bind_int(statement, 8, inProgress ? 1 : 0);
    text(9, uri);
    // An absent node id or alias is stored as empty text, not as NULL.
    text(10, nodeId.present ? nodeId.value : std::string());
    text(11, alias.present ? alias.value : std::string());
    // Flags, direction and tx id are bound from their value field even when the field is absent.
    sqlite3_bind_int(statement, 12, rxTxFlags.value);
    text(13, metadata);
    sqlite3_bind_int(statement, 14, archived ? 1 : 0);
    sqlite3_bind_int(statement, 15, static_cast<int>(txId.value));
}

bool TimelineEvent::save() {
    // Nothing is written while the event is unchanged. save itself never sets saved; end and
    // loadFromFile do.
    if (saved) {
        return true;
    }
    try {
        // Strict rendering throws on text that is not UTF-8, and the catch below turns that into
        // false before anything is written.
        std::string metadata = "{\"tessalEvent\":" + compact(toJson(), true) + "}";
        if (uri.rfind("file://", 0) != 0) {
            TESSAL_LOGF(kTimelineEventTag, "unsupported event uri '%s'", LimitedLog::Quoted(uri).c_str());
            return false;
        }
        const std::string path = uri.substr(7);
        bool ok = true;
        // An event without a buffer is saved as a JSON file. An audio event with a buffer is saved
        // as audio, and that result does not change ok. A buffer on any other kind writes no file,
        // but the row is still written.
        if (audioBuffer == nullptr) {
            ok = saveFile(path, metadata);
        } else if (mediaKind == mkAudio) {
            saveAudio(path, metadata);
        }

        // The row is written only when the timeline has a database.
        sqlite3* database = (timeline != nullptr) ? timeline->getDatabase() : nullptr;
        if (database != nullptr) {
            sqlite3_stmt* statement = nullptr;
            // Prepared here and finalized by the task. A prepare error is logged, and the file
            // result is still returned.
            const int rc = sqlite3_prepare_v2(database, kInsertOrReplaceRowSql, -1, &statement, nullptr);
            if (rc != SQLITE_OK) {
                TESSAL_LOGE(kTimelineEventTag, "database error %d on INSERT OR REPLACE in offloaded event i/o", rc);
            } else {
                // Bound before posting, so the row holds the values of this moment, including the
                // file text that saveFile placed in metadata.
                bindRow(statement, metadata);
                // The row is written on "slowIo" (or here when that executor
                // no longer takes work); the task may outlive the timeline,
                // not the engine's flag.
                postOrRunInline(timeline->getExecutor(),
                                [statement, eventId = id, dirty = timeline->databaseDirtyFlag()](bool) {
                                    const int64_t start = Utils::steadyNowNs();
                                    const int step = sqlite3_step(statement);
                                    if (step != SQLITE_DONE) {
                                        TESSAL_LOGE(kTimelineEventTag,
                                                    "database error %d on INSERT OR REPLACE in offloaded event i/o",
                                                    step);
                                    }
                                    // The statement is finalized and the flag is raised whether or
                                    // not the step succeeded.
                                    sqlite3_finalize(statement);
                                    internal_setDatabaseDirty(dirty);
                                    TESSAL_LOGD(kTimelineEventTag,
                                                "database i/o operation for %s completed in %f milliseconds",
                                                eventId.c_str(), (Utils::steadyNowNs() - start) / 1000000.0);
                                });
            }
        }
        return ok;
    } catch (...) {
        return false;
    }
}

// A ".json" event: {"tessalEvent": E, "signature": {"cert", "sig"}}, the
// signature over the compact text of E. metadata becomes the file's text.
bool TimelineEvent::saveFile(const std::string& path, std::string& metadata) {
    json event = toJson();
    json file = json::object();
    // Signs only when the timeline signs. A signer that fails leaves the file without a
    // "signature" key instead of failing the save.
    if (timeline != nullptr && timeline->signs()) {
        EventSigner signer;
        if (signer.initialize(timeline->certificate.c_str(), timeline->privateKey.c_str())) {
            // The signature covers the compact text of the event object alone, not the wrapper
            // around it.
            const std::string text = compact(event, true);
            signer.update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            signer.finalize();
            if (!signer.hasFailed()) {
                file["signature"] = json{{"cert", signer.getCertificatePem()}, {"sig", signer.getSignatureHex()}};
            }
            signer.reset();
        } else {
            TESSAL_LOGE(kTimelineEventTag, "cannot initialize signer for event '%s'", id.c_str());
        }
    }
    file["tessalEvent"] = std::move(event);
    const std::string text = compact(file, true);
    ensureDirectoryOf(path);
    if (!Utils::replaceFile(path.c_str(), text)) {
        const int error = errno;  // before the line, which may change it
        TESSAL_LOGE(kTimelineEventTag, "cannot write event file '%s', errno=%d", LimitedLog::Quoted(path).c_str(),
                    error);
        return false;
    }
    // The row's metadata becomes the whole file text, signature included, but only after the write
    // has succeeded.
    metadata = text;
    return true;
}

// A ".wav" event, once its buffer is finalized: signed on "slowIo" (the
// samples kept until then), unsigned here.
void TimelineEvent::saveAudio(const std::string& path, const std::string& metadata) {
    AudioRecordingBuffer* buffer = audioBuffer;
    // The buffer lock is held through the decision and any inline write, so the samples cannot
    // change while they are written.
    std::lock_guard<std::recursive_mutex> guard(buffer->lock());
    const uint64_t count = buffer->getSampleCount();
    const bool finalized = buffer->isFinalized();
    TESSAL_LOGD(kTimelineEventTag, "audio event (%s) %s contains %zu samples, occupies %zu bytes in memory",
                finalized ? "finalized" : "in progress", id.c_str(), static_cast<size_t>(count),
                static_cast<size_t>(2 * count));
    // An unfinished recording writes nothing, and save still reports success for it.
    if (!finalized) {
        return;
    }
    std::unique_ptr<EventSigner> signer;
    if (timeline != nullptr && timeline->signs()) {
        signer = std::make_unique<EventSigner>();
        // A signer that cannot be set up is dropped, and the file is then written unsigned,
        // inline.
        if (!signer->initialize(timeline->certificate.c_str(), timeline->privateKey.c_str())) {
            TESSAL_LOGE(kTimelineEventTag, "cannot initialize signer for event '%s'", id.c_str());
            signer.reset();
        }
    }
    if (!signer) {
        TESSAL_LOGD(kTimelineEventTag, "audio event %s saved to disk inline (%zu samples, %zu bytes)", id.c_str(),
                    static_cast<size_t>(count), static_cast<size_t>(2 * count));
        ensureDirectoryOf(path);
        RiffUtils::writeRiff(path.c_str(), buffer->getChannels(), buffer->getSamplingRate(), buffer->samples(),
                             static_cast<size_t>(buffer->getUsedCount()), metadata.c_str(), nullptr);
        return;
    }
    // The job uses this event after save returns. The added reference keeps the event alive until
    // the release at the job's end. Keeping the samples stops end's releaseSamples from freeing
    // them before they are written.
    addRef();
    buffer->setKeepSamples(true);
    postOrRunInline(timeline->getExecutor(), [this, buffer, path, metadata,
                                              signer = std::shared_ptr<EventSigner>(std::move(signer))](bool deferred) {
        const int64_t start = Utils::steadyNowNs();
        size_t written = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(buffer->lock());
            // The sample count is read again, under the lock, when the job runs.
            written = static_cast<size_t>(buffer->getUsedCount());
            ensureDirectoryOf(path);
            RiffUtils::writeRiff(path.c_str(), buffer->getChannels(), buffer->getSamplingRate(), buffer->samples(),
                                 written, metadata.c_str(), signer.get());
            buffer->setKeepSamples(false);
        }
        signer->reset();
        // The file holds the samples now: their memory goes back at once.
        buffer->releaseSamples();
        // deferred only chooses the log line: true when "slowIo" ran the job, false when it ran
        // inline.
        if (deferred) {
            TESSAL_LOGD(kTimelineEventTag, "audio event %s saved to disk offload (%zu samples, %zu bytes)", id.c_str(),
                        written, 2 * written);
        } else {
            const double ns = static_cast<double>(Utils::steadyNowNs() - start);
            TESSAL_LOGD(kTimelineEventTag,
                        "inline i/o, signed, event %s to '%s' completed in %f nanoseconds (%f "
                        "milliseconds)",
                        id.c_str(), LimitedLog::Quoted(uri).c_str(), ns, ns / 1000000.0);
        }
        release();
    });
}

void TimelineEvent::end() {
    // Returns at once when the event has already ended and is unchanged since. An ended event that
    // was modified later goes through again, so it is saved and reported once more.
    if (!inProgress && saved) {
        return;
    }
    // The timeline's reference goes at the end of onEventEnded.
    addRef();
    // An end time that is already set, such as one read from a file, is kept.
    if (ended == 0) {
        ended = static_cast<uint64_t>(Utils::systemNowMs());
    }
    inProgress = false;
    markModified();
    if (mediaKind == mkAudio && audioBuffer != nullptr) {
        // Finalized before save, so that saveAudio writes the file instead of skipping an
        // unfinished recording.
        audioBuffer->finalize();
    }
    save();
    // Set whatever save returned, so later saves skip the event until something marks it modified.
    saved = true;
    if (mediaKind == mkAudio && audioBuffer != nullptr) {
        // Frees the samples, unless the job of a signed save still keeps them.
        audioBuffer->releaseSamples();
    }
    if (timeline != nullptr) {
        timeline->onEventEnded(this);
    }
    release();
}

bool TimelineEvent::loadFromFile(const char* path, bool verify) {
    int32_t channels = 0;
    int32_t rate = 0;
    size_t count = 0;
    std::string metadata;
    EventVerifier verifier;
    // With verify, a local verifier is handed to readRiff. A failed read, or a file with no
    // metadata text, fails the load.
    if (!RiffUtils::readRiff(path, &channels, &rate, nullptr, &count, &metadata, verify ? &verifier : nullptr, true,
                             nullptr, nullptr)) {
        TESSAL_LOGE(kTimelineEventTag, "failed to load event from '%s'", LimitedLog::Quoted(path).c_str());
        return false;
    }
    if (metadata.empty()) {
        TESSAL_LOGE(kTimelineEventTag, "no json payload found for event file '%s'", LimitedLog::Quoted(path).c_str());
        return false;
    }
    if (!fromJsonString(metadata.c_str())) {
        return false;
    }
    // Where the file lies now is where the event is.
    uri = std::string("file://") + path;
    // An event stored while still in progress did not end normally, so it is marked crashed and no
    // longer in progress.
    if (inProgress) {
        inProgress = false;
        crashed = true;
    }
    if (mediaKind == mkAudio) {
        // A new buffer takes the channel count, rate and sample count that readRiff reported, so
        // the audio event has a buffer again.
        auto* buffer = new AudioRecordingBuffer();
        buffer->setChannels(channels);
        buffer->setSamplingRate(rate);
        buffer->describeStoredRecording(count);
        setAudioBuffer(buffer);
    }
    // Marked saved, so the loaded event is not written back until something changes it.
    saved = true;
    return true;
}
