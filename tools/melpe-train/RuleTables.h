#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The vocoder tables that are defined by a rule, computed in double precision
// and rounded as each rule says. Where the design lists some entries that
// differ from the rule (within its tolerance), those entries are kept.
namespace MelpeTrain {

struct RuleTable {
    std::string declaration;      // e.g. "const int16_t kCosTable[129]"
    std::vector<int32_t> values;  // row-major
    int perLine;                  // values per source line
};

// Every rule table in the order the generated unit lists them.
std::vector<RuleTable> ruleTables();

// C++ source text of the tables' definitions (no namespace, no includes).
std::string ruleTablesSource();

// Formats one table definition.
std::string formatTable(const RuleTable& table);

}  // namespace MelpeTrain
