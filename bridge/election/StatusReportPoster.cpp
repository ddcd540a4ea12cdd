/*
 * Sends status reports by HTTP POST, either at once on the calling thread (post) or through a
 * queue served by one background thread (postAsync, postJsonAsync). Both paths build an UploadJob
 * with makeJob and hand it to performUpload, which sets up a UrlRetriever, fetches synchronously
 * and reports the HTTP status and failure reason; logOutcome then writes one line. AsyncPoster
 * keeps its queue, stop flag, worker flag and in-flight retriever under one mutex, and its worker
 * makes the network call with that mutex released. The process-wide poster is created on the first
 * postAsync and is stopped at exit or by stopProcessPoster; resumeProcessPoster lets it accept
 * jobs again.
 */
#include "bridge/election/StatusReportPoster.h"

#include "tessal/transport/http/UrlRetriever.h"

#include <chrono>
#include <cstdlib>

namespace StatusReportPoster {

namespace {

constexpr const char* kDefaultContentType = "application/octet-stream";
// How long stop waits for the worker to leave a cancelled upload.
constexpr int kStopWaitMs = 1000;

// Null and "" both fall back to kDefaultContentType, so a job's content type is never empty.
const char* contentTypeOf(const char* contentType) {
    return (contentType != nullptr && contentType[0] != '\0') ? contentType : kDefaultContentType;
}

// Performs one upload with the given retriever. *reason gets the retriever's
// failure reason name.
bool performUpload(UrlRetriever& retriever, const UploadJob& job, int* httpStatus, const char** reason) {
    // Every request setting is written before the fetch. The header list is cleared first so only
    // this job's headers go out.
    retriever.setTls(&job.settings.tls);
    retriever.setUrl(job.url);
    retriever.setMethod("POST");
    retriever.setBody(job.body);
    retriever.clearHeaders();
    retriever.addHeader("Content-Type: " + job.contentType);
    if (!job.settings.apiKey.empty()) {
        retriever.addHeader("X-Tessal-Api-Key: " + job.settings.apiKey);
    }
    // The next-update header is sent only for a positive interval, e.g. 60 becomes
    // "X-Tessal-Next-Update: 60"; 0 or a negative value leaves it out.
    if (job.nextUpdateSecs > 0) {
        retriever.addHeader("X-Tessal-Next-Update: " + std::to_string(job.nextUpdateSecs));
    }
    // The limit is clamped by uploadTimeoutMs: 0 gives 3000 ms and 45 gives 30000 ms.
    retriever.setTimeoutMs(uploadTimeoutMs(job.settings.timeoutSecs));
    // Status and reason are read after the fetch whether or not it succeeded, so callers always
    // get both values.
    const bool fetched = retriever.fetchSync();
    *httpStatus = static_cast<int>(retriever.getHttpStatus());
    *reason = UrlRetriever::failureReasonName(retriever.getFailureReason());
    // Success needs both a completed fetch and a 2xx status, so a 500 that was fetched still
    // counts as a failure.
    return fetched && *httpStatus >= 200 && *httpStatus <= 299;
}

// Success is logged at debug level and failure at warning level with the reason; nothing is
// written without a logger.
void logOutcome(const UploadJob& job, bool ok, int httpStatus, const char* reason) {
    if (job.logger == nullptr) {
        return;
    }
    if (ok) {
        job.logger->d(job.tag.c_str(), "status upload POST ok (http=%d, bytes=%zu)", httpStatus, job.body.size());
    } else {
        job.logger->w(job.tag.c_str(), "status upload POST failed (http=%d, reason=%s, bytes=%zu)", httpStatus,
                      reason, job.body.size());
    }
}

// A null tag becomes an empty string and the settings are copied into the job, so the logger is
// the only thing the job points to.
UploadJob makeJob(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
                  const char* contentType, const ConfigurationObjects::StatusUploadConfiguration& settings,
                  int nextUpdateSecs) {
    UploadJob job;
    job.url = url;
    job.body = body;
    job.contentType = contentTypeOf(contentType);
    job.settings = settings;
    job.nextUpdateSecs = nextUpdateSecs;
    job.logger = logger;
    job.tag = tag != nullptr ? tag : "";
    return job;
}

// Never destroyed: a worker left behind by stop may still be finishing its
// cancelled upload at exit.
AsyncPoster& processPoster() {
    // The lambda runs once, on first use. It allocates the poster and registers stopProcessPoster
    // with atexit, so exit drops the queue and cancels the upload in flight.
    static AsyncPoster* poster = [] {
        auto* created = new AsyncPoster();
        std::atexit(stopProcessPoster);
        return created;
    }();
    return *poster;
}

}  // namespace

// ---- AsyncPoster ---------------------------------------------------------------

AsyncPoster::~AsyncPoster() {
    // stop clears the queue and cancels the fetch. It waits up to kStopWaitMs and then detaches a
    // worker that has not ended.
    stop();
    // A worker left to end on its own still uses this object.
    std::unique_lock<std::mutex> guard(_lock);
    _workerEnded.wait(guard, [this] { return !_workerRunning; });
}

void AsyncPoster::enqueue(UploadJob job) {
    // Jobs without a URL are ignored before the lock is taken.
    if (job.url.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(_lock);
    if (_stopping) {
        return;
    }
    // The worker is started lazily, and started again after it has ended. A detached worker still
    // inside its upload keeps _workerRunning true, so no second thread is made while it lives.
    if (!_workerRunning) {
        if (_worker.joinable()) {
            _worker.join();  // ended: it only left the lock
        }
        _workerRunning = true;
        // Starting the thread while holding _lock is fine: the worker blocks on the lock until
        // this job is queued.
        _worker = std::thread(&AsyncPoster::workerThread, this);
    }
    // Deduplication is by exact URL string. The newer job takes the older one's place in line, so
    // a replaced report is not moved to the back.
    for (auto& waiting : _queue) {
        if (waiting.url == job.url) {
            waiting = std::move(job);
            _wake.notify_one();
            return;
        }
    }
    // Only a new URL can grow the queue. At kMaxJobs (32) the oldest waiting job is dropped, e.g.
    // 33 distinct URLs leave jobs 2 to 33.
    if (_queue.size() >= kMaxJobs) {
        _queue.pop_front();
    }
    _queue.push_back(std::move(job));
    _wake.notify_one();
}

void AsyncPoster::stop() {
    // The thread handle is moved out under the lock and joined after the lock is released, so stop
    // does not hold _lock while waiting on the thread.
    std::thread worker;
    {
        std::unique_lock<std::mutex> guard(_lock);
        _stopping = true;
        // Setting _stopping and clearing the queue together means the worker wakes, sees the flag
        // and breaks out without taking another job.
        _queue.clear();
        if (_current) {
            // Cancelling lets the blocking fetch return early so the worker can reach its flag
            // check; _current is set only while a fetch runs.
            _current->cancel();
        }
        _wake.notify_all();
        // wait_for releases _lock so the worker can relock after its fetch. It returns after at
        // most one second even if the upload is still running.
        _workerEnded.wait_for(guard, std::chrono::milliseconds(kStopWaitMs), [this] { return !_workerRunning; });
        worker = std::move(_worker);
        if (_workerRunning && worker.joinable()) {
            // Still in its upload: it ends on its own (or serves the queue
            // again after a resume).
            worker.detach();
        }
    }
    // Only a worker that has ended is still joinable here, because a detached one has left the
    // handle empty.
    if (worker.joinable()) {
        worker.join();
    }
}

// Only the flag is reset. The next enqueue starts a new worker, or a detached worker takes up the
// queue once its upload returns.
void AsyncPoster::resume() {
    std::lock_guard<std::mutex> guard(_lock);
    _stopping = false;
}

// Counts waiting jobs only; the job being uploaded has already been popped.
size_t AsyncPoster::queuedCount() {
    std::lock_guard<std::mutex> guard(_lock);
    return _queue.size();
}

void AsyncPoster::workerThread() {
    std::unique_lock<std::mutex> guard(_lock);
    for (;;) {
        // The predicate guards against spurious wakeups; the worker sleeps here while the queue is
        // empty.
        _wake.wait(guard, [this] { return _stopping || !_queue.empty(); });
        // Stop takes priority over queued jobs: the loop ends even if jobs remain.
        if (_stopping) {
            break;
        }
        UploadJob job = std::move(_queue.front());
        _queue.pop_front();
        // Each upload gets a fresh retriever held by shared_ptr, so stop can cancel it through
        // _current while this thread uses it without the lock.
        auto retriever = std::make_shared<UrlRetriever>();
        _current = retriever;
        // The network call runs with _lock released, so enqueue, queuedCount and stop are not held
        // up by a slow endpoint.
        guard.unlock();
        int httpStatus = 0;
        const char* reason = "none";
        const bool ok = performUpload(*retriever, job, &httpStatus, &reason);
        guard.lock();
        _current.reset();
        // Not logged once stopped: at exit the logger may be gone.
        if (!_stopping) {
            logOutcome(job, ok, httpStatus, reason);
        }
    }
    // The flag is set under the lock before notifying, so the waits in stop and the destructor see
    // it; enqueue then joins this ended thread before starting another.
    _workerRunning = false;
    _workerEnded.notify_all();
}

// ---- Free functions ---------------------------------------------------------------

std::string joinUrl(const std::string& baseUrl, const char* name) {
    // A null or empty name, or an empty base, gives an empty URL, which postAsync and post treat
    // as nothing to send.
    if (baseUrl.empty() || name == nullptr || name[0] == '\0') {
        return {};
    }
    std::string base = baseUrl;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) {
        base.pop_back();
    }
    if (base.empty()) {
        return {};
    }
    return base + "/" + name;
}

uint32_t uploadTimeoutMs(int32_t timeoutSecs) {
    if (timeoutSecs <= 0) {
        return 3000;
    }
    // Values above 30 are clamped before multiplying, so 45 gives 30000 and 1 gives 1000.
    return static_cast<uint32_t>(timeoutSecs > 30 ? 30 : timeoutSecs) * 1000;
}

void postAsync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
               const char* contentType, const ConfigurationObjects::StatusUploadConfiguration& settings,
               int nextUpdateSecs) {
    // Checking here means no process poster is created for a report that has no endpoint.
    if (url.empty()) {
        return;
    }
    processPoster().enqueue(makeJob(logger, tag, url, body, contentType, settings, nextUpdateSecs));
}

void postJsonAsync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
                   const ConfigurationObjects::StatusUploadConfiguration& settings, int nextUpdateSecs) {
    postAsync(logger, tag, url, body, "application/json", settings, nextUpdateSecs);
}

bool post(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
          const char* contentType, const ConfigurationObjects::StatusUploadConfiguration& settings,
          int nextUpdateSecs, int* httpStatus) {
    // An empty URL counts as success with status 0 and sends nothing.
    if (url.empty()) {
        if (httpStatus != nullptr) {
            *httpStatus = 0;
        }
        return true;
    }
    // The retriever is local, so this path blocks the caller for up to the upload's time limit and
    // cannot be cancelled by stop.
    UrlRetriever retriever;
    const UploadJob job = makeJob(logger, tag, url, body, contentType, settings, nextUpdateSecs);
    int status = 0;
    const char* reason = "none";
    const bool ok = performUpload(retriever, job, &status, &reason);
    logOutcome(job, ok, status, reason);
    if (httpStatus != nullptr) {
        *httpStatus = status;
    }
    return ok;
}

void stopProcessPoster() {
    processPoster().stop();
}

void resumeProcessPoster() {
    processPoster().resume();
}

}  // namespace StatusReportPoster
