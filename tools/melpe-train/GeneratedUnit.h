#pragma once

#include <cstdint>
#include <string>

#include "tools/melpe-train/Codebooks.h"

// The text of codecs/melpe/MelpeGeneratedTables.cpp: a header naming the
// generator and its inputs, the rule tables, then the trained codebooks.
namespace MelpeTrain {

constexpr int kTrainerVersion = 5;

// Path of the unit relative to the project root.
constexpr const char* kGeneratedUnitPath = "codecs/melpe/MelpeGeneratedTables.cpp";

// Markers around the unit's two sections.
constexpr const char* kRuleSectionMarker = "// ---- Rule tables ----\n";
constexpr const char* kTrainedSectionMarker = "// ---- Trained codebooks ----\n";

// What the codebooks were trained on, for the unit's header.
struct CorpusInfo {
    std::string description;  // voices and text
    uint64_t digest = 0;      // FNV-1a 64 of the training speech
    double seconds = 0;
};

std::string ruleSection();
std::string trainedSection(const TrainedCodebooks& codebooks);
std::string generatedUnitSource(const TrainedCodebooks& codebooks, const CorpusInfo& corpus);

// The corpus digest a unit's header records (0 if none).
uint64_t recordedCorpusDigest(const std::string& unit);

}  // namespace MelpeTrain
