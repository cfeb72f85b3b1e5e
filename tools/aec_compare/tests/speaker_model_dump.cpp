// Writes a test signal and what each loudspeaker model plays for it and for its negative, for
// ref_speaker_model.py to recompute from the models' formulas.
//
// usage: speaker_model_dump OUT_FILE
// File: int64 samples, int64 cases, per case int32 model and float64 level, float32 x[samples], then
// per case float32 Play(x)[samples] and float32 Play(-x)[samples].
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "speaker_model.h"

namespace sc = corvane::scene;
namespace ta = corvane::trainaes;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: speaker_model_dump OUT_FILE\n");
        return 2;
    }
    // Three tones under an envelope rising to four times the loudspeaker signal's usual rms (3000),
    // then a second of speech-like sound: every model meets its bend and its limits.
    const size_t n = 2 * sc::kSampleRate;
    sc::Signal x(n);
    const sc::Signal speech = sc::SpeechLike(n / 2, 3, 3000.0);
    for (size_t i = 0; i < n / 2; ++i) {
        const double t = double(i) / sc::kSampleRate, env = 12000.0 * t;
        x[i] = float(env * (0.5 * std::sin(2 * M_PI * 150 * t) + 0.3 * std::sin(2 * M_PI * 400 * t) +
                            0.2 * std::sin(2 * M_PI * 1100 * t + 1.0)));
        x[n / 2 + i] = speech[i];
    }
    sc::Signal neg(n);
    for (size_t i = 0; i < n; ++i) neg[i] = -x[i];
    const std::vector<std::pair<ta::SpeakerModel, double>> cases = {
        {ta::SpeakerModel::kLinear, 0.0},      {ta::SpeakerModel::kSoftClip, 2400.0},
        {ta::SpeakerModel::kHardClip, 3000.0}, {ta::SpeakerModel::kOneSided, 2500.0},
        {ta::SpeakerModel::kEven, 6000.0},     {ta::SpeakerModel::kResonant, 3000.0},
        {ta::SpeakerModel::kSigmoid, 0.8},     {ta::SpeakerModel::kSigmoid, 0.5},
    };
    FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) return 1;
    const int64_t head[2] = {int64_t(n), int64_t(cases.size())};
    bool ok = std::fwrite(head, sizeof head, 1, f) == 1;
    for (const auto& c : cases) {
        const int32_t kind = int32_t(c.first);
        ok = ok && std::fwrite(&kind, sizeof kind, 1, f) == 1 && std::fwrite(&c.second, sizeof c.second, 1, f) == 1;
    }
    ok = ok && std::fwrite(x.data(), sizeof(float), n, f) == n;
    for (const auto& c : cases) {
        const sc::Signal y = ta::Play(c.first, x, c.second), z = ta::Play(c.first, neg, c.second);
        ok = ok && std::fwrite(y.data(), sizeof(float), n, f) == n && std::fwrite(z.data(), sizeof(float), n, f) == n;
    }
    ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : 1;
}
