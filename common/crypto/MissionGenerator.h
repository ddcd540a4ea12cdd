#pragma once

// Builds a sample mission: a JSON document with a control group and a chosen
// number of audio groups, each with its own id, crypto password, multicast
// address and port. Every value is drawn from a byte pool derived from the
// pass phrase and a certificate and private key, so every holder of the same
// three generates the same groups; only "created" and "execMs" differ.
//
// A generator is used by one thread for one call at a time and keeps no
// shared state; it can run several generations one after the other.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MissionGenerator {
public:
    static constexpr size_t kPoolSize = 16384;
    static constexpr uint16_t kLowestPort = 6999;
    static constexpr uint16_t kHighestPort = 59999;
    static constexpr uint16_t kFallbackControlPort = 13333;
    static constexpr uint16_t kFallbackAudioPort = 13334;
    static constexpr uint16_t kRouterPort = 7443;
    // Every value handed out blocks its own start position in the pool: the
    // first port, the mission id and the control group's id, password and
    // address, then three per audio group.
    static constexpr int kMaxGroupCount = static_cast<int>((kPoolSize - 5) / 3);
    // A new pool is derived when two groups coincide; the chance that so many
    // attempts in a row all collide is negligible for any allowed count.
    static constexpr int kMaxAttempts = 100;

    MissionGenerator() = default;
    MissionGenerator(const MissionGenerator&) = delete;
    MissionGenerator& operator=(const MissionGenerator&) = delete;
    ~MissionGenerator();

    // The mission document (indented by 3), or the empty text when the pool
    // cannot be made or the group count is above kMaxGroupCount. A count of 0
    // or less gives the control group only; host and name may be null or
    // empty; the pass phrase may be empty but not null.
    std::string generate(const char* passPhrase, int groupCount, const char* keltohubHost, const char* missionName,
                         const char* certificatePem, const char* privateKeyPem);

    // Frees the pool and forgets every issued value.
    void reset();

    // True when the value equals an issued one over the shorter of the two
    // lengths.
    bool isValueIssued(const uint8_t* value, size_t length) const;

    // Unique draws from the pool; each is empty or zero when the pool holds no
    // further unique value.
    std::string nextUniqueId();   // braced 8-4-4-4-12 lower-case hex, 16 bytes
    std::string nextUniqueHex();  // 64 upper-case hex digits, 32 bytes
    // Three bytes with 0 and 255 replaced by 1, 2 and 3 in their positions.
    std::array<uint8_t, 3> nextUniqueMulticastAddress();
    uint16_t nextUniquePort();  // two pool bytes in host byte order

    // Takes the next odd (control group) or even (audio group) port and the
    // next multicast address, and sets the group's "rx" and "tx" to them.
    void assignGroupAddress(bool odd, nlohmann::json& group);
    // Adds the "keltohubs" list when host is not empty.
    void addKeltohubs(const char* host, nlohmann::json& group);

    // The port after last: the next odd or even number above it while last
    // lies within the port range, else the fallback.
    static uint16_t nextPort(uint16_t last, bool odd);
    // "239.a.b.c" for three drawn bytes, with 0 and 255 replaced.
    static std::array<uint8_t, 3> replaceReservedBytes(std::array<uint8_t, 3> bytes);
    static std::string multicastAddressText(const std::array<uint8_t, 3>& bytes);

protected:
    // Uses the given bytes as the pool (tests).
    void setPool(const uint8_t* bytes, size_t size);

private:
    bool drawUnique(size_t length, uint8_t* out);
    bool buildDocument(int groupCount, const char* keltohubHost, const char* missionName, nlohmann::json& document);
    static bool groupsAreDistinct(const nlohmann::json& document);

    std::unique_ptr<uint8_t[]> _pool;
    uint64_t _poolSize = 0;
    uint64_t _position = 0;
    std::vector<std::vector<uint8_t>> _issued;
    uint16_t _port = 0;
    bool _exhausted = false;  // a draw found no unique value in this attempt
};
