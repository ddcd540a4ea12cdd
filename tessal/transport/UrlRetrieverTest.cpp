/*
 * Tests UrlRetriever without any server: URL splitting and resolution into host, port, TLS and
 * target, the names of the failure reasons, and fetches that fail. Failing fetches either refuse
 * request text holding a line break before connecting, or connect to a loopback port that is bound
 * but never listens; others cover the asynchronous retry pauses, stop during a pause, a callback
 * that deletes its retriever, and TLS setup with bad certificate text. Results are read from the
 * failure reason, the count of completion callbacks and captured log lines.
 */
#include "tessal/transport/UrlRetriever.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"

namespace {

// Upper bound for waiting on an asynchronous outcome; far above the 4500 ms of pauses in the retry
// test, so a slow machine still passes.
constexpr int kRetrieverPatienceMs = 30000;

// ---------------------------------------------------------------------------
// URL handling

TEST(UrlRetrieverTest, SplitUrlFindsEveryPart) {
    // Every field after result defaults to null or 0, so a case that expects -1 gives only its url
    // and result.
    struct Case {
        const char* url;
        int result;
        const char* scheme = nullptr;
        const char* user = nullptr;
        const char* password = nullptr;
        const char* host = nullptr;
        int port = 0;
        const char* path = nullptr;
        const char* query = nullptr;
        const char* fragment = nullptr;
    };
    const std::vector<Case> cases = {
        {"https://h.example/a/b?x=1&y=2#top", 0, "https", nullptr, nullptr, "h.example", 0, "a/b", "x=1&y=2", "top"},
        {"http://h:8080", 0, "http", nullptr, nullptr, "h", 8080, nullptr, nullptr, nullptr},
        {"http://h:8080/p", 0, "http", nullptr, nullptr, "h", 8080, "p", nullptr, nullptr},
        {"http://h:65535/", 0, "http", nullptr, nullptr, "h", 65535, "", nullptr, nullptr},
        // A port that is not a whole decimal up to 65535 is 0, path or not.
        {"http://h:8x0/p", 0, "http", nullptr, nullptr, "h", 0, "p", nullptr, nullptr},
        {"http://h:65536/p", 0, "http", nullptr, nullptr, "h", 0, "p", nullptr, nullptr},
        {"http://h:99999999999999999999", 0, "http", nullptr, nullptr, "h", 0, nullptr, nullptr, nullptr},
        {"http://u:p@w@h:81/x", 0, "http", "u", "p@w", "h", 81, "x", nullptr, nullptr},
        {"/x", 0, nullptr, nullptr, nullptr, nullptr, 0, "x", nullptr, nullptr},
        {"/x?q#f", 0, nullptr, nullptr, nullptr, nullptr, 0, "x", "q", "f"},
        {"h.example/x", -1},
        {"http:/h/x", -1},
        {"://h/x", -1},
        {"http://", -1},
        {"http:///x", -1},
        {"http://user@h/x", -1},
        {"http://@h/x", -1},
        {"http://u:p@/x", -1},
        {"http://h:/x", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // splitUrl takes a writable char buffer, so each case gets its own copy, terminating null
        // included.
        std::vector<char> text(c.url, c.url + std::strlen(c.url) + 1);
        UrlRetriever::UrlParts parts;
        // On failure the parts are not checked; only the result must match.
        ASSERT_EQ(UrlRetriever::splitUrl(&parts, text.data()), c.result);
        if (c.result != 0) {
            continue;
        }
        // Two nulls count as equal, a null and a string as different; otherwise the texts are
        // compared.
        auto same = [](const char* got, const char* expected) {
            return (got == nullptr || expected == nullptr) ? got == expected : std::strcmp(got, expected) == 0;
        };
        // The received value is printed when it differs, null shown as "null".
        EXPECT_TRUE(same(parts.scheme, c.scheme)) << (parts.scheme ? parts.scheme : "null");
        EXPECT_TRUE(same(parts.userName, c.user));
        EXPECT_TRUE(same(parts.password, c.password));
        EXPECT_TRUE(same(parts.host, c.host)) << (parts.host ? parts.host : "null");
        EXPECT_EQ(parts.port, c.port);
        EXPECT_TRUE(same(parts.path, c.path)) << (parts.path ? parts.path : "null");
        EXPECT_TRUE(same(parts.query, c.query));
        EXPECT_TRUE(same(parts.fragment, c.fragment));
    }
    UrlRetriever::UrlParts parts;
    char text[] = "http://h/";
    // A null parts or a null text is refused with -1.
    EXPECT_EQ(UrlRetriever::splitUrl(nullptr, text), -1);
    EXPECT_EQ(UrlRetriever::splitUrl(&parts, nullptr), -1);
}

TEST(UrlRetrieverTest, UrlGivesHostPortTlsAndTarget) {
    struct Case {
        const char* what;
        std::string host;  // set beforehand
        int port;          // set beforehand
        bool https;        // set beforehand
        std::string url;
        std::string expectedHost;
        int expectedPort;
        bool expectedHttps;
        std::string expectedTarget;
    };
    const std::vector<Case> cases = {
        {"https, path, query and fragment", "", 0, false, "https://h.example/a/b?x=1#f", "h.example", 443, true,
         "/a/b"},
        {"http with a port after TLS was set", "", 0, true, "http://h:8080", "h", 8080, true, "/"},
        {"http without a port turns TLS off", "", 0, true, "HTTP://h/x", "h", 80, false, "/x"},
        {"https with a port turns TLS on", "", 0, false, "https://h:8443/x", "h", 8443, true, "/x"},
        {"other scheme keeps the port", "", 7, false, "ftp://h/x", "h", 7, false, "/x"},
        {"host and port set: the url is the target", "h", 81, false, "/a/b?x=1#f", "h", 81, false, "/a/b?x=1#f"},
        {"host and port set: even a full url", "h", 81, false, "http://other/x", "h", 81, false, "http://other/x"},
        {"a relative url keeps the host", "h", 0, false, "/x?q", "h", 0, false, "/x"},
        {"no url at all", "h", 0, false, "no url", "h", 0, false, "no url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UrlRetriever retriever;
        retriever.setHost(c.host);
        retriever.setPort(c.port);
        retriever.setHttps(c.https);
        retriever.setUrl(c.url);
        retriever.parseUrl();
        EXPECT_EQ(retriever.getHost(), c.expectedHost);
        EXPECT_EQ(retriever.getPort(), c.expectedPort);
        EXPECT_EQ(retriever.getHttps(), c.expectedHttps);
        // After parseUrl, getUrl returns the target, not the url that was set.
        EXPECT_EQ(retriever.getUrl(), c.expectedTarget);
    }
}

TEST(UrlRetrieverTest, FailureReasonsHaveTheirNames) {
    const std::vector<std::string> names = {"none",         "setup_failure",         "connect_timeout",
                                            "connect_failure", "tls_handshake_timeout", "tls_handshake_failure",
                                            "write_timeout", "write_failure",         "read_timeout",
                                            "read_failure",  "parse_failure",         "internal_failure"};
    for (size_t i = 0; i < names.size(); ++i) {
        // The names are indexed by the reason's numeric value, 0 through 11.
        EXPECT_EQ(UrlRetriever::failureReasonName(static_cast<UrlRetriever::FailureReason_t>(i)), names[i]);
    }
    // Values outside the known range, above it or negative, are named "unknown".
    EXPECT_STREQ(UrlRetriever::failureReasonName(static_cast<UrlRetriever::FailureReason_t>(12)), "unknown");
    EXPECT_STREQ(UrlRetriever::failureReasonName(static_cast<UrlRetriever::FailureReason_t>(-1)), "unknown");
}

// ---------------------------------------------------------------------------
// Fetches that need no far end

// A loopback TCP port that refuses connections: bound, never listening, and
// held for the test so that nobody else takes it.
class RefusingPort {
public:
    RefusingPort() {
        // Bound to port 0 on loopback, so the system picks a free port; getsockname reads it back.
        // A connect to a TCP port that is bound but not listening is refused at once.
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            // The port stays 0 when bind or getsockname fails; the line-break test asserts on
            // that.
            _port = ntohs(address.sin_port);
        }
    }
    ~RefusingPort() { ::close(_fd); }
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

// Counts the completion callbacks of a retriever.
struct CallbackCounter {
    std::atomic<int> calls{0};
    UrlRetriever::CompletionCallback callback() {
        // Captures this, so the counter must outlive every callback; each test declares it before
        // the retriever, which is therefore destroyed first.
        return [this](UrlRetriever*) { ++calls; };
    }
};

TEST(UrlRetrieverTest, LineBreaksInTheRequestTextAreRefusedBeforeConnecting) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    struct Case {
        const char* what;
        std::string method;
        std::string url;
        std::string host;
        std::string header;
    };
    // Each case hides CR LF or a lone LF in a different part of the request: header, method, url
    // or host.
    const std::vector<Case> cases = {
        {"header", "GET", "/", "127.0.0.1", "X-A: 1\r\nX-B: 2"},
        {"method", "GET / HTTP/1.1\r\nX-A: 1\r\nX", "/", "127.0.0.1", ""},
        {"url", "GET", "/\nX-A: 1", "127.0.0.1", ""},
        {"host", "GET", "/", "127.0.0.1\r\nX-A: 1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::LogCapture log;
        CallbackCounter counter;
        UrlRetriever retriever;
        retriever.setCompletionCallback(counter.callback());
        auto prepare = [&] {
            retriever.setHost(c.host);
            retriever.setPort(refusing.port());
            retriever.setMethod(c.method.c_str());
            retriever.setUrl(c.url);
            retriever.addHeader(c.header);
        };
        // Settings are given again before each fetch, so the sync and the async fetch see the same
        // request.
        prepare();
        EXPECT_FALSE(retriever.fetchSync());
        EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::SetupFailure);
        prepare();
        // The asynchronous fetch is refused as well, before any thread would connect.
        EXPECT_FALSE(retriever.fetchAsync());
        retriever.stop();
        // Neither refused fetch reaches the completion callback.
        EXPECT_EQ(counter.calls.load(), 0);
        EXPECT_EQ(log.countContaining(ILogger::Debug, "trying connection"), 0u);
        EXPECT_EQ(log.countContaining(ILogger::Error, "connect()"), 0u);
        // One error line per refused fetch, hence 2; the absent "trying connection" and
        // "connect()" lines show that no connection was attempted.
        EXPECT_EQ(log.countContaining(ILogger::Error, "holds a line break - request refused"), 2u);
    }
}

TEST(UrlRetrieverTest, StopAndDestructionWithoutAFetchReturnAtOnce) {
    {
        UrlRetriever never;
        // A retriever that never fetched stops at once, even twice.
        never.stop();
        never.stop();
    }
    RefusingPort refusing;
    UrlRetriever retriever;
    retriever.setHost("127.0.0.1");
    retriever.setPort(refusing.port());
    retriever.setTimeoutMs(200);
    // The sync fetch fails against the refusing port; the 200-ms limit keeps it short.
    EXPECT_FALSE(retriever.fetchSync());
    retriever.stop();  // consumes the fetch's completion
    retriever.stop();  // nothing left to wait for
}

TEST(UrlRetrieverTest, SyncFetchToARefusingPortIsAConnectFailure) {
    RefusingPort refusing;
    TestSupport::LogCapture log;
    CallbackCounter counter;
    UrlRetriever retriever;
    retriever.setCompletionCallback(counter.callback());
    retriever.setHost("127.0.0.1");
    retriever.setPort(refusing.port());
    retriever.setTimeoutMs(60000);
    EXPECT_FALSE(retriever.fetchSync());
    EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::ConnectFailure);
    // A failed fetch leaves status and response size at 0.
    EXPECT_EQ(retriever.getHttpStatus(), 0u);
    EXPECT_EQ(retriever.getResponseSize(), 0u);
    // The callback runs for a sync fetch too, exactly once.
    EXPECT_EQ(counter.calls.load(), 1);
    // The logged limit is the configured one, 60000 ms.
    EXPECT_EQ(log.countContaining(ILogger::Error, "connect() failed/timed out after 60000 ms"), 1u);

    // A host that does not resolve records no reason of its own (an empty
    // one fails without asking any name server).
    retriever.setHost("");
    EXPECT_FALSE(retriever.fetchSync());
    // The reason is recorded anew: the previous fetch's ConnectFailure does not remain.
    EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::InternalFailure);
    EXPECT_EQ(log.countContaining(ILogger::Error, "getaddrinfo('') failed"), 1u);
}

