// The echo measures after a path change.
#include "echo_recovery.h"

#include <algorithm>
#include <cmath>

namespace corvane::aec_scene {

// The end is clipped to the signal, so a range that lies past it gives 0. Summing in double keeps
// small samples from being lost in a large total.
double Energy(const Signal& x, size_t begin, size_t end) {
    double e = 0.0;
    for (size_t i = begin; i < std::min(end, x.size()); ++i) e += double(x[i]) * x[i];
    return e;
}

void Pooled::Add(double in_energy, double out_energy, size_t samples) {
    in += in_energy;
    // The floor is applied per piece, before pooling, so a loud piece cannot hide a silent one.
    // For example, 480 silent samples count as 40.
    out += std::max(out_energy, kRoundingPower * double(samples));
}

// Both sums already carry their floors, so none is applied again.
void Pooled::Add(const Pooled& other) {
    in += other.in;
    out += other.out;
}

double Pooled::Db() const { return out > 0.0 && in > 0.0 ? 10.0 * std::log10(in / out) : 0.0; }

Signal Aligned(const Signal& out, long lag, size_t n) {
    Signal y(n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        // Signed arithmetic keeps a negative lag from wrapping. With lag 3, y[0] is out[3]; with
        // lag -3, y[0] to y[2] stay silent and y[3] is out[0].
        const long j = long(i) + lag;
        if (j >= 0 && j < long(out.size())) y[i] = out[size_t(j)];
    }
    return y;
}

Pooled Removed(const Signal& in, const Signal& out, size_t begin, size_t end) {
    Pooled p;
    if (end > begin) p.Add(Energy(in, begin, end), Energy(out, begin, end), end - begin);
    return p;
}

std::vector<Pooled> Windows(const Signal& in, const Signal& out, size_t begin, size_t window, size_t count) {
    std::vector<Pooled> w(count);
    for (size_t k = 0; k < count; ++k) w[k] = Removed(in, out, begin + k * window, begin + (k + 1) * window);
    return w;
}

// Values 2, 9, 4, 8, all counted, against a threshold of 6 give 3: the dip at index 2 overrides
// the earlier good window. The vector counted must be at least as long as db.
size_t BackAt(const std::vector<double>& db, const std::vector<bool>& counted, double threshold_db) {
    size_t back = 0;
    for (size_t k = 0; k < db.size(); ++k)
        if (counted[k] && db[k] < threshold_db) back = k + 1;
    return back;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 == 1 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

}  // namespace corvane::aec_scene
