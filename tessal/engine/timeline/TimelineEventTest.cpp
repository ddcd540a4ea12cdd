/*
 * Exercises TimelineEvent end to end through a Bench, which starts a timeline manager over a
 * scratch root and exposes its notifier, row counts and the "slowIo" queue. Events are created on
 * a Timeline, given attachments or audio, ended, and the queues are drained before the stored
 * file, its signature, its timeline_events row and the "ended" notification are checked.
 * Signatures are checked both with the openssl helper and with RiffUtils::readRiff and an
 * EventVerifier. The remaining tests cover unsigned timelines, failed saves, the JSON reading
 * rules and loading stored ".wav" files, including ones left in progress.
 */
#include "tessal/engine/timeline/TimelineEvent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/base/UtilsFiles.h"
#include "common/testing/LogCaptureForTests.h"
#include "tessal/engine/testing/TimelineFixturesForTests.h"
#include "tessal/engine/timeline/EventVerifier.h"
#include "tessal/media/recording/AudioRecordingBuffer.h"
#include "tessal/media/recording/RiffUtils.h"

namespace {

using nlohmann::json;
using TestSupport::LogCapture;
using TimelineTest::Bench;

class TimelineEventTest : public ::testing::Test {
protected:
    // Signing needs the crypto layer, so every test starts it here and TearDown shuts it down
    // again.
    void SetUp() override { ASSERT_TRUE(CryptoTest::initialize()); }
    void TearDown() override { Crypto::deinitialize(); }

    std::string pathOf(TimelineEvent* event) { return event->uri.substr(7); }

