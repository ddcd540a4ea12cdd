#pragma once

#include <cstdint>

// Searches shared by the 1200 bit/s quantisers: the one-stage LSF search, the
// weighted distances, the ordered eight-entry best list and the two passes of
// the pitch vector quantiser.
namespace melpe {

// Weighted distance of two vectors: sum of w * ((a - b)^2 >> 15), rounded to
// Q0 of the weights' scale and saturated to 16 bits.
int16_t weightedDistance10(const int16_t* w, const int16_t* a, const int16_t* b);
int16_t weightedDistance20(const int16_t* w, const int16_t* a, const int16_t* b);

// Inserts a candidate into an ascending eight-entry list with its companion:
// above 32767 is rejected, below -32768 taken as -32768, at or above the eighth
// distance rejected; a newcomer goes before equal entries. Returns whether it
// entered.
template <typename Companion>
bool insertBest8(int16_t* dist, Companion* companions, int64_t d, const Companion& c) {
    if (d > 32767) {
        return false;
    }
    if (d < -32768) {
        if (dist[7] == -32768) {
            return false;
        }
        d = -32768;
    }
    if (d >= dist[7]) {
        return false;
    }
    int pos = 0;
    while (dist[pos] < d) {
        ++pos;
    }
    for (int i = 7; i > pos; --i) {
        dist[i] = dist[i - 1];
        companions[i] = companions[i - 1];
    }
    dist[pos] = static_cast<int16_t>(d);
    companions[pos] = c;
    return true;
}

// The nearest entry (weighted) of a one-stage codebook of `size` ten-dimensional
// vectors: writes its index and copies it to out (which may be lsf). With
// `best` non-null the list's five best indices are also written there.
void searchLsfBest8(const int16_t* lsf, const int16_t* w, int16_t* out, int16_t& index);
void searchLsfBest8(const int16_t* lsf, const int16_t* w, int16_t* out, int16_t& index, const int16_t (*codebook)[10],
                    int size, int16_t* best = nullptr);

// First pass of the pitch VQ over `size` log-pitch triples: the 16 best entries
// (distance over the voiced frames only, partial sums abandoned at the worst).
void searchPitchVqBest(const int16_t* logPitch, const int16_t* voiced, const int16_t (*codebook)[3], int size,
                       int32_t* distances, int16_t* indices);

// Second pass: the slot whose distance plus the enabled change terms is least.
int16_t searchPitchVqStage(const int32_t* distances, const int16_t* indices, const int16_t (*codebook)[3],
                           const int16_t* changes, const int16_t* enabled, int16_t previousQuantized);

}  // namespace melpe
