// Runs the residual-echo estimate over a seeded scene (the loudspeaker alone, a talker alone while
// it is silent, the loudspeaker alone again, double talk, then a changed echo path) and writes its inputs and outputs as
// raw float32 files for the numpy reference (ref_residual_echo.py).
//   ref_residual_echo_dump <directory>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "filterbank.h"
#include "ivResidualEcho.h"

namespace {

constexpr int kBins = 257;
constexpr int kHops = 700;

bool Put(const std::string &dir, const char *name, const float *data, size_t n, bool append) {
    FILE *f = std::fopen((dir + "/" + name + ".f32").c_str(), append ? "ab" : "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, sizeof(float), n, f) == n;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ref_residual_echo_dump <directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    ResidualEcho est;
    if (est.Initialize(512) != 0) return 1;
    std::mt19937 rng(61);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> re(kBins), im(kBins), echo(kBins), residual(kBins);
    bool ok = true;
    for (int hop = 0; hop < kHops; ++hop) {
        // A speech-like envelope on the echo, a leakage that rises at the path change, a talker
        // on some hops, a stationary floor, and hops without any echo estimate.
        const float env = 1000.0f * std::exp(3.0f * u(rng));
        const float leak = hop < 550 ? 0.01f : 0.2f;
        const bool gap = hop >= 100 && hop < 400;
        const bool talker = gap || (hop >= 450 && (hop / 7) % 2 == 0);
        for (int k = 0; k < kBins; ++k) {
            const float er = gap ? 0.0f : env * n(rng), ei = gap ? 0.0f : env * n(rng);
            const float s = talker ? 3000.0f : 0.0f;
            re[k] = std::sqrt(leak) * er + s * n(rng) + 50.0f * n(rng);
            im[k] = std::sqrt(leak) * ei + s * n(rng) + 50.0f * n(rng);
            echo[k] = 2.0f * (er * er + ei * ei);
        }
        est.Estimate(re.data(), im.data(), echo.data(), residual.data());
        const bool append = hop > 0;
        ok = ok && Put(dir, "re", re.data(), kBins, append) && Put(dir, "im", im.data(), kBins, append) &&
             Put(dir, "echo", echo.data(), kBins, append) && Put(dir, "residual", residual.data(), kBins, append) &&
             Put(dir, "leak", est.fLeak, ResidualEcho::kBands, append);
    }
    const FilterBankTables t = GetFilterBankTables(256, ResidualEcho::kBands);
    std::vector<float> left(t.pLeftIdx, t.pLeftIdx + 256);
    ok = ok && Put(dir, "fb_left", left.data(), 256, false) && Put(dir, "fb_right", t.pRightW, 256, false);
    if (!ok) {
        std::fprintf(stderr, "ref_residual_echo_dump: cannot write to %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
