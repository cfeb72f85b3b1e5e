// Runs the dereverberation on deterministic correlated spectra and writes its inputs, outputs
// and final coefficients for the numpy reference (ref_der_rls.py), which recomputes them from
// the filter's formulas.
//
// File layout, little-endian: int32 mics, hops, delay mics c, c table entries, then per band
// int32 taps K, coefficients n and n positions; then per hop int32 settled, float32 re[mics][257],
// im[mics][257], noise[20], outR[mics][257], outI[mics][257]; then per band, microphone, bin
// (0..255 in band order) and coefficient the final coefficient as float32 re, im. Each hop's
// record starts with int32 settled (0 during the start-up).
#include <cstdio>
#include <random>
#include <vector>

#include "DerByAwpe.h"
#include "ivCAETypes.h"
#include "test_base_util.h"

namespace {

constexpr int kMics = 6;
constexpr int kHops = 90;
// The first hops are those of a fresh filter's start-up; from this hop on the filter is taken as
// settled (as after the start-up's minute), so that both downdate schedules and fade-ins are
// compared without a minute of hops in the file.
constexpr int kSettleAt = 45;
constexpr int kStride = DerByAwpe::kSpecStride;

using basetest::Put;

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ref_der_dump <output file>\n");
        return 2;
    }
    FILE *f = basetest::OpenDump(argv[1]);
    if (f == nullptr) return 1;
    DER_Config cfg;
    DerByAwpe der(&cfg);
    DerByAwpeParsSet set;
    der.GetParamater(&set);
    set.nMic = kMics;
    der.SetParamater(set);
    DerByAwpe_IO io{};
    if (der.Initialization(&io) != CAE_SUCCESS) return 1;

    const int32_t head[3] = {kMics, kHops, der.nDelayMic};
    Put(f, head, 3);
    Put(f, der.pDelayMicTable, der.nDelayMic);
    for (int b = 0; b < DerByAwpe::kBands; ++b) {
        const int32_t kn[2] = {der.nBandOrder[b], der.nCoef[b]};
        Put(f, kn, 2);
        Put(f, der.pTapPos[b], der.nCoef[b]);
    }

    std::mt19937 rng(20240613);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_int_distribution<int> nz(-3, 3);
    std::vector<float> stR(kMics * kStride, 0.0f), stI(kMics * kStride, 0.0f);
    std::vector<float> re(kMics * kStride), im(kMics * kStride), noise(io.nMaxCoef);
    for (int h = 0; h < kHops; ++h) {
        for (int i = 0; i < kMics * kStride; ++i) {
            // A shared source plus a per-microphone part, each following a first-order
            // recursion, so that the delayed spectra carry a predictable tail.
            stR[i] = 0.85f * stR[i] + 2000.0f * g(rng);
            stI[i] = 0.85f * stI[i] + 2000.0f * g(rng);
            re[i] = stR[i] + 0.5f * stR[i % kStride];
            im[i] = stI[i] + 0.5f * stI[i % kStride];
        }
        for (float &v : noise) v = 1000.0f * nz(rng);
        DerByAwpe_IO hop = io;
        hop.pMicR = hop.pDelayR = re.data();
        hop.pMicI = hop.pDelayI = im.data();
        hop.pNoise = noise.data();
        if (h == kSettleAt) der.bSettled = 1;
        der.UpdateDerSpeech(hop);
        const int32_t settled = der.bSettled;
        Put(f, &settled, 1);
        Put(f, re.data(), re.size());
        Put(f, im.data(), im.size());
        Put(f, noise.data(), noise.size());
        Put(f, io.pDerR, kMics * kStride);
        Put(f, io.pDerI, kMics * kStride);
    }
    for (int b = 0; b < DerByAwpe::kBands; ++b) {
        const int n = der.nCoef[b];
        for (int m = 0; m < kMics; ++m)
            for (int v = 0; v < der.nBandBin[b]; ++v)
                for (int k = 0; k < n; ++k) {
                    const size_t i = size_t(m) * der.nCoefStride[b] + (v / 4) * 4 * n + 4 * k + v % 4;
                    const float c[2] = {der.pCoefR[b][i], der.pCoefI[b][i]};
                    Put(f, c, 2);
                }
    }
    der.UnInitialization(&io);
    return std::fclose(f) == 0 ? 0 : 1;
}
