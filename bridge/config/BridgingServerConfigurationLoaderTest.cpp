/*
 * Exercises loadBridgingServerConfiguration end to end. Each test writes a JSON document into a
 * scratch directory, loads it into a BridgingServerConfiguration, and checks both the resulting
 * fields and the lines the log captured. The fixture's load helper always supplies the required
 * "enginePolicy" member, so a test passes only the members that follow it, each starting with a
 * comma. The tests cover the generated id and defaults, the logged reasons for unreadable files,
 * id cleaning, placeholder expansion and overrides, completion of election nodes from daemon-wide
 * settings, the configuration hash, and the default interface check. They also cover the keltohub
 * override file, whose result is held process-wide.
 */
#include "bridge/config/BridgingServerConfigurationLoader.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/UtilsCrypto.h"
#include "common/net/UtilsSockets.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

namespace ConfigurationObjects {
namespace {

using TestSupport::LogCapture;

// gtest builds a new fixture for every test, so each test starts with its own scratch directory
// and an empty log capture.
class BridgingServerConfigurationLoaderTest : public ::testing::Test {
protected:
    // Writes `text` to a file of the scratch directory and returns its path.
    std::string file(const std::string& name, const std::string& text) {
        std::string path = _scratch.file(name);
        // Binary mode writes the bytes exactly as given, so a text with an embedded NUL reaches
        // the file whole.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Loads a document holding the engine policy and `rest`.
    bool load(const std::string& rest, BridgingServerConfiguration& c,
              const std::optional<std::string>& idOverride = std::nullopt,
              const std::optional<std::string>& storeOverride = std::nullopt,
              const std::optional<std::string>& passwordOverride = std::nullopt) {
        // For example, rest `,"id":"a"` gives `{"enginePolicy":{},"id":"a"}`. Every call
        // overwrites the same cfg.json.
        return loadBridgingServerConfiguration(file("cfg.json", R"({"enginePolicy":{})" + rest + "}").c_str(), c,
                                               idOverride, storeOverride, passwordOverride);
    }

    TestSupport::ScratchDirectory _scratch;
    LogCapture _log;
};

TEST_F(BridgingServerConfigurationLoaderTest, MinimalDocumentGetsEveryDefaultAndAGeneratedId) {
    BridgingServerConfiguration c;
    ASSERT_TRUE(load("", c));

    std::string host = Utils::getHostName();
    // The expected prefix is the host name plus a dot, passed through makeSafeName. It is empty
    // when there is no host name, and the id must start with it.
    std::string prefix = host.empty() ? "" : Utils::makeSafeName((host + ".").c_str());
    ASSERT_EQ(c.id.rfind(prefix, 0), 0u) << c.id;
    // Whatever follows the prefix must be a braced, uppercase UUID.
    std::string uuid = c.id.substr(prefix.size());
    EXPECT_TRUE(
        std::regex_match(uuid, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
        << uuid;
    // Exactly one warning quotes the id that was generated.
    EXPECT_EQ(_log.count(ILogger::Warning, "main", "configuration did not specify an id - generated '" + c.id + "'"),
              1u);

    // Apart from the id, the loaded configuration must serialize exactly like a
    // default-constructed one.
    BridgingServerConfiguration defaults;
    defaults.id = c.id;
    EXPECT_EQ(c.serialize(), defaults.serialize());
}

// Every failure ends with the same line; the line before it says why, and
// neither quotes the file (the documents below hold a would-be key).
TEST_F(BridgingServerConfigurationLoaderTest, UnreadableDocumentsFailWithTheirReason) {
    // These 32 bytes put a NUL after the 30 characters up to the first closing brace, with a
    // second brace after the NUL. The expected error at byte 31 shows that parsing ends at the
    // NUL, so the brace behind it is never read.
    const std::string nulCut("{\"enginePolicy\":{\"k\":\"s3cret\"}\0}", 32);
    struct Case {
        std::string text;
        std::string reason;  // after "configuration file '<path>' "
    };
    const std::vector<Case> cases{
        {"", "is not valid JSON: the text is empty"},
        {R"({"k":"s3cret")",
         "is not valid JSON: parse error at line 1, column 14: syntax error while parsing object - unexpected end "
         "of input; expected '}' (byte 14)"},
        {R"({"enginePolicy":{}} // s3cret)",
         "is not valid JSON: parse error at line 1, column 21: syntax error while parsing value - invalid "
         "literal (byte 21)"},
        {nulCut, "is not valid JSON: parse error at line 1, column 31: syntax error while parsing object - unexpected "
                 "end of input; expected '}' (byte 31)"},
        {"[\"s3cret\"]", "does not hold a JSON object"},
        {"5", "does not hold a JSON object"},
        {R"({"id":"s3cret"})", "lacks the required member 'enginePolicy'"},
    };
    // n gives each case a file of its own.
    int n = 0;
    for (const Case& c : cases) {
        BridgingServerConfiguration loaded;
        std::string path = file("bad" + std::to_string(n++) + ".json", c.text);
        // Counting first lets the check see only the lines this load adds, which must be exactly
        // two.
        const size_t before = _log.lines().size();
        EXPECT_FALSE(loadBridgingServerConfiguration(path.c_str(), loaded)) << c.text;
        const auto lines = _log.lines();
        ASSERT_EQ(lines.size(), before + 2) << c.text;
        // The reason is the line just before the closing exception line.
        const auto& why = lines[lines.size() - 2];
        EXPECT_EQ(why.joined(), "E/main: configuration file '" + path + "' " + c.reason);
        EXPECT_EQ(lines.back().joined(), "E/main: exception while loading configuration from '" + path + "'");
        // This scans every captured line, including those from earlier cases, for the would-be
        // secret.
        for (const auto& line : lines) {
            EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
        }
    }

    // A file that cannot be opened: the system's reason.
    BridgingServerConfiguration c;
    // The path lies inside the scratch directory but is never written, so opening it fails with
    // ENOENT.
    std::string missing = _scratch.file("missing.json");
    EXPECT_FALSE(loadBridgingServerConfiguration(missing.c_str(), c));
    EXPECT_EQ(_log.count(ILogger::Error, "main",
                         "cannot read configuration file '" + missing + "': " + std::strerror(ENOENT)),
              1u);
    EXPECT_EQ(_log.count(ILogger::Error, "main", "exception while loading configuration from '" + missing + "'"), 1u);
    // Passing the directory itself makes the read fail with EISDIR instead.
    EXPECT_FALSE(loadBridgingServerConfiguration(_scratch.path().c_str(), c));
    EXPECT_EQ(_log.count(ILogger::Error, "main",
                         "cannot read configuration file '" + _scratch.path() + "': " + std::strerror(EISDIR)),
              1u);

    // A null path and an empty path both fail before any read, and each logs the fatal line once,
    // hence the count of 2.
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_FALSE(loadBridgingServerConfiguration(path, c));
    }
    EXPECT_EQ(_log.count(ILogger::Fatal, "main", "no configuration file - aborting"), 2u);
}

TEST_F(BridgingServerConfigurationLoaderTest, PostProcessing) {
    // The third argument, 1, overwrites any existing value.
    ASSERT_EQ(setenv("TESSAL_LOADER_TEST_KEY", "k3y", 1), 0);
    ASSERT_EQ(unsetenv("TESSAL_UNSET_X"), 0);
    // $@{NAME} takes its value from the environment, and an unset variable gives an empty text.
    // ${id} becomes the final id in fileName and baseUrl but stays literal in apiKey.
    const std::string paths =
        R"(,"statusReport":{"fileName":"/r/${id}-$@{TESSAL_UNSET_X}-${id}.json"},)"
        R"("statusUpload":{"baseUrl":"https://h/${id}/$@{TESSAL_LOADER_TEST_KEY}","apiKey":"${id}:$@{TESSAL_LOADER_TEST_KEY}"},)"
        R"("certStoreFileName":"store.db","certStorePasswordHex":"00FF")";

    struct Case {
        const char* fileId;
        std::optional<std::string> idOverride;
        const char* expectedId;
    };
    // Spaces, slashes, semicolons and tabs all become underscores. An override replaces the file's
    // id, even when the file's id is empty.
    for (const auto& k : std::vector<Case>{{"a b/c;d", std::nullopt, "a_b_c_d"},
                                           {"alpha", std::nullopt, "alpha"},
                                           {"alpha", std::string("x y"), "x_y"},
                                           {"", std::string("tab\there"), "tab_here"}}) {
        BridgingServerConfiguration c;
        ASSERT_TRUE(load(std::string(R"(,"id":")") + k.fileId + "\"" + paths, c, k.idOverride)) << k.fileId;
        EXPECT_EQ(c.id, k.expectedId);
        // For "alpha" this gives "/r/alpha--alpha.json": the unset variable leaves the two dashes
        // side by side.
        EXPECT_EQ(c.statusReport.fileName, "/r/" + c.id + "--" + c.id + ".json");
        EXPECT_EQ(c.statusUpload.baseUrl, "https://h/" + c.id + "/k3y");
        EXPECT_EQ(c.statusUpload.apiKey, "${id}:k3y");
        EXPECT_EQ(c.certStoreFileName, "store.db");
        EXPECT_EQ(c.certStorePasswordHex, "00FF");
    }

    BridgingServerConfiguration c;
    // The store override replaces "store.db", and the empty password override still replaces
    // "00FF".
    ASSERT_TRUE(load(R"(,"id":"alpha")" + paths, c, std::nullopt, std::string("other.db"), std::string()));
    EXPECT_EQ(c.certStoreFileName, "other.db");
    EXPECT_EQ(c.certStorePasswordHex, "");  // a present empty override still overrides
    unsetenv("TESSAL_LOADER_TEST_KEY");
}

TEST_F(BridgingServerConfigurationLoaderTest, ElectionNodesAreCompleted) {
    BridgingServerConfiguration c;
    // With no whole-node key, the "nsmNode" object is read as the node's stateMachine, and the
    // node takes the daemon's id.
    ASSERT_TRUE(load(R"(,"id":"daemon","nsmNode":{"intervalSecs":2,"networking":{"address":"239.1.2.3"}})", c));
    ASSERT_EQ(c.nsm.nodes.size(), 1u);
    EXPECT_EQ(c.nsm.nodes[0].id, "daemon");
    EXPECT_EQ(c.nsm.nodes[0].stateMachine.intervalSecs, 2);
    EXPECT_EQ(c.nsm.nodes[0].stateMachine.networking.address, "239.1.2.3");

    // The daemon-wide nsm.statusReport is applied to every node. Node n1 expands ${id} to
    // "/r/n1.json". The node without an id uses "daemon", and its own "/own.json" is replaced. So
    // is n1's intervalSecs 5, which becomes the shared 60.
    ASSERT_TRUE(load(R"(,"id":"daemon","nsm":{"statusReport":{"enabled":true,"fileName":"/r/${id}.json",)"
                     R"("immediate":{"minIntervalSecs":9}},"nodes":[{"id":"n1","statusReport":{"intervalSecs":5}},)"
                     R"({"statusReport":{"fileName":"/own.json"}}]})",
                     c));
    ASSERT_EQ(c.nsm.nodes.size(), 2u);
    EXPECT_EQ(c.nsm.nodes[0].statusReport.fileName, "/r/n1.json");
    EXPECT_EQ(c.nsm.nodes[1].statusReport.fileName, "/r/daemon.json");
    for (const auto& node : c.nsm.nodes) {
        EXPECT_TRUE(node.statusReport.enabled);
        EXPECT_EQ(node.statusReport.intervalSecs, 60);
        EXPECT_EQ(node.statusReport.immediate.minIntervalSecs, 9);
    }
    EXPECT_EQ(c.nsm.statusReport.fileName, "/r/${id}.json");  // the shared settings stay as read

    // Without daemon-wide settings a node keeps its own, with its own id.
    ASSERT_TRUE(load(R"(,"id":"daemon","nsm":{"nodes":[{"id":"n1","statusReport":{"fileName":"/o/${id}"}}]})", c));
    EXPECT_EQ(c.nsm.nodes[0].statusReport.fileName, "/o/n1");
}

// The hash must be the uppercase 64-digit SHA-256 of the compact serialization. Equal ids give
// equal hashes and different ids give different ones.
TEST_F(BridgingServerConfigurationLoaderTest, HashFollowsTheLoadedText) {
    std::string hashes[3];
    const char* ids[3] = {"alpha", "alpha", "beta"};
    for (int i = 0; i < 3; ++i) {
        BridgingServerConfiguration c;
        ASSERT_TRUE(load(std::string(R"(,"id":")") + ids[i] + "\"", c));
        hashes[i] = configurationHash(c);
        EXPECT_TRUE(std::regex_match(hashes[i], std::regex("[0-9A-F]{64}"))) << hashes[i];
        EXPECT_EQ(hashes[i], Utils::sha256Hex(c.serialize(-1)));
    }
    EXPECT_EQ(hashes[0], hashes[1]);
    EXPECT_NE(hashes[0], hashes[2]);

    BridgingServerConfiguration unwritable;
    // A lone 0xFF byte is not valid UTF-8, so the configuration serializes as "{}" and the hash is
    // that of "{}".
    unwritable.id = "\xff";
    EXPECT_EQ(configurationHash(unwritable), Utils::sha256Hex("{}"));
}

TEST_F(BridgingServerConfigurationLoaderTest, DefaultInterfaceCheck) {
    BridgingServerConfiguration c;
    // A document without defaultNic passes the interface check.
    EXPECT_TRUE(load(R"(,"id":"a")", c));
    ASSERT_TRUE(load(R"(,"id":"a","enginePolicy":{"networking":{"defaultNic":"lo"}})", c));
    EXPECT_EQ(c.enginePolicy.networking.defaultNic, "lo");
    EXPECT_TRUE(_log.matching("not found found").empty());

    // An unknown interface makes the load fail. It logs one fatal header followed by one fatal
    // line per interface that getNics reports, and "lo" is among them.
    EXPECT_FALSE(load(R"(,"id":"a","enginePolicy":{"networking":{"defaultNic":"tessal-no-such-nic"}})", c));
    EXPECT_EQ(_log.count(ILogger::Fatal, "main",
                         "interface 'tessal-no-such-nic' not found found - the following nics are present:"),
              1u);
    size_t entries = Utils::getNics().size();
    ASSERT_GT(entries, 0u);
    EXPECT_EQ(_log.matching("F/main: name='").size(), entries);
    EXPECT_FALSE(_log.matching("F/main: name='lo' (").empty());
}

// keltohubOverride() holds the last successful load process-wide. Every failed load resets it to
// nullptr, including a failure after a success.
TEST_F(BridgingServerConfigurationLoaderTest, KeltohubOverrideFile) {
    // The cases are an empty text, a truncated object, an object without "host", and an array. All
    // four fail.
    for (const char* bad : {"", "{", R"({"sni":"x"})", "[]"}) {
        EXPECT_FALSE(loadKeltohubOverrideFile(file("kh.json", bad).c_str())) << bad;
        EXPECT_EQ(keltohubOverride(), nullptr) << bad;
    }
    EXPECT_FALSE(loadKeltohubOverrideFile(_scratch.file("missing.json").c_str()));
    EXPECT_EQ(keltohubOverride(), nullptr);

    // Only the host is given, so verifyPeer true and ttl -1 come from the defaults of the absent
    // members.
    ASSERT_TRUE(loadKeltohubOverrideFile(file("kh.json", R"({"host":{"address":"kh.example","port":7443}})").c_str()));
    ASSERT_NE(keltohubOverride(), nullptr);
    EXPECT_EQ(keltohubOverride()->host.address, "kh.example");
    EXPECT_EQ(keltohubOverride()->host.port, 7443);
    EXPECT_TRUE(keltohubOverride()->verifyPeer);
    EXPECT_EQ(keltohubOverride()->tcpTxOptions.ttl, -1);

    EXPECT_FALSE(loadKeltohubOverrideFile(file("kh.json", "").c_str()));
    EXPECT_EQ(keltohubOverride(), nullptr);
}

}  // namespace
}  // namespace ConfigurationObjects
