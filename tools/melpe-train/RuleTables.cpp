/*
 * Computes the vocoder tables that are defined by formulas, in double precision, each rounded by
 * its own rule: floor with a small bias, or rounding saturated to the 16-bit range. ruleTables
 * builds the list in output order, with a few listed entries overriding the formula. formatTable
 * renders one list as a C++ array definition, and ruleTablesSource joins every definition, each
 * preceded by a blank line.
 */
#include "tools/melpe-train/RuleTables.h"

#include <bit>
#include <cmath>
#include <numbers>

namespace MelpeTrain {

namespace {

constexpr double kPi = std::numbers::pi;

// floor() that is not fooled by a product that should be an exact integer
// (8192 * log10(10) and the like) landing a hair below it.
int32_t floorRule(double v) {
    return static_cast<int32_t>(std::floor(v + 1e-7));
}

int32_t roundSat(double v) {
    const long r = std::lround(v);
    // Clamps to the int16 range, so an exact 32768 from a cosine of 0 becomes 32767.
    return static_cast<int32_t>(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
}

std::vector<int32_t> cosTable() {
    std::vector<int32_t> t(129);
    // Entry 0 is set by hand because cos 0 would give 32768, which does not fit int16.
    t[0] = 32767;
    for (int k = 1; k <= 128; ++k) {
        t[k] = static_cast<int32_t>(std::lround(32768.0 * std::cos(k * kPi / 256.0)));
    }
    return t;
}

std::vector<int32_t> npWindow() {
    std::vector<int32_t> w(256);
    for (int n = 0; n <= 75; ++n) {
        // Rising half-sine; n = 75 gives sin(π/2), so the ramp reaches 32767 exactly there.
        w[n] = roundSat(32767.0 * std::sin(kPi * (n + 1) / 152.0));
    }
    w[74] = 32761;  // listed value, within 1 of the rule
    for (int n = 76; n <= 179; ++n) {
        w[n] = 32767;
    }
    for (int m = 0; m <= 74; ++m) {
        // Mirrors the ramp: w[180] = w[74] down to w[254] = w[0].
        w[180 + m] = w[74 - m];
    }
    w[255] = 0;
    return w;
}

// The first `count` values of `bits` width with a bit count accepted by `take`,
// ascending.
template <typename Pred>
std::vector<int32_t> codesWhere(int bits, int count, Pred take) {
    std::vector<int32_t> out;
    // Stops at count values or when all 2^bits values are tried, so it can return fewer than
    // count.
    for (int v = 0; v < (1 << bits) && static_cast<int>(out.size()) < count; ++v) {
        if (take(std::popcount(static_cast<unsigned>(v)))) {
            out.push_back(v);
        }
    }
    return out;
}

void pitchLevels(int n, std::vector<int32_t>& periods, std::vector<int32_t>& frequencies) {
    periods.resize(n);
    frequencies.resize(n);
    for (int k = 0; k < n; ++k) {
        // Geometric periods from 2560 at k = 0 to 2560 × 8 = 20480 at k = n - 1.
        periods[k] = static_cast<int32_t>(std::lround(2560.0 * std::pow(8.0, static_cast<double>(k) / (n - 1))));
        // 8000 × 64 × 128 = 65536000 divided by the period: 2560 gives 25600 and 20480 gives 3200.
        frequencies[k] = static_cast<int32_t>(std::lround(8000.0 * 64.0 * 128.0 / periods[k]));
    }
}

}  // namespace

std::vector<RuleTable> ruleTables() {
    std::vector<RuleTable> tables;

    RuleTable log{"const uint16_t kLogTable[256]", {}, 12};
    for (int k = 0; k < 256; ++k) {
        // Uses k + 1, so entry 0 is log10(1) = 0 and entry 255 is log10(256).
        log.values.push_back(floorRule(8192.0 * std::log10(static_cast<double>(k + 1))));
    }
    tables.push_back(log);

    RuleTable pow{"const uint16_t kPowTable[257]", {}, 12};
    for (int k = 0; k <= 256; ++k) {
        // Runs from 2048 at k = 0 to 20480 at k = 256.
        pow.values.push_back(floorRule(2048.0 * std::pow(10.0, k / 256.0)));
    }
    tables.push_back(pow);

    const std::vector<int32_t> cos = cosTable();
    tables.push_back({"const int16_t kCosTable[129]", cos, 12});
    std::vector<int32_t> sin(129);
    for (int k = 0; k <= 128; ++k) {
        // sin(kπ/256) equals cos((128 - k)π/256), so the sine table is the cosine table reversed;
        // sin[128] is therefore 32767.
        sin[k] = cos[128 - k];
    }
    tables.push_back({"const int16_t kSinTable[129]", sin, 12});

    RuleTable hamming{"const int16_t kHammingWindow200[200]", {}, 12};
    for (int n = 0; n < 200; ++n) {
        // n = 0 gives 32768 × 0.08 = 2621.44, which floors to 2621.
        hamming.values.push_back(floorRule(32768.0 * (0.54 - 0.46 * std::cos(2.0 * kPi * n / 199.0))));
    }
    tables.push_back(hamming);

    RuleTable grid{"const int16_t kLsfRootGrid[5][256]", {}, 12};
    for (int k = 1; k <= 5; ++k) {
        for (int i = 1; i <= 256; ++i) {
            // Row k holds cos(kπi/256) for i = 1 to 256; k = 1, i = 256 gives -32768, which fits.
            grid.values.push_back(roundSat(32768.0 * std::cos(k * kPi * i / 256.0)));
        }
    }
    tables.push_back(grid);

    RuleTable twiddles{"const int16_t kFftTwiddles[256][2]", {}, 8};
    for (int k = 0; k < 256; ++k) {
        int32_t c = roundSat(32768.0 * std::cos(2.0 * kPi * k / 512.0));
        int32_t s = roundSat(32768.0 * std::sin(2.0 * kPi * k / 512.0));
        // Listed rows that differ from the rule (within its tolerance of 4).
        if (k == 129) {
            c = -405;
            s = 32765;
        } else if (k == 130) {
            c = -807;
            s = 32757;
        }
        twiddles.values.push_back(c);
        twiddles.values.push_back(s);
    }
    tables.push_back(twiddles);

    RuleTable bitReversal{"const uint8_t kFftBitReversal[120][2]", {}, 12};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b) {
            // Reverses the 8 bits of i; for example 1 becomes 128.
            r |= ((i >> b) & 1) << (7 - b);
        }
        // Keeping only i < r lists each swap once and drops self-reversed indices, which leaves
        // the 120 pairs the declaration gives.
        if (i < r) {
            bitReversal.values.push_back(i);
            bitReversal.values.push_back(r);
        }
    }
    tables.push_back(bitReversal);

