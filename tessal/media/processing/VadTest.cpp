/*
 * Tests Vad over a scripted detector and a scripted clock, then over the library's detector.
 * ScriptedVad holds one reference to a Vad whose clock returns its nowNs, so advanceMs moves time
 * the Vad sees at once. block() queues one scripted answer per frame and sends a matching block of
 * 160-sample zero frames. The scripted detector accepts the same modes and rates as the interface
 * describes and logs each frame length it gets.
 */
#include "tessal/media/processing/Vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "tessal/media/testing/SyntheticVowelForTests.h"

using AudioUtils::IVoiceDetectorBackend;
using AudioUtils::Vad;

namespace {

// Answers frames from a script (1 voiced, 0 unvoiced, -1 refused), then 0,
// and records the frame lengths it was given.
class ScriptedDetector : public IVoiceDetectorBackend {
public:
    // Shared by the test and the detector, so the test can queue answers and read back frame
    // lengths and the last accepted mode and rate.
    struct Shared {
        std::deque<int> script;
        std::vector<size_t> frameLengths;
        int rate = 8000;
        int mode = 0;
    };
    explicit ScriptedDetector(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}

    int setMode(int mode) override {
        if (mode < 0 || mode > 3) {
            return -1;
        }
        _shared->mode = mode;
        return 0;
    }
    int setSampleRate(int rate) override {
        if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
            return -1;
        }
        _shared->rate = rate;
        return 0;
    }
    // Answers 0 once the script is used up, so extra frames count as unvoiced.
    int process(const int16_t*, size_t length) override {
        _shared->frameLengths.push_back(length);
        if (_shared->script.empty()) {
            return 0;
        }
        const int answer = _shared->script.front();
        _shared->script.pop_front();
        return answer;
    }

private:
    std::shared_ptr<Shared> _shared;
};

struct ScriptedVad {
    std::shared_ptr<ScriptedDetector::Shared> shared = std::make_shared<ScriptedDetector::Shared>();
    // In nanoseconds; Vad's hang arithmetic works on differences of this value.
    int64_t nowNs = 1000000000;  // the clock the detector reads
    Vad* vad;

    ScriptedVad() {
        // The clock lambda captures this, so it reads nowNs on each call.
        vad = new Vad(std::make_unique<ScriptedDetector>(shared), [this] { return nowNs; });
        // Holds the reference for the fixture's lifetime and gives it up in the destructor.
        vad->addRef();
    }
    ~ScriptedVad() { vad->release(); }

    int block(std::initializer_list<int> frames) {
        shared->script.insert(shared->script.end(), frames.begin(), frames.end());
        // 160 samples per frame matches an unconfigured Vad, whose frame length starts at 160.
        std::vector<int16_t> samples(160 * frames.size(), 0);
        return vad->process(samples.data(), samples.size());
    }
    void advanceMs(int64_t ms) { nowNs += ms * 1000000; }
};

}  // namespace

TEST(VadTest, ShortBlocksNeverTurnVoiceOn) {
    ScriptedVad s;
    s.shared->script = {1, 1, 1};
    // 159 samples are one short of a frame, so the detector is never called and voice never turns
    // on.
    std::vector<int16_t> samples(159, 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s.vad->process(samples.data(), samples.size()), Vad::kNoVoice);
    }
    EXPECT_TRUE(s.shared->frameLengths.empty());
    EXPECT_FALSE(s.vad->isVoice());
    EXPECT_EQ(s.vad->process(nullptr, 480), Vad::kNoVoice);
}

TEST(VadTest, BlockCountsAsVoiceWhenMostFramesAreVoiced) {
    struct Case {
        std::vector<int> frames;
        int expected;
    };
    const std::vector<Case> cases = {
        {{1, 1, 0}, Vad::kVoice},
        {{1, 0}, Vad::kNoVoice},         // a tie is not voice
        {{1, -1, -1}, Vad::kVoice},      // refused frames count for neither side
        {{-1, -1, -1}, Vad::kNoVoice},
        {{0, 0, 1}, Vad::kNoVoice},
    };
    for (const auto& c : cases) {
        ScriptedVad s;
        s.shared->script.assign(c.frames.begin(), c.frames.end());
        // 100 trailing samples make a rest shorter than a frame, so the detector sees exactly
        // frames.size() frames.
        std::vector<int16_t> samples(160 * c.frames.size() + 100, 0);  // a rest below a frame is ignored
        EXPECT_EQ(s.vad->process(samples.data(), samples.size()), c.expected);
        EXPECT_EQ(s.shared->frameLengths.size(), c.frames.size());
        EXPECT_EQ(s.vad->isVoice(), c.expected == Vad::kVoice);
    }
}

