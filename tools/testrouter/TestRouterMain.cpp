// tessal-testrouter: a router for trying a router link by hand on this machine.
// It serves TLS, WebSocket and QUIC links and the shared-key UDP endpoint on
// 127.0.0.1 and ::1, answers registrations, round trips and UDP set-up, and
// echoes each stream's data back to the link (echo mode) or sends its bytes to
// a UDP address (tap mode). Datagrams sent to an injection port go into every
// registered stream of the stream id it names. Ctrl-C (or SIGTERM) stops it.
//
// Without --cert and --key it serves a certificate of its test PKI, naming
// localhost, 127.0.0.1 and ::1; where the CA and the client certificate for
// the link lie is printed. The PKI is made at start in a scratch directory,
// or kept in --pki-dir: a directory that already holds one keeps its CA and
// client certificate, so a daemon configured with them reconnects after a
// restart of the router.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/sys/ConsoleLogger.h"
#include "tessal/transport/testing/TestPki.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using TestSupport::TestPki;
using TestSupport::TestRouter;

const char* const kUsage =
    "usage: tessal-testrouter [options]\n"
    "  --tls-port N       TLS with bare messages (default: any free port)\n"
    "  --wss-port N       TLS with the WebSocket upgrade\n"
    "  --quic-port N      QUIC\n"
    "  --udp-port N       the shared-key UDP endpoint\n"
    "  --no-tls, --no-wss, --no-quic, --no-udp   leave that server out\n"
    "  --cert FILE --key FILE   the server's certificate and key (PEM)\n"
    "  --pki-dir DIR      keep the test PKI in DIR: the CA and client there are used\n"
    "                     again, made only when DIR holds none (keys mode 0600)\n"
    "  --mode echo|tap    stream data back to the link, or to the tap address\n"
    "  --tap HOST:PORT    where tap mode sends each stream's bytes (one datagram each)\n"
    "  --inject PORT:STREAMID   datagrams to 127.0.0.1:PORT go into that stream (repeatable)\n"
    "  --crypto-type N    UDP streaming cipher: 1, 2 AES-256, 3, 4 ChaCha20 (default 1)\n"
    "  --verbose          a line per message\n"
    "  --help             this text\n";

bool readFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    text = content.str();
    return static_cast<bool>(in) && !text.empty();
}

