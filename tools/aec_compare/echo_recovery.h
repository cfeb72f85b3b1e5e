// How much echo a system's output still carries, window by window after an echo path change and
// over a scene: energy ratios of microphone 0 over the output, pooled over pieces of signal, with a
// silent output counted as a 16-bit output's rounding. Test and tool code only.
#pragma once

#include <cstddef>
#include <vector>

#include "scene.h"

namespace corvane::aec_scene {

using scene::Signal;

// A 16-bit output's rounding: 1/12 of a step squared per sample. No output carries less, so a system
// that outputs silence is credited with no more than a 16-bit output can show.
constexpr double kRoundingPower = 1.0 / 12.0;

double Energy(const Signal& x, size_t begin, size_t end);

// Energies of pieces pooled: the input's, and the output's counted at least as the rounding over each
// piece's samples.
struct Pooled {
    double in = 0.0;
    double out = 0.0;
    void Add(double in_energy, double out_energy, size_t samples);
    void Add(const Pooled& other);
    double Db() const;  // 10 log10(in / out); 0 for nothing pooled
};

// `out` moved so that sample j carries out[j + lag] (a system's output j carries scene sample j - lag),
// n samples, silent where out has none.
Signal Aligned(const Signal& out, long lag, size_t n);

// in over out on [begin, end) as one piece.
Pooled Removed(const Signal& in, const Signal& out, size_t begin, size_t end);

// The pieces of `count` consecutive windows of `window` samples from `begin`, each on its own.
std::vector<Pooled> Windows(const Signal& in, const Signal& out, size_t begin, size_t window, size_t count);

// The first window from which every later counted window is at or above `threshold_db`:
// 0 when all are, db.size() when the last counted one is below.
size_t BackAt(const std::vector<double>& db, const std::vector<bool>& counted, double threshold_db);

// The median of the values (the mean of the middle two for an even count); 0 for none.
double Median(std::vector<double> v);

}  // namespace corvane::aec_scene
