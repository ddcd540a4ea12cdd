#pragma once

// Test aid: the certificates a router link's tests need, made when the object
// is built and written as PEM files into a scratch directory that goes with
// it, or into a directory the caller names and keeps (the test router run by
// hand). Keys are P-256, quick to make; key files are readable by their owner
// only.
//
//   CA              "Tessal Test Root", signs the good server certificate,
//                   the other-name variant, the expired variant and the
//                   client certificate
//   unknown CA      "Tessal Unknown Root", signs only the unknown-CA variant
//   server          subjectAltName DNS:localhost, IP:127.0.0.1, IP:::1
//   other name      the same, but DNS:router.other.test only
//   unknown CA      like server, from the unknown CA
//   expired         like server, valid from two days ago to yesterday
//   self-signed     like server, signed by its own key
//   client          CN "tessal-test-leaf", for the link's side
//
// In a kept directory that already holds a CA and a client credential
// (ca.crt, ca.key, client.crt, client.key) those are taken again, so a peer
// that trusts the CA or presents the client certificate goes on working
// across restarts; the unknown CA and the server certificates are made anew
// from them. A directory holding none of the four gets a whole new set; one
// holding only some of them, or a CA or client that no longer serves
// (unreadable, expired, key not matching), is left as it is and the object
// is not valid (error() says why).
//
// Immutable once built: any thread may read it.

#include <memory>
#include <string>

#include "common/testing/ScratchDirectoryForTests.h"

namespace TestSupport {

class TestPki {
public:
    enum Server_t { spGood = 0, spOtherName = 1, spUnknownCa = 2, spExpired = 3, spSelfSigned = 4 };

    // A certificate with its key, as PEM text and as files in directory().
    struct Credential {
        std::string certificatePem;
        std::string keyPem;
        std::string certificateFile;
        std::string keyFile;
    };

    static constexpr const char* kServerName = "localhost";
    static constexpr const char* kOtherServerName = "router.other.test";

    TestPki();
    // The set kept in `directory` (made, mode 0700, when missing).
    explicit TestPki(const std::string& directory);
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // One set per process, made on first use (thread-safe), kept until exit.
    static const TestPki& shared();

    // False when anything could not be made or written.
    bool valid() const { return _valid; }
    // Why the object is not valid; empty when it is.
    const std::string& error() const { return _error; }
    // True when the CA and the client credential were taken from a kept
    // directory rather than made.
    bool reused() const { return _reused; }

    const std::string& directory() const { return _path; }
    const std::string& caPem() const { return _ca.certificatePem; }
    const std::string& caFile() const { return _ca.certificateFile; }
    const std::string& unknownCaPem() const { return _unknownCa.certificatePem; }
    const std::string& unknownCaFile() const { return _unknownCa.certificateFile; }
    const Credential& server(Server_t which = spGood) const;
    const Credential& client() const { return _client; }

private:
    void make(bool reuse);

    std::unique_ptr<ScratchDirectory> _scratch;  // null for a kept directory
    std::string _path;
    bool _valid = false;
    bool _reused = false;
    std::string _error;
    Credential _ca;
    Credential _unknownCa;
    Credential _servers[5];
    Credential _client;
};

}  // namespace TestSupport
