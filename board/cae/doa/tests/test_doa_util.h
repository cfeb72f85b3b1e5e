// Helpers shared by the direction estimator tests.
#pragma once

#include <cmath>
#include <vector>

namespace doatest {

constexpr int kCircleMics = 6;

// The engine's geometry: microphone i at angle i * 2pi/6 on a circle of the given radius,
// as x, y, z triples.
inline std::vector<float> CirclePositions(float radius) {
    std::vector<float> pos(3 * kCircleMics, 0.0f);
    const float step = 6.2831855f / kCircleMics;
    for (int i = 0; i < kCircleMics; ++i) {
        pos[3 * i] = radius * std::cos(i * step);
        pos[3 * i + 1] = radius * std::sin(i * step);
    }
    return pos;
}

}  // namespace doatest
