/*
 * Checks the committed generated table unit against the generator. Its rule section must equal
 * ruleSection() byte for byte. The corpus digest its header records must match the digest of the
 * training speech built now. Two trainer runs on a 120-second slice must produce identical text
 * that declares several expected tables.
 */
#include "tools/melpe-train/GeneratedUnit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "codecs/melpe/SpeechCorpusForTests.h"
#include "config/testing/ProjectPathsForTests.h"
#include "tools/melpe-train/Trainer.h"

namespace {

std::string readFile(const std::string& path) {
    // Binary mode keeps the bytes unchanged for exact comparison; an unreadable file yields an
    // empty string, which the marker assertions then reject.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string committedUnit() {
    return readFile(TestSupport::sourcePath(MelpeTrain::kGeneratedUnitPath));
}

// The rule tables of the committed unit are exactly what the generator writes.
TEST(MelpeGeneratedUnitTest, RuleTablesAreRewrittenByteForByte) {
    const std::string unit = committedUnit();
    const size_t begin = unit.find(MelpeTrain::kRuleSectionMarker);
    const size_t end = unit.find(MelpeTrain::kTrainedSectionMarker);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // The span runs from the start of the rule marker up to the trained marker, and must equal the
    // generated section followed by one newline.
    EXPECT_TRUE(unit.substr(begin, end - begin) == MelpeTrain::ruleSection() + "\n")
        << "the rule tables of codecs/melpe/MelpeGeneratedTables.cpp differ from the generator's; run `make "
           "melpe-tables`";
}

// The training speech made now is the speech the committed codebooks were
// trained on.
TEST(MelpeGeneratedUnitTest, TrainingCorpusHasTheRecordedDigest) {
    const uint64_t recorded = MelpeTrain::recordedCorpusDigest(committedUnit());
    // A zero digest means the header records none, so the comparison would be meaningless.
    ASSERT_NE(recorded, 0u);
    std::string error;
    const uint64_t digest = melpe::SpeechCorpus::forEachTrainingVoice(
        TestSupport::sourceRoot(), [](size_t, const auto&) {}, &error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(digest, recorded);
}

// Training is deterministic: two runs on the same slice write the same bytes.
TEST(MelpeGeneratedUnitTest, TrainerOnASliceWritesTheSameBytesTwice) {
    MelpeTrain::TrainerOptions options;
    options.sourceDir = TestSupport::sourceRoot();
    options.sliceSeconds = 120;
    std::string first, second, error;
    ASSERT_TRUE(MelpeTrain::runTrainer(options, first, error)) << error;
    ASSERT_TRUE(MelpeTrain::runTrainer(options, second, error)) << error;
    EXPECT_TRUE(first == second);
    // Spot-checks declarations from the Fourier, 1200 bit/s and 600 bit/s families, including
    // dimensions that depend on how the trainer concatenates tables.
    EXPECT_NE(first.find("kFourierCodebook[256][10]"), std::string::npos);
    EXPECT_NE(first.find("kGainCodebook1200[1024][6]"), std::string::npos);
    EXPECT_NE(first.find("kLsfInterpolation1200[16][20]"), std::string::npos);
    EXPECT_NE(first.find("kLsf600VoicedStage1Flag0[640][20]"), std::string::npos);
    EXPECT_NE(first.find("kGain600Set2[512][8]"), std::string::npos);
}

}  // namespace
