/*
 * Tests the certificate-store document: every member is written in name order even when empty, a
 * store reads back to the same text, and invalid UTF-8 writes nothing at all. The reading cases
 * show which inputs fail, which members fall back to empty, and that one bad certificate empties
 * the whole list.
 */
#include "config/CertStoreDocument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ConfigurationObjects::CertStore;

TEST(CertStoreDocument, WritesEveryMemberInNameOrder) {
    CertStore store;
    // A fresh store still writes all three members, as empty texts and arrays.
    EXPECT_EQ(store.serialize(), R"({"certificates":[],"id":"","kvp":[]})");

    store.id = "{s}";
    ConfigurationObjects::CertStoreCertificate c;
    c.id = "a";
    c.certificatePem = "PEM";
    store.certificates.push_back(c);
    store.kvp.emplace_back("k", "v");
    EXPECT_EQ(store.serialize(), R"({"certificates":[{"certificatePem":"PEM","id":"a","privateKeyPem":"","tags":""}],)"
                                 R"("id":"{s}","kvp":[{"key":"k","value":"v"}]})");

    CertStore back;
    // Reading the written text back must reproduce it exactly.
    ASSERT_TRUE(back.deserialize(store.serialize().c_str()));
    EXPECT_EQ(back.serialize(), store.serialize());
}

TEST(CertStoreDocument, InvalidUtf8IsNotWrittenAtAll) {
    CertStore store;
    store.id = "\xff\xfe";
    // Unlike the descriptor records, which give "{}", an unwritable store gives the empty text.
    EXPECT_EQ(store.serialize(), "");
}

TEST(CertStoreDocument, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
        std::string id;
        size_t certificates;
        size_t pairs;
    };
    const std::vector<Case> cases = {
        {nullptr, false, "", 0, 0},
        {"", false, "", 0, 0},
        {"{not json", false, "", 0, 0},
        {"{}", true, "", 0, 0},
        {R"({"id":5,"certificates":{},"kvp":"x"})", true, "", 0, 0},
        {R"({"id":"s","certificates":[{"id":"a","certificatePem":"P"},{"id":"b","certificatePem":"Q","tags":7}]})",
         true, "s", 2, 0},
        // One element without an id drops the whole list.
        {R"({"certificates":[{"id":"a","certificatePem":"P"},{"certificatePem":"Q"}],"kvp":[{"key":"k"}]})", true, "",
         0, 1},
        {R"({"certificates":[{"id":"a","certificatePem":3}]})", true, "", 0, 0},
        {R"({"certificates":[7]})", true, "", 0, 0},
        // An empty id is readable here; opening the store refuses it.
        {R"({"certificates":[{"id":"","certificatePem":"P"}]})", true, "", 1, 0},
    };
    for (const auto& c : cases) {
        CertStore store;
        // "stale" must be gone after every read, success or failure, because deserialize empties
        // the store first.
        store.id = "stale";
        EXPECT_EQ(store.deserialize(c.text), c.ok) << (c.text ? c.text : "null");
        EXPECT_EQ(store.id, c.id) << (c.text ? c.text : "null");
        EXPECT_EQ(store.certificates.size(), c.certificates) << (c.text ? c.text : "null");
        EXPECT_EQ(store.kvp.size(), c.pairs) << (c.text ? c.text : "null");
    }

    CertStore store;
    ASSERT_TRUE(
        store.deserialize(R"({"certificates":[{"id":"b","certificatePem":"Q","tags":7,"privateKeyPem":"K"}]})"));
    // A number for "tags" gives the empty text, while the key on the same element is read.
    EXPECT_EQ(store.certificates[0].tags, "");
    EXPECT_EQ(store.certificates[0].privateKeyPem, "K");
    // loadedCertificate is never read, so it stays null.
    EXPECT_EQ(store.certificates[0].loadedCertificate, nullptr);
}

}  // namespace
