// Status uploads against a small HTTP server on loopback.

#include "bridge/election/StatusReportPoster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/testing/TestHttpResponder.h"

namespace {

using ConfigurationObjects::StatusUploadConfiguration;
using StatusReportPoster::AsyncPoster;
using StatusReportPoster::UploadJob;
using TestSupport::LogCapture;
using TestSupport::TestHttpResponder;

// Builds a job with no logger, default settings and no next-update interval, so the async tests
// check only what the server receives.
UploadJob jobTo(const std::string& url, const std::string& body) {
    UploadJob job;
    job.url = url;
    job.body = body;
    job.contentType = "application/json";
    return job;
}

// Checks joinUrl trimming, including bases that trim to nothing, and the defaults and cap of
// uploadTimeoutMs.
TEST(StatusReportPosterTest, JoinedUrlsAndTimeLimits) {
    struct Case {
        const char* base;
        const char* name;
        const char* expected;
    };
    // Each case is base, name and expected URL. "/" trims to an empty base and so gives an empty
    // URL, like the empty base and the null name.
    for (const auto& c : std::vector<Case>{{"http://h:8/up//", "jqz", "http://h:8/up/jqz"},
                                           {"http://h/up\\/", "nsm", "http://h/up/nsm"},
                                           {"http://h", "nsm", "http://h/nsm"},
                                           {"/", "jqz", ""},
                                           {"", "jqz", ""},
                                           {"http://h", "", ""},
                                           {"http://h", nullptr, ""}}) {
        EXPECT_EQ(StatusReportPoster::joinUrl(c.base, c.name), c.expected) << c.base;
    }
    struct Limit {
        int32_t secs;
        uint32_t ms;
    };
    // Zero and negative seconds give the 3000 ms default, and 45 is capped at 30 seconds.
    for (const auto& l : std::vector<Limit>{{0, 3000}, {-5, 3000}, {1, 1000}, {30, 30000}, {45, 30000}}) {
        EXPECT_EQ(StatusReportPoster::uploadTimeoutMs(l.secs), l.ms) << l.secs;
    }
}

// Makes two synchronous posts: the first with an API key and a next-update interval, the second
// with neither and a null content type.
TEST(StatusReportPosterTest, PostSendsTheBodyWithItsHeaders) {
    TestHttpResponder sink;
    ASSERT_TRUE(sink.start());
    LogCapture log;
    StatusUploadConfiguration settings;
    settings.apiKey = "k-123";
    int status = 0;
    EXPECT_TRUE(StatusReportPoster::post(&log, "nsm", sink.url() + "nsm", "{\"a\":1}", "application/json", settings,
                                         60, &status));
    EXPECT_EQ(status, 200);
    settings.apiKey.clear();
    // A null content type falls back to application/octet-stream, and 0 for nextUpdateSecs leaves
    // that header out.
    EXPECT_TRUE(StatusReportPoster::post(&log, "nsm", sink.url() + "jqz", "x", nullptr, settings, 0, &status));

    const auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/nsm");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
    // Header names are looked up in lower case, as the responder records them.
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.at("x-tessal-api-key"), "k-123");
    EXPECT_EQ(requests[0].headers.at("x-tessal-next-update"), "60");
    EXPECT_EQ(requests[1].headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(requests[1].headers.count("x-tessal-api-key"), 0u);
    EXPECT_EQ(requests[1].headers.count("x-tessal-next-update"), 0u);
    // bytes=7 is the length of {"a":1}. Only the first post matches because the second post's line
    // has bytes=1.
    EXPECT_EQ(log.count(LogCapture::Debug, "nsm", "status upload POST ok (http=200, bytes=7)"), 1u);

    // An empty URL sends nothing and succeeds.
    EXPECT_TRUE(StatusReportPoster::post(&log, "nsm", "", "x", nullptr, settings, 0, &status));
    // The empty-URL path writes 0 into the status even after an earlier 200.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sink.requests().size(), 2u);
}

// An HTTP error and a refused connection each yield exactly one warning.
TEST(StatusReportPosterTest, FailuresAreOneWarning) {
    TestHttpResponder sink;
    ASSERT_TRUE(sink.start());
    TestHttpResponder::Response refusal;
    refusal.status = 500;
    refusal.reason = "Internal Server Error";
    sink.setResponse(refusal);
    LogCapture log;
    StatusUploadConfiguration settings;
    EXPECT_FALSE(StatusReportPoster::post(&log, "BridgeServer", sink.url() + "jqz", "12345", nullptr, settings, 0));
    // The 500 response was fetched, so the reason stays "none" while http shows the status.
    EXPECT_EQ(log.count(LogCapture::Warning, "BridgeServer", "status upload POST failed (http=500, reason=none, bytes=5)"),
              1u);

    // Nobody listens on a port just closed.
    const int port = sink.port();
    // Stopping the responder closes its port, so the next post fails to connect and reports
    // http=0.
    sink.stop();
    EXPECT_FALSE(StatusReportPoster::post(&log, "BridgeServer", "http://127.0.0.1:" + std::to_string(port) + "/jqz",
                                          "12345", nullptr, settings, 0));
    // Only the start of the reason name is matched.
    EXPECT_EQ(log.countContaining(LogCapture::Warning, "status upload POST failed (http=0, reason=connect_"), 1u);
}

// A slow first response keeps the worker busy so the later jobs pile up in the queue.
TEST(StatusReportPosterTest, WaitingUploadsAreReplacedPerUrlAndCapped) {
    TestHttpResponder sink;
    ASSERT_TRUE(sink.start());
    // The first upload is held up, so the others wait in the queue.
    TestHttpResponder::Response slow;
    slow.delayMs = 1500;
    sink.queueResponse(slow);
    LogCapture log;
    AsyncPoster poster;
    poster.enqueue(jobTo(sink.url() + "busy", "0"));
    // Waiting for the first request makes sure the busy job has left the queue before the rest are
    // added.
    ASSERT_TRUE(sink.waitFor([&] { return sink.requests().size() == 1; }));

    poster.enqueue(jobTo(sink.url() + "a", "first"));
    poster.enqueue(jobTo(sink.url() + "b", "other"));
    poster.enqueue(jobTo(sink.url() + "a", "second"));
    // The second job to /a replaced the first one, leaving the jobs for /a and /b.
    EXPECT_EQ(poster.queuedCount(), 2u);
    ASSERT_TRUE(sink.waitFor([&] { return sink.requests().size() == 3; }));
    const auto requests = sink.requests();
    EXPECT_EQ(requests[1].target, "/a");
    EXPECT_EQ(requests[1].body, "second");  // at the first one's place
    EXPECT_EQ(requests[2].target, "/b");

    // 33 distinct URLs behind a busy worker: the oldest is dropped.
    sink.queueResponse(slow);
    poster.enqueue(jobTo(sink.url() + "busy", "0"));
    // Waits again until the worker is inside the slow upload, so all 33 jobs land in the queue.
    ASSERT_TRUE(sink.waitFor([&] { return sink.requests().size() == 4; }));
    for (int i = 0; i < 33; i++) {
        poster.enqueue(jobTo(sink.url() + "u" + std::to_string(i), "x"));
    }
    // The 33rd enqueue dropped /u0, the oldest job.
    EXPECT_EQ(poster.queuedCount(), AsyncPoster::kMaxJobs);
    // The long limit allows for the 1.5 s delay plus 32 uploads.
    ASSERT_TRUE(sink.waitFor([&] { return sink.requests().size() == 4 + 32; }, 30000));
    const auto all = sink.requests();
    EXPECT_EQ(all[4].target, "/u1");
    EXPECT_EQ(all.back().target, "/u32");
}

// The in-flight upload never gets an answer, so stop has to cancel it and return without waiting
// out its 30 s limit.
TEST(StatusReportPosterTest, StopDropsTheQueueAndAbandonsTheUploadInFlight) {
    TestHttpResponder sink;
    ASSERT_TRUE(sink.start());
    TestHttpResponder::Response silent;
    silent.silent = true;  // never answers: the upload waits out its 30 s
    sink.queueResponse(silent);
    LogCapture log;
    AsyncPoster poster;
    UploadJob hanging = jobTo(sink.url() + "hang", "0");
    hanging.settings.timeoutSecs = 30;
    hanging.logger = &log;
    // This job carries the logger, so any outcome line written after the stop would show up in the
    // capture.
    poster.enqueue(hanging);
    ASSERT_TRUE(sink.waitFor([&] { return sink.requests().size() == 1; }));
    // Queued behind the hanging upload; stop has to drop it unsent.
    poster.enqueue(jobTo(sink.url() + "queued", "1"));

    poster.stop();
    // Enqueued after the stop, so it is ignored.
    poster.enqueue(jobTo(sink.url() + "late", "2"));
    EXPECT_EQ(poster.queuedCount(), 0u);
    EXPECT_EQ(sink.requests().size(), 1u);
    EXPECT_TRUE(log.matching("status upload POST").empty());  // nothing logged after a stop

    // Taken up again after a resume.
    poster.resume();
    poster.enqueue(jobTo(sink.url() + "again", "3"));
    ASSERT_TRUE(sink.waitFor([&] { return sink.requests().size() == 2; }));
    EXPECT_EQ(sink.requests()[1].target, "/again");
}

}  // namespace