bool parsePort(const char* text, int& port) {
    uint32_t value = 0;
    if (!Utils::parseUint32(text, &value) || value > 65535) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// "HOST:PORT" with the port after the last ':' (an IPv6 host keeps its colons).
bool splitHostPort(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || !parsePort(text.c_str() + colon + 1, port) || port == 0) {
        return false;
    }
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return true;
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "tessal-testrouter: %s\n%s", what.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    TestRouter::Options options;
    std::string certificateFile;
    std::string keyFile;
    std::string pkiDirectory;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        int port = 0;
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if ((arg == "--tls-port" || arg == "--wss-port" || arg == "--quic-port" || arg == "--udp-port") &&
                   hasValue) {
            if (!parsePort(argv[++i], port)) {
                return usageError("bad port " + std::string(argv[i]));
            }
            const TestRouter::Server_t server = arg == "--tls-port"    ? TestRouter::svTls
                                                : arg == "--wss-port"  ? TestRouter::svWebSocket
                                                : arg == "--quic-port" ? TestRouter::svQuic
                                                                       : TestRouter::svUdp;
            options.fixedPorts[server] = port;
        } else if (arg == "--no-tls") {
            options.tls = false;
        } else if (arg == "--no-wss") {
            options.webSocket = false;
        } else if (arg == "--no-quic") {
            options.quic = false;
        } else if (arg == "--no-udp") {
            options.udp = false;
        } else if (arg == "--cert" && hasValue) {
            certificateFile = argv[++i];
        } else if (arg == "--key" && hasValue) {
            keyFile = argv[++i];
        } else if (arg == "--pki-dir" && hasValue) {
            pkiDirectory = argv[++i];
        } else if (arg == "--mode" && hasValue) {
            const std::string mode = argv[++i];
            if (mode != "echo" && mode != "tap") {
                return usageError("mode must be echo or tap");
            }
            options.streamMode = mode == "echo" ? TestRouter::smEcho : TestRouter::smTap;
        } else if (arg == "--tap" && hasValue) {
            if (!splitHostPort(argv[++i], options.tapHost, options.tapPort)) {
                return usageError("bad tap address " + std::string(argv[i]));
            }
        } else if (arg == "--inject" && hasValue) {
            const std::string value = argv[++i];
            const size_t colon = value.find(':');
            if (colon == std::string::npos || colon + 1 == value.size() ||
                !parsePort(value.substr(0, colon).c_str(), port)) {
                return usageError("bad injection " + value);
            }
            options.injectFixedPorts.push_back(port);
            options.injectStreams.push_back(value.substr(colon + 1));
        } else if (arg == "--crypto-type" && hasValue) {
            if (!parsePort(argv[++i], port) || port < 1 || port > 4) {
                return usageError("crypto type must be 1 to 4");
            }
            options.udpCryptoType = static_cast<uint16_t>(port);
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            return usageError("unknown argument " + arg);
        }
    }
    if (certificateFile.empty() != keyFile.empty()) {
        return usageError("--cert and --key go together");
    }
    if (!certificateFile.empty() &&
        (!readFile(certificateFile, options.certificatePem) || !readFile(keyFile, options.keyPem))) {
        return usageError("cannot read " + certificateFile + " or " + keyFile);
    }
    if (options.streamMode == TestRouter::smTap && options.tapPort == 0) {
        return usageError("tap mode needs --tap HOST:PORT");
    }
    options.logTraffic = verbose;
    options.observationLimit = 100;  // nobody reads them here

    // Stop signals are taken by sigwait below, so every thread blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ConsoleLogger logger("tessal-testrouter");
    logger.setMaxLevel(verbose ? ILogger::Debug : ILogger::Info);
    Logging::setLogger(&logger);

    const std::unique_ptr<const TestPki> pki =
        pkiDirectory.empty() ? std::make_unique<const TestPki>() : std::make_unique<const TestPki>(pkiDirectory);
    if (!pki->valid()) {
        std::fprintf(stderr, "tessal-testrouter: no test PKI: %s\n", pki->error().c_str());
        Logging::setLogger(nullptr);
        return 1;
    }
    options.pki = pki.get();
    TestRouter router(options);
    if (!router.start()) {
        std::fprintf(stderr, "tessal-testrouter: cannot start (a port taken, or the certificate refused)\n");
        Logging::setLogger(nullptr);
        return 1;
    }

    const std::string pkiPlace = pki->directory();
    std::printf("tessal-testrouter: serving on 127.0.0.1 and ::1\n");
    if (options.tls) {
        std::printf("  tls    %s\n", router.url(TestRouter::svTls).c_str());
    }
    if (options.webSocket) {
        std::printf("  wss    %s\n", router.url(TestRouter::svWebSocket).c_str());
    }
    if (options.quic) {
        std::printf("  quic   %s\n", router.url(TestRouter::svQuic).c_str());
    }
    if (options.udp) {
        std::printf("  udp    port %d (shared-key UDP streaming)\n", router.port(TestRouter::svUdp));
    }
    for (size_t i = 0; i < options.injectStreams.size(); ++i) {
        std::printf("  inject 127.0.0.1:%d -> stream \"%s\"\n", router.injectPort(i), options.injectStreams[i].c_str());
    }
    if (options.streamMode == TestRouter::smTap) {
        std::printf("  mode   tap to %s:%d\n", options.tapHost.c_str(), options.tapPort);
    } else {
        std::printf("  mode   echo\n");
    }
    if (certificateFile.empty()) {
        std::printf("  CA certificate      %s/ca.crt (%s)\n", pkiPlace.c_str(),
                    pki->reused() ? "kept from an earlier start" : "made now");
        std::printf("  client certificate  %s/client.crt (key %s/client.key)\n", pkiPlace.c_str(), pkiPlace.c_str());
    }
    std::printf("Ctrl-C stops it.\n");
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    router.stop();
    Logging::setLogger(nullptr);
    return 0;
}
