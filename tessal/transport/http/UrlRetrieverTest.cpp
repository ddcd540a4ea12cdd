/*
 * Tests the UrlRetriever HTTP client in three groups: URL handling with no network (splitUrl,
 * parseUrl, the failure names); fetches that need no far end, aimed at a loopback port that
 * refuses connections; and fetches against a TestHttpResponder over plain TCP or TLS. Fetch tests
 * capture the log with LogCapture and count completion callbacks, then judge each fetch by its
 * return value, failure reason, status, response bytes and logged lines. Asynchronous tests poll
 * with TimingForTests::waitUntil up to kRetrieverPatienceMs and then call stop, which waits for
 * the fetch's end, before reading results. Timing checks use lower bounds or wide upper bounds so
 * that a loaded machine still passes.
 */
#include "tessal/transport/http/UrlRetriever.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/LimitedLog.h"
#include "common/base/Platform.h"
#include "common/crypto/CryptoInit.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/transport/testing/TestHttpResponder.h"

namespace {

// How long a test waits for something on another thread, and the time limit aim gives fetches. It
// is long enough that only a hang reaches it.
constexpr int kRetrieverPatienceMs = 30000;

// ---------------------------------------------------------------------------
// URL handling

TEST(UrlRetrieverTest, SplitUrlFindsEveryPart) {
    // One URL and what splitUrl must return for it. When the result is 0, every part left at its
    // default (null, or port 0) must also come out null or 0. For the -1 cases only url and result
    // are read.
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
    // The "u:p@w@h" case shows the user name ending at the first ':' and the host starting after
    // the last '@', so the password keeps its inner '@'. "h:65535/" gives an empty path, which is
    // not the same as an absent one. A user name without a password, an empty user, an empty host
    // and an empty port are all refused.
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
        // splitUrl writes terminators into its text, so each URL is copied, with its own
        // terminator, into writable memory instead of passing the read-only literal.
        std::vector<char> text(c.url, c.url + std::strlen(c.url) + 1);
        UrlRetriever::UrlParts parts;
        // ASSERT rather than EXPECT: a wrong result ends the test, since the parts would mean
        // nothing after it.
        ASSERT_EQ(UrlRetriever::splitUrl(&parts, text.data()), c.result);
        if (c.result != 0) {
            continue;
        }
        // Two nulls are equal and a null never equals a text, so an empty path "" is told apart
        // from an absent path.
        auto same = [](const char* got, const char* expected) {
            return (got == nullptr || expected == nullptr) ? got == expected : std::strcmp(got, expected) == 0;
        };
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
    // Either argument null gives -1.
    EXPECT_EQ(UrlRetriever::splitUrl(nullptr, text), -1);
    EXPECT_EQ(UrlRetriever::splitUrl(&parts, nullptr), -1);
}

TEST(UrlRetrieverTest, UrlGivesHostPortTlsAndTarget) {
    // Host, port and TLS are set before parseUrl, then compared with what parseUrl leaves behind.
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
        EXPECT_EQ(retriever.getUrl(), c.expectedTarget);
    }
}

TEST(UrlRetrieverTest, FailureReasonsHaveTheirNames) {
    // Listed in enum order, since name i is checked against reason i.
    const std::vector<std::string> names = {"none",         "setup_failure",         "connect_timeout",
                                            "connect_failure", "tls_handshake_timeout", "tls_handshake_failure",
                                            "write_timeout", "write_failure",         "read_timeout",
                                            "read_failure",  "parse_failure",         "internal_failure"};
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(UrlRetriever::failureReasonName(static_cast<UrlRetriever::FailureReason_t>(i)), names[i]);
    }
    // Values on either side of the enum range, the negative one included.
    EXPECT_STREQ(UrlRetriever::failureReasonName(static_cast<UrlRetriever::FailureReason_t>(12)), "unknown");
    EXPECT_STREQ(UrlRetriever::failureReasonName(static_cast<UrlRetriever::FailureReason_t>(-1)), "unknown");
}

// ---------------------------------------------------------------------------
// Fetches that need no far end

