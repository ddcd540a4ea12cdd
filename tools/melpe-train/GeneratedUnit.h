#pragma once

#include <string>

// The text of codecs/melpe/MelpeGeneratedTables.cpp: a header naming the
// generator and its inputs, then every rule table.
namespace MelpeTrain {

constexpr int kTrainerVersion = 1;

// Path of the unit relative to the project root.
constexpr const char* kGeneratedUnitPath = "codecs/melpe/MelpeGeneratedTables.cpp";

std::string generatedUnitSource();

}  // namespace MelpeTrain