// The asynchronous fetch retries after pauses of 0, 1500 and 3000 ms; the
// next pause (4500 ms) runs into the 5000-ms limit, and the fetch ends with
// one completion and one callback.
TEST(UrlRetrieverTest, AsyncFetchRetriesWithGrowingPausesUntilTheLimit) {
    RefusingPort refusing;
    TestSupport::LogCapture log;
    CallbackCounter counter;
    UrlRetriever retriever;
    retriever.setCompletionCallback(counter.callback());
    retriever.setHost("127.0.0.1");
    retriever.setPort(refusing.port());
    retriever.setTimeoutMs(5000);
    // Taken before fetchAsync, so the elapsed time covers every pause waited out: 0 + 1500 + 3000
    // = 4500 ms before the callback can come.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(retriever.fetchAsync());
    // The single callback marks the end of the fetch; stop afterwards only collects it.
    ASSERT_TRUE(TimingForTests::waitUntil([&] { return counter.calls.load() == 1; }, kRetrieverPatienceMs));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    retriever.stop();
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
    EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::ConnectFailure);

    // Keeps from each log line only "try" for an attempt or the text from "pause for" on for a
    // pause, so their order can be compared as a whole.
    std::vector<std::string> steps;
    for (const auto& line : log.lines()) {
        if (line.text.find("trying connection") != std::string::npos) {
            steps.push_back("try");
            // Attempts run on the fetch's own thread, named "urlRetriever".
            EXPECT_EQ(line.thread, "urlRetriever");
        } else if (line.text.find("before connection") != std::string::npos) {
            steps.push_back(line.text.substr(line.text.find("pause for")));
        }
    }
    const std::vector<std::string> expected = {"try",
                                               "pause for 1500 before connection",
                                               "try",
                                               "pause for 3000 before connection",
                                               "try",
                                               "pause for 4500 before connection"};
    // Three attempts, each followed by a logged pause; the last pause is logged even though it is
    // not waited out.
    EXPECT_EQ(steps, expected);
    // One completion line, matching the single callback.
    EXPECT_EQ(log.count(ILogger::Debug, "UrlRetriever", "completed"), 1u);
}