// A loopback TCP port that refuses connections: bound, never listening, and
// held for the test so that nobody else takes it.
class RefusingPort {
public:
    // The address is zero-initialised, so its port is 0 and bind lets the system choose a free
    // loopback port; getsockname reads that port back. The socket never listens, so connections to
    // it are refused. If socket or bind fails, _port stays 0, which tests can check for.
    RefusingPort() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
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
    // Atomic: incremented on the fetch's worker thread while the test thread polls it.
    std::atomic<int> calls{0};
    UrlRetriever::CompletionCallback callback() {
        // Captures this, so the counter must outlive every fetch that may call back.
        return [this](UrlRetriever*) { ++calls; };
    }
};

// A retriever aimed at a refusing port, with the log and the callback count
// of its fetches.
struct RefusedFetch {
    // Aimed by address, so no name lookup is involved; only the time limit differs between tests.
    explicit RefusedFetch(uint32_t limitMs) {
        retriever.setCompletionCallback(counter.callback());
        retriever.setHost("127.0.0.1");
        retriever.setPort(refusing.port());
        retriever.setTimeoutMs(limitMs);
    }

    RefusingPort refusing;
    TestSupport::LogCapture log;
    CallbackCounter counter;
    // Declared last, so destroyed first, while the port, log capture and counter its fetches use
    // still exist.
    UrlRetriever retriever;
};

// A line break in the method, URL, host or a header line must stop both kinds of fetch before any
// connection attempt: SetupFailure for fetchSync, false with no callback for fetchAsync.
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
        // Run again before the second fetch because fetchSync resets method, body and header lines
        // when it ends.
        auto prepare = [&] {
            retriever.setHost(c.host);
            retriever.setPort(refusing.port());
            retriever.setMethod(c.method.c_str());
            retriever.setUrl(c.url);
            retriever.addHeader(c.header);
        };
        prepare();
        EXPECT_FALSE(retriever.fetchSync());
        EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::SetupFailure);
        prepare();
        EXPECT_FALSE(retriever.fetchAsync());
        // Nothing was started, so stop finds no completion to wait for and returns.
        retriever.stop();
        EXPECT_EQ(counter.calls.load(), 0);
        // No "trying connection" line and no connect() error shows the fetches never reached the
        // network. The refusal line appears twice, once for each fetch.
        EXPECT_EQ(log.countContaining(ILogger::Debug, "trying connection"), 0u);
        EXPECT_EQ(log.countContaining(ILogger::Error, "connect()"), 0u);
        EXPECT_EQ(log.countContaining(ILogger::Error, "holds a line break - request refused"), 2u);
    }
}

// The scope destroys a retriever that never fetched, right after two stops.
TEST(UrlRetrieverTest, StopAndDestructionWithoutAFetchReturnAtOnce) {
    {
        UrlRetriever never;
        never.stop();
        never.stop();
    }
    RefusingPort refusing;
    UrlRetriever retriever;
    retriever.setHost("127.0.0.1");
    retriever.setPort(refusing.port());
    retriever.setTimeoutMs(200);
    EXPECT_FALSE(retriever.fetchSync());
    retriever.stop();  // consumes the fetch's completion
    retriever.stop();  // nothing left to wait for
}

TEST(UrlRetrieverTest, SyncFetchToARefusingPortIsAConnectFailure) {
    // The refused connection ends the fetch long before the 60000-ms limit. The logged text names
    // the limit, not the time spent, and the synchronous fetch calls the callback once even though
    // it failed.
    RefusedFetch fetch(60000);
    UrlRetriever& retriever = fetch.retriever;
    TestSupport::LogCapture& log = fetch.log;
    CallbackCounter& counter = fetch.counter;
    EXPECT_FALSE(retriever.fetchSync());
    EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::ConnectFailure);
    EXPECT_EQ(retriever.getHttpStatus(), 0u);
    EXPECT_EQ(retriever.getResponseSize(), 0u);
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_EQ(log.countContaining(ILogger::Error, "connect() failed/timed out after 60000 ms"), 1u);

    // A host that does not resolve records no reason of its own (an empty
    // one fails without asking any name server).
    retriever.setHost("");
    EXPECT_FALSE(retriever.fetchSync());
    // The connection step failed without recording a reason of its own, which is what
    // InternalFailure stands for.
    EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::InternalFailure);
    EXPECT_EQ(log.countContaining(ILogger::Error, "getaddrinfo('') failed"), 1u);
}