    // A transmit event of 8000 Hz mono audio holding count samples of a ramp.
    TimelineEvent* recordAudio(Timeline& timeline, size_t count) {
        // Arguments 1, mkAudio and 2 make this a transmit event (type 1, direction 2) carrying
        // audio.
        TimelineEvent* event = timeline.createEvent(1, TimelineEvent::mkAudio, 2, 0);
        event->setRecordingFormat(8000, 1);
        std::vector<int16_t> samples(count);
        for (size_t i = 0; i < count; i++) {
            samples[i] = static_cast<int16_t>(i * 7);
        }
        event->appendAudio(samples.data(), samples.size());
        return event;
    }
};

TEST_F(TimelineEventTest, ApplicationEventIsASignedJsonFileAndARow) {
    Bench bench;
    auto& manager = bench.start();
    Timeline* timeline = manager.getOrCreateTimeline("g1", "Group One");
    ASSERT_NE(timeline, nullptr);
    TimelineEvent* event = timeline->createEvent(3, TimelineEvent::mkOther, 0, 0);
    ASSERT_TRUE(event->setJsonAttachment(R"({"note":"hello","n":[1,2.5]})"));
    // Text that does not parse is refused, and the attachment set just before it stays in place,
    // as the file check below shows.
    EXPECT_FALSE(event->setJsonAttachment("{not json"));
    const uint8_t bytes[] = {0x01, 0x02, 0x0A};
    event->setBlobAttachment(bytes, sizeof(bytes));
    // The extra reference keeps the event readable after end(), which drops it from the timeline's
    // open events.
    event->addReference();
    const std::string path = pathOf(event);
    EXPECT_EQ(path, bench.root + "/g1/" + event->id + ".json");
    event->end();
    bench.drain();

    const json file = json::parse(TimelineTest::readBytes(path));
    const json& e = file["tessalEvent"];
    EXPECT_EQ(e["type"], 3);
    EXPECT_EQ(e["direction"], 0);
    // The blob is written as hexadecimal, two digits per byte: {0x01, 0x02, 0x0A} becomes
    // "01020A".
    EXPECT_EQ(e["blobAttachment"], "01020A");
    EXPECT_EQ(e["jsonAttachment"], json::parse(R"({"note":"hello","n":[1,2.5]})"));
    EXPECT_EQ(e["groupId"], "g1");
    EXPECT_EQ(e["groupName"], "Group One");
    EXPECT_EQ(e["thisNodeId"], "{node}");
    // After end() inProgress is false, and a false inProgress is left out of the JSON.
    EXPECT_FALSE(e.contains("inProgress"));
    EXPECT_GE(e["ended"].get<uint64_t>(), e["started"].get<uint64_t>());
    ASSERT_TRUE(file.contains("signature"));

    // The signature covers the compact text of the event object; a checker
    // that re-serialises the member gets exactly that text.
    const std::string eventText = e.dump();
    std::vector<uint8_t> signedBytes(eventText.begin(), eventText.end());
    const std::string cert = file["signature"]["cert"];
    const std::string sig = file["signature"]["sig"];
    EXPECT_TRUE(TimelineTest::opensslVerifies(cert, signedBytes, sig, bench.scratch.path()));
    // Flipping one bit in the middle of the signed text must make verification fail.
    signedBytes[signedBytes.size() / 2] ^= 1;
    EXPECT_FALSE(TimelineTest::opensslVerifies(cert, signedBytes, sig, bench.scratch.path()));

    EXPECT_EQ(bench.rowCount(" WHERE type = 3 AND direction = 0 AND in_progress = 0 AND group_id = 'g1'"), 1u);
    const auto ended = bench.notifier.callsOf("ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].id, "g1");
    EXPECT_EQ(json::parse(ended[0].content)["id"], event->id);
    EXPECT_EQ(timeline->findEvent(event->id.c_str()), nullptr);  // no longer open
    EXPECT_TRUE(bench.dirty.load());
    event->releaseReference();
    timeline->releaseReference();
}

TEST_F(TimelineEventTest, SignedAudioEventVerifiesWithTheStockTool) {
    Bench bench;
    auto& manager = bench.start();
    Timeline* timeline = manager.getOrCreateTimeline("g1", "g1");
    TimelineEvent* event = recordAudio(*timeline, 16000);
    event->addReference();
    // 16000 samples at 8000 Hz mono give 16000 / 8000 = 2 s, so "ms" is 2000.0; the keys come out
    // in ascending order, "ms" before "samples".
    EXPECT_EQ(json::parse(event->toJsonString())["audio"], json::parse(R"({"ms":2000.0,"samples":16000})"));
    // The exact text is checked as well, because ms is written as a floating value (2000.0), not
    // as the integer 2000.
    EXPECT_NE(event->toJsonString().find("\"audio\":{\"ms\":2000.0,\"samples\":16000}"), std::string::npos);
    const std::string path = pathOf(event);
    EXPECT_EQ(path, bench.root + "/g1/" + event->id + ".wav");
    // While the event holds its samples, the manager counts their bytes as used memory.
    EXPECT_GT(manager.getMemoryUsedBytes(), 0u);

    // Held by the deferred save until it has run on "slowIo".
    bench.slowIo.submit("hold", [] {});
    // The signed ".wav" save is queued on "slowIo" behind the hold task, so the event's reference
    // is still held at this point.
    event->end();
    bench.drain();
    // Once the deferred save has run, the samples are let go and the memory count drops back to
    // zero.
    EXPECT_EQ(manager.getMemoryUsedBytes(), 0u);

    const auto file = TimelineTest::readBytes(path);
    std::string cert;
    std::string sig;
    std::vector<uint8_t> signedBytes;
    // The signed RIFF is split into its certificate, the bytes covered by the signature, and the
    // signature itself.
    ASSERT_TRUE(TimelineTest::splitSignedRiff(file, cert, signedBytes, sig));
    EXPECT_TRUE(TimelineTest::opensslVerifies(cert, signedBytes, sig, bench.scratch.path()));
    EventVerifier verifier;
    // Passing a verifier makes readRiff check the signature while it reads the file.
    EXPECT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false,
                                    nullptr, nullptr));

    // The metadata chunk is the wrapped event.
    std::string metadata;
    size_t count = 0;
    // Reads only the sample count and the metadata chunk, without verifying.
    ASSERT_TRUE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, &count, &metadata, nullptr, false,
                                    nullptr, nullptr));
    EXPECT_EQ(count, 16000u);
    EXPECT_EQ(json::parse(metadata)["tessalEvent"]["id"], event->id);
    EXPECT_EQ(bench.rowCount(" WHERE type = 1 AND direction = 2 AND in_progress = 0"), 1u);

    // One changed sample byte fails both checks.
    auto changed = file;
    changed[file.size() / 2] ^= 1;
    TimelineTest::writeBytes(path, changed);
    cert.clear();
    sig.clear();
    ASSERT_TRUE(TimelineTest::splitSignedRiff(changed, cert, signedBytes, sig));
    EXPECT_FALSE(TimelineTest::opensslVerifies(cert, signedBytes, sig, bench.scratch.path()));
    LogCapture log;
    EventVerifier second;
    EXPECT_FALSE(RiffUtils::readRiff(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &second, false,
                                     nullptr, nullptr));
    // Exactly one error line names the file that failed verification.
    EXPECT_EQ(log.count(ILogger::Error, "RiffUtils", "'" + path + "' failed signature verification!"), 1u);
    event->releaseReference();
    timeline->releaseReference();
}

