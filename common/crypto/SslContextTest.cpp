/*
 * Tests the TLS context helpers against a small generated PKI. It covers chain and key
 * installation and their error texts, the shared CA cache (hit, expiry and rebuild, seen through
 * log lines on stderr), and the validity-period check. A loopback handshake succeeds only when the
 * cached roots are added, and the FIPS context is checked in a child process. TearDown removes the
 * temporary files and deinitialises, so no test finds another test's cache.
 */
#include "common/crypto/SslContext.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/CryptoTestSupport.h"

namespace {

// A CA, a server certificate it signed (CN tessal-test-server) and the keys.
struct Pki {
    std::string caPem;
    std::string serverPem;
    std::string serverKeyPem;
    std::string otherKeyPem;
};

// Builds a root marked as a CA, a server certificate issued under it, and an unrelated key used
// for the mismatch case.
Pki makePki() {
    EVP_PKEY* caKey = CryptoTest::makeKey();
    X509* ca = CryptoTest::makeCertificate({{"CN", "Test Root"}}, {0x10}, caKey);
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = 1;
    // The root is signed again after the basic-constraints extension is added, so its signature
    // covers that extension.
    X509_add1_ext_i2d(ca, NID_basic_constraints, bc, 1, 0);
    BASIC_CONSTRAINTS_free(bc);
    X509_sign(ca, caKey, EVP_sha256());
    EVP_PKEY* serverKey = CryptoTest::makeKey();
    X509* server = CryptoTest::makeCertificate({{"CN", "tessal-test-server"}}, {0x11}, serverKey, ca, caKey);
    EVP_PKEY* otherKey = CryptoTest::makeKey();
    Pki pki{CryptoTest::toPem(ca), CryptoTest::toPem(server), CryptoTest::toPem(serverKey),
            CryptoTest::toPem(otherKey)};
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(otherKey);
    return pki;
}

class SslContextTest : public ::testing::Test {
protected:
    // Lines go to standard error as well, where the tests look for them.
    TestSupport::LogCapture _log{TestSupport::LogCapture::EchoToStderr};
    void SetUp() override { ASSERT_TRUE(CryptoTest::initialize()); }
    void TearDown() override {
        for (const auto& f : _files) {
            std::remove(f.c_str());
        }
        // Also frees the cached store, which the next test must not find.
        Crypto::deinitialize();
    }
    // Writes the content to a temporary file and records the path so TearDown removes it.
    std::string file(const std::string& content) {
        _files.push_back(CryptoTest::writeTempFile(content));
        return _files.back();
    }
    std::vector<std::string> _files;
};

// Counts only certificate objects, because a store may hold other object kinds as well.
size_t storeCertificateCount(X509_STORE* store) {
    size_t n = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)) != nullptr) {
            ++n;
        }
    }
    return n;
}

TEST_F(SslContextTest, CertificateChainAndKeyInstallation) {
    Pki pki = makePki();
    SSL_CTX* ctx = Crypto::newSslContext(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    std::string error;
    // Leaf first, then two more certificates: both become the extra chain.
    std::string bundle = pki.serverPem + pki.caPem + pki.caPem;
    ASSERT_TRUE(Crypto::useCertificateAndKey(ctx, bundle.c_str(), pki.serverKeyPem.c_str(), error)) << error;
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get_extra_chain_certs(ctx, &chain);
    // Both certificates after the leaf are installed as the extra chain; the repeated CA is not
    // merged.
    EXPECT_EQ(sk_X509_num(chain), 2);
    SSL_CTX_free(ctx);

    struct Case {
        std::string certificate;
        std::string key;
        bool ok;
        std::string error;
    };
    const std::vector<Case> cases = {
        {pki.serverPem, pki.otherKeyPem, false, "SSL_CTX_check_private_key() failed"},
        {pki.serverPem, "", true, ""},  // no key: nothing installed, nothing checked
        {"@certstore://nothing-here", "", false, ""},
        {pki.serverPem, "not a key", false, ""},
    };
    for (const auto& c : cases) {
        ctx = Crypto::newSslContext(TLS_client_method());
        error.clear();
        EXPECT_EQ(Crypto::useCertificateAndKey(ctx, c.certificate.c_str(), c.key.c_str(), error), c.ok);
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        } else if (!c.ok) {
            EXPECT_FALSE(error.empty());
        }
        SSL_CTX_free(ctx);
    }
}

