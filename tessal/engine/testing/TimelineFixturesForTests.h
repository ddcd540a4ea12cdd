#pragma once

// Test aid for the database and timeline tests: a signing identity, a
// notifier that records what it is told, a started "slowIo", a database with
// the engine's schema under a scratch directory, and a timeline manager on
// all of them. Also the checks of signed event files with the OpenSSL tool.

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto/CryptoTestSupport.h"
#include "common/exec/TaskExecutor.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/engine/timeline/DbUtils.h"
#include "tessal/engine/timeline/Timeline.h"
#include "tessal/engine/timeline/TimelineManager.h"
#include "tessal/group/IGroupTimelineEventNotifier.h"

namespace TimelineTest {

struct Identity {
    std::string certificate;
    std::string privateKey;
};

// A fresh P-256 certificate and key. The crypto layer must be started.
inline Identity makeIdentity(const char* commonName = "timeline") {
    EVP_PKEY* key = CryptoTest::makeKey();
    X509* cert = CryptoTest::makeCertificate({{"CN", commonName}}, {0x05}, key);
    Identity id{CryptoTest::toPem(cert), CryptoTest::toPem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

class RecordingNotifier : public IGroupTimelineEventNotifier {
public:
    struct Call {
        std::string kind;  // "started", "updated", "ended", "groomed"
        std::string id;
        std::string content;
    };
    void onGroupTimelineEventStarted(const char* id, const char* content, const char*) override {
        add("started", id, content);
    }
    void onGroupTimelineEventUpdated(const char* id, const char* content, const char*) override {
        add("updated", id, content);
    }
    void onGroupTimelineEventEnded(const char* id, const char* content, const char*) override {
        add("ended", id, content);
    }
    void onGroupTimelineGroomed(const char* id, const char* content, const char*) override {
        add("groomed", id, content);
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> guard(_lock);
        return _calls;
    }
    std::vector<Call> callsOf(const std::string& kind) {
        std::vector<Call> out;
        for (const auto& c : calls()) {
            if (c.kind == kind) {
                out.push_back(c);
            }
        }
        return out;
    }

private:
    void add(const char* kind, const char* id, const char* content) {
        std::lock_guard<std::mutex> guard(_lock);
        _calls.push_back({kind, id != nullptr ? id : "", content != nullptr ? content : ""});
    }
    std::mutex _lock;
    std::vector<Call> _calls;
};

inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> hexDecode(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

#ifdef TESSAL_OPENSSL_TOOL
// Checks with the stock OpenSSL tool that signatureHex is a SHA-256 signature
// of data by the key of the certificate PEM.
inline bool opensslVerifies(const std::string& certificatePem, const std::vector<uint8_t>& data,
                            const std::string& signatureHex, const std::string& workDirectory) {
    const std::string cert = workDirectory + "/check-cert.pem";
    const std::string pub = workDirectory + "/check-pub.pem";
    const std::string dataFile = workDirectory + "/check-data.bin";
    const std::string sigFile = workDirectory + "/check-sig.bin";
    writeBytes(cert, std::vector<uint8_t>(certificatePem.begin(), certificatePem.end()));
    writeBytes(dataFile, data);
    writeBytes(sigFile, hexDecode(signatureHex));
    std::string output;
    if (!CryptoTest::runOpenSslTool("x509 -in '" + cert + "' -pubkey -noout -out '" + pub + "'", output)) {
        return false;
    }
    return CryptoTest::runOpenSslTool(
               "dgst -sha256 -verify '" + pub + "' -signature '" + sigFile + "' '" + dataFile + "'", output) &&
           output.find("Verified OK") != std::string::npos;
}
#endif

// A signed ".wav": the "cert" chunk's text, the bytes from offset 8 up to the
// "sig " chunk and the "sig " chunk's text. False when the file has no such
// chunks.
inline bool splitSignedRiff(const std::vector<uint8_t>& file, std::string& certificate, std::vector<uint8_t>& signedBytes,
                            std::string& signatureHex) {
    size_t at = 12;
    bool found = false;
    while (at + 8 <= file.size()) {
        const uint32_t size = file[at + 4] | (file[at + 5] << 8) | (file[at + 6] << 16) |
                              (static_cast<uint32_t>(file[at + 7]) << 24);
        const std::string code(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at) + 4);
        const auto content = file.begin() + static_cast<long>(at) + 8;
        if (code == "cert") {
            certificate.assign(content, content + size);
            certificate.resize(std::strlen(certificate.c_str()));
        } else if (code == "sig ") {
            signatureHex.assign(content, content + size);
            signatureHex.resize(std::strlen(signatureHex.c_str()));
            signedBytes.assign(file.begin() + 8, file.begin() + static_cast<long>(at));
            found = true;
        }
        at += 8 + size;
    }
    return found && !certificate.empty();
}

// A database with the engine's schema, "slowIo" and a manager configured on
// them with a signing identity, under one scratch directory.
struct Bench {
    TestSupport::ScratchDirectory scratch;
    std::string root;
    TaskExecutor slowIo;
    sqlite3* db = nullptr;
    std::atomic<bool> dirty{false};
    RecordingNotifier notifier;
    Identity identity;
    ConfigurationObjects::EnginePolicyTimelines policy;
    TimelineManager* manager = nullptr;
    // The manager's steady clock in ms when set (before start).
    std::function<int64_t()> clock;

    Bench() {
        root = scratch.path() + "/timelines";
        slowIo.setName("slowIo");
        slowIo.start();
        DbUtils::openConnection((scratch.path() + "/engine.sqlite").c_str(), &db);
        DbUtils::createSchema(db);
        // Tests need no durability across a power loss.
        DbUtils::exec(db, nullptr, nullptr, "PRAGMA synchronous = OFF;", nullptr);
        identity = makeIdentity();
        policy.storageRoot = root;
        policy.security.certificate = identity.certificate;
        policy.security.key = identity.privateKey;
    }
    ~Bench() {
        delete manager;
        slowIo.stop();
        sqlite3_close(db);
    }

    // A manager on the bench's policy, started.
    TimelineManager& start(bool maintenance = false, bool withDatabase = true) {
        delete manager;
        manager = new TimelineManager();
        manager->setExecutor(&slowIo);
        manager->setNodeId("{node}");
        manager->setEventNotifier(&notifier);
        manager->setDatabaseDirtyFlag(&dirty);
        if (clock) {
            manager->setClock(clock);
        }
        manager->configure(&policy, withDatabase ? db : nullptr, maintenance);
        manager->start();
        return *manager;
    }

    // Waits until every task posted to "slowIo" so far has run.
    void drain() { slowIo.submitAndWait("drain", [] {}); }

    uint64_t rowCount(const std::string& where = "") {
        uint64_t count = 0;
        DbUtils::queryCount(db, ("SELECT COUNT(*) FROM timeline_events" + where).c_str(), "n", count);
        return count;
    }
};

}  // namespace TimelineTest
