/*
 * Makes or reloads a test PKI on disk: a CA and a client certificate it signs, an unrelated CA,
 * and five server certificates that differ by name, issuer or validity. The default constructor
 * works in a fresh scratch directory. The directory constructor reuses a complete CA and client
 * set found there, checked for parsing, key match, expiry and signature, or writes a new one. The
 * unknown CA and the server certificates are made anew on every construction. Each credential
 * keeps both its PEM text and its file paths, and _valid and _error report the outcome.
 */
#include "tessal/transport/testing/TestPki.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/crypto/CryptoTestSupport.h"

namespace TestSupport {

namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return in make.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using PkiKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using PkiCertificate = std::unique_ptr<X509, CertificateDeleter>;

// Certificates are world-readable, keys the owner's only; the mode is set on a
// file an earlier run left behind as well.
bool writePkiFile(const std::string& path, const std::string& content, bool secret) {
    // open applies the mode only to a file it creates, and through the umask; fchmod sets it
    // exactly, also on an existing file.
    const mode_t mode = secret ? 0600 : 0644;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from done; a result of 0 or -1
    // stops it with ok false.
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // close runs even after a failed write, and its result counts too.
    return ::close(fd) == 0 && ok;
}

bool readPkiFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    text = content.str();
    // An empty file counts as unreadable, so a truncated kept file is reported rather than parsed.
    return static_cast<bool>(in) && !text.empty();
}

X509* certificateFromPem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // The memory BIO only views pem; a parse failure returns null.
    X509* certificate = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return certificate;
}

EVP_PKEY* keyFromPem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

// The names cover localhost and both loopback addresses.
const std::vector<std::string> kServerAltNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};

// The files that make a kept set reusable.
const char* const kKeptFiles[] = {"ca.crt", "ca.key", "client.crt", "client.key"};

}  // namespace

TestPki::TestPki() : _scratch(std::make_unique<ScratchDirectory>()), _path(_scratch->path()) {
    if (_path.empty()) {
        _error = "cannot make a scratch directory";
        return;
    }
    make(false);
}

TestPki::TestPki(const std::string& directory) : _path(directory) {
    std::error_code error;
    // create_directories returns true only when it made the directory, so only a new one is
    // narrowed to owner access.
    if (std::filesystem::create_directories(_path, error)) {
        std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                     error);
    }
    if (!std::filesystem::is_directory(_path, error)) {
        _error = "cannot make the directory " + _path;
        return;
    }
    // All four kept files present means reuse, none means a fresh set, and any other count is an
    // error, so a half-set is never overwritten. For example, ca.crt alone gives present 1 and
    // stops here.
    size_t present = 0;
    for (const char* name : kKeptFiles) {
        present += std::filesystem::exists(_path + "/" + name, error) ? 1 : 0;
    }
    if (present != 0 && present != std::size(kKeptFiles)) {
        _error = _path +
                 " holds only part of a test PKI (ca.crt, ca.key, client.crt, client.key): "
                 "complete it or remove it";
        return;
    }
    make(present != 0);
}

