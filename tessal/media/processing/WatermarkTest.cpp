/*
 * Exercises the watermark classes through their public calls: spreading sequences, configuration
 * checks, null buffers, the exact marked values within a period, the half-second scan rhythm,
 * detection of chip-shaped audio and moved-from objects. Most tests use config8k, and several
 * count exact log lines through a log capture, so a change to a message's wording, its tag or a
 * printed number breaks them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "tessal/media/processing/WatermarkDetector.h"
#include "tessal/media/processing/WatermarkEmbedder.h"

namespace {

// 8 samples per chip at 8000 Hz: a sequence of 1016 samples, repeated every
// 127 ms so that the marks follow each other without a gap.
WatermarkConfig config8k() {
    // Strength 0.3 and threshold 0.1 are the extremes validate accepts, giving the largest marks
    // and the lowest bar.
    WatermarkConfig c;
    c.sampleRate = 8000;
    c.signatureStrength = 0.3f;
    c.correlationThreshold = 0.1f;
    c.periodMs = 127;
    c.chipRate = 1000;
    return c;
}

// Returns the message of a std::invalid_argument, or an empty string when nothing is thrown; any
// other exception escapes and fails the test.
std::string thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(WatermarkTest, SpreadingSequences) {
    int8_t a[127];
    int8_t b[127];
    generateSpreadingSequence(127, a);
    generateSpreadingSequence(254, b);  // both seeds 0, which become 1
    EXPECT_EQ(std::vector<int8_t>(a, a + 127), std::vector<int8_t>(b, b + 127));
    generateSpreadingSequence(100, a);
    int sum = 0;
    for (int8_t chip : a) {
        EXPECT_TRUE(chip == 1 || chip == -1);
        sum += chip;
    }
    // A sum below 127 in magnitude shows both chip values occur.
    EXPECT_LT(std::abs(sum), 127);
    generateSpreadingSequence(1, a);
    generateSpreadingSequence(2, b);
    // Neighbouring identifiers must not share a sequence.
    EXPECT_NE(std::vector<int8_t>(a, a + 127), std::vector<int8_t>(b, b + 127));
}

TEST(WatermarkTest, ConfigurationIsValidated) {
    struct Case {
        const char* label;
        void (*change)(WatermarkConfig&);
        const char* thrown;  // empty: accepted
    };
    // Each case changes config8k and names the exact message expected, or an empty one for an
    // accepted value.
    const std::vector<Case> cases = {
        {"rate 44100", [](WatermarkConfig& c) { c.sampleRate = 44100; }, "Sample rate must be 8000, 16000, or 48000 Hz"},
        {"rate 16000", [](WatermarkConfig& c) { c.sampleRate = 16000; }, ""},
        {"rate 48000", [](WatermarkConfig& c) { c.sampleRate = 48000; }, ""},
        {"strength 0.3", [](WatermarkConfig& c) { c.signatureStrength = 0.3f; }, ""},
        {"strength 0.31", [](WatermarkConfig& c) { c.signatureStrength = 0.31f; }, "Signature strength must be 0.01-0.30"},
        {"strength 0.01", [](WatermarkConfig& c) { c.signatureStrength = 0.01f; }, ""},
        {"strength 0.009", [](WatermarkConfig& c) { c.signatureStrength = 0.009f; },
         "Signature strength must be 0.01-0.30"},
        {"threshold 0.5", [](WatermarkConfig& c) { c.correlationThreshold = 0.5f; }, ""},
        {"threshold 0.51", [](WatermarkConfig& c) { c.correlationThreshold = 0.51f; },
         "Correlation threshold must be 0.10-0.50"},
        {"threshold 0.09", [](WatermarkConfig& c) { c.correlationThreshold = 0.09f; },
         "Correlation threshold must be 0.10-0.50"},
        {"rate before strength",
         [](WatermarkConfig& c) {
             // Both values are wrong, so the message shows which check runs first.
             c.sampleRate = 11025;
             c.signatureStrength = 2.0f;
         },
         "Sample rate must be 8000, 16000, or 48000 Hz"},
        // Both would divide by zero.
        {"chip rate 0", [](WatermarkConfig& c) { c.chipRate = 0; }, "Chip rate must be 1 to the sample rate"},
        {"chip rate above the rate", [](WatermarkConfig& c) { c.chipRate = 8001; },
         "Chip rate must be 1 to the sample rate"},
        {"chip rate = rate", [](WatermarkConfig& c) { c.chipRate = 8000; }, ""},
        {"period 0", [](WatermarkConfig& c) { c.periodMs = 0; }, "Period must span at least one sample"},
    };
    // Every case runs through both constructors, so both must apply the same validation.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WatermarkConfig config = config8k();
        c.change(config);
        EXPECT_EQ(thrownText([&] { WatermarkEmbedder embedder(5, config); }), c.thrown);
        EXPECT_EQ(thrownText([&] { WatermarkDetector detector(config); }), c.thrown);
    }
}

TEST(WatermarkTest, NullSamplesAreRefused) {
    WatermarkEmbedder embedder(7, config8k());
    WatermarkDetector detector(config8k());
    EXPECT_EQ(thrownText([&] { embedder.embed(nullptr, 10); }), "Buffer cannot be null");
    EXPECT_EQ(thrownText([&] { embedder.detect(nullptr, 10); }), "Buffer cannot be null");
    EXPECT_EQ(thrownText([&] { detector.extractEnterpriseId(nullptr, 10); }), "Buffer cannot be null");
}

TEST(WatermarkTest, EmbeddingFollowsTheSequenceWithinEachPeriod) {
    WatermarkConfig config = config8k();
    config.periodMs = 200;  // 1600 samples: 1016 marked, 584 left alone
    WatermarkEmbedder embedder(300, config);
    std::vector<int16_t> samples(3200, 10000);
    embedder.embed(samples.data(), samples.size());
    const int8_t* chips = embedder.getChips();
    // About (0.305 x 0.6 + 0.4) x 0.3 x 10000 = 1749.3, computed in the same float order as embed
    // so the truncated values agree exactly.
    const float d = (10000.0f / 32768.0f * 0.6f + 0.4f) * 0.3f * 10000.0f;
    for (size_t period = 0; period < 2; period++) {
        for (size_t p = 0; p < 1600; p++) {
            const size_t i = period * 1600 + p;
            const int16_t expected =
                (p < 1016) ? static_cast<int16_t>(std::trunc(10000.0f + d * chips[p / 8])) : int16_t{10000};
            ASSERT_EQ(samples[i], expected) << i;
        }
    }
    // Loud samples clip; silence stays silent.
    std::vector<int16_t> loud(8, 32000);
    std::vector<int16_t> silence(8, 0);
    // A fresh embedder starts at chip 0, so loud[0] depends on chips[0].
    WatermarkEmbedder fresh(300, config);
    fresh.embed(loud.data(), loud.size());
    // With chip +1, 32000 + 9465 = 41465 clamps to 32767; with chip -1 it becomes 32000 - 9465 =
    // 22535.
    EXPECT_EQ(loud[0], chips[0] > 0 ? 32767 : static_cast<int16_t>(std::trunc(32000.0f - (32000.0f / 32768.0f * 0.6f + 0.4f) * 0.3f * 32000.0f)));
    // These eight samples fall under chip 1, but d is 0 when x is 0.
    fresh.embed(silence.data(), silence.size());
    EXPECT_EQ(silence, std::vector<int16_t>(8, 0));
}

TEST(WatermarkTest, SilenceHoldsNoMark) {
    TestSupport::LogCapture log;
    WatermarkDetector detector(config8k());
    // 8000 samples pass the 4000-sample interval and the 1016-sample sequence, so one full scan
    // runs; every score is 0, nothing stops it early, and all 500 identifiers are counted.
    const std::vector<int16_t> silence(8000, 0);
    const auto result = detector.extractEnterpriseId(silence.data(), silence.size());
    EXPECT_FALSE(result.found);
    EXPECT_EQ(result.enterpriseId, 0);
    EXPECT_EQ(result.confidence, 0.0);
    EXPECT_EQ(log.count(ILogger::Debug, "Watermarking", "Starting enterprise ID scan"), 1u);
    EXPECT_EQ(log.count(ILogger::Debug, "Watermarking", "Checked 500 enterprise IDs, best correlation: 0.000"), 1u);
    EXPECT_EQ(log.count(ILogger::Info, "Watermarking",
                        "Enterprise ID 122 correlation: 0.000 (threshold: 0.100) - below threshold"),
              1u);

    // The same 8000 samples pass the embedder's 800-sample check, which scores 0 as well.
    WatermarkEmbedder embedder(9, config8k());
    EXPECT_FALSE(embedder.detect(silence.data(), silence.size()));
    EXPECT_EQ(embedder.getLastCorrelation(), 0.0);
}

TEST(WatermarkTest, ScansWaitForHalfASecondOfNewAudio) {
    TestSupport::LogCapture log;
    WatermarkDetector detector(config8k());
    const std::vector<int16_t> samples(3999, 100);
    const auto first = detector.extractEnterpriseId(samples.data(), samples.size());
    EXPECT_FALSE(first.found);
    EXPECT_EQ(first.enterpriseId, 0);
    EXPECT_EQ(first.confidence, 0.0);
    // 3999 is one short of 8000 / 2.
    EXPECT_EQ(log.count(ILogger::Debug, "Watermarking", "Not enough samples since last check (3999 < 4000)"), 1u);
    EXPECT_EQ(log.count(ILogger::Debug, "Watermarking", "Starting enterprise ID scan"), 0u);

    // One more sample reaches 4000 and triggers the scan.
    detector.extractEnterpriseId(samples.data(), 1);
    EXPECT_EQ(log.count(ILogger::Debug, "Watermarking", "Not enough samples since last check (4000 < 4000)"), 0u);
    EXPECT_EQ(log.count(ILogger::Debug, "Watermarking", "Starting enterprise ID scan"), 1u);

    // A sequence longer than the history so far waits for more audio.
    WatermarkConfig slow = config8k();
    slow.chipRate = 100;  // 80 samples per chip: 10160 per sequence
    WatermarkDetector waiting(slow);
    waiting.extractEnterpriseId(samples.data(), samples.size());
    waiting.extractEnterpriseId(samples.data(), 1);
    // The counter reached 4000 and restarted, but 4000 samples of history are fewer than 10160, so
    // no second scan line appears.
    EXPECT_EQ(log.count(ILogger::Debug, "Watermarking", "Not enough samples in history (4000 < 10160)"), 1u);
    EXPECT_EQ(log.count(ILogger::Debug, "Watermarking", "Starting enterprise ID scan"), 1u);
}

// Audio whose level follows an identifier's chips, one sequence per 127 ms:
// the newest sequence lines up with the history's end.
std::vector<int16_t> chipShaped(uint16_t identifier, size_t sequences) {
    int8_t chips[127];
    generateSpreadingSequence(identifier, chips);
    std::vector<int16_t> samples;
    for (size_t n = 0; n < sequences; n++) {
        // Eight samples per chip at ±5000 match config8k's chip length, so each chip's mean level
        // is exactly ±5000.
        for (int8_t chip : chips) {
            samples.insert(samples.end(), 8, static_cast<int16_t>(5000 * chip));
        }
    }
    return samples;
}

TEST(WatermarkTest, AudioShapedLikeASequenceIsFound) {
    TestSupport::LogCapture log;
    // Four sequences make 4064 samples, all in one call.
    const auto samples = chipShaped(100, 4);
    WatermarkDetector detector(config8k());
    const auto result = detector.extractEnterpriseId(samples.data(), samples.size());
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.enterpriseId, 100);
    // Offset 0 lines up with a sequence boundary, giving R = 1; identifier 100 then passes 0.8 and
    // ends the scan before 122, which causes the warning.
    EXPECT_NEAR(result.confidence, 1.0, 1e-9);
    EXPECT_EQ(log.count(ILogger::Debug, "Watermarking", "Found very high correlation (1.000) - early termination"), 1u);
    EXPECT_EQ(log.count(ILogger::Debug, "Watermarking", "Checked 99 enterprise IDs, best correlation: 1.000"), 1u);
    EXPECT_EQ(log.count(ILogger::Warning, "Watermarking",
                        "Enterprise ID 122 was not tested (outside search range or limit)"),
              1u);

    WatermarkEmbedder own(100, config8k());
    // 4064 samples pass the 800-sample check and offset 0 again scores 1.
    EXPECT_TRUE(own.detect(samples.data(), samples.size()));
    EXPECT_NEAR(own.getLastCorrelation(), 1.0, 1e-9);
    EXPECT_EQ(own.getDetectionCount(), 1u);
    own.reset();
    EXPECT_EQ(own.getDetectionCount(), 0u);
    EXPECT_EQ(own.getLastCorrelation(), 0.0);
}

TEST(WatermarkTest, MovedFromObjectsHoldNothing) {
    WatermarkDetector detector(config8k());
    const auto samples = chipShaped(100, 4);
    WatermarkDetector moved(std::move(detector));
    // The moved-to detector keeps the allocated history and finds 100.
    EXPECT_EQ(moved.extractEnterpriseId(samples.data(), samples.size()).enterpriseId, 100);
    // The moved-from detector holds no ring, so it returns the empty result without appending.
    const auto empty = detector.extractEnterpriseId(samples.data(), samples.size());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(empty.found);
    EXPECT_EQ(empty.enterpriseId, 0);

    WatermarkEmbedder embedder(300, config8k());
    WatermarkEmbedder other(std::move(embedder));
    std::vector<int16_t> untouched(16, 1000);
    // Without a ring, embed returns before touching a sample.
    embedder.embed(untouched.data(), untouched.size());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(untouched, std::vector<int16_t>(16, 1000));
    // detect likewise answers false without a check.
    EXPECT_FALSE(embedder.detect(samples.data(), samples.size()));
}

}  // namespace
