/*
 * Tests literal handling, the lookup path and the reference counting of AsyncAddressResolver. Name
 * lookups run inside a private network through TestSupport::runInPrivateNetwork. Each test that
 * starts resolvers ends by waiting until liveInstances() reaches zero, which shows that every
 * worker released its reference and the last release deleted the object.
 */
#include "common/net/AsyncAddressResolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/PrivateNetworkForTests.h"

namespace {

// Returns an empty string for a family other than IPv4 or IPv6, so a comparison with an expected
// address then fails.
std::string addressText(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof(text));
    } else if (ss.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text, sizeof(text));
    }
    return text;
}

// Name lookups run where the configured name server is unreachable, so a
// name that is not in the hosts file fails at once and nothing leaves the
// machine.
void inPrivateNetwork(const std::function<void()>& body) {
    const std::string failure = TestSupport::runInPrivateNetwork(body);
    if (!failure.empty()) {
        // A non-empty failure text means the body could not run in a private network, so the test
        // is skipped rather than failed.
        GTEST_SKIP() << "no private network namespace: " << failure;
    }
}

bool waitForNoResolvers() {
    // Waits up to 500 x 10 ms = 5 s, longer than the 2.5 s after which resolveAddress stops
    // polling, so abandoned workers have time to finish and delete their resolvers.
    for (int i = 0; i < 500 && AsyncAddressResolver::liveInstances() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return AsyncAddressResolver::liveInstances() == 0;
}

int waitForFinalState(AsyncAddressResolver* r) {
    // Same 5 s bound; returns Pending if the worker has not finished by then.
    for (int i = 0; i < 500 && r->getState() == AsyncAddressResolver::Pending; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r->getState();
}

}  // namespace

TEST(AsyncAddressResolver, LiteralsNeedNoLookup) {
    struct Case {
        const char* text;
        int family;
        int expected;
        const char* address;
    };
    for (const auto& c : std::vector<Case>{
             {"239.1.2.3", 0, 16, "239.1.2.3"},
             {"127.0.0.1", AF_INET, 16, "127.0.0.1"},
             {"::1", 0, 28, "::1"},
             {"ff15::1", AF_INET6, 28, "ff15::1"},
             // A literal is taken as it is, whatever family was asked for.
             {"::1", AF_INET, 28, "::1"},
         }) {
        SCOPED_TRACE(c.text);
        sockaddr_storage out;
        // Filled with a non-zero pattern so the checks below prove that resolveAddress cleared the
        // fields it does not set.
        std::memset(&out, 0xA5, sizeof(out));
        ASSERT_EQ(c.expected, Utils::resolveAddress(c.text, 5000, &out, c.family));
        EXPECT_EQ(c.address, addressText(out));
        const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
        // The port sits at offset 2 in network order: 5000 is 0x1388, so the bytes are 0x13 then
        // 0x88.
        EXPECT_EQ(0x13, bytes[2]);
        EXPECT_EQ(0x88, bytes[3]);
        if (c.expected == 28) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&out);
            EXPECT_EQ(0u, in6->sin6_flowinfo);
            EXPECT_EQ(0u, in6->sin6_scope_id);
        } else {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&out);
            EXPECT_EQ(0, std::memcmp(in->sin_zero, "\0\0\0\0\0\0\0\0", 8));
        }
    }
}

TEST(AsyncAddressResolver, NothingToResolve) {
    sockaddr_storage out{};
    EXPECT_EQ(-1, Utils::resolveAddress("", 5000, &out, 0));
    EXPECT_EQ(-1, Utils::resolveAddress(nullptr, 5000, &out, 0));
}

