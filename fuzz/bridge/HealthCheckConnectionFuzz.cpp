// The health-check responder's reading of a kept connection: whatever a peer
// sends is read and dropped, and the connection is closed once the peer has
// closed its end. The responder runs in a private network (its listener is
// never reached); the connection is one end of a socketpair.

#include "bridge/daemon/server/ExternalHealthCheckResponder.h"
#include "common/testing/PrivateNetworkForTests.h"
#include "fuzz/FuzzTarget.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

constexpr auto kHealthCheckCloseDeadline = std::chrono::seconds(30);

// Started once; null when no private network can be made here (the harness
// then has nothing to drive).
ExternalHealthCheckResponder* keptConnectionResponder() {
    static std::unique_ptr<ExternalHealthCheckResponder> responder = [] {
        std::unique_ptr<ExternalHealthCheckResponder> made;
        const std::string failure = TestSupport::runInPrivateNetwork([&made] {
            made = std::make_unique<ExternalHealthCheckResponder>(0, false, nullptr);
            made->start();
        });
        if (!failure.empty()) {
            fprintf(stderr, "HealthCheckConnection: no private network (%s); nothing to fuzz\n", failure.c_str());
            made.reset();
        }
        return made;
    }();
    return responder.get();
}

}  // namespace

TESSAL_FUZZ_TARGET(HealthCheckConnection) {
    ExternalHealthCheckResponder* responder = keptConnectionResponder();
    if (responder == nullptr) {
        return 0;
    }
    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    responder->keepClient(ends[0]);

    // The input in pieces, each as one write: a length byte, then the bytes.
    FuzzSupport::FuzzInput input(data, size);
    while (input.remaining() > 0) {
        const auto piece = input.takeShortBytes();
        if (!piece.empty() && ::write(ends[1], piece.data(), piece.size()) < 0) {
            break;
        }
    }
    ::close(ends[1]);

    const auto deadline = std::chrono::steady_clock::now() + kHealthCheckCloseDeadline;
    while (responder->keptConnectionCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    FUZZ_CHECK(responder->keptConnectionCount() == 0);
    return 0;
}