TEST_F(TimelineEventTest, UnsignedTimelinesAndFailedSaves) {
    LogCapture log;
    Bench bench;
    // With signing disabled, timeline creation logs a single warning, and the ".wav" files it
    // writes carry no certificate.
    bench.policy.disableSigningAndVerification = true;
    auto& manager = bench.start();
    Timeline* timeline = manager.getOrCreateTimeline("g2", "g2");
    EXPECT_EQ(log.countContaining(ILogger::Warning,
                                  "timeline has been prevented from performing tamper-proof signing and verification "
                                  "operations"),
              1u);
    TimelineEvent* audio = recordAudio(*timeline, 800);
    audio->addReference();
    audio->end();
    bench.drain();
    const std::string wav = pathOf(audio);
    std::string cert;
    EXPECT_TRUE(RiffUtils::readRiff(wav.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, &cert,
                                    nullptr));
    EXPECT_TRUE(cert.empty());
    EventVerifier verifier;
    // Verifying an unsigned file fails with a "has no certificate" error instead of a signature
    // mismatch.
    EXPECT_FALSE(RiffUtils::readRiff(wav.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false,
                                     nullptr, nullptr));
    EXPECT_EQ(log.count(ILogger::Error, "RiffUtils", "'" + wav + "' has no certificate"), 1u);

    // Not a file URI: nothing written, nothing indexed.
    TimelineEvent* remote = timeline->createEvent(3, TimelineEvent::mkOther, 0, 0);
    remote->uri = "http://example.invalid/e.json";
    EXPECT_FALSE(remote->save());
    EXPECT_EQ(log.count(ILogger::Fatal, "TimelineEvent", "unsupported event uri 'http://example.invalid/e.json'"),
              1u);
    // A ".json" file that cannot be written: an error line and a false save.
    remote->uri = "file://" + bench.scratch.path() + "/not-a-dir/e.json";
    // Putting a regular file where the directory should be makes writing "e.json" beneath it fail.
    ASSERT_TRUE(Utils::replaceFile((bench.scratch.path() + "/not-a-dir").c_str(), "a file"));
    EXPECT_FALSE(remote->save());
    EXPECT_EQ(log.countContaining(ILogger::Error, "cannot write event file '" + bench.scratch.path() + "/not-a-dir"),
              1u);
    timeline->removeEvent(remote);
    bench.drain();
    EXPECT_EQ(bench.rowCount(), 2u);  // the audio event's, and the failed one's
    audio->releaseReference();
    timeline->releaseReference();
}