TEST_F(SslContextTest, CaCacheIsSharedThenRebuilt) {
    Pki pki = makePki();
    // The missing path comes first. The cache still builds from the one loadable bundle and logs a
    // count of 1.
    std::vector<std::string> locations = {"/nonexistent/bundle.pem", file(pki.caPem)};
    Crypto::setTrustedRootCertificateLocations(&locations);
    EXPECT_EQ(*Crypto::trustedRootLocations(), locations);

    // Captures stderr around one append and returns the certificate count with the log text, which
    // tells a rebuild from a cache hit.
    auto appendOnce = [] {
        X509_STORE* store = X509_STORE_new();
        testing::internal::CaptureStderr();
        Crypto::appendCachedCaCertificates(store);
        std::string log = testing::internal::GetCapturedStderr();
        size_t n = storeCertificateCount(store);
        X509_STORE_free(store);
        return std::make_pair(n, log);
    };
    auto [n1, log1] = appendOnce();
    EXPECT_EQ(n1, 1U);
    EXPECT_NE(log1.find("rebuilding cache"), std::string::npos) << log1;
    EXPECT_NE(log1.find("cached 1 root CA certificates/bundles"), std::string::npos) << log1;
    // A second call within the lifetime must reuse the store rather than reload it.
    auto [n2, log2] = appendOnce();
    EXPECT_EQ(n2, 1U);
    EXPECT_NE(log2.find("using cached store"), std::string::npos) << log2;

    {
        std::lock_guard<std::mutex> guard(Crypto::cachedCaStore().lock);
        // Moves the build time back by more than the lifetime, under the same lock the code uses,
        // so the next call sees an expired cache without waiting.
        Crypto::cachedCaStore().builtAtMs -= Crypto::kCaCacheLifetimeMs + 1;
    }
    auto [n3, log3] = appendOnce();
    EXPECT_EQ(n3, 1U);
    EXPECT_NE(log3.find("cache expired - will rebuild"), std::string::npos) << log3;

    Crypto::CertificateList list;
    // The list owns its references; clearCertificateList releases them.
    Crypto::getCachedCaCertificates(list);
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(CryptoTest::toPem(list[0]), pki.caPem);
    Crypto::clearCertificateList(&list);

    // The platform defaults come back with null.
    Crypto::setTrustedRootCertificateLocations(nullptr);
    // Null clears the list and refills it with the 10 platform defaults, the same count
    // PlatformCaLocationsTest sees appended.
    EXPECT_EQ(Crypto::trustedRootLocations()->size(), 10U);
    EXPECT_EQ(Crypto::trustedRootLocations()->front(), "/etc/ssl/certs/ca-certificates.crt");
}

TEST_F(SslContextTest, NothingLoadableCachesNothing) {
    // A directory and a missing path: neither counts as loaded, so no store is ever cached.
    std::vector<std::string> locations = {"/tmp", "/nonexistent"};
    Crypto::setTrustedRootCertificateLocations(&locations);
    for (int round = 0; round < 2; ++round) {
        X509_STORE* store = X509_STORE_new();
        testing::internal::CaptureStderr();
        Crypto::appendCachedCaCertificates(store);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("failed to cache any root CA certificates"), std::string::npos) << log;
        EXPECT_NE(log.find("rebuilding cache"), std::string::npos) << log;  // tried again, whatever the age
        EXPECT_EQ(storeCertificateCount(store), 0U);
        X509_STORE_free(store);
    }
    // A null target store returns at once.
    Crypto::appendCachedCaCertificates(nullptr);
}

TEST_F(SslContextTest, ValidityPeriod) {
    struct Case {
        long notBefore;
        long notAfter;
        int expected;
    };
    // Offsets are in seconds. A window of one hour before to one hour after now gives 0, a start
    // one day ahead gives 1, and an end one day ago gives 2.
    const std::vector<Case> cases = {{-3600, 3600, 0}, {86400, 2 * 86400, 1}, {-2 * 86400, -86400, 2}};
    EVP_PKEY* key = CryptoTest::makeKey();
    for (const auto& c : cases) {
        X509* cert = CryptoTest::makeCertificate({{"CN", "v"}}, {0x01}, key);
        X509_gmtime_adj(X509_getm_notBefore(cert), c.notBefore);
        X509_gmtime_adj(X509_getm_notAfter(cert), c.notAfter);
        EXPECT_EQ(Crypto::checkCertificateValidityPeriod(cert), c.expected) << c.notBefore;
        X509_free(cert);
    }
    EVP_PKEY_free(key);
}

