#pragma once

// Identities, TLS server verification and FIPS settings.
//
// Apart from the bare SecurityCertificate reader and the FIPS document read on
// its own, these classes are read keyed: readSection(parent, key, obj) leaves
// the object as it was when the parent lacks the key, and otherwise resets it
// and reads it from the value under the key.
//
// Certificate and key texts are PEM or a reference the crypto layer resolves
// when it loads them ("@certstore://<id>", "@file://<path>"); they are stored
// here unchanged and never resolved.

#include "config/ConfigurationObject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// A certificate (or chain) and its private key.
// A certificate (or chain) and its private key. The bare reader takes both
// texts from the value itself, empty when missing.
class SecurityCertificate : public ConfigurationObject<SecurityCertificate> {
public:
    std::string certificate;
    std::string key;  // secret: never log it; see serializeForLog

    static const FieldTable<SecurityCertificate>& fields();
};

// The "security" section of the engine policy.
class EnginePolicySecurity : public ConfigurationObject<EnginePolicySecurity> {
public:
    // The engine's default identity, for links and discovery without their own.
    SecurityCertificate certificate;
    // Default trusted CA certificates (PEM or references) for links that list none.
    std::vector<std::string> caCertificates;

    static const FieldTable<EnginePolicySecurity>& fields();
};

// A list of strings with two kinds that nothing interprets; kept exactly as
// read and written back.
class StringRestrictionList : public ConfigurationObject<StringRestrictionList> {
public:
    // Only 0 is used by default; no value has a named meaning.
    enum RestrictionType_t : uint32_t {};
    enum RestrictionElementType_t : uint32_t {};

    RestrictionType_t type{};
    RestrictionElementType_t elementsType{};
    std::vector<std::string> elements;

    static const FieldTable<StringRestrictionList>& fields();
};

// Server verification of a TLS client (key "tls").
class Tls : public ConfigurationObject<Tls> {
public:
    bool verifyPeers = true;                   // verify the server's chain against caCertificates
    bool allowSelfSignedCertificates = false;  // accept a self-signed server certificate
    // PEM texts or references; when none yields a certificate, the system's
    // CA certificates are trusted.
    std::vector<std::string> caCertificates;
    StringRestrictionList subjectRestrictions;  // carried, not applied
    StringRestrictionList issuerRestrictions;   // carried, not applied
    std::vector<std::string> crlSerials;        // carried, not applied

    // Restores the flags and empties the lists; the kinds of the two
    // restriction lists are left as they are.
    void clear();
    static const FieldTable<Tls>& fields();
};

// FIPS mode settings (key "fipsCrypto"), handed to the crypto layer's FIPS
// switch. Also read as a document of its own.
class FipsCryptoSettings : public ConfigurationObject<FipsCryptoSettings> {
public:
    bool enabled = false;
    std::string path;     // directory of the FIPS provider module
    bool debug = false;   // kept in the document; the switch has no debug mode
    std::string curves;   // key-exchange groups, colon-separated; empty: built-in list
    std::string ciphers;  // TLS 1.3 suites, colon-separated; empty: built-in list

    static const FieldTable<FipsCryptoSettings>& fields();
};

// What a private key is shown as in text meant for logs.
inline constexpr const char* kMaskedSecret = "********";

// Replaces, anywhere inside `j`, the non-empty private key of every certificate
// object (an object holding "certificate" and "key" texts) with kMaskedSecret.
void maskPrivateKeys(json& j);

// The text form of a configuration object with its private keys masked, for
// log lines; "{}" when writing fails. The ordinary writers stay complete.
template <typename T>
std::string serializeForLog(const T& obj, int indent = -1) {
    try {
        json j;
        to_json(j, obj);
        maskPrivateKeys(j);
        return j.dump(indent, ' ', false, json::error_handler_t::strict);
    } catch (...) {
        return "{}";
    }
}

}  // namespace ConfigurationObjects
