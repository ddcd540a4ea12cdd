#pragma once

// Uploads of status reports by HTTP POST to the endpoint of a
// "statusUpload" setting: the daemon's report ("jqz") and every election
// node's report ("nsm"). Uploads are queued and sent one after another by
// one background worker, so a slow or unreachable endpoint never holds up
// the executor that produced the report; a waiting upload to a URL is
// replaced by a newer one to the same URL, so each endpoint has at most one
// report waiting, the newest.
//
// Threads: any thread may queue; the queue is guarded by the poster's mutex;
// the network work runs on the worker thread alone, outside the mutex.

#include "bridge/config/StatusUploadConfiguration.h"
#include "common/base/ILogger.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class UrlRetriever;

namespace StatusReportPoster {

// One pending upload.
struct UploadJob {
    std::string url;
    std::string body;
    std::string contentType;
    ConfigurationObjects::StatusUploadConfiguration settings;  // copied when queued
    int nextUpdateSecs = 0;                                    // 0 or less: not announced
    ILogger* logger = nullptr;                                 // for the outcome line; may be null
    std::string tag;
};

// The queue and its worker. One serves the process (postAsync); tests make
// their own.
class AsyncPoster {
public:
    static constexpr size_t kMaxJobs = 32;

    AsyncPoster() = default;
    // Stops (queued jobs are not sent).
    ~AsyncPoster();
    AsyncPoster(const AsyncPoster&) = delete;
    AsyncPoster& operator=(const AsyncPoster&) = delete;

    // Queues the job (it replaces a waiting one to the same URL, else the
    // oldest is dropped when 32 wait), starting the worker on first use.
    // Dropped once stopped.
    void enqueue(UploadJob job);

    // Drops the queued jobs and ends the worker without waiting for the
    // upload in flight: its connection is cancelled, and when the worker has
    // not ended within a short while it is left to end on its own. Nothing is
    // queued afterwards.
    void stop();
    // Takes jobs again after a stop.
    void resume();

    // Jobs waiting (not the one in flight).
    size_t queuedCount();

private:
    void workerThread();

    std::mutex _lock;
    std::condition_variable _wake;
    std::condition_variable _workerEnded;
    std::thread _worker;
    bool _stopping = false;       // guarded by _lock
    bool _workerRunning = false;  // a worker thread runs (joinable or left to end); guarded by _lock
    std::deque<UploadJob> _queue;  // guarded by _lock
    // The fetch in flight, for stop to cancel; guarded by _lock.
    std::shared_ptr<UrlRetriever> _current;
};

// The upload URL of a report kind: the base URL without its trailing "/"
// and "\" characters, then "/" and the name; empty when the base URL (so
// trimmed) or the name is empty.
std::string joinUrl(const std::string& baseUrl, const char* name);

// Queues an upload on the process's poster and returns at once; nothing for
// an empty URL. logger, tag and contentType may be null (content type
// "application/octet-stream").
void postAsync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
               const char* contentType, const ConfigurationObjects::StatusUploadConfiguration& settings,
               int nextUpdateSecs);
// postAsync with the content type "application/json".
void postJsonAsync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
                   const ConfigurationObjects::StatusUploadConfiguration& settings, int nextUpdateSecs);

// One upload on the calling thread: true for a response with a status from
// 200 to 299. *httpStatus (when given) gets the response's status, 0 for
// none. The outcome is logged with logger under tag when a logger is given.
bool post(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
          const char* contentType, const ConfigurationObjects::StatusUploadConfiguration& settings,
          int nextUpdateSecs, int* httpStatus = nullptr);

// The time limit of one upload: 3000 ms for timeoutSecs 0 or less, else
// timeoutSecs (at most 30) seconds.
uint32_t uploadTimeoutMs(int32_t timeoutSecs);

// Stops the process's poster (AsyncPoster::stop); the daemon calls it when
// it stops, so that exit never waits for an upload.
void stopProcessPoster();
// Takes uploads again after stopProcessPoster (a server started anew in the
// same process).
void resumeProcessPoster();

}  // namespace StatusReportPoster