// stop during a pause between attempts ends the fetch without waiting the
// pause out (it sleeps in steps of 100 ms).
TEST(UrlRetrieverTest, StopDuringAPauseEndsTheFetch) {
    RefusingPort refusing;
    TestSupport::LogCapture log;
    CallbackCounter counter;
    UrlRetriever retriever;
    retriever.setCompletionCallback(counter.callback());
    retriever.setHost("127.0.0.1");
    retriever.setPort(refusing.port());
    // A limit of ten minutes cannot end the fetch during the test; only stop can.
    retriever.setTimeoutMs(600000);
    ASSERT_TRUE(retriever.fetchAsync());
    // The 3000-ms pause is logged after the second attempt, so stop lands inside it.
    ASSERT_TRUE(TimingForTests::waitUntil(
        [&] { return log.countContaining(ILogger::Debug, "pause for 3000 before connection") == 1; },
        kRetrieverPatienceMs));
    const auto stopping = std::chrono::steady_clock::now();
    retriever.stop();
    // Far below the 3000-ms pause even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(2500));
    // A fetch ended by stop still completes once through the callback.
    EXPECT_EQ(counter.calls.load(), 1);
    // No third attempt: the pause was cut short and the fetch ended.
    EXPECT_EQ(log.countContaining(ILogger::Debug, "trying connection"), 2u);
}