// The asynchronous fetch retries after pauses of 0, 1500 and 3000 ms; the
// next pause (4500 ms) runs into the 8000-ms limit, and the fetch ends with
// one completion and one callback. The third try comes 4500 ms in at the
// soonest and a fourth could come only at 9000 ms: the limit leaves the three
// tries 3500 ms of their own, room for any loaded machine.
TEST(UrlRetrieverTest, AsyncFetchRetriesWithGrowingPausesUntilTheLimit) {
    // The 8000-ms limit is the only thing that ends this fetch, since every try is refused.
    RefusedFetch fetch(8000);
    UrlRetriever& retriever = fetch.retriever;
    TestSupport::LogCapture& log = fetch.log;
    CallbackCounter& counter = fetch.counter;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(retriever.fetchAsync());
    ASSERT_TRUE(TimingForTests::waitUntil([&] { return counter.calls.load() == 1; }, kRetrieverPatienceMs));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    retriever.stop();
    EXPECT_EQ(counter.calls.load(), 1);
    // The fetch keeps retrying until the limit, so the callback can come no sooner than 8000 ms
    // after the start.
    EXPECT_GE(elapsed, std::chrono::milliseconds(8000));
    EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::ConnectFailure);

    std::vector<std::string> steps;
    for (const auto& line : log.lines()) {
        if (line.text.find("trying connection") != std::string::npos) {
            steps.push_back("try");
            // Every try is logged from the worker thread, which carries that name.
            EXPECT_EQ(line.thread, "urlRetriever");
        } else if (line.text.find("before connection") != std::string::npos) {
            // Keeps the log text from "pause for" on, dropping the part of the line before it.
            steps.push_back(line.text.substr(line.text.find("pause for")));
        }
    }
    const std::vector<std::string> expected = {"try",
                                               "pause for 1500 before connection",
                                               "try",
                                               "pause for 3000 before connection",
                                               "try",
                                               "pause for 4500 before connection"};
    EXPECT_EQ(steps, expected);
    // Exactly one "completed" line: the end of the fetch is reported once, not once per try.
    EXPECT_EQ(log.count(ILogger::Debug, "UrlRetriever", "completed"), 1u);
}

// stop during a pause between attempts ends the fetch without waiting the
// pause out (it sleeps in steps of 100 ms).
TEST(UrlRetrieverTest, StopDuringAPauseEndsTheFetch) {
    // With a 600000-ms limit, only stop can end this fetch within the test.
    RefusedFetch fetch(600000);
    UrlRetriever& retriever = fetch.retriever;
    TestSupport::LogCapture& log = fetch.log;
    CallbackCounter& counter = fetch.counter;
    ASSERT_TRUE(retriever.fetchAsync());
    // The 3000-ms pause follows the second try, so the fetch is inside that pause when stop is
    // called.
    ASSERT_TRUE(TimingForTests::waitUntil(
        [&] { return log.countContaining(ILogger::Debug, "pause for 3000 before connection") == 1; },
        kRetrieverPatienceMs));
    const auto stopping = std::chrono::steady_clock::now();
    retriever.stop();
    // Far below the 3000-ms pause even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(2500));
    EXPECT_EQ(counter.calls.load(), 1);
    // Stopped during the second pause, so there is no third try.
    EXPECT_EQ(log.countContaining(ILogger::Debug, "trying connection"), 2u);
}

// A callback may destroy the retriever it is given: stop, called from the
// fetch's own thread, does not wait for itself.
TEST(UrlRetrieverTest, CallbackMayDestroyTheRetriever) {
    RefusingPort refusing;
    std::atomic<bool> destroyed{false};
    auto* retriever = new UrlRetriever();
    // The callback deletes the retriever on its own worker thread. destroyed is set only after
    // delete returns, so the wait proves the destruction did not block on that thread.
    retriever->setCompletionCallback([&](UrlRetriever* r) {
        delete r;
        destroyed = true;
    });
    retriever->setHost("127.0.0.1");
    retriever->setPort(refusing.port());
    // 100 ms keeps the refused fetch, and so the callback, short.
    retriever->setTimeoutMs(100);
    ASSERT_TRUE(retriever->fetchAsync());
    EXPECT_TRUE(TimingForTests::waitUntil([&] { return destroyed.load(); }, kRetrieverPatienceMs));
}