// Voice comes on at 1 s and the hang starts at 6 s. At 20.999 s 14999 ms have passed and voice
// holds; at 21 s the 15000 ms are reached and the block switches it off.
TEST(VadTest, VoiceHangsFifteenSecondsFromTheFirstSilentBlock) {
    ScriptedVad s;
    ASSERT_EQ(s.block({1, 1, 0}), Vad::kVoice);

    s.advanceMs(5000);
    EXPECT_EQ(s.block({0, 0, 0}), Vad::kNoVoice);  // the hang starts here
    EXPECT_TRUE(s.vad->isVoice());
    s.advanceMs(14999);
    EXPECT_EQ(s.block({0, 0, 0}), Vad::kNoVoice);
    EXPECT_TRUE(s.vad->isVoice());
    s.advanceMs(1);
    EXPECT_EQ(s.block({0, 0, 0}), Vad::kNoVoice);  // 15 s after the first silent block
    EXPECT_FALSE(s.vad->isVoice());

    // The next voiced block starts over.
    EXPECT_EQ(s.block({1, 1, 1}), Vad::kVoice);
    EXPECT_TRUE(s.vad->isVoice());
}

// The hang restarts at the silent block at 21 s; at 31 s 10 s have passed and voice holds, and at
// 36 s isVoice() alone sees the 15 s run out.
TEST(VadTest, VoicedBlockCancelsThePendingHang) {
    ScriptedVad s;
    ASSERT_EQ(s.block({1, 1, 1}), Vad::kVoice);
    EXPECT_EQ(s.block({0, 0, 0}), Vad::kNoVoice);
    s.advanceMs(10000);
    EXPECT_EQ(s.block({1, 1, 0}), Vad::kVoice);  // cancels the hang started 10 s ago
    s.advanceMs(10000);
    EXPECT_EQ(s.block({0, 0, 0}), Vad::kNoVoice);  // a new hang starts
    s.advanceMs(10000);
    EXPECT_EQ(s.block({0, 0, 0}), Vad::kNoVoice);
    EXPECT_TRUE(s.vad->isVoice()) << "only 10 s into the new hang";
    s.advanceMs(5000);
    EXPECT_FALSE(s.vad->isVoice()) << "the reader sees the hang run out without another block";
}

TEST(VadTest, FrameLengthFollowsTheRate) {
    struct Case {
        int rate;
        size_t frame;
    };
    // 960 samples split into 6 frames of 160, 3 of 320 or 2 of 480.
    for (const auto& c : std::vector<Case>{{8000, 160}, {16000, 160}, {32000, 320}, {48000, 480}}) {
        ScriptedVad s;
        EXPECT_TRUE(s.vad->configure(c.rate, 3));
        EXPECT_EQ(s.shared->mode, 3);
        std::vector<int16_t> samples(960, 0);
        s.vad->process(samples.data(), samples.size());
        EXPECT_EQ(s.shared->frameLengths, std::vector<size_t>(960 / c.frame, c.frame)) << c.rate;
    }
    // A refused rate keeps the frame of the rate before it.
    ScriptedVad s;
    ASSERT_TRUE(s.vad->configure(32000, 0));
    EXPECT_FALSE(s.vad->configure(44100, 0));
    // Mode 4 is refused, but the rate 16000 is still accepted, so from here on frames are 160
    // samples and the mode stays 0.
    EXPECT_FALSE(s.vad->configure(16000, 4));
    EXPECT_EQ(s.shared->mode, 0);
    std::vector<int16_t> samples(640, 0);
    s.vad->process(samples.data(), samples.size());
    // 640 samples at 160 per frame give four frames.
    EXPECT_EQ(s.shared->frameLengths, (std::vector<size_t>{160, 160, 160, 160}));
}

// ---- The library's detector -------------------------------------------------

TEST(VadTest, LibraryFindsAVowelAndNoVoiceInSilence) {
    for (int rate : {8000, 16000, 32000, 48000}) {
        Vad* vad = new Vad();
        vad->addRef();
        ASSERT_TRUE(vad->configure(rate, 3)) << rate;
        // Digital silence on a fresh detector.
        std::vector<int16_t> silence(static_cast<size_t>(rate / 10), 0);
        EXPECT_EQ(vad->process(silence.data(), silence.size()), Vad::kNoVoice) << rate;
        EXPECT_FALSE(vad->isVoice());

        const auto vowel = TestSupport::syntheticVowel(rate, 1.0);
        // One second of vowel in 100 ms blocks makes ten blocks, each expected to count as voice.
        const size_t block = static_cast<size_t>(rate / 10);  // 100 ms blocks as an input delivers them
        for (size_t offset = 0; offset + block <= vowel.size(); offset += block) {
            EXPECT_EQ(vad->process(vowel.data() + offset, block), Vad::kVoice) << rate << " Hz at " << offset;
        }
        EXPECT_TRUE(vad->isVoice()) << rate;
        vad->release();
    }
}

// The library's detector takes 16000 Hz at mode 3 but refuses 44100 Hz and modes 4 and -1.
TEST(VadTest, LibraryRefusesRatesAndModesItDoesNotTake) {
    Vad* vad = new Vad();
    vad->addRef();
    EXPECT_TRUE(vad->configure(16000, 3));
    EXPECT_FALSE(vad->configure(44100, 1));
    EXPECT_FALSE(vad->configure(16000, 4));
    EXPECT_FALSE(vad->configure(16000, -1));
    vad->release();
}