// A callback may destroy the retriever it is given: stop, called from the
// fetch's own thread, does not wait for itself.
TEST(UrlRetrieverTest, CallbackMayDestroyTheRetriever) {
    RefusingPort refusing;
    std::atomic<bool> destroyed{false};
    // Allocated on the heap because the callback deletes it; the test never deletes it itself.
    auto* retriever = new UrlRetriever();
    retriever->setCompletionCallback([&](UrlRetriever* r) {
        delete r;
        destroyed = true;
    });
    retriever->setHost("127.0.0.1");
    retriever->setPort(refusing.port());
    // A short limit ends the refused fetch soon, well inside the patience.
    retriever->setTimeoutMs(100);
    ASSERT_TRUE(retriever->fetchAsync());
    // The flag is set after the delete, so seeing it means the delete returned from within the
    // callback.
    EXPECT_TRUE(TimingForTests::waitUntil([&] { return destroyed.load(); }, kRetrieverPatienceMs));
}

TEST(UrlRetrieverTest, TlsSetupFailureIsASetupFailure) {
    TestSupport::LogCapture log;
    CallbackCounter counter;
    UrlRetriever retriever;
    retriever.setCompletionCallback(counter.callback());
    // TLS is chosen by the https scheme; port 1 is never reached because setup fails first.
    retriever.setUrl("https://127.0.0.1:1/");
    // Text that is neither a certificate nor a key makes TLS setup fail before any connection.
    retriever.setCertificate("not a certificate", "not a key");
    EXPECT_FALSE(retriever.fetchSync());
    EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::SetupFailure);
    // The asynchronous fetch is refused the same way, and no callback runs for either fetch.
    EXPECT_FALSE(retriever.fetchAsync());
    EXPECT_EQ(counter.calls.load(), 0);
    EXPECT_EQ(log.lines().empty(), false);
    bool fatal = false;
    for (const auto& line : log.lines()) {
        // At least one line of level Fatal tagged "UrlRetriever" must be among the captured ones.
        fatal = fatal || (line.level == ILogger::Fatal && line.tag == "UrlRetriever");
    }
    EXPECT_TRUE(fatal);
}

}  // namespace