void TestPki::make(bool reuse) {
    bool ok = true;
    // Fills `out` from a certificate and its key; writes the files when asked.
    auto keep = [&](Credential& out, const std::string& name, X509* certificate, EVP_PKEY* key, bool write) {
        if (certificate == nullptr || key == nullptr) {
            ok = false;
            return;
        }
        out.certificatePem = CryptoTest::toPem(certificate);
        out.keyPem = CryptoTest::toPem(key);
        out.certificateFile = _path + "/" + name + ".crt";
        out.keyFile = _path + "/" + name + ".key";
        if (write) {
            ok = ok && writePkiFile(out.certificateFile, out.certificatePem, false) &&
                 writePkiFile(out.keyFile, out.keyPem, true);
        }
    };

    CryptoTest::CertificateOptions caOptions;
    caOptions.ca = true;
    // notAfterSecs counts from now, so the CA lasts 365 days and a kept set is accepted until the
    // expiry check below rejects it.
    caOptions.notAfterSecs = 86400L * 365;
    PkiKey caKey;
    PkiCertificate ca;
    PkiKey clientKey;
    PkiCertificate client;
    if (reuse) {
        // A credential read back: its files must parse, its key must be the
        // certificate's and it must still be valid.
        auto load = [&](const std::string& name, PkiCertificate& certificate, PkiKey& key) {
            std::string certificatePem;
            std::string keyPem;
            if (!readPkiFile(_path + "/" + name + ".crt", certificatePem) ||
                !readPkiFile(_path + "/" + name + ".key", keyPem)) {
                _error = "cannot read " + _path + "/" + name + ".crt or .key";
                return false;
            }
            certificate.reset(certificateFromPem(certificatePem));
            key.reset(keyFromPem(keyPem));
            if (!certificate || !key || X509_check_private_key(certificate.get(), key.get()) != 1) {
                _error = _path + "/" + name + ".crt and .key are not a certificate and its key";
                return false;
            }
            // X509_cmp_current_time returns 0 or less when notAfter is not later than now, and
            // also when the time cannot be compared.
            if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) <= 0) {
                _error = _path + "/" + name + ".crt has expired: remove " + _path + " to have a new test PKI made";
                return false;
            }
            return true;
        };
        if (!load("ca", ca, caKey) || !load("client", client, clientKey)) {
            return;
        }
        // Checks the client certificate's signature with the CA's key, so the pair really belongs
        // to this CA.
        if (X509_verify(client.get(), caKey.get()) != 1) {
            _error = _path + "/client.crt is not signed by " + _path + "/ca.crt";
            return;
        }
        // Reuse goes on to keep with write false, so the kept files stay untouched.
        _reused = true;
    } else {
        caKey.reset(CryptoTest::makeKey());
        ca.reset(CryptoTest::makeCertificate({{"CN", "Tessal Test Root"}}, {0x01}, caKey.get(), nullptr, nullptr,
                                             caOptions));
        clientKey.reset(CryptoTest::makeKey());
        // The client certificate is made only when the CA parts exist; otherwise it stays null and
        // keep clears ok.
        if (ca && caKey && clientKey) {
            client.reset(CryptoTest::makeCertificate({{"CN", "tessal-test-leaf"}}, {0x20}, clientKey.get(), ca.get(),
                                                     caKey.get()));
        }
    }
    keep(_ca, "ca", ca.get(), caKey.get(), !reuse);
    keep(_client, "client", client.get(), clientKey.get(), !reuse);
    if (!ok) {
        _error = "cannot make or write the test CA in " + _path;
        return;
    }

    // This second root shares nothing with ca, so a server certificate it signs fails verification
    // against ca.crt.
    PkiKey unknownKey(CryptoTest::makeKey());
    PkiCertificate unknown(CryptoTest::makeCertificate({{"CN", "Tessal Unknown Root"}}, {0x02}, unknownKey.get(),
                                                       nullptr, nullptr, caOptions));
    keep(_unknownCa, "unknown-ca", unknown.get(), unknownKey.get(), true);

    struct Variant {
        Server_t which;
        const char* name;
        std::vector<std::string> altNames;
        long notBefore;
        long notAfter;
        X509* issuer;
        EVP_PKEY* issuerKey;
    };
    // Validity is in seconds relative to now. Most certificates start an hour back and last 30
    // days. The expired one ran from two days ago to one day ago. The self-signed one has a null
    // issuer, as the roots do. The other-name one carries only kOtherServerName, so a client
    // asking for kServerName or localhost finds no match.
    const Variant variants[] = {
        {spGood, "server", kServerAltNames, -3600, 86400L * 30, ca.get(), caKey.get()},
        {spOtherName,
         "server-other-name",
         {std::string("DNS:") + kOtherServerName},
         -3600,
         86400L * 30,
         ca.get(),
         caKey.get()},
        {spUnknownCa, "server-unknown-ca", kServerAltNames, -3600, 86400L * 30, unknown.get(), unknownKey.get()},
        {spExpired, "server-expired", kServerAltNames, -2 * 86400L, -86400L, ca.get(), caKey.get()},
        {spSelfSigned, "server-self-signed", kServerAltNames, -3600, 86400L * 30, nullptr, nullptr},
    };
    // Serials: CA 0x01, unknown CA 0x02, client 0x20, and servers 0x10 to 0x14 in the order of the
    // variants.
    unsigned char serial = 0x10;
    for (const auto& v : variants) {
        CryptoTest::CertificateOptions options;
        options.subjectAltNames = v.altNames;
        options.notBeforeSecs = v.notBefore;
        options.notAfterSecs = v.notAfter;
        PkiKey key(CryptoTest::makeKey());
        PkiCertificate certificate(
            CryptoTest::makeCertificate({{"CN", kServerName}}, {serial++}, key.get(), v.issuer, v.issuerKey, options));
        keep(_servers[v.which], v.name, certificate.get(), key.get(), true);
    }
    // ok can also be cleared by the unknown CA or any variant, so _valid covers every certificate.
    _valid = ok;
    if (!ok) {
        _error = "cannot make or write the test certificates in " + _path;
    }
}

// A function-local static is built once, on the first call and with thread-safe initialisation,
// and lives until the program exits.
const TestPki& TestPki::shared() {
    static const TestPki pki;
    return pki;
}

// Five slots match the five variants made in make; any index outside 0 to 4 falls back to slot 0.
const TestPki::Credential& TestPki::server(Server_t which) const {
    const int index = static_cast<int>(which);
    return _servers[(index >= 0 && index < 5) ? index : 0];
}

}  // namespace TestSupport
