// Helpers shared by the tests of every stage: opening and writing the reference dumps that the
// numpy scripts read back (ref_base_common.py), and seeded Gaussian noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace basetest {

// Appends n values to a reference dump as they lie in memory (the scripts read little-endian).
template <typename T>
void Put(FILE *f, const T *p, size_t n) {
    std::fwrite(p, sizeof(T), n, f);
}

// Opens a reference dump for writing; says why on stderr when it cannot.
inline FILE *OpenDump(const char *path) {
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) std::perror(path);
    return f;
}

// n samples of Gaussian noise of standard deviation rms, the same for the same seed.
inline std::vector<float> Noise(size_t n, uint32_t seed, float rms) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, rms);
    std::vector<float> v(n);
    for (float &x : v) x = dist(rng);
    return v;
}

}  // namespace basetest
