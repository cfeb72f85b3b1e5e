// Writes what the numpy reference (ref_metavad_check.py) recomputes in double precision, for one rate:
//   samples <n> <s0> ...          the test signal (silence, noise at several levels, tones, a sweep)
//   plp <k> <13 values>           the static values of frame k (samples shift*k .. shift*k + len - 1)
//   input <k> <195 values> <score> the classifier input of frame k and its speech score, as the engine
//                                 classified it while the signal was written one shift at a time
// usage: ref_metavad_dump <model file> <8000|16000>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "meta_vad_engine.h"

namespace {

std::vector<int16_t> Signal(int rate, int frames, int shift) {
    std::vector<int16_t> s;
    uint32_t seed = 99;
    const double pi = 3.14159265358979323846;
    for (int n = 0; n < frames * shift + shift; ++n) {
        const int part = n / (shift * 8);
        seed = seed * 1664525u + 1013904223u;
        const double u = static_cast<double>((seed >> 8) & 0xFFFF) / 65536.0 - 0.5;
        const double t = static_cast<double>(n) / rate;
        double v = 0.0;
        switch (part % 8) {
        case 0: v = 0.0; break;          // digital silence
        case 1: v = 20.0 * u; break;     // low noise
        case 2: v = 12000.0 * u; break;  // loud noise
        case 3: v = 5000.0 * std::sin(2 * pi * 300.0 * t) + 50.0 * u; break;
        case 4: v = 3000.0 * std::sin(2 * pi * 1000.0 * t) + 2000.0 * std::sin(2 * pi * 2500.0 * t); break;
        case 5: v = 8000.0 * std::sin(2 * pi * (200.0 + 1500.0 * t) * t) + 300.0 * u; break;
        case 6: v = 400.0 * u + 1500.0; break;           // offset removed by the mean
        default: v = 32767.0 * (u > 0 ? 1 : -1); break;  // full-scale square noise
        }
        s.push_back(static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v)))));
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <model file> <8000|16000>\n", argv[0]);
        return 2;
    }
    const int rate = std::atoi(argv[2]);
    const int index = rate == 16000 ? META_VAD_RATE_16K : META_VAD_RATE_8K;
    FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) return 1;
    std::vector<uint8_t> model;
    int ch;
    while ((ch = std::fgetc(f)) != EOF) model.push_back(static_cast<uint8_t>(ch));
    std::fclose(f);
    if (MetaVadLoadModel(index, model.data(), static_cast<uint32_t>(model.size())) != 0) return 1;
    MetaVadEngine* e = nullptr;
    if (MetaVadCreate(&e, index) != 0) return 1;

    const int shift = e->feature.nShiftSamples;
    const int len = e->feature.nFrameSamples;
    const int frames = 64;
    const std::vector<int16_t> s = Signal(rate, frames, shift);
    std::printf("samples %zu", s.size());
    for (int16_t v : s) std::printf(" %d", v);
    std::printf("\n");

    MetaVadFeature feature;
    MetaVadFeatureInit(&feature, rate);
    for (int k = 0; k + 1 < frames; ++k) {
        float out[kPlpStatics];
        MetaVadFeatureFrame(&feature, s.data() + k * shift, out);
        std::printf("plp %d", k);
        for (float v : out) std::printf(" %.9g", v);
        std::printf("\n");
    }
    (void)len;

    int32_t level = 0;
    for (int k = 0; k < frames; ++k) {
        const int32_t before = e->nFrame;
        MetaVadWrite(e, s.data() + k * shift, static_cast<uint32_t>(2 * shift), 0, &level);
        if (e->nFrame != before) {
            std::printf("input %d", before);
            for (float v : e->classifierInput) std::printf(" %.9g", v);
            std::printf(" %.9g\n", e->scoreRing[before]);
        }
    }
    MetaVadDestroy(e);
    MetaVadUnloadModel(index);
    return 0;
}
