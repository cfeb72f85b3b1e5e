// Writes a known mixture and what CoherentPart makes of it, for ref_coherent_part.py to recompute:
// a speech-like talker through a short response, its gain switched on and off, under another
// speech-like source and white noise; two spans.
//
// usage: coherent_part_dump OUT_FILE
// File: int64 samples, int64 spans, per span int64 begin and end, float32 out[samples],
// float32 ref[samples], then float64 reference, coherent, rest and StftEnergy(out).
#include <cstdint>
#include <cstdio>

#include "echo_scene.h"

namespace es = corvane::aec_scene;
namespace sc = corvane::scene;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: coherent_part_dump OUT_FILE\n");
        return 2;
    }
    const size_t n = 3 * sc::kSampleRate;
    const sc::Signal ref = sc::SpeechLike(n, 11, 3000.0);
    const sc::Signal other = sc::SpeechLike(n, 12, 3000.0);
    const sc::Signal noise = sc::WhiteNoise(n, 13, 300.0);
    sc::Signal out(n, 0.0f);
    for (size_t i = 3; i < n; ++i) {
        const float gain = (i / 4000) % 3 == 0 ? 0.2f : 0.9f;
        out[i] = gain * (ref[i - 3] - 0.4f * ref[i - 2]) + 0.5f * other[i] + noise[i];
    }
    const std::vector<es::SampleSpan> spans = {{1000, 20000}, {24000, n}};
    const es::CoherentParts p = es::CoherentPart(out, ref, spans);
    const double energy = es::StftEnergy(out, spans);
    FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) return 1;
    const int64_t head[2] = {static_cast<int64_t>(n), static_cast<int64_t>(spans.size())};
    bool ok = std::fwrite(head, sizeof head, 1, f) == 1;
    for (const es::SampleSpan& s : spans) {
        const int64_t be[2] = {static_cast<int64_t>(s.begin), static_cast<int64_t>(s.end)};
        ok = ok && std::fwrite(be, sizeof be, 1, f) == 1;
    }
    ok = ok && std::fwrite(out.data(), sizeof(float), n, f) == n && std::fwrite(ref.data(), sizeof(float), n, f) == n;
    const double parts[4] = {p.reference, p.coherent, p.rest, energy};
    ok = ok && std::fwrite(parts, sizeof parts, 1, f) == 1;
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