    tables.push_back({"const int16_t kNpWindow[256]", npWindow(), 12});

    // The first 99 seven-bit codes with at least three set bits.
    tables.push_back({"const uint8_t kPitchCodes2400[99]", codesWhere(7, 99, [](int c) { return c >= 3; }), 12});

    RuleTable codes1200{"const int16_t kPitchCodes1200[3][99]", {}, 12};
    // Rows fill in order: 99 codes of weight 5, 99 of weight 4, all 84 of weight 6 and 15 of
    // weight 7, giving 297 = 3 × 99 values.
    for (int32_t v : codesWhere(9, 99, [](int c) { return c == 5; })) {
        codes1200.values.push_back(v);
    }
    for (int32_t v : codesWhere(9, 99, [](int c) { return c == 4; })) {
        codes1200.values.push_back(v);
    }
    for (int32_t v : codesWhere(9, 84, [](int c) { return c == 6; })) {
        codes1200.values.push_back(v);
    }
    for (int32_t v : codesWhere(9, 15, [](int c) { return c == 7; })) {
        codes1200.values.push_back(v);
    }
    tables.push_back(codes1200);

    std::vector<int32_t> p64, f64, p32, f32;
    pitchLevels(64, p64, f64);
    pitchLevels(32, p32, f32);
    tables.push_back({"const int16_t kPitchPeriods64[64]", p64, 12});
    tables.push_back({"const int16_t kPitchFrequencies64[64]", f64, 12});
    tables.push_back({"const int16_t kPitchPeriods32[32]", p32, 12});
    tables.push_back({"const int16_t kPitchFrequencies32[32]", f32, 12});
    return tables;
}

std::string formatTable(const RuleTable& table) {
    std::string out = table.declaration + " = {\n";
    const size_t n = table.values.size();
    // perLine values per line, each followed by a comma, including the last one.
    for (size_t i = 0; i < n; i += static_cast<size_t>(table.perLine)) {
        out += "   ";
        for (size_t j = i; j < n && j < i + static_cast<size_t>(table.perLine); ++j) {
            out += " " + std::to_string(table.values[j]) + ",";
        }
        out += "\n";
    }
    out += "};\n";
    return out;
}

std::string ruleTablesSource() {
    std::string out;
    for (const RuleTable& t : ruleTables()) {
        // A newline before each definition puts a blank line between tables.
        out += "\n" + formatTable(t);
    }
    return out;
}

}  // namespace MelpeTrain
