// An application with the engine's timelines on: it creates audio group "rec"
// (G.711 mu-law, receiving on 127.0.0.1:47041) with its timeline recording
// audio, sends it a one-second 1000 Hz tone as RTP from a socket of its own,
// and waits until the group's timeline has stored what it heard: a RIFF/WAVE
// file under <data directory>/timelines/rec/ signed with the certificate and
// key given (a "cert" and a "sig " chunk). It checks the file with
// tessalVerifyRiff, prints the signer's subject and the SHA-1 fingerprint of
// its certificate as the file's descriptor gives them (the same digest that
// scripts/check-signed-recording.sh prints as openssl's "sha1 Fingerprint="),
// and prints the file's path on the last line of its output.
//
// Usage: tessal-signed-recording-example <data directory> <certificate.pem> <key.pem>
// (docs/TRYING.md: "A signed recording" shows how to check the file with the
// openssl tool.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal/api/TessalApi.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kGroupId = "rec";
constexpr int kGroupPort = 47041;

// What the callbacks saw, for the main thread.
std::mutex g_lock;
std::condition_variable g_changed;
bool g_joined = false;    // guarded by g_lock
std::string g_recording;  // the ended event's file; guarded by g_lock
bool g_stopped = false;   // guarded by g_lock

void onGroupCreated(const char* id, const char*) {
    tessalJoinGroup(id);
}

void onGroupJoined(const char*, const char*) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_joined = true;
    g_changed.notify_all();
}

// The event of a received talker ends once the talker has fallen silent; its
// "uri" names the file its audio is stored in.
void onGroupTimelineEventEnded(const char*, const char* eventJson, const char*) {
    const json event = json::parse(eventJson, nullptr, false);
    if (!event.is_object() || !event.contains("uri") || !event["uri"].is_string()) {
        return;
    }
    const std::string uri = event["uri"].get<std::string>();
    if (uri.rfind("file://", 0) != 0 || uri.size() < 4 || uri.compare(uri.size() - 4, 4, ".wav") != 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_recording = uri.substr(7);
    g_changed.notify_all();
}

void onEngineStopped(const char*) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_stopped = true;
    g_changed.notify_all();
}

// G.711 mu-law of one 16-bit sample.
uint8_t muLaw(int16_t sample) {
    constexpr int kBias = 0x84;
    constexpr int kClip = 32635;
    int value = sample;
    const uint8_t sign = value < 0 ? 0x80 : 0x00;
    if (value < 0) {
        value = -value;
    }
    if (value > kClip) {
        value = kClip;
    }
    value += kBias;
    int exponent = 7;
    for (int mask = 0x4000; (value & mask) == 0 && exponent > 0; mask >>= 1) {
        exponent--;
    }
    const int mantissa = (value >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// One second of a 1000 Hz tone at 8000 Hz as fifty 20 ms RTP packets
// (payload type 0), sent in real time to the group's receive port.
bool sendTone() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kGroupPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr uint32_t kSsrc = 0x5EC0DE01;
    constexpr int kSamplesPerPacket = 160;
    bool ok = true;
    const Clock::time_point start = Clock::now();
    for (int packet = 0; packet < 50 && ok; ++packet) {
        uint8_t datagram[12 + kSamplesPerPacket];
        const uint16_t sequence = static_cast<uint16_t>(packet + 1);
        const uint32_t timestamp = static_cast<uint32_t>(packet * kSamplesPerPacket);
        datagram[0] = 0x80;                       // version 2
        datagram[1] = packet == 0 ? 0x80 : 0x00;  // marker on the first, payload type 0
        datagram[2] = static_cast<uint8_t>(sequence >> 8);
        datagram[3] = static_cast<uint8_t>(sequence);
        for (int i = 0; i < 4; ++i) {
            datagram[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
            datagram[8 + i] = static_cast<uint8_t>(kSsrc >> (24 - 8 * i));
        }
        for (int i = 0; i < kSamplesPerPacket; ++i) {
            const double t = static_cast<double>(timestamp + static_cast<uint32_t>(i)) / 8000.0;
            datagram[12 + i] = muLaw(static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * t)));
        }
        ok = sendto(fd, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
             static_cast<ssize_t>(sizeof(datagram));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (packet + 1)));
    }
    close(fd);
    return ok;
}

// Waits for `done` under g_lock, at most `limit`.
template <class Predicate>
bool waitFor(Predicate done, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(g_lock);
    return g_changed.wait_for(guard, limit, done);
}