// One TLS server on 127.0.0.1 for one connection; the result of its accept.
class LoopbackTlsServer {
public:
    // The port is left 0, so the system picks a free loopback port, which getsockname reads back.
    LoopbackTlsServer(const Pki& pki) {
        _ctx = SSL_CTX_new(TLS_server_method());
        std::string error;
        EXPECT_TRUE(Crypto::useCertificateAndKey(_ctx, pki.serverPem.c_str(), pki.serverKeyPem.c_str(), error));
        _listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(_listener, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
        listen(_listener, 1);
        // Accepts one connection, handshakes, and writes two bytes, so the client can confirm a
        // read after the handshake.
        _thread = std::thread([this] {
            int fd = accept(_listener, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            SSL* ssl = SSL_new(_ctx);
            SSL_set_fd(ssl, fd);
            _accepted = SSL_accept(ssl) == 1;
            if (_accepted) {
                SSL_write(ssl, "ok", 2);
            }
            SSL_free(ssl);
            close(fd);
        });
    }
    // Joining first waits for the server thread to finish its single connection before the
    // listener and context are freed.
    ~LoopbackTlsServer() {
        _thread.join();
        close(_listener);
        SSL_CTX_free(_ctx);
    }
    uint16_t port() const { return _port; }

private:
    SSL_CTX* _ctx = nullptr;
    int _listener = -1;
    uint16_t _port = 0;
    std::thread _thread;
    bool _accepted = false;
};

bool connectAndHandshake(SSL_CTX* ctx, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return false;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // SSL_set1_host makes verification also require that the certificate name matches the server's
    // CN.
    SSL_set1_host(ssl, "tessal-test-server");
    // Success needs both a completed handshake and a verified chain, followed by the server's two
    // bytes.
    bool ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
    char buffer[2];
    ok = ok && SSL_read(ssl, buffer, 2) == 2;
    SSL_free(ssl);
    close(fd);
    return ok;
}

TEST_F(SslContextTest, LoopbackHandshakeTrustsOnlyTheConfiguredRoots) {
    Pki pki = makePki();
    std::vector<std::string> locations = {file(pki.caPem)};
    Crypto::setTrustedRootCertificateLocations(&locations);

    // The same client is set up twice, once with the cached roots and once without. Without the CA
    // in the client's store the chain cannot be verified, so the handshake must fail.
    for (bool trustCa : {true, false}) {
        LoopbackTlsServer server(pki);
        SSL_CTX* client = Crypto::newSslContext(TLS_client_method());
        ASSERT_NE(client, nullptr);
        // SSL_VERIFY_PEER makes a failed chain verification abort the handshake.
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
        if (trustCa) {
            Crypto::appendCachedCaCertificates(SSL_CTX_get_cert_store(client));
        }
        EXPECT_EQ(connectAndHandshake(client, server.port()), trustCa);
        SSL_CTX_free(client);
    }
}

TEST_F(SslContextTest, FipsContextsRefuseOlderProtocols) {
    // FIPS mode is enabled in a death-test child, so the test process itself never enters FIPS
    // mode. The exit codes tell the outcomes apart: 10 means enabling failed, 11 means no context,
    // 12 means the wrong minimum version, and 0 means TLS 1.3 was enforced.
    EXPECT_EXIT(
        {
            bool ok = Crypto::enableFipsMode(CryptoTest::fipsModuleDir(), nullptr, nullptr);
            int code = 10;
            if (ok) {
                code = 11;
                SSL_CTX* ctx = Crypto::newSslContext(TLS_client_method());
                if (ctx != nullptr) {
                    code = SSL_CTX_get_min_proto_version(ctx) == TLS1_3_VERSION ? 0 : 12;
                    SSL_CTX_free(ctx);
                }
            }
            std::_Exit(code);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
