#include "common/crypto/CertStore.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/base/UtilsText.h"
#include "common/crypto/CryptoTestSupport.h"
#include "common/crypto/Digester.h"
#include "common/crypto/Transformer.h"
#include "common/testing/ScratchDirectoryForTests.h"

namespace {

struct Identity {
    std::string certificatePem;
    std::string privateKeyPem;
};

Identity makeIdentity(const char* cn) {
    EVP_PKEY* key = CryptoTest::makeKey();
    X509* cert = CryptoTest::makeCertificate({{"CN", cn}}, {0x02}, key);
    Identity id{CryptoTest::toPem(cert), CryptoTest::toPem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Puts the SHA-256 of bytes 0-65 and the payload into bytes 66-97.
void fixDigest(std::vector<uint8_t>& image) {
    Crypto::Digester d;
    ASSERT_TRUE(d.initialize());
    d.update(image.data(), 66);
    if (image.size() > 98) {
        d.update(image.data() + 98, image.size() - 98);
    }
    ASSERT_TRUE(d.finalize());
    std::copy(d.getDigest(), d.getDigest() + 32, image.begin() + 66);
}

// A store image holding the document, encrypted as the writer does it under
// the empty password.
std::vector<uint8_t> imageOf(const std::string& document) {
    uint8_t salt[16] = {};
    std::string material = CertStore::buildKeyMaterial("", salt);
    std::unique_ptr<uint8_t[]> key;
    EXPECT_TRUE(Crypto::deriveKeyFromHexPassword(material.c_str(), key));
    auto enc = Crypto::newEncryptor(1, key.get(), 256);
    std::vector<uint8_t> image(98 + document.size() + 64, 0);
    size_t n = enc->transform(reinterpret_cast<const uint8_t*>(document.data()), document.size(), 0, image.data() + 98);
    EXPECT_GT(n, 0U);
    image.resize(98 + n);
    std::copy_n("Tessal CertStore", 16, image.begin());
    image[32] = 1;
    fixDigest(image);
    return image;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) {
        out.append(buffer, n);
    }
    pclose(p);
    return out;
}

class CertStoreTest : public ::testing::Test {
protected:
    // Lines go to standard error as well, where the tests look for them.
    TestSupport::LogCapture _log{TestSupport::LogCapture::EchoToStderr};
    void SetUp() override {
        // Started afresh with the store's own lookups, and ended in TearDown,
        // whatever ran before in this process.
        Crypto::deinitialize();
        ASSERT_TRUE(Crypto::initialize(&processCertStoreCertificateLookup, &processCertStorePrivateKeyLookup));
        ASSERT_FALSE(_scratch.path().empty());
        _dir = _scratch.path();
        unsetenv(CertStore::kKeyConstantVariable);
    }
    void TearDown() override {
        Crypto::deinitialize();
        unsetenv(CertStore::kKeyConstantVariable);
    }
    std::string path(const char* name) const { return _dir + "/" + name; }

    TestSupport::ScratchDirectory _scratch;
    std::string _dir;
};

TEST_F(CertStoreTest, KeyMaterialLayout) {
    uint8_t salt[16];
    for (int i = 0; i < 16; ++i) {
        salt[i] = static_cast<uint8_t>(i);
    }
    std::string material = CertStore::buildKeyMaterial("AB12", salt);
    uint8_t bytes[64];
    ASSERT_EQ(Utils::hexToBytes(CertStore::kDefaultKeyConstant, bytes), 64U);
    std::swap(bytes[11], bytes[12]);
    EXPECT_EQ(material, Utils::bytesToHex(bytes, 64) + "AB12" + "000102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(CertStore::buildKeyMaterial(nullptr, salt).size(), 128U + 32U);

    // The key constant is a setting; a malformed one gives no material.
    setenv(CertStore::kKeyConstantVariable, std::string(128, 'a').c_str(), 1);
    EXPECT_EQ(CertStore::buildKeyMaterial("", salt).substr(0, 22), std::string(22, 'A'));
    setenv(CertStore::kKeyConstantVariable, "abcd", 1);
    EXPECT_EQ(CertStore::buildKeyMaterial("", salt), "");
}

TEST_F(CertStoreTest, FileLayoutCheckedByAnIndependentScript) {
    Identity id = makeIdentity("store-a");
    CertStore store;
    ASSERT_TRUE(store.create(path("s.tcs").c_str(), "A1B2"));
    ASSERT_TRUE(store.setCertificate("a", id.certificatePem.c_str(), id.privateKeyPem.c_str(), "-ca x"));
    ASSERT_TRUE(store.setKvPair("nothing", "x"));  // unknown key: nothing added

    std::vector<uint8_t> image = readFile(path("s.tcs"));
    ASSERT_GT(image.size(), 98U);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 16), "Tessal CertStore");
    EXPECT_EQ(image[32], 1);
    EXPECT_EQ(image[33], 0);
    struct stat st {};
    ASSERT_EQ(stat(path("s.tcs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    const std::string script = R"PY(
import hashlib, subprocess, sys
data = open(sys.argv[1], 'rb').read()
header, payload = data[:98], data[98:]
assert hashlib.sha256(header[:66] + payload).digest() == header[66:98], 'digest'
constant = bytearray.fromhex(sys.argv[2])
constant[11], constant[12] = constant[12], constant[11]
material = bytes(constant).hex().upper() + sys.argv[3] + header[50:66].hex().upper()
key = hashlib.pbkdf2_hmac('sha1', bytes.fromhex(material), b'5e0c7a91-3b2d-4f86-9a1c-e7d4b0f2c863', 15000, 32)
plain = subprocess.run([sys.argv[4], 'enc', '-d', '-aes-256-cbc', '-K', key.hex(), '-iv', payload[:16].hex()],
                       input=payload[16:], capture_output=True, env={'LD_LIBRARY_PATH': sys.argv[5]}, check=True).stdout
sys.stdout.write(plain.decode())
)PY";
    std::string scriptPath = path("check.py");
    std::ofstream(scriptPath) << script;
    std::string json =
        run(std::string("python3 '") + scriptPath + "' '" + path("s.tcs") + "' " + CertStore::kDefaultKeyConstant +
            " A1B2 '" + TESSAL_OPENSSL_TOOL + "' '" + TESSAL_OPENSSL_LIBDIR + "'");
    ASSERT_EQ(json.rfind(R"({"certificates":[{"certificatePem":")", 0), 0U) << json;
    EXPECT_NE(json.find(R"("id":"a","privateKeyPem":"-----BEGIN PRIVATE KEY-----)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("tags":"-ca x"}],"id":"{)"), std::string::npos) << json;
    EXPECT_EQ(json.substr(json.size() - 9), R"("kvp":[]})") << json;
}

TEST_F(CertStoreTest, ReopenKeepsDocumentAndEverySaveIsFresh) {
    Identity a = makeIdentity("a");
    Identity b = makeIdentity("b");
    CertStore store;
    ASSERT_TRUE(store.create(path("s.tcs").c_str(), ""));
    ASSERT_TRUE(store.setCertificate("a", a.certificatePem.c_str(), nullptr, "one"));
    ASSERT_TRUE(store.setCertificate("b", b.certificatePem.c_str(), b.privateKeyPem.c_str(), nullptr));
    std::vector<uint8_t> first = readFile(path("s.tcs"));
    ASSERT_TRUE(store.save());
    std::vector<uint8_t> second = readFile(path("s.tcs"));
    ASSERT_EQ(first.size(), second.size());
    EXPECT_FALSE(std::equal(first.begin() + 50, first.begin() + 66, second.begin() + 50));   // salt
    EXPECT_FALSE(std::equal(first.begin() + 98, first.begin() + 114, second.begin() + 98));  // IV
    EXPECT_FALSE(std::equal(first.begin() + 66, first.begin() + 98, second.begin() + 66));   // digest

    ConfigurationObjects::CertStoreDescriptor before;
    ASSERT_TRUE(store.getDescriptor(before, true));
    EXPECT_EQ(before.id.size(), 38U);  // braced identifier given at the first save

    for (const auto& image : {first, second}) {
        CertStore reopened;
        ASSERT_TRUE(reopened.loadFromMemory(image.data(), image.size(), ""));
        ConfigurationObjects::CertStoreDescriptor after;
        ASSERT_TRUE(reopened.getDescriptor(after, true));
        after.fileName = before.fileName;
        EXPECT_EQ(after.serialize(), before.serialize());
    }

    CertStore reopened;
    ASSERT_TRUE(reopened.load(path("s.tcs").c_str(), ""));
    std::string pem;
    EXPECT_TRUE(reopened.getPrivateKeyPemById("a", pem));
    EXPECT_EQ(pem, "");  // no key: found, empty
    EXPECT_TRUE(reopened.getPrivateKeyPemById("b", pem));
    EXPECT_EQ(pem, b.privateKeyPem);
    EXPECT_TRUE(reopened.getCertificatePemById("a", pem));
    EXPECT_EQ(pem, a.certificatePem);
    EXPECT_FALSE(reopened.getCertificatePemById("A", pem));  // case-sensitive
    EXPECT_EQ(pem, "");
    EXPECT_EQ(reopened.getFileName(), path("s.tcs"));
}

TEST_F(CertStoreTest, PairsSurviveSaveAndReopen) {
    writeFile(
        path("kv.tcs"),
        imageOf(R"({"id":"{p}","kvp":[{"key":"a","value":"1"},{"key":"b","value":"2"},{"key":"c","value":"3"}]})"));
    CertStore store;
    ASSERT_TRUE(store.load(path("kv.tcs").c_str(), ""));
    EXPECT_FALSE(store.setKvPair("", "v"));
    EXPECT_FALSE(store.setKvPair(nullptr, "v"));
    EXPECT_TRUE(store.setKvPair("a", "changed"));
    EXPECT_TRUE(store.setKvPair("b", ""));
    EXPECT_TRUE(store.setKvPair("x", "new"));  // unknown: nothing added
    ASSERT_TRUE(store.save());

    CertStore reopened;
    ASSERT_TRUE(reopened.load(path("kv.tcs").c_str(), ""));
    ConfigurationObjects::CertStoreDescriptor d;
    ASSERT_TRUE(reopened.getDescriptor(d, false));
    EXPECT_EQ(d.id, "{p}");
    ASSERT_EQ(d.kvp.size(), 2U);
    EXPECT_EQ(d.kvp[0].key + "=" + d.kvp[0].value, "a=changed");
    EXPECT_EQ(d.kvp[1].key + "=" + d.kvp[1].value, "c=3");
}

TEST_F(CertStoreTest, OpeningFailures) {
    CertStore store;
    ASSERT_TRUE(store.create(path("good.tcs").c_str(), "AA"));
    Identity id = makeIdentity("c");
    ASSERT_TRUE(store.setCertificate("c", id.certificatePem.c_str(), nullptr, nullptr));
    const std::vector<uint8_t> good = readFile(path("good.tcs"));

    auto modified = [&](auto change) {
        std::vector<uint8_t> image = good;
        change(image);
        return image;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        const char* password;
        const char* message;
    };
    std::vector<uint8_t> empty98(98, 0);
    std::copy_n("Tessal CertStore", 16, empty98.begin());
    empty98[32] = 1;
    fixDigest(empty98);
    const std::vector<Case> cases = {
        {"97 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 97), "AA", "Invalid certstore file size"},
        {"magic", modified([](auto& i) { i[0] = 't'; }), "AA", "Not an Tessal CertStore"},
        {"version 2", modified([](auto& i) { i[32] = 2; }), "AA", "Unsupported certstore version"},
        {"reserved byte", modified([](auto& i) { i[20] ^= 1; }), "AA", "CertStore has been corrupted"},
        {"salt byte", modified([](auto& i) { i[55] ^= 1; }), "AA", "CertStore has been corrupted"},
        {"payload byte", modified([](auto& i) { i[120] ^= 1; }), "AA", "CertStore has been corrupted"},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 16), "AA", "CertStore has been corrupted"},
        {"wrong password", good, "AB", "Cannot decrypt certstore"},
        {"odd password", good, "A", "Password failure"},
        {"non-hex password", good, "zz", "Password failure"},
    };
    for (const auto& c : cases) {
        CertStore s;
        ASSERT_TRUE(s.create(path("other.tcs").c_str(), ""));
        testing::internal::CaptureStderr();
        bool ok = s.loadFromMemory(c.image.data(), c.image.size(), c.password);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
        EXPECT_FALSE(s.isValid()) << c.name;
    }

    // A header-only file with a matching digest is an empty store under any
    // password; reserved and flags bytes are not examined.
    std::vector<uint8_t> flagged = empty98;
    flagged[33] = 7;
    flagged[40] = 9;
    fixDigest(flagged);
    for (const char* password : {"", "not hex at all", "AA"}) {
        CertStore s;
        ASSERT_TRUE(s.loadFromMemory(flagged.data(), flagged.size(), password)) << password;
        ConfigurationObjects::CertStoreDescriptor d;
        ASSERT_TRUE(s.getDescriptor(d, false));
        EXPECT_EQ(d.version, 1);
        EXPECT_EQ(d.flags, 7);
    }
}

TEST_F(CertStoreTest, DocumentProblemsInsideAValidFile) {
    // An element whose certificate text is an empty string refuses the open;
    // one whose id member is missing drops the list.
    struct Case {
        std::string certificates;
        bool opens;
        size_t count;
        const char* message;
    };
    std::string pem = makeIdentity("d").certificatePem;
    std::string escaped;
    for (char ch : pem) {
        if (ch == '\n') {
            escaped += "\\n";
        } else {
            escaped += ch;
        }
    }
    const std::vector<Case> cases = {
        {R"([{"id":"x","certificatePem":")" + escaped + R"("}])", true, 1, "loaded 'x'"},
        {R"([{"certificatePem":")" + escaped + R"("}])", true, 0, ""},
        {R"([{"id":"","certificatePem":")" + escaped + R"("}])", false, 0, "Certificate has no ID"},
        {R"([{"id":"x","certificatePem":""}])", false, 0, "Certificate has no content"},
        {R"([{"id":"x","certificatePem":"garbage"}])", false, 0, "Certificate and/or keys could not be loaded ["},
    };
    for (const auto& c : cases) {
        std::string document = R"({"id":"{i}","certificates":)" + c.certificates + "}";
        std::vector<uint8_t> image = imageOf(document);

        CertStore s;
        testing::internal::CaptureStderr();
        bool ok = s.loadFromMemory(image.data(), image.size(), "");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.opens) << c.certificates.substr(0, 40) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        ConfigurationObjects::CertStoreDescriptor d;
        EXPECT_EQ(s.getDescriptor(d, false), c.opens);
        EXPECT_EQ(d.certificates.size(), c.count);
    }
}

TEST_F(CertStoreTest, KeyConstantSettingSeparatesStores) {
    CertStore store;
    ASSERT_TRUE(store.create(path("s.tcs").c_str(), ""));
    Identity id = makeIdentity("k");
    ASSERT_TRUE(store.setCertificate("k", id.certificatePem.c_str(), nullptr, nullptr));

    setenv(CertStore::kKeyConstantVariable, std::string(128, 'b').c_str(), 1);
    CertStore other;
    EXPECT_FALSE(other.load(path("s.tcs").c_str(), ""));
    ASSERT_TRUE(store.save());  // now written under the operator's key
    EXPECT_TRUE(other.load(path("s.tcs").c_str(), ""));
    unsetenv(CertStore::kKeyConstantVariable);
    EXPECT_FALSE(other.load(path("s.tcs").c_str(), ""));
}

TEST_F(CertStoreTest, ElementsKeepTheirOrderAndTagsMatchExactly) {
    Identity a = makeIdentity("a"), b = makeIdentity("b"), c = makeIdentity("c");
    CertStore store;
    ASSERT_TRUE(store.create(path("s.tcs").c_str(), ""));
    ASSERT_TRUE(store.setCertificate("a", a.certificatePem.c_str(), nullptr, "-ca, -cadefault;blue"));
    ASSERT_TRUE(store.setCertificate("b", b.certificatePem.c_str(), nullptr, "-cadefault\tred"));
    ASSERT_TRUE(store.setCertificate("c", c.certificatePem.c_str(), nullptr, ""));
    ASSERT_TRUE(store.setCertificate("a", c.certificatePem.c_str(), nullptr, "-ca,-enginedefault"));  // replaced

    auto order = [&] {
        ConfigurationObjects::CertStoreDescriptor d;
        EXPECT_TRUE(store.getDescriptor(d, false));
        std::string ids;
        for (const auto& e : d.certificates) {
            ids += e.id;
            EXPECT_TRUE(e.certificatePem.empty());
        }
        return ids;
    };
    EXPECT_EQ(order(), "abc");

    struct TagCase {
        const char* tag;
        std::vector<std::string> ids;
    };
    ASSERT_TRUE(store.setCertificateTags("a", "-ca, -cadefault;blue"));
    const std::vector<TagCase> cases = {
        {"-ca", {"a"}},  {"-cadefault", {"b", "a"}},
        {"blue", {"a"}}, {"red", {"b"}},
        {"-ca,", {}},    {"Blue", {}},
        {"", {}},        {nullptr, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got = store.getIdsOfElementsWithTag(c.tag);
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.ids;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << (c.tag ? c.tag : "null");
    }
    EXPECT_EQ(store.getIdsOfElementsWithAnyTag({"-ca", "-cadefault"}), (std::set<std::string>{"a", "b"}));
    std::string first;
    EXPECT_TRUE(store.getIdOfFirstElementWithTag("-cadefault", first));
    EXPECT_EQ(first, "a");
    EXPECT_FALSE(store.getIdOfFirstElementWithTag("none", first));
    EXPECT_EQ(first, "");

    ASSERT_TRUE(store.deleteCertificate("b"));
    EXPECT_EQ(order(), "ac");
    ASSERT_TRUE(store.setCertificate("d", a.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_EQ(order(), "acd");

    const std::vector<std::pair<std::function<bool()>, const char*>> failures = {
        {[&] { return store.setCertificate("", a.certificatePem.c_str(), nullptr, nullptr); }, "No or invalid ID"},
        {[&] { return store.setCertificate("x", "garbage", nullptr, nullptr); },
         "Certificate and/or keys could not be loaded ["},
        {[&] { return store.setCertificate("x", nullptr, nullptr, nullptr); },
         "Certificate and/or keys could not be loaded []"},
        {[&] { return store.setCertificateTags(nullptr, "t"); }, "No or invalid ID"},
        {[&] { return store.setCertificateTags("zz", "t"); }, "Element 'zz' not found"},
        {[&] { return store.deleteCertificate("zz"); }, "Certificate 'zz' not found"},
        {[&] { return store.setCertificateFromPkcs12("p", reinterpret_cast<const uint8_t*>("xx"), 2, "", nullptr); },
         "Certificate and/or keys could not be loaded ["},
    };
    for (const auto& [call, message] : failures) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(call());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(message), std::string::npos) << message << " / " << log;
    }
    EXPECT_EQ(order(), "acd");
}

TEST_F(CertStoreTest, ClosedStoreFindsNothing) {
    CertStore store;
    std::string out = "stale";
    EXPECT_FALSE(store.getCertificatePemById("a", out));
    EXPECT_EQ(out, "");
    out = "stale";
    EXPECT_FALSE(store.getPrivateKeyPemById("a", out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(store.getIdOfFirstElementWithTag("t", out));
    EXPECT_TRUE(store.getIdsOfElementsWithTag("t").empty());
    ConfigurationObjects::CertStoreDescriptor d;
    d.id = "stale";
    d.version = 3;
    EXPECT_FALSE(store.getDescriptor(d, true));
    EXPECT_EQ(d.id, "");
    EXPECT_EQ(d.version, 0);
    EXPECT_FALSE(store.setCertificateTags("a", "t"));
    EXPECT_FALSE(store.setKvPair("k", "v"));
    EXPECT_FALSE(store.save());

    // An empty file name: the save is refused, the empty store is open.
    EXPECT_FALSE(store.create("", ""));
    EXPECT_TRUE(store.isValid());
    EXPECT_TRUE(store.getDescriptor(d, false));
}

TEST_F(CertStoreTest, FailedLoadKeepsTheOpenStoreAndItsFile) {
    Identity id = makeIdentity("keep");
    CertStore store;
    ASSERT_TRUE(store.create(path("s.tcs").c_str(), ""));
    ASSERT_TRUE(store.setCertificate("keep", id.certificatePem.c_str(), nullptr, nullptr));

    writeFile(path("short.tcs"), std::vector<uint8_t>(50, 0));
    for (const std::string& bad : {path("missing.tcs"), path("short.tcs")}) {
        EXPECT_FALSE(store.load(bad.c_str(), ""));
        EXPECT_TRUE(store.isValid());
        EXPECT_EQ(store.getFileName(), path("s.tcs"));
        std::string pem;
        EXPECT_TRUE(store.getCertificatePemById("keep", pem));
    }
    // The next change goes to the store's own file, not to the failed one.
    ASSERT_TRUE(store.setCertificateTags("keep", "t"));
    EXPECT_EQ(readFile(path("short.tcs")).size(), 50U);
    EXPECT_EQ(access(path("missing.tcs").c_str(), F_OK), -1);

    // A file that is read but refused closes the store; its name stays.
    std::vector<uint8_t> image = readFile(path("s.tcs"));
    image[100] ^= 1;
    writeFile(path("bad.tcs"), image);
    EXPECT_FALSE(store.load(path("bad.tcs").c_str(), ""));
    EXPECT_FALSE(store.isValid());
    EXPECT_EQ(store.getFileName(), path("s.tcs"));
}

TEST_F(CertStoreTest, FailedSaveLeavesTheOldFileWhole) {
    Identity id = makeIdentity("old");
    CertStore store;
    ASSERT_TRUE(store.create(path("s.tcs").c_str(), ""));
    ASSERT_TRUE(store.setCertificate("old", id.certificatePem.c_str(), nullptr, nullptr));
    const std::vector<uint8_t> before = readFile(path("s.tcs"));

    // Writes fail part way once the file would pass the size limit.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = before.size() + 100;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Identity big = makeIdentity("new");
    testing::internal::CaptureStderr();
    bool ok = store.setCertificate("new", big.certificatePem.c_str(), nullptr, "lots of tags");
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("Cannot write to '" + path("s.tcs") + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("General failure while trying to put certificate 'new'"), std::string::npos) << log;
    EXPECT_EQ(readFile(path("s.tcs")), before);
    EXPECT_EQ(run("ls '" + _dir + "' | wc -l"), "1\n");  // no temporary file left behind
    std::string pem;
    EXPECT_TRUE(store.getCertificatePemById("new", pem));  // kept in memory

    CertStore reopened;
    ASSERT_TRUE(reopened.load(path("s.tcs").c_str(), ""));
    EXPECT_TRUE(reopened.getCertificatePemById("old", pem));
    EXPECT_FALSE(reopened.getCertificatePemById("new", pem));

    // An unwritable path: every change stays in memory.
    CertStore elsewhere;
    EXPECT_FALSE(elsewhere.create(path("no-such-dir/s.tcs").c_str(), ""));
    EXPECT_TRUE(elsewhere.isValid());
    EXPECT_FALSE(elsewhere.setCertificate("x", id.certificatePem.c_str(), nullptr, "a"));
    EXPECT_FALSE(elsewhere.setCertificateTags("x", "b"));
    ConfigurationObjects::CertStoreDescriptor d;
    ASSERT_TRUE(elsewhere.getDescriptor(d, false));
    ASSERT_EQ(d.certificates.size(), 1U);
    EXPECT_EQ(d.certificates[0].tags, "b");
    EXPECT_FALSE(elsewhere.deleteCertificate("x"));
    ASSERT_TRUE(elsewhere.getDescriptor(d, false));
    EXPECT_TRUE(d.certificates.empty());
}

// A save killed half way leaves its temporary file; the next save of the
// store removes such files once they are stale, and nothing else.
TEST_F(CertStoreTest, SaveRemovesStaleTemporariesOfItsStore) {
    Identity id = makeIdentity("tmp");
    CertStore store;
    ASSERT_TRUE(store.create(path("s.tcs").c_str(), ""));
    struct Case {
        const char* name;
        bool stale;  // last written an hour ago
        bool removed;
    };
    const std::vector<Case> cases = {
        {"s.tcs.Ab12Cd", true, true},       // left by a killed save
        {"s.tcs.Xy34Zw", false, false},     // a save running elsewhere right now
        {"s.tcs.bak", true, false},         // not the pattern
        {"s.tcs.Ab12Cd.x", true, false},    // not the pattern
        {"other.tcs.Ab12Cd", true, false},  // another store's
    };
    for (const Case& c : cases) {
        std::ofstream(path(c.name)) << "partial";
        if (c.stale) {
            const time_t hourAgo = time(nullptr) - 3600;
            struct timeval times[2] = {{hourAgo, 0}, {hourAgo, 0}};
            ASSERT_EQ(utimes(path(c.name).c_str(), times), 0);
        }
    }
    ASSERT_TRUE(store.setCertificate("tmp", id.certificatePem.c_str(), nullptr, nullptr));
    for (const Case& c : cases) {
        struct stat st;
        EXPECT_EQ(stat(path(c.name).c_str(), &st) != 0, c.removed) << c.name;
    }
    CertStore reopened;
    EXPECT_TRUE(reopened.load(path("s.tcs").c_str(), ""));
}

TEST_F(CertStoreTest, ReferencesAreStoredAsThePemTheyName) {
    Identity id = makeIdentity("ref");
    CertStore& global = processCertStore();
    ASSERT_TRUE(global.create(path("global.tcs").c_str(), ""));
    ASSERT_TRUE(global.setCertificate("base", id.certificatePem.c_str(), id.privateKeyPem.c_str(), nullptr));
    ASSERT_TRUE(global.setCertificate("copy", "@certstore://base", "@certstore://base", nullptr));
    std::string pem;
    ASSERT_TRUE(global.getCertificatePemById("copy", pem));
    EXPECT_EQ(pem, id.certificatePem);
    ASSERT_TRUE(global.getPrivateKeyPemById("copy", pem));
    EXPECT_EQ(pem, id.privateKeyPem);

    // The saved store reopens on its own.
    CertStore reopened;
    global.close();
    EXPECT_TRUE(reopened.load(path("global.tcs").c_str(), ""));
    EXPECT_TRUE(global.load(path("global.tcs").c_str(), ""));

    // A reference to nothing is refused.
    EXPECT_FALSE(global.setCertificate("bad", "@certstore://none", nullptr, nullptr));
    global.close();
}

}  // namespace
