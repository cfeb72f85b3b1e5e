// Runs the planar direction estimator on exact plane-wave spectra with noise and random speech
// flags and writes what the numpy reference (ref_doa_gcc.py) needs to recompute the flag
// smoothing, every family's correlation on the delay grid, the peak, the family weights and the
// least-squares direction.
//
// File layout, little-endian: int32 hops, families, groups; float32 group ratios; float32 grid
// [61]; per family int32 members, grid start, then members x (a, b, group) int32, then float32
// dirX, dirY, maxTdoa. Per hop: float32 re[6][257], im[6][257], flags in [257], own speech
// flags [257], flags out [257], per family gcc [61], tdoa, norm, weight; then azimuth,
// elevation, confidence.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "PlanarArrayDoaEst.h"
#include "test_base_util.h"

namespace {

constexpr int kMics = 6;
constexpr int kBins = 257;
constexpr int kHops = 40;
constexpr double kPi = 3.14159265358979323846;

using basetest::Put;

template <typename T>
void Put1(FILE *f, T v) {
    std::fwrite(&v, sizeof(T), 1, f);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ref_doa_dump <output file>\n");
        return 2;
    }
    FILE *f = basetest::OpenDump(argv[1]);
    if (f == nullptr) return 1;
    std::vector<float> pos(3 * kMics, 0.0f);
    for (int i = 0; i < kMics; ++i) {
        pos[3 * i] = 0.035f * std::cos(i * 6.2831855f / kMics);
        pos[3 * i + 1] = 0.035f * std::sin(i * 6.2831855f / kMics);
    }
    PlanarArrayDoaEst doa;
    if (doa.Initialization(kMics, 512, pos.data()) != 0) return 1;

    Put1<int32_t>(f, kHops);
    Put1<int32_t>(f, doa.nFamily);
    Put1<int32_t>(f, doa.nGroupCount);
    Put(f, doa.fGroupRatio, doa.nGroupCount);
    Put(f, doa.fTdoaGrid, PlanarArrayDoaEst::kGrid);
    for (int k = 0; k < doa.nFamily; ++k) {
        const DoaPairFamily &fam = doa.family[k];
        Put1<int32_t>(f, fam.nMember);
        Put1<int32_t>(f, fam.nGridStart);
        for (int m = 0; m < fam.nMember; ++m) {
            const int32_t t[3] = {fam.nMicA[m], fam.nMicB[m], fam.nGroup[m]};
            Put(f, t, 3);
        }
        const float d[3] = {fam.fDirX, fam.fDirY, fam.fMaxTdoa};
        Put(f, d, 3);
    }

    std::mt19937 rng(77);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<float> re(kMics * kBins), im(kMics * kBins), flagsIn(kBins), flags(kBins);
    for (int h = 0; h < kHops; ++h) {
        const double az = -180.0 + 360.0 * u(rng), el = 40.0 * u(rng);
        const double sx = std::cos(az * kPi / 180) * std::cos(el * kPi / 180);
        const double sy = std::sin(az * kPi / 180) * std::cos(el * kPi / 180);
        const double noise = h % 3 == 0 ? 1.0 : 0.1;
        for (int b = 0; b < kBins; ++b) {
            const double sr = 1000 * g(rng), si = 1000 * g(rng);
            const double w = 2 * kPi * 16000.0 / 512 * b;
            for (int m = 0; m < kMics; ++m) {
                const double ph = w * (pos[3 * m] * sx + pos[3 * m + 1] * sy) / 340.0;
                re[m * kBins + b] = float(sr * std::cos(ph) - si * std::sin(ph) + 1000 * noise * g(rng));
                im[m * kBins + b] = float(sr * std::sin(ph) + si * std::cos(ph) + 1000 * noise * g(rng));
            }
            flagsIn[b] = u(rng) < (h % 2 ? 0.8 : 0.3) ? 1.0f : 0.0f;
        }
        flags = flagsIn;
        doa.UpdateDoaEst(re.data(), im.data(), flags.data());
        const float az0 = doa.fAzimuth, el0 = doa.fElevation, conf0 = doa.fConf;
        Put(f, re.data(), re.size());
        Put(f, im.data(), im.size());
        Put(f, flagsIn.data(), kBins);
        Put(f, doa.vad.pSpeechFlag, kBins);
        Put(f, flags.data(), kBins);
        // The correlation of each family is rebuilt from the kept inputs of the hop.
        for (int k = 0; k < doa.nFamily; ++k) {
            doa.TDOA_Estimation(k);
            Put(f, doa.fGcc, PlanarArrayDoaEst::kGrid);
            const float t[3] = {doa.fTdoa[k], doa.fTdoaNorm[k], doa.fFamilyW[k]};
            Put(f, t, 3);
        }
        const float r[3] = {az0, el0, conf0};
        Put(f, r, 3);
    }
    doa.Uninitialization();
    return std::fclose(f) == 0 ? 0 : 1;
}
