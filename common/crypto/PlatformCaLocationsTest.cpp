/*
 * Checks PlatformGetCaLocations and PlatformLoadCaLocations. The platform list is appended after
 * entries already in the vector, and a null store or list loads nothing. Only readable PEM bundle
 * files are counted, once for each entry, even when the same path appears twice.
 */
#include "common/crypto/PlatformCaLocations.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/base/Platform.h"
#include "common/testing/ScratchDirectoryForTests.h"

namespace {

TEST(Platform, CaLocationsCountOnlyLoadableBundles) {
    std::vector<std::string> locations{"already-there"};
    PlatformGetCaLocations(locations);
    // The preset entry stays first and the platform adds 10 after it, so index 1 is the first
    // platform path.
    ASSERT_EQ(locations.size(), 11U);
    EXPECT_EQ(locations[1], "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(locations[10], "/etc/ca-certificates/extracted");

    X509_STORE* store = X509_STORE_new();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(PlatformLoadCaLocations(nullptr, &locations), 0);
    EXPECT_EQ(PlatformLoadCaLocations(store, nullptr), 0);

    // A real bundle written by the test counts, a directory and a missing file do not.
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string& dir = scratch.path();
    const std::string bundle = scratch.file("bundle.pem");
    const std::string empty = scratch.file("empty.pem");
    {
        // Builds a self-signed P-256 certificate valid for one hour, so the bundle holds one real
        // certificate.
        EVP_PKEY* key = EVP_EC_gen("P-256");
        ASSERT_NE(key, nullptr);
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test ca"), -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
        FILE* f = std::fopen(bundle.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_X509(f, cert);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
        // An empty file exists on disk but holds no certificate.
        f = std::fopen(empty.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // Expected count 2: both bundle entries load, while the directory, the empty file and the
    // missing file fail and are not counted.
    const std::vector<std::string> mine{bundle, dir, empty, scratch.file("missing.pem"), bundle};
    EXPECT_EQ(PlatformLoadCaLocations(store, &mine), 2);
    X509_STORE_free(store);
}

}  // namespace