TEST(AsyncAddressResolver, NamesAreLookedUpOnAWorker) {
    TestSupport::LogCapture log;
    inPrivateNetwork([] {
        sockaddr_storage out{};
        EXPECT_EQ(16, Utils::resolveAddress("localhost", 80, &out, 0));
        EXPECT_EQ("127.0.0.1", addressText(out));
        EXPECT_EQ(16, Utils::resolveAddress("localhost", 80, &out, AF_INET));

        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, Utils::resolveAddress("no-such-host.invalid", 80, &out, 0));
        // The worker reported the failure; the caller did not wait out its
        // 2.5 s limit (wide margin).
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

        // Names longer than any address literal are looked up whole. The
        // system resolver reads this 60-character name as one hexadecimal
        // number, 127.0.0.1; cut to 45 characters it would be 0.0.0.0.
        const std::string longHex = "0x" + std::string(50, '0') + "7f000001";
        // 2 + 50 + 8 = 60 characters, more than the 45 that fit the literal buffer, so this text
        // can only resolve through the lookup.
        EXPECT_EQ(16, Utils::resolveAddress(longHex.c_str(), 80, &out, 0));
        EXPECT_EQ("127.0.0.1", addressText(out));
        const std::string longName = std::string(60, 'x') + ".invalid";
        EXPECT_EQ(-1, Utils::resolveAddress(longName.c_str(), 80, &out, 0));
    });
    EXPECT_TRUE(waitForNoResolvers());
    // Checked only when the capture saw log lines. Then exactly the two failed names were logged,
    // and the successful calls logged nothing.
    if (!log.lines().empty()) {
        EXPECT_EQ(1u, log.count(ILogger::Error, "IP", "failed to resolve address 'no-such-host.invalid'"));
        EXPECT_EQ(1u,
                  log.count(ILogger::Error, "IP", "failed to resolve address '" + std::string(60, 'x') + ".invalid'"));
        EXPECT_EQ(2u, log.lines().size());
    }
}

TEST(AsyncAddressResolver, ResultsFollowTheRequestedFamilies) {
    struct Case {
        const char* name;
        std::vector<int> families;
        int state;
        std::vector<std::string> addresses;
    };
    inPrivateNetwork([] {
        // The first two cases list the other family first and still get one address, since only
        // returned addresses of requested families are kept. An empty family list ends Failed even
        // for localhost.
        for (const auto& c : std::vector<Case>{
                 {"::1", {AF_INET, AF_INET6}, AsyncAddressResolver::Resolved, {"::1"}},
                 {"127.0.0.1", {AF_INET6, AF_INET}, AsyncAddressResolver::Resolved, {"127.0.0.1"}},
                 {"127.0.0.1", {AF_INET6}, AsyncAddressResolver::Failed, {}},
                 {"localhost", {AF_INET}, AsyncAddressResolver::Resolved, {"127.0.0.1"}},
                 {"localhost", {}, AsyncAddressResolver::Failed, {}},
                 {"no-such-host.invalid", {AF_INET, AF_INET6}, AsyncAddressResolver::Failed, {}},
             }) {
            SCOPED_TRACE(c.name);
            AsyncAddressResolver* r = AsyncAddressResolver::create(c.name, c.families);
            EXPECT_EQ(c.state, waitForFinalState(r));
            std::vector<std::string> got;
            for (const auto& ss : r->getResults()) {
                got.push_back(addressText(ss));
                // Both families keep the port at the same offset, so this check covers IPv6
                // results too.
                EXPECT_EQ(0, reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
            }
            EXPECT_EQ(c.addresses, got);
            // The worker drops its own reference right after setting the final state, so whichever
            // of the two releases comes second deletes the resolver.
            r->releaseReference();
        }
    });
    EXPECT_TRUE(waitForNoResolvers());
}

TEST(AsyncAddressResolver, EitherSideMayReleaseLast) {
    inPrivateNetwork([] {
        // The caller gives up at once; the worker finishes and deletes it.
        for (int i = 0; i < 20; ++i) {
            // The caller's reference is dropped right after create(), so the worker's release at
            // the end of run() deletes each of these resolvers.
            AsyncAddressResolver::create("no-such-host.invalid", {AF_INET})->releaseReference();
        }
        // The caller holds on past the worker's end; its release deletes it.
        AsyncAddressResolver* r = AsyncAddressResolver::create("localhost", {AF_INET});
        // Adding and releasing one reference leaves the count where create() put it, so caller and
        // worker still share the resolver.
        r->addReference();
        r->releaseReference();
        EXPECT_EQ(AsyncAddressResolver::Resolved, waitForFinalState(r));
        // At least one rather than exactly one: resolvers from the loop above may still be waiting
        // for their workers.
        EXPECT_GE(AsyncAddressResolver::liveInstances(), 1);
        // This release or the worker's, whichever comes second, deletes the resolver;
        // waitForNoResolvers then confirms it.
        r->releaseReference();
    });
    EXPECT_TRUE(waitForNoResolvers());
}