TEST(UrlRetrieverTest, TlsSetupFailureIsASetupFailure) {
    TestSupport::LogCapture log;
    CallbackCounter counter;
    UrlRetriever retriever;
    retriever.setCompletionCallback(counter.callback());
    // The https scheme turns TLS on; port 1 is never reached because set-up fails first.
    retriever.setUrl("https://127.0.0.1:1/");
    // Texts that are no PEM and no certificate reference make the TLS set-up fail.
    retriever.setCertificate("not a certificate", "not a key");
    EXPECT_FALSE(retriever.fetchSync());
    EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::SetupFailure);
    // TLS set-up fails here too, so nothing starts and no callback comes, which is why the count
    // stays 0 after both fetches.
    EXPECT_FALSE(retriever.fetchAsync());
    EXPECT_EQ(counter.calls.load(), 0);
    EXPECT_EQ(log.lines().empty(), false);
    bool fatal = false;
    // The TLS set-up failure must be logged at Fatal level under the UrlRetriever tag.
    for (const auto& line : log.lines()) {
        fatal = fatal || (line.level == ILogger::Fatal && line.tag == "UrlRetriever");
    }
    EXPECT_TRUE(fatal);
}

// ---------------------------------------------------------------------------
// Fetches against the test responder

using TestSupport::TestHttpResponder;
using TestSupport::TestPki;

class UrlRetrieverFetchTest : public ::testing::Test {
protected:
    // Every test in this group starts the crypto initialisation and a plain TCP responder; TLS
    // tests start their own responder next to it.
    void SetUp() override {
        // A far end that closes while a TLS write is under way must not end
        // the test program (the daemon ignores the signal at start-up too).
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
        ASSERT_TRUE(_responder.start());
    }

    // A retriever aimed at the responder's URL, with a limit that only a
    // fault can reach.
    static void aim(UrlRetriever& retriever, const TestHttpResponder& responder) {
        // Host and port stay unset, so parseUrl takes host, port and TLS from the responder's URL.
        retriever.setUrl(responder.url());
        retriever.setTimeoutMs(kRetrieverPatienceMs);
    }

    static std::string responseText(const UrlRetriever& retriever) {
        // The size is passed explicitly, so bytes after a NUL are kept.
        return std::string(reinterpret_cast<const char*>(retriever.getResponseData()), retriever.getResponseSize());
    }

    static TestHttpResponder::Options tlsWith(TestPki::Server_t certificate) {
        TestHttpResponder::Options options;
        options.tls = true;
        options.certificate = certificate;
        return options;
    }

    TestSupport::LogCapture _log;
    TestHttpResponder _responder;  // plain TCP; TLS tests start their own
};