TEST_F(TimelineEventTest, JsonReadingRules) {
    TimelineEvent event;
    struct Case {
        const char* text;
        bool ok;
    };
    // Only "id" as a string, "type" and a non-negative "started" are required; a boolean type is
    // accepted, while a string type, a negative start or a missing "tessalEvent" object is
    // rejected.
    for (const auto& c : std::vector<Case>{
             {R"({"tessalEvent":{"id":"a","type":1,"started":5}})", true},
             {R"({"tessalEvent":{"id":"a","type":true,"started":5}})", true},
             {R"({"other":{"id":"a","type":1,"started":5}})", false},
             {R"({"tessalEvent":{"id":"a","type":1}})", false},
             {R"({"tessalEvent":{"id":7,"type":1,"started":5}})", false},
             {R"({"tessalEvent":{"id":"a","type":"1","started":5}})", false},
             {R"({"tessalEvent":{"id":"a","type":1,"started":-5}})", false},
             {R"({"tessalEvent":[]})", false},
             {"", false},
             {"{", false},
         }) {
        // The same event is reused, because fromJsonString resets it before each parse.
        EXPECT_EQ(event.fromJsonString(c.text), c.ok) << c.text;
    }
    EXPECT_FALSE(event.fromJsonString(nullptr));

    ASSERT_TRUE(event.fromJsonString(
        R"({"tessalEvent":{"id":"{e}","type":3,"started":10,"ended":20,"inProgress":"yes","archived":true,)"
        R"("direction":2,"alias":"al","nodeId":7,"rxTxFlags":65537,"txId":true,"jsonAttachment":{"k":1},)"
        R"("blobAttachment":"01020A","uri":"file:///x/{e}.json"}})"));
    // Optional members of the wrong type are read leniently: some convert (a boolean to 1) and
    // some are dropped as absent.
    EXPECT_FALSE(event.inProgress);  // a string reads as false
    EXPECT_TRUE(event.archived);
    EXPECT_EQ(event.ended, 20u);
    EXPECT_EQ(event.direction.value, 2u);
    EXPECT_EQ(event.alias.value, "al");
    EXPECT_FALSE(event.nodeId.present);  // wrong type: absent
    // 65537 does not fit a uint16_t and comes out as 65537 - 65536 = 1.
    EXPECT_EQ(event.rxTxFlags.value, 1u);
    EXPECT_EQ(event.txId.value, 1u);
    EXPECT_EQ(event.mediaKind, TimelineEvent::mkOther);
    // The wrapper keeps the inner "tessalEvent" object of the last text read.
    EXPECT_EQ(event.wrapper["id"], "{e}");
    // Written back in ascending key order, compact, without what is absent.
    EXPECT_EQ(event.toJsonString(true),
              R"({"tessalEvent":{"alias":"al","archived":true,"blobAttachment":"01020A","direction":2,"ended":20,)"
              R"("id":"{e}","jsonAttachment":{"k":1},"rxTxFlags":1,"started":10,"txId":1,"type":3,)"
              R"("uri":"file:///x/{e}.json"}})");
}

TEST_F(TimelineEventTest, LoadingAStoredEventInProgressMarksItCrashed) {
    Bench bench;
    const std::string dir = bench.root + "/g3";
    ASSERT_TRUE(Utils::makeDirectories(dir.c_str(), 0755));
    const std::string path = dir + "/{e1}.wav";
    const int16_t samples[6] = {1, 2, 3, 4, 5, 6};
    // The metadata says the event is still in progress, as a file left behind by a run that
    // stopped mid-recording would.
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 2, 16000, samples, 6,
                                     R"({"tessalEvent":{"id":"{e1}","type":1,"started":10,"inProgress":true,)"
                                     R"("audio":{"ms":0.1,"samples":6}}})",
                                     nullptr));
    TimelineEvent event;
    // Without verify the unsigned file loads; the in-progress flag is turned into crashed, and the
    // event counts as saved.
    ASSERT_TRUE(event.loadFromFile(path.c_str(), false));
    EXPECT_FALSE(event.inProgress);
    EXPECT_TRUE(event.crashed);
    EXPECT_TRUE(event.saved);
    EXPECT_EQ(event.uri, "file://" + path);
    ASSERT_NE(event.audioBuffer, nullptr);
    EXPECT_EQ(event.audioBuffer->getSampleCount(), 6u);
    // The loaded buffer reports the stored sample count, yet the test expects it not to be valid.
    EXPECT_FALSE(event.audioBuffer->isValid());
    EXPECT_NE(event.toJsonString().find("\"crashed\":true"), std::string::npos);

    LogCapture log;
    // With verify the same unsigned file is rejected, and the failure is logged once.
    EXPECT_FALSE(event.loadFromFile(path.c_str(), true));  // not signed
    EXPECT_EQ(log.count(ILogger::Error, "TimelineEvent", "failed to load event from '" + path + "'"), 1u);

    // A file without metadata gets the description made from it.
    const std::string bare = dir + "/{e2}.wav";
    // No metadata chunk is written, so the description has to come from the file itself.
    ASSERT_TRUE(RiffUtils::writeRiff(bare.c_str(), 1, 8000, samples, 6, nullptr, nullptr));
    ASSERT_TRUE(event.loadFromFile(bare.c_str(), false));
    // The id comes from the file name without ".wav", and the group id from the directory name
    // "g3".
    EXPECT_EQ(event.id, "{e2}");
    EXPECT_EQ(event.groupId.value, "g3");
    EXPECT_EQ(event.direction.value, 4u);
    EXPECT_LE(event.started, event.ended);
}

}  // namespace
