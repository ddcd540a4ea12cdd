/*
 * Tests the RTP probe's pieces and programs. It round-trips a header through buildPacket and
 * parsePacket, including CSRCs and an extension, and checks the inputs parsePacket must refuse. It
 * measures a generated tone, then passes it through G.711 mu-law and Opus payloads and the
 * PayloadDecoder. Last it runs the real sender and receiver programs through one shell and checks
 * their printed lines and the WAV file the receiver writes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "common/testing/ScratchDirectoryForTests.h"
#include "config/testing/ProjectPathsForTests.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/recording/RiffUtils.h"
#include "tools/rtp-probe/PayloadDecoder.h"
#include "tools/rtp-probe/ProbeAudio.h"
#include "tools/rtp-probe/RtpProbePacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtpProbeTest, PacketsBuiltAndRead) {
    RtpProbe::PacketInfo info;
    info.marker = true;
    info.payloadType = 8;
    info.sequence = 0xfffe;
    info.timestamp = 0x01020304;
    info.ssrc = 0xa1b2c3d4;
    const Bytes payload{1, 2, 3};
    const Bytes packet = RtpProbe::buildPacket(info, payload.data(), payload.size());
    // 12 header bytes plus the 3 payload bytes.
    ASSERT_EQ(packet.size(), 15u);
    const auto back = RtpProbe::parsePacket(packet.data(), packet.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->marker);
    EXPECT_EQ(back->payloadType, 8);
    EXPECT_EQ(back->sequence, 0xfffe);
    EXPECT_EQ(back->timestamp, 0x01020304u);
    EXPECT_EQ(back->ssrc, 0xa1b2c3d4u);
    EXPECT_EQ(back->payloadOffset, 12u);
    EXPECT_EQ(back->payloadSize, 3u);

    // Two CSRCs and a one-word extension in front of the payload.
    Bytes withHeader = packet;
    // 0x92 is version 2 (0x80), the extension bit (0x10) and a CSRC count of 2: the header becomes
    // 12 + 2×4 CSRC bytes + 4 extension-header bytes + 1×4 extension bytes = 28.
    withHeader[0] = 0x92;
    // Two 4-byte CSRCs, then an extension header whose length field says one 32-bit word, then
    // that word.
    const Bytes more{0, 0, 0, 1, 0, 0, 0, 2, 0xbe, 0xde, 0, 1, 9, 9, 9, 9};
    withHeader.insert(withHeader.begin() + 12, more.begin(), more.end());
    const auto longer = RtpProbe::parsePacket(withHeader.data(), withHeader.size());
    ASSERT_TRUE(longer.has_value());
    EXPECT_TRUE(longer->extension);
    EXPECT_EQ(longer->payloadOffset, 28u);
    EXPECT_EQ(longer->payloadSize, 3u);

    Bytes version1 = packet;
    version1[0] = 0x40;
    // Keeping 24 bytes leaves the 28-byte header no room to end.
    Bytes cut(withHeader.begin(), withHeader.begin() + 24);  // the extension runs past the end
    // Refused in turn: 11 bytes (shorter than the fixed header), version 1, the cut extension, and
    // an empty buffer.
    for (const Bytes& refused : {Bytes(packet.begin(), packet.begin() + 11), version1, cut, Bytes{}}) {
        EXPECT_FALSE(RtpProbe::parsePacket(refused.data(), refused.size()).has_value()) << refused.size();
    }
}

TEST(RtpProbeTest, ToneMeasuredAndPayloadsDecoded) {
    // 8000 samples with a peak of 8231, which is -12 dBFS.
    const auto tone = RtpProbe::makeTone(1000.0, 8231.0, 0, 8000);
    const RtpProbe::ToneMeasure m = RtpProbe::measureTone(tone.data(), tone.size());
    EXPECT_EQ(m.peakHz, 1000.0);
    // The expected -15 lies 3 dB under the -12 dBFS peak, where the RMS level of a sine lies.
    EXPECT_NEAR(m.levelDbfs, -15.0, 0.2);
    // With no samples at all the level is reported as -120.
    EXPECT_EQ(RtpProbe::measureTone(nullptr, 0).levelDbfs, -120.0);

    // G.711 mu-law and Opus payloads of the tone, 20 ms each, as a bridge sends them.
    G711::initializeTables();
    RtpPayloadManager payloads;
    payloads.setEngineFormat(RtpProbe::kRate, 1);
    payloads.setRtpMap(RtpPayloadManager::defaultRtpMap());
    const std::unique_ptr<IEncoder> opus(payloads.createEncoderByName("ctOpus16000", 0));
    ASSERT_TRUE(opus);
    opus->setFramingMs(20);
    ASSERT_TRUE(opus->start());
    RtpProbe::PayloadDecoder decoder;
    std::vector<int16_t> fromUlaw;
    std::vector<int16_t> fromOpus;
    // One 4000-byte buffer is reused: first for the 160 mu-law bytes of each frame, then as the
    // output room for the Opus encoder.
    Bytes payload(4000);
    // Steps in 20 ms frames of 160 samples; the 8000-sample tone makes 50 frames.
    for (size_t at = 0; at + 160 <= tone.size(); at += 160) {
        for (size_t i = 0; i < 160; i++) {
            payload[i] = G711::linearToUlaw(tone[at + i]);
        }
        ASSERT_TRUE(decoder.decode(1, 0, payload.data(), 160, fromUlaw));
        // The same 160 samples go to the Opus encoder, which must yield a non-empty packet for
        // every frame for the sizes below to match.
        opus->addSamples(tone.data() + at, 160, true);
        uint64_t samples = 0;
        const uint64_t bytes = opus->encode(payload.data(), payload.size(), &samples);
        ASSERT_GT(bytes, 0u);
        ASSERT_TRUE(decoder.decode(2, 118, payload.data(), bytes, fromOpus));
    }
    // Each decode appends its frame's samples, so both outputs end the same length as the tone.
    ASSERT_EQ(fromUlaw.size(), tone.size());
    ASSERT_EQ(fromOpus.size(), tone.size());
    for (const auto* decoded : {&fromUlaw, &fromOpus}) {
        // Measured from sample 800 on, so the first 100 ms at 8000 Hz do not count. The 1.5 dB
        // tolerance, against 0.2 for the raw tone, allows for both codecs being lossy.
        const auto heard = RtpProbe::measureTone(decoded->data() + 800, decoded->size() - 800);
        EXPECT_EQ(heard.peakHz, 1000.0);
        EXPECT_NEAR(heard.levelDbfs, -15.0, 1.5);
    }
    std::vector<int16_t> none;
    // A payload type without a codec makes decode fail and leaves the output vector untouched.
    EXPECT_FALSE(decoder.decode(3, 13, payload.data(), 20, none)) << "no codec for payload type 13";
    EXPECT_TRUE(none.empty());
}

// Runs a shell command and returns its standard output, or an empty string when popen fails. fgets
// reads in 512-byte pieces and they are joined, so long lines come back whole.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 512> line{};
    while (fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
        out += line.data();
    }
    pclose(pipe);
    return out;
}

// The receiver in the background of one shell; the sender starts once the
// receiver listens (a bound port: the receiver has printed its first line).
std::string sendAndReceive(const TestSupport::ScratchDirectory& dir, const std::string& receiverArgs,
                           const std::string& senderArgs) {
    // Both program paths come from the build.
    const std::string recv = TestSupport::buildPath(TESSAL_RTP_RECV_BUILD_FILE);
    const std::string send = TestSupport::buildPath(TESSAL_RTP_SEND_BUILD_FILE);
    const std::string out = dir.path() + "/recv.out";
    // The receiver runs in a background subshell, and its exit code is appended as "rc=N". The
    // shell polls for "listening" up to 1200 × 0.05 s = 60 s, matching the receiver's own 60 s
    // timeout, before it starts the sender. It then waits for the receiver and prints what the
    // receiver wrote.
    const std::string script = "( " + recv + " --timeout-secs 60 " + receiverArgs + " > " + out +
                               " 2>&1; echo rc=$? >> " + out + " ) & r=$!; for i in $(seq 1 1200); do grep -q listening " +
                               out + " 2>/dev/null && break; sleep 0.05; done; " + send + " --quiet " + senderArgs +
                               " > /dev/null; wait $r; cat " + out;
    return run(script);
}

TEST(RtpProbeTest, ToneFromSenderToReceiverIntoAWavFile) {
    TestSupport::ScratchDirectory dir;
    const std::string wav = dir.file("heard.wav");
    // A loopback port that was free a moment ago.
    const int port = [] {
        // Binding to port 0 makes the kernel choose a free loopback port, and getsockname reads
        // which one. The socket is closed so that the receiver can bind that port itself.
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t length = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        close(fd);
        return ntohs(a.sin_port);
    }();
    const std::string out = sendAndReceive(dir, "--count 25 --wav " + wav + " " + std::to_string(port),
                                           "--ssrc 4660 --count 25 127.0.0.1:" + std::to_string(port));
    // 4660 is 0x1234. The size 172 is the 12-byte header plus 160 mu-law bytes. Only the first
    // packet, with seq=1 and ts=0, carries the marker.
    EXPECT_NE(out.find("ssrc=0x00001234 pt=0 seq=1 ts=0 size=172 marker"), std::string::npos) << out;
    // The trailing newline shows that the second packet has no marker and that its timestamp
    // advanced by one 160-sample frame.
    EXPECT_NE(out.find("ssrc=0x00001234 pt=0 seq=2 ts=160 size=172\n"), std::string::npos) << out;
    EXPECT_NE(out.find("received 25 packets (0 not RTP, 0 payloads not decoded) from 1 SSRCs"), std::string::npos)
        << out;
    EXPECT_NE(out.find("ssrc=0x00001234 pt=0 packets=25 out of sequence=0"), std::string::npos) << out;
    EXPECT_NE(out.find("strongest frequency 1000 Hz"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    std::vector<int16_t> heard;
    std::string why;
    ASSERT_TRUE(RtpProbe::readWav(wav, heard, why)) << why;
    // 25 packets of 160 samples each are 4000 samples.
    ASSERT_EQ(heard.size(), 25u * 160u);
    EXPECT_EQ(RtpProbe::measureTone(heard.data(), heard.size()).peakHz, 1000.0);

    // A WAV file plays once: 0.4 s of 440 Hz are 20 packets.
    const std::string source = dir.file("a440.wav");
    // 3200 samples are 0.4 s at 8000 Hz, and 3200 / 160 = 20 packets; without --count the sender
    // plays the file once.
    ASSERT_TRUE(RtpProbe::writeWav(source, RtpProbe::makeTone(440.0, 6000.0, 0, 3200)));
    const std::string fromFile = sendAndReceive(dir, "--count 20 " + std::to_string(port),
                                                "--wav " + source + " 127.0.0.1:" + std::to_string(port));
    EXPECT_NE(fromFile.find("received 20 packets"), std::string::npos) << fromFile;
    EXPECT_NE(fromFile.find("strongest frequency 440 Hz"), std::string::npos) << fromFile;

    // Only 8000 Hz mono is sent.
    const std::string wide = dir.file("wide.wav");
    const std::vector<int16_t> silence(320, 0);
    // A 16000 Hz file is refused before anything is sent, so port 9 is never used.
    ASSERT_TRUE(RiffUtils::writeRiff(wide.c_str(), 1, 16000, silence.data(), silence.size(), nullptr, nullptr));
    const std::string refused =
        run(TestSupport::buildPath(TESSAL_RTP_SEND_BUILD_FILE) + " --wav " + wide + " 127.0.0.1:9 2>&1; echo rc=$?");
    EXPECT_NE(refused.find("8000 Hz mono is needed"), std::string::npos) << refused;
    EXPECT_NE(refused.find("rc=1"), std::string::npos) << refused;
}

}  // namespace