// The request lines go out in their fixed order, with a Content-Length when
// there is a body or the method is POST or PUT.
TEST_F(UrlRetrieverFetchTest, RequestsCarryTheirLinesInOrder) {
    // A method, body and header lines, and the request head the responder must receive for them.
    struct Case {
        const char* method;
        std::string body;
        std::vector<std::string> headers;
        std::string expectedRequestLine;
        std::string expectedTail;  // after the fixed lines
    };
    // Traced: an empty method becomes GET; "post" goes out as written yet still gets
    // Content-Length: 0, so the POST match ignores case. GET with a 12-byte body gets
    // Content-Length: 12. The empty header line is dropped, and the others follow in the order
    // added, after the fixed lines and before Content-Length.
    const std::vector<Case> cases = {
        {"", "", {}, "GET / HTTP/1.1", "\r\n"},
        {"post", "", {}, "post / HTTP/1.1", "Content-Length: 0\r\n\r\n"},
        {"PUT", "", {"X-A: 1"}, "PUT / HTTP/1.1", "X-A: 1\r\nContent-Length: 0\r\n\r\n"},
        {"GET", "twelve bytes", {"X-B: 2", "", "X-A: 1"}, "GET / HTTP/1.1",
         "X-B: 2\r\nX-A: 1\r\nContent-Length: 12\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedRequestLine);
        UrlRetriever retriever;
        aim(retriever, _responder);
        retriever.setMethod(c.method);
        retriever.setBody(c.body);
        for (const auto& line : c.headers) {
            retriever.addHeader(line);
        }
        // The responder is shared by all cases, so its request list grows; only the newest entry
        // belongs to this case.
        const size_t before = _responder.requests().size();
        EXPECT_TRUE(retriever.fetchSync());
        EXPECT_EQ(retriever.getHttpStatus(), 200u);
        const auto requests = _responder.requests();
        ASSERT_EQ(requests.size(), before + 1);
        // The fixed lines: Host from the URL, User-Agent from kUserAgent, then Accept and
        // Cache-Control.
        const std::string expected = c.expectedRequestLine +
                                     "\r\nHost: 127.0.0.1\r\nUser-Agent: TessalEngine/1.0.0\r\nAccept: */*\r\n"
                                     "Cache-Control: max-age=0\r\n" +
                                     c.expectedTail;
        EXPECT_EQ(requests.back().head, expected);
        EXPECT_EQ(requests.back().body, c.body);
    }
}

// The head is parsed again after every read until it is complete, the body is
// read up to its Content-Length and no further, and without a usable length
// reading ends with the head.
TEST_F(UrlRetrieverFetchTest, ResponsesAreReadToTheirLength) {
    std::string body20000(20000, '\0');
    // The letters cycle a to z, so a lost, repeated or misplaced piece would change the
    // comparison.
    for (size_t i = 0; i < body20000.size(); ++i) {
        body20000[i] = static_cast<char>('a' + i % 26);
    }
    struct Case {
        const char* what;
        TestHttpResponder::Response response;
        uint32_t status;
        std::string data;
    };
    std::vector<Case> cases;
    {
        TestHttpResponder::Response r;
        r.body = body20000;
        r.chunks = std::vector<size_t>(250, 100);  // the head and then the body in 100-byte writes
        // A 1-ms pause between writes makes the retriever see the data over many reads.
        r.chunkPauseMs = 1;
        cases.push_back({"20000 bytes in 100-byte writes", r, 200, body20000});
    }
    {
        // Kept open: reading must end with the head, not with the close.
        TestHttpResponder::Response r;
        r.status = 204;
        r.reason = "No Content";
        r.contentLength = false;
        r.keepOpen = true;
        cases.push_back({"204 without a length", r, 204, ""});
    }
    {
        TestHttpResponder::Response r;
        // Reading ends with the head: "body" is not taken, the status is still 200 and the reason
        // None.
        r.raw = "HTTP/1.1 200 OK\r\nContent-Length: nope\r\n\r\nbody";
        r.keepOpen = true;
        cases.push_back({"length not a number", r, 200, ""});
    }
    {
        TestHttpResponder::Response r;
        // A folded header line is accepted, and blanks around the length are ignored, so 5 is
        // read. Only "hello" is kept and " and more" is left unread.
        r.raw = "HTTP/1.1 201 Created\r\nX-Long-Header-Name: 1\r\n  continued\r\nContent-Length:   5  \r\n\r\n"
                "hello and more";
        r.chunks = {1, 2, 3, 5, 8, 13, 21};  // the head in pieces
        r.chunkPauseMs = 5;
        cases.push_back({"head split over writes", r, 201, "hello"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _responder.setResponse(c.response);
        UrlRetriever retriever;
        aim(retriever, _responder);
        EXPECT_TRUE(retriever.fetchSync());
        EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::None);
        EXPECT_EQ(retriever.getHttpStatus(), c.status);
        EXPECT_EQ(responseText(retriever), c.data);
    }
}

// Faults of the far end: each gives its reason; what arrived before a read
// failure is kept.
TEST_F(UrlRetrieverFetchTest, ResponseFaultsGiveTheirReasons) {
    struct Case {
        const char* what;
        TestHttpResponder::Response response;
        uint32_t limit;
        bool result;
        UrlRetriever::FailureReason_t reason;
        std::string data;
        const char* line;
    };
    std::vector<Case> cases;
    {
        TestHttpResponder::Response r;
        // The status is parsed before the length is compared with the limit, so it is 200 while no
        // body is kept. The fetch still returns true because it was within its time when reading
        // ended.
        r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\nabc";
        r.keepOpen = true;
        cases.push_back({"length far over the limit", r, UrlRetriever::kDefaultMaxResponseBytes, true,
                         UrlRetriever::ParseFailure, "",
                         "E/UrlRetriever: HTTP response body of 4294967295 bytes is over the limit of 16777216 bytes"});
    }
    {
        TestHttpResponder::Response r;
        // 101 against a limit of 100: only a length above the limit fails, so a body of exactly
        // 100 bytes would pass.
        r.body = std::string(101, 'x');
        cases.push_back({"length over a lowered limit", r, 100, true, UrlRetriever::ParseFailure, "",
                         "is over the limit of 100 bytes"});
    }
    {
        TestHttpResponder::Response r;
        // A space in a header name makes the head malformed.
        r.raw = "HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n";
        cases.push_back({"malformed head", r, UrlRetriever::kDefaultMaxResponseBytes, true,
                         UrlRetriever::ParseFailure, "", "E/UrlRetriever: HTTP parsing failure: general failure"});
    }
    {
        TestHttpResponder::Response r;
        // 70000 filler bytes push the head past 64 KiB before its end is found.
        r.raw = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70000, 'a') + "\r\n\r\n";
        r.keepOpen = true;
        cases.push_back({"head over 64 KiB", r, UrlRetriever::kDefaultMaxResponseBytes, true,
                         UrlRetriever::ParseFailure, "", "E/UrlRetriever: HTTP parsing failure: general failure"});
    }
    {
        TestHttpResponder::Response r;
        r.body = std::string(100, 'b');
        r.closeAfterBytes = 40 + 30;  // the 40-byte head and 30 bytes of the body
        // The 30 body bytes read before the close are kept. errno is 0 because a close is not a
        // system error.
        cases.push_back({"closed within the body", r, UrlRetriever::kDefaultMaxResponseBytes, true,
                         UrlRetriever::ReadFailure, std::string(30, 'b'), "E/UrlRetriever: HTTP read failure (errno=0)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // LimitedLog lets each line through at most once a second for all retrievers; forgetting
        // makes every case's line appear.
        LimitedLog::forgetAll();  // each case's line, however soon after the last
        _responder.setResponse(c.response);
        UrlRetriever retriever;
        aim(retriever, _responder);
        retriever.setMaxResponseBytes(c.limit);
        EXPECT_EQ(retriever.fetchSync(), c.result);
        EXPECT_EQ(retriever.getFailureReason(), c.reason);
        // Status 200 in every case: a status parsed from the head stays even after a later parse
        // or read failure.
        EXPECT_EQ(retriever.getHttpStatus(), 200u);
        EXPECT_EQ(responseText(retriever), c.data);
        EXPECT_FALSE(_log.matching(c.line).empty()) << c.line;
    }
}

// A far end that never answers: the fetch ends at its time limit, without
// data and with false.
TEST_F(UrlRetrieverFetchTest, SilentFarEndEndsAtTheTimeLimit) {
    TestHttpResponder::Response silent;
    silent.silent = true;
    _responder.setResponse(silent);
    UrlRetriever retriever;
    aim(retriever, _responder);
    // The limit ends the read wait after 300 ms. The fetch returns false because the time limit
    // was reached, not because of a fault in the data.
    retriever.setTimeoutMs(300);
    EXPECT_FALSE(retriever.fetchSync());
    EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::ReadTimeout);
    EXPECT_EQ(retriever.getResponseSize(), 0u);
}

// Every fetch starts from nothing: a fetch that cannot connect does not
// report the status and data of the one before it.
TEST_F(UrlRetrieverFetchTest, EachFetchStartsWithoutTheLastResults) {
    TestHttpResponder::Response r;
    r.body = "first";
    _responder.setResponse(r);
    UrlRetriever retriever;
    aim(retriever, _responder);
    ASSERT_TRUE(retriever.fetchSync());
    ASSERT_EQ(retriever.getHttpStatus(), 200u);
    ASSERT_EQ(responseText(retriever), "first");

    RefusingPort refusing;
    // The first fetch's parseUrl already set host and port from the URL, so changing only the port
    // aims the second fetch at the refusing port with the same host.
    retriever.setPort(refusing.port());
    EXPECT_FALSE(retriever.fetchSync());
    EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::ConnectFailure);
    EXPECT_EQ(retriever.getHttpStatus(), 0u);
    EXPECT_EQ(retriever.getResponseSize(), 0u);
}

TEST_F(UrlRetrieverFetchTest, RefusedHeaderLineSendsNothing) {
    UrlRetriever retriever;
    aim(retriever, _responder);
    retriever.addHeader("X-A: 1\r\nX-B: 2");
    EXPECT_FALSE(retriever.fetchSync());
    // Added again because fetchSync reset the header lines; both fetches are refused before
    // connecting.
    retriever.addHeader("X-A: 1\r\nX-B: 2");
    EXPECT_FALSE(retriever.fetchAsync());
    EXPECT_EQ(_responder.connectionsOpened(), 0u);
}

// An asynchronous fetch delivers its results to the callback, on the
// fetch's own thread, and keeps method, body and header lines.
TEST_F(UrlRetrieverFetchTest, AsyncFetchReportsToTheCallback) {
    TestHttpResponder::Response r;
    r.body = "{\"configuration\":1}";
    _responder.setResponse(r);
    std::atomic<int> calls{0};
    // Written by the callback on the worker thread and read by the test only after stop has waited
    // for the fetch's end.
    uint32_t status = 0;
    std::string data;
    std::string thread;
    int context = 0;
    UrlRetriever retriever;
    aim(retriever, _responder);
    retriever.setContext(&context);
    retriever.setMethod("POST");
    retriever.setBody("up");
    retriever.setCompletionCallback([&](UrlRetriever* r2) {
        status = r2->getHttpStatus();
        data = responseText(*r2);
        char name[16] = {};
        PlatformGetThreadName(name, sizeof(name));
        thread = name;
        // The context pointer given before the fetch comes back unchanged to the callback.
        EXPECT_EQ(r2->getContext(), &context);
        ++calls;
    });
    ASSERT_TRUE(retriever.fetchAsync());
    ASSERT_TRUE(TimingForTests::waitUntil([&] { return calls.load() == 1; }, kRetrieverPatienceMs));
    retriever.stop();
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(data, "{\"configuration\":1}");
    EXPECT_EQ(thread, "urlRetriever");
    ASSERT_EQ(_responder.requests().size(), 1u);
    EXPECT_EQ(_responder.requests()[0].method, "POST");

    // Method and body stay for the next asynchronous fetch.
    calls = 0;
    ASSERT_TRUE(retriever.fetchAsync());
    ASSERT_TRUE(TimingForTests::waitUntil([&] { return calls.load() == 1; }, kRetrieverPatienceMs));
    retriever.stop();
    ASSERT_EQ(_responder.requests().size(), 2u);
    EXPECT_EQ(_responder.requests()[1].method, "POST");
    EXPECT_EQ(_responder.requests()[1].body, "up");
}

// stop ends a fetch blocked in a wait for the far end, by shutting its
// socket down.
TEST_F(UrlRetrieverFetchTest, StopEndsAFetchWaitingForTheFarEnd) {
    TestHttpResponder::Response silent;
    silent.silent = true;
    _responder.setResponse(silent);
    std::atomic<int> calls{0};
    UrlRetriever retriever;
    aim(retriever, _responder);
    // With a 600000-ms limit, only stop can end the fetch in time.
    retriever.setTimeoutMs(600000);
    retriever.setCompletionCallback([&](UrlRetriever*) { ++calls; });
    ASSERT_TRUE(retriever.fetchAsync());
    // Once the responder has recorded the request, the fetch is waiting for an answer that never
    // comes; stop must end that wait by shutting the socket down.
    ASSERT_TRUE(_responder.waitFor([&] { return _responder.requests().size() == 1; }, kRetrieverPatienceMs));
    retriever.stop();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(retriever.getResponseSize(), 0u);
}

// TLS: the far end's certificate against the settings.
TEST_F(UrlRetrieverFetchTest, TlsVerificationFollowsTheSettings) {
    // Shared test certificates: a CA plus server certificates that are good, name another host,
    // come from an unknown CA, are self-signed or have expired.
    const TestPki& pki = TestPki::shared();
    ASSERT_TRUE(pki.valid());
    struct Case {
        const char* what;
        TestPki::Server_t certificate;
        std::string host;  // empty: the responder's URL ("localhost")
        bool verifyPeers;
        bool allowSelfSigned;
        std::vector<std::string> caCertificates;
        bool accepted;
        std::string line;  // logged when denied
    };
    const std::vector<Case> cases = {
        {"no verification", TestPki::spUnknownCa, "", false, false, {}, true, ""},
        {"the system CAs only", TestPki::spGood, "", true, false, {}, false, "X509_verify_cert returned 0"},
        {"the test CA", TestPki::spGood, "", true, false, {pki.caPem()}, true, ""},
        {"the test CA by file reference", TestPki::spGood, "", true, false, {"@file://" + pki.caFile()}, true, ""},
        {"an unusable entry, then the test CA", TestPki::spGood, "", true, false, {"junk", pki.caPem()}, true, ""},
        {"an address named by the certificate", TestPki::spGood, "127.0.0.1", true, false, {pki.caPem()}, true, ""},
        {"the wrong name", TestPki::spOtherName, "", true, false, {pki.caPem()}, false,
         "E/UrlRetriever: far-end certificate does not match host 'localhost' - denying access"},
        {"an address the certificate does not name", TestPki::spOtherName, "127.0.0.1", true, false, {pki.caPem()},
         false, "E/UrlRetriever: far-end certificate does not match host '127.0.0.1' - denying access"},
        {"an unknown CA", TestPki::spUnknownCa, "", true, false, {pki.caPem()}, false,
         "X509_verify_cert returned 0"},
        {"self-signed, allowed", TestPki::spSelfSigned, "", true, true, {pki.caPem()}, true, ""},
        {"self-signed, not allowed", TestPki::spSelfSigned, "", true, false, {pki.caPem()}, false,
         "E/UrlRetriever: far-end presented a self-signed certificate - denying access"},
        {"expired", TestPki::spExpired, "", true, false, {pki.caPem()}, false,
         "E/UrlRetriever: far-end's certificate has expired - denying access"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::LogCapture log;
        TestHttpResponder responder(tlsWith(c.certificate));
        ASSERT_TRUE(responder.start());
        UrlRetriever retriever;
        aim(retriever, responder);
        // A host of its own is set together with the port and TLS, so the responder's URL serves
        // only as the request target.
        if (!c.host.empty()) {
            retriever.setHost(c.host);
            retriever.setPort(responder.port());
            retriever.setHttps(true);
        }
        ConfigurationObjects::Tls tls;
        tls.verifyPeers = c.verifyPeers;
        tls.allowSelfSignedCertificates = c.allowSelfSigned;
        tls.caCertificates = c.caCertificates;
        retriever.setTls(&tls);
        EXPECT_EQ(retriever.fetchSync(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(retriever.getHttpStatus(), 200u);
            ASSERT_EQ(responder.requests().size(), 1u);
            // The name sent for TLS server name indication is the host: "localhost" from the URL,
            // or the address set.
            EXPECT_EQ(responder.requests()[0].sni, c.host.empty() ? "localhost" : c.host);
        } else {
            EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::TlsHandshakeFailure);
            // A denied handshake sends no request, so the responder records none.
            EXPECT_EQ(responder.requests().size(), 0u);
            EXPECT_FALSE(log.matching(c.line).empty()) << c.line;
            EXPECT_FALSE(log.matching("SSL_connect() failed").empty());
        }
    }
}

// A client certificate set on the retriever is presented in the handshake.
TEST_F(UrlRetrieverFetchTest, ClientCertificateIsPresented) {
    TestHttpResponder responder(tlsWith(TestPki::spGood));
    ASSERT_TRUE(responder.start());
    const TestPki& pki = responder.pki();
    UrlRetriever retriever;
    aim(retriever, responder);
    ConfigurationObjects::Tls tls;
    // verifyPeers keeps its default; the test CA is given so that the responder's good certificate
    // is accepted.
    tls.caCertificates = {pki.caPem()};
    retriever.setTls(&tls);
    retriever.setCertificate(pki.client().certificatePem, pki.client().keyPem);
    ASSERT_TRUE(retriever.fetchSync());
    ASSERT_EQ(responder.requests().size(), 1u);
    // The responder records the certificate the client presented, and it must be the one set on
    // the retriever.
    EXPECT_EQ(responder.requests()[0].clientCertificatePem, pki.client().certificatePem);
}

// A far end that accepts but never completes the handshake.
TEST_F(UrlRetrieverFetchTest, HandshakeThatNeverEndsTimesOut) {
    TestHttpResponder responder(tlsWith(TestPki::spGood));
    ASSERT_TRUE(responder.start());
    TestHttpResponder::Faults faults;
    // The responder accepts the TCP connection but never answers the handshake.
    faults.silentAfterAccept = true;
    responder.setFaults(faults);
    UrlRetriever retriever;
    aim(retriever, responder);
    ConfigurationObjects::Tls tls;
    // Verification is off, so the only way the handshake can end is the 300-ms limit, which gives
    // TlsHandshakeTimeout.
    tls.verifyPeers = false;
    retriever.setTls(&tls);
    retriever.setTimeoutMs(300);
    EXPECT_FALSE(retriever.fetchSync());
    EXPECT_EQ(retriever.getFailureReason(), UrlRetriever::TlsHandshakeTimeout);
}

}  // namespace
