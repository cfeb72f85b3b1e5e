// Shared by the feature front end tests: synthetic audio, feeding a chain and draining it.
#ifndef IVW_FEA_TEST_UTIL_H
#define IVW_FEA_TEST_UTIL_H

#include <math.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "fea_front.h"
#include "fea_records.h"

namespace fea_test {

// Noise plus a few tones, amplitude well inside 16 bits.
inline std::vector<short> audio(size_t n, unsigned seed, double scale = 3000.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<short> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        double v = scale * (0.4 * noise(rng) + 0.8 * sin(2 * M_PI * 440 * t) + 0.5 * sin(2 * M_PI * 2500 * t + 1.0));
        out[i] = static_cast<short>(lrint(v));
    }
    return out;
}

// Settings of one chain type with the default normalisation (none).
inline CFG_FEA settings(int type) {
    CFG_FEA cfg;
    cfg.wfea_param_feaType = type;
    return cfg;
}

}  // namespace fea_test

#endif