// The device id of the engine's null speaker, the output that plays what a
// group receives when there is no sound card; -1 when it is not listed.
int nullSpeakerDeviceId() {
    constexpr const char* kNullSpeakerName = "76964560-4910-4523-9F06-0CA9ADCB7490";
    constexpr int kOutput = 2;
    const json devices = json::parse(tessalGetAudioDevices(), nullptr, false);
    if (!devices.is_object() || !devices.contains("list") || !devices["list"].is_array()) {
        return -1;
    }
    for (const json& device : devices["list"]) {
        if (device.value("name", "") == kNullSpeakerName && device.value("direction", 0) == kOutput) {
            return device.value("deviceId", -1);
        }
    }
    return -1;
}

bool fileExists(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

// The signer's certificate as the recording carries it: its subject and its
// fingerprint, which the descriptor gives as the SHA-1 digest of the
// certificate (upper-case hex pairs separated by ":"). False when the file has
// no readable certificate.
bool printSigner(const std::string& recording) {
    const json descriptor = json::parse(tessalGetRiffDescriptor(recording.c_str()), nullptr, false);
    if (!descriptor.is_object() || !descriptor.contains("certDescriptor") ||
        !descriptor["certDescriptor"].is_object()) {
        return false;
    }
    const json& certificate = descriptor["certDescriptor"];
    const std::string fingerprint = certificate.value("fingerprint", "");
    if (fingerprint.empty()) {
        return false;
    }
    std::printf("signer: %s\n", certificate.value("subject", "").c_str());
    std::printf("signer certificate SHA-1 fingerprint: %s\n", fingerprint.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tessal-signed-recording-example <data directory> <certificate.pem> <key.pem>\n");
        return 2;
    }
    const std::string dataDirectory = argv[1];

    // Timelines are on by default; their events are signed with the
    // timelines' own identity or, as here, the engine's certificate and key.
    json policy;
    policy["dataDirectory"] = dataDirectory;
    policy["security"]["certificate"]["certificate"] = std::string("@file://") + argv[2];
    policy["security"]["certificate"]["key"] = std::string("@file://") + argv[3];
    policy["timelines"]["enabled"] = true;
    policy["networking"]["defaultNic"] = "lo";
    policy["audio"]["hardwareEnabled"] = false;  // no sound card: the null speaker plays

    TessalEventCallbacks callbacks{};
    callbacks.onEngineStopped = onEngineStopped;
    callbacks.onGroupCreated = onGroupCreated;
    callbacks.onGroupJoined = onGroupJoined;
    callbacks.onGroupTimelineEventEnded = onGroupTimelineEventEnded;
    tessalRegisterEventCallbacks(&callbacks);
    if (tessalInitialize(policy.dump().c_str(), "{}", nullptr) != 0 || tessalStart() != 0) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }

    json group;
    group["id"] = kGroupId;
    group["name"] = "recorded group";
    group["type"] = 1;  // audio
    group["interfaceName"] = "lo";
    group["rx"] = {{"address", "127.0.0.1"}, {"port", kGroupPort}};
    group["txAudio"] = {{"encoder", 1}, {"framingMs", 20}};  // G.711 mu-law
    group["timeline"] = {{"enabled", true}, {"recordAudio", true}};
    // No microphone; what the group hears plays on the null speaker.
    group["audio"] = {{"enabled", true}, {"inputId", -1}, {"outputId", nullSpeakerDeviceId()}};
    group["blockAdvertising"] = true;
    tessalCreateGroup(group.dump().c_str());

    int rc = 1;
    std::string recording;
    if (!waitFor([] { return g_joined; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "group '%s' did not join\n", kGroupId);
    } else if (std::printf("sending a one-second tone to 127.0.0.1:%d\n", kGroupPort), std::fflush(stdout),
               !sendTone()) {
        std::fprintf(stderr, "cannot send to 127.0.0.1:%d\n", kGroupPort);
    } else if (!waitFor([] { return !g_recording.empty(); }, std::chrono::seconds(120))) {
        std::fprintf(stderr, "no recording ended\n");
    } else {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            recording = g_recording;
        }
        // The engine writes a signed file after the event has ended, under a
        // temporary name it then renames into place.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
        while (!fileExists(recording) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!fileExists(recording)) {
            std::fprintf(stderr, "'%s' was not written\n", recording.c_str());
        } else if (tessalVerifyRiff(recording.c_str()) != 0) {
            std::fprintf(stderr, "'%s' does not verify\n", recording.c_str());
        } else if (!printSigner(recording)) {
            std::fprintf(stderr, "'%s' carries no readable certificate\n", recording.c_str());
        } else {
            rc = 0;
        }
    }

    tessalStop();
    waitFor([] { return g_stopped; }, std::chrono::seconds(60));
    tessalShutdown();
    if (rc == 0) {
        std::printf("signed recording: %s\n", recording.c_str());
    }
    return rc;
}
