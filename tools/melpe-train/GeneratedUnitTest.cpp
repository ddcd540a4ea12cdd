#include "tools/melpe-train/GeneratedUnit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The committed unit is exactly what the generator writes.
TEST(MelpeGeneratedUnitTest, GeneratorRewritesTheCommittedUnitByteForByte) {
    const std::string committed = readFile(std::string(TESSAL_SOURCE_DIR) + "/" + MelpeTrain::kGeneratedUnitPath);
    ASSERT_FALSE(committed.empty());
    EXPECT_TRUE(committed == MelpeTrain::generatedUnitSource())
        << "codecs/melpe/MelpeGeneratedTables.cpp differs from the generator's output; run `make melpe-tables`";
}

}  // namespace
