// Holding a vector kernel to its scalar reference: input sets (random, zeros, subnormals, large
// values) and the comparison. The kernels keep their references' operation order with separately
// rounded multiplies and adds, so on normal numbers they agree bit for bit (0 ULP). NEON flushes
// subnormal inputs and results to zero: a flushed term moves a result by less than the smallest
// normal float times the other factors of its product, the allowance FlushAllowance gives.
#ifndef CAE_SIMD_CHECK_H
#define CAE_SIMD_CHECK_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace simdcheck {

enum class Kind { kRandom, kZeros, kSubnormal, kLarge, kMixed };

struct KindName {
    Kind kind;
    const char *name;
};
constexpr KindName kKinds[] = {{Kind::kRandom, "random"},
                               {Kind::kZeros, "zeros"},
                               {Kind::kSubnormal, "subnormal"},
                               {Kind::kLarge, "large"},
                               {Kind::kMixed, "mixed"}};

// Bin counts: whole vectors, a tail of each length, the engine's 257 and none at all; 13 is a vector
// of eight (the PC's AVX passes), one of four and a bin.
constexpr int kCounts[] = {0, 1, 3, 4, 7, 13, 64, 257};

// n values of the given kind; `scale` is the typical magnitude of the random ones, `large` that of
// the large ones (small enough that the kernel's products stay finite: an infinity times a flushed
// subnormal is NaN on NEON).
inline std::vector<float> Values(Kind kind, int n, std::mt19937 &rng, float scale = 1.0f, float large = 1e18f) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (auto &x : v) {
        switch (kind) {
        case Kind::kRandom: x = scale * u(rng); break;
        case Kind::kZeros: x = (rng() & 1) ? 0.0f : -0.0f; break;
        case Kind::kSubnormal: x = u(rng) * FLT_MIN; break;
        case Kind::kLarge: x = u(rng) * large; break;
        case Kind::kMixed: {
            const float pick[] = {0.0f, FLT_MIN * 0.25f, large, scale * u(rng), -scale * u(rng), 1.0f};
            x = pick[rng() % 6];
            break;
        }
        }
    }
    return v;
}

// Largest magnitude Values gives for a kind.
inline float MaxMagnitude(Kind kind, float scale = 1.0f, float large = 1e18f) {
    return kind == Kind::kLarge || kind == Kind::kMixed ? large : scale;
}

// What flushing subnormals may move a result whose products have at most `factors` other factors
// as large as `magnitude` and a few (steps, gates) below 8.
inline double FlushAllowance(float magnitude, int factors = 1) {
    return 8.0 * FLT_MIN * std::pow(std::max(1.0, static_cast<double>(magnitude)), factors);
}

// Magnitudes only (powers, gates), same kinds.
inline std::vector<float> Magnitudes(Kind kind, int n, std::mt19937 &rng, float scale = 1.0f, float large = 1e18f) {
    std::vector<float> v = Values(kind, n, rng, scale, large);
    for (auto &x : v) x = std::fabs(x);
    return v;
}

inline int64_t UlpDistance(float a, float b) {
    int32_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    const int64_t oa = ia < 0 ? INT64_C(0x80000000) - ia : ia;
    const int64_t ob = ib < 0 ? INT64_C(0x80000000) - ib : ib;
    return oa > ob ? oa - ob : ob - oa;
}

// The vector result against the reference's: equal, both NaN, within maxUlp, or apart by at most
// `flush` (subnormals flushed on one side).
inline void ExpectAgree(const std::vector<float> &ref, const std::vector<float> &vec, int maxUlp, double flush,
                        const std::string &what) {
    ASSERT_EQ(ref.size(), vec.size()) << what;
    for (size_t i = 0; i < ref.size(); ++i) {
        const float r = ref[i], v = vec[i];
        if (std::isnan(r) || std::isnan(v)) {
            EXPECT_TRUE(std::isnan(r) && std::isnan(v)) << what << " [" << i << "] ref " << r << " vec " << v;
            continue;
        }
        if (r == v) continue;
        const bool ok = UlpDistance(r, v) <= maxUlp || std::fabs(static_cast<double>(r) - v) <= flush;
        EXPECT_TRUE(ok) << what << " [" << i << "] ref " << r << " vec " << v;
    }
}

}  // namespace simdcheck

#endif  // CAE_SIMD_CHECK_H
