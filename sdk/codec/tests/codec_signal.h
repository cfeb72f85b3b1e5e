// Deterministic speech-like test PCM for the codec tests: a gliding tone with harmonics and a little noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace xelu {
namespace codec_test {

inline std::vector<char> makePcm(int samples, int rate) {
    std::vector<int16_t> pcm(samples);
    uint32_t seed = 12345;
    double phase = 0;
    for (int i = 0; i < samples; ++i) {
        double f = 180.0 + 120.0 * std::sin(2 * M_PI * 0.7 * i / rate);
        phase += 2 * M_PI * f / rate;
        seed = seed * 1664525u + 1013904223u;
        double noise = (static_cast<int32_t>(seed >> 16) - 32768) / 32768.0;
        double v = 6000 * std::sin(phase) + 2500 * std::sin(3 * phase) + 1200 * std::sin(7 * phase) + 300 * noise;
        pcm[i] = static_cast<int16_t>(v);
    }
    std::vector<char> bytes(samples * 2);
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    return bytes;
}

}  // namespace codec_test
}  // namespace xelu
