// Fills the planar estimator's direction history with keyword-like traces (one to three lobes of
// azimuths with their confidences, scattered low-confidence hops, sometimes nothing) and writes what
// the numpy reference (ref_doa_wake.py) needs to recompute the wake-up direction search.
//
// File layout, little-endian: int32 cases; per case int32 wake, kick, chief, int32 azimuths[110],
// float32 confidences[110], then the answer: int32 angle, peak, rival, sector and float32 peak
// weight, rival weight.
#include <cmath>
#include <cstdio>
#include <random>

#include "PlanarArrayDoaEst.h"
#include "test_base_util.h"

namespace {

constexpr int kMics = 6;
constexpr int kCases = 400;

using basetest::Put;

template <typename T>
void Put1(FILE *f, T v) {
    std::fwrite(&v, sizeof(T), 1, f);
}

int Wrap(int a) {
    while (a > 180) a -= 360;
    while (a < -179) a += 360;
    return a;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ref_doa_wake_dump <output file>\n");
        return 2;
    }
    FILE *f = basetest::OpenDump(argv[1]);
    if (f == nullptr) return 1;
    float pos[3 * kMics] = {};
    for (int i = 0; i < kMics; ++i) {
        pos[3 * i] = 0.035f * std::cos(i * 6.2831855f / kMics);
        pos[3 * i + 1] = 0.035f * std::sin(i * 6.2831855f / kMics);
    }
    PlanarArrayDoaEst doa;
    if (doa.Initialization(kMics, 512, pos) != 0) return 1;

    std::mt19937 rng(2323);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    Put1<int32_t>(f, kCases);
    for (int c = 0; c < kCases; ++c) {
        const int lobes = c % 10 == 0 ? 0 : 1 + static_cast<int>(u(rng) * 3);
        int centre[3];
        double share[3], spread[3];
        for (int l = 0; l < 3; ++l) {
            centre[l] = Wrap(static_cast<int>(std::floor(360 * u(rng))) - 179);
            share[l] = l == 0 ? 1.0 : 0.3 + 0.8 * u(rng);  // rivals from well below to above the first
            spread[l] = 1.0 + 6.0 * u(rng);
        }
        double total = 0.0;
        for (int l = 0; l < lobes; ++l) total += share[l];
        for (int t = 0; t < PlanarArrayDoaEst::kHistLen; ++t) {
            int az = Wrap(static_cast<int>(std::floor(360 * u(rng))) - 179);
            float conf = static_cast<float>(0.05 * u(rng));  // scattered hops of little weight
            double pick = u(rng) * total * 1.25;
            for (int l = 0; l < lobes && pick >= 0.0; ++l) {
                if (pick < share[l]) {
                    az = Wrap(centre[l] + static_cast<int>(std::lround(spread[l] * g(rng))));
                    conf = static_cast<float>(0.3 + 0.7 * u(rng));
                }
                pick -= share[l];
            }
            doa.nAzHist[t] = az;
            doa.fConfHist[t] = lobes == 0 && c % 20 == 0 ? 0.0f : conf;
            doa.nElHist[t] = 0;
        }
        const int wake = 20 + static_cast<int>(u(rng) * 95);
        const int kick = 1 + static_cast<int>(u(rng) * 19);
        const int chief = static_cast<int>(u(rng) * 7) - 1;
        PlanarArrayDoaEst::WakeDirection w{};
        if (doa.GetWakeUpDirection(wake, kick, chief, &w) != 0) return 1;
        const int32_t req[3] = {wake, kick, chief};
        Put(f, req, 3);
        Put(f, doa.nAzHist, PlanarArrayDoaEst::kHistLen);
        Put(f, doa.fConfHist, PlanarArrayDoaEst::kHistLen);
        const int32_t ans[4] = {w.nAngle, w.nPeak, w.nRival, w.bSector};
        Put(f, ans, 4);
        const float weights[2] = {w.fPeak, w.fRival};
        Put(f, weights, 2);
    }
    doa.Uninitialization();
    return std::fclose(f) == 0 ? 0 : 1;
}
