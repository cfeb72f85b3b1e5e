// Vector exponential and logarithm against libm in double: sweeps over every float of the ranges
// that do not overflow (a strided walk through the bit patterns, so every binade is visited)
// plus the special values.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "ivVecMath.h"

namespace {

using VecFn = float32x4_t (*)(float32x4_t);

float FromBits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// Distance in units of the last place of the exact value's binade (subnormal spacing below FLT_MIN).
double UlpError(float got, double exact) {
    const double mag = std::fabs(exact);
    const int ex = mag < FLT_MIN ? -126 : std::ilogb(mag);
    return std::fabs(static_cast<double>(got) - exact) / std::ldexp(1.0, ex - 23);
}

std::vector<float> Apply(VecFn fn, const std::vector<float> &x) {
    std::vector<float> in(x), out(x.size() + 3);
    in.resize((x.size() + 3) / 4 * 4, 1.0f);
    for (size_t i = 0; i < in.size(); i += 4) vst1q_f32(&out[i], fn(vld1q_f32(&in[i])));
    out.resize(x.size());
    return out;
}

struct Sweep {
    const char *name;
    VecFn fn;
    double (*ref)(double);
    float lo, hi;   // finite inputs swept
    double maxUlp;  // the bound the header states
};

double Exp10d(double x) { return std::pow(10.0, x); }

// Every `stride`-th float of [lo, hi] (by bit pattern, both signs).
std::vector<float> Walk(float lo, float hi, uint32_t stride) {
    std::vector<float> v;
    auto walkSign = [&](bool negative, float a, float b) {  // 0 <= a <= b in magnitude
        uint32_t ia, ib;
        std::memcpy(&ia, &a, 4);
        std::memcpy(&ib, &b, 4);
        for (uint64_t i = ia; i <= ib; i += stride)
            v.push_back(negative ? -FromBits(static_cast<uint32_t>(i)) : FromBits(static_cast<uint32_t>(i)));
        v.push_back(negative ? -b : b);
    };
    if (lo < 0.0f) walkSign(true, hi < 0.0f ? -hi : 0.0f, -lo);
    if (hi > 0.0f) walkSign(false, lo > 0.0f ? lo : 0.0f, hi);
    return v;
}

TEST(BaseVecMath, SweepsWithinStatedUlp) {
    const Sweep sweeps[] = {
        {"Exp", ivvec::Exp, [](double x) { return std::exp(x); }, -87.33f, 88.72f, 1.5},
        {"Exp10", ivvec::Exp10, Exp10d, -37.92f, 38.53f, 1.5},
        {"Log", ivvec::Log, [](double x) { return std::log(x); }, 0.0f, FLT_MAX, 1.5},
        {"Log10", ivvec::Log10, [](double x) { return std::log10(x); }, 0.0f, FLT_MAX, 2.5},
    };
    for (const Sweep &s : sweeps) {
        std::vector<float> x = Walk(s.lo, s.hi, 997);
        // Dense in the callers' ranges: Log10 of v in [0.001, 1], Exp of gains' exponents, Exp10 of
        // -0.52 v - 0.26 for v in [1, 80].
        for (float a = -6.0f; a <= 6.0f; a += 1.0f / 4096) x.push_back(a);
        for (float a = 0.001f; a <= 1.5f; a += 1.0f / 65536) x.push_back(a);
        for (float a = -42.0f; a <= -0.5f; a += 1.0f / 2048) x.push_back(a);
        std::vector<float> y = Apply(s.fn, x);
        double worst = 0.0;
        float worstAt = 0.0f;
        for (size_t i = 0; i < x.size(); ++i) {
            const double exact = s.ref(static_cast<double>(x[i]));
            if (std::isnan(exact)) continue;  // outside the function's domain: special values below
            if (std::fabs(exact) < FLT_MIN && s.fn != ivvec::Log && s.fn != ivvec::Log10) {
                ASSERT_EQ(0.0f, y[i]) << s.name << "(" << x[i] << ") flushes";
                continue;
            }
            if (std::fabs(exact) > FLT_MAX) {
                ASSERT_TRUE(std::isinf(y[i])) << s.name << "(" << x[i] << ")";
                continue;
            }
            if (s.fn == ivvec::Log && exact == 0.0) {
                ASSERT_EQ(0.0f, y[i]);
                continue;
            }
            const double e = UlpError(y[i], exact);
            if (e > worst) worst = e, worstAt = x[i];
        }
        EXPECT_LE(worst, s.maxUlp) << s.name << " worst at " << worstAt;
        std::printf("%s: %zu inputs, largest error %.3f ULP at %.9g\n", s.name, x.size(), worst, worstAt);
    }
}

// Every subnormal binade of Log, densely: the inputs are normalised through integers.
TEST(BaseVecMath, LogOfSubnormals) {
    std::vector<float> x = Walk(FromBits(1), FromBits(0x007fffff), 61);
    std::vector<float> y = Apply(ivvec::Log, x);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_LE(UlpError(y[i], std::log(static_cast<double>(x[i]))), 1.5) << x[i];
}

TEST(BaseVecMath, SpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        VecFn fn;
        float x, want;  // want NaN: the result is a NaN
    };
    const Case cases[] = {
        {ivvec::Exp, 0.0f, 1.0f},        {ivvec::Exp, -0.0f, 1.0f},       {ivvec::Exp, inf, inf},
        {ivvec::Exp, -inf, 0.0f},        {ivvec::Exp, nan, nan},          {ivvec::Exp, -nan, nan},
        {ivvec::Exp, 89.0f, inf},        {ivvec::Exp, 1e30f, inf},        {ivvec::Exp, -88.0f, 0.0f},
        {ivvec::Exp, -1e30f, 0.0f},      {ivvec::Exp, FLT_MIN / 4, 1.0f}, {ivvec::Exp, FLT_MAX, inf},
        {ivvec::Exp10, 0.0f, 1.0f},      {ivvec::Exp10, 1.0f, 10.0f},     {ivvec::Exp10, 2.0f, 100.0f},
        {ivvec::Exp10, -520.26f, 0.0f},  {ivvec::Exp10, 39.0f, inf},      {ivvec::Exp10, -inf, 0.0f},
        {ivvec::Exp10, inf, inf},        {ivvec::Exp10, nan, nan},        {ivvec::Log, 1.0f, 0.0f},
        {ivvec::Log, 0.0f, -inf},        {ivvec::Log, -0.0f, -inf},       {ivvec::Log, -1.0f, nan},
        {ivvec::Log, -FLT_MIN / 4, nan}, {ivvec::Log, -inf, nan},         {ivvec::Log, inf, inf},
        {ivvec::Log, nan, nan},          {ivvec::Log10, 10.0f, 1.0f},     {ivvec::Log10, 0.0f, -inf},
        {ivvec::Log10, 1.0f, 0.0f},      {ivvec::Log10, -2.0f, nan},
    };
    for (const Case &c : cases) {
        const float got = Apply(c.fn, {c.x})[0];
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(got)) << c.x << " gives " << got;
        else
            EXPECT_EQ(c.want, got) << c.x;
    }
}

}  // namespace

namespace {

// LessBelowSignBit against the unsigned comparison it stands for (the PC build compares signed):
// the constants the kernels use and the ends of the range, against edge patterns and random ones,
// all below 2^31.
TEST(BaseVecMath, LessBelowSignBitIsTheUnsignedComparison) {
    const uint32_t constants[] = {0u, 1u, 0x00800000u, 0x3f3504f3u, 0x7f800000u, 0x7fffffffu};
    std::vector<uint32_t> lanes = {0u,          1u,          0x007fffffu, 0x00800000u, 0x00800001u,
                                   0x3f3504f2u, 0x3f3504f3u, 0x3f3504f4u, 0x3f800000u, 0x7f7fffffu,
                                   0x7f800000u, 0x7fc00000u, 0x7ffffffeu, 0x7fffffffu};
    std::mt19937 rng(7);
    for (int i = 0; i < 4000; ++i) lanes.push_back(static_cast<uint32_t>(rng()) & 0x7fffffffu);
    while (lanes.size() % 4 != 0) lanes.push_back(0u);
    for (uint32_t c : constants)
        for (size_t i = 0; i < lanes.size(); i += 4) {
            uint32_t got[4];
            vst1q_u32(got, ivsimd::LessBelowSignBit(vld1q_u32(&lanes[i]), c));
            for (int l = 0; l < 4; ++l)
                ASSERT_EQ(got[l], lanes[i + l] < c ? 0xffffffffu : 0u) << std::hex << lanes[i + l] << " < " << c;
        }
}

}  // namespace

namespace {

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The selections of the gain rules and the canceller against their scalar forms, bit for bit (the
// PC build uses SSE's maximum and minimum): every pair of edge values (NaN of either sign, zeros of
// either sign, infinities, subnormals, the constants themselves) and random pairs.
TEST(BaseVecMath, MaximaAndMinimaAreTheScalarSelections) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float sub = std::numeric_limits<float>::denorm_min();
    const std::vector<float> edges = {nan,  -nan, 0.0f, -0.0f, inf,   -inf,  sub,   -sub,   FLT_MIN, 1e-3f,
                                      0.5f, 1.0f, 2.0f, 3.0f,  -1.0f, -2.0f, 1e30f, -1e30f, FLT_MAX};
    std::vector<float> a, b;
    for (float x : edges)
        for (float y : edges) {
            a.push_back(x);
            b.push_back(y);
        }
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    for (int i = 0; i < 400; ++i) {
        a.push_back(u(rng));
        b.push_back(i % 5 == 0 ? a.back() : u(rng));
    }
    while (a.size() % 4 != 0) {
        a.push_back(0.0f);
        b.push_back(1.0f);
    }
    using Pair = float32x4_t (*)(float32x4_t, float32x4_t);
    using PairRef = float (*)(float, float);
    struct Case {
        const char *name;
        Pair vec;
        PairRef ref;
        bool nonNegative;  // MinPower: powers (not negative, or NaN) only
    };
    const Case cases[] = {
        {"Max", ivsimd::Max, [](float x, float y) { return x > y ? x : y; }, false},
        {"Min", ivsimd::Min, [](float x, float y) { return x < y ? x : y; }, false},
        {"MinPower", ivvec::MinPower, [](float x, float y) { return y < x ? y : x; }, true},
        {"RaiseTo 0.5", [](float32x4_t x, float32x4_t) { return ivvec::RaiseTo(x, 0.5f); },
         [](float x, float) { return x < 0.5f ? 0.5f : x; }, false},
        {"RaiseTo 1e-3", [](float32x4_t x, float32x4_t) { return ivvec::RaiseTo(x, 1e-3f); },
         [](float x, float) { return x < 1e-3f ? 1e-3f : x; }, false},
        {"LowerTo 2", [](float32x4_t x, float32x4_t) { return ivvec::LowerTo(x, 2.0f); },
         [](float x, float) { return x > 2.0f ? 2.0f : x; }, false},
        {"LowerTo 1e30", [](float32x4_t x, float32x4_t) { return ivvec::LowerTo(x, 1e30f); },
         [](float x, float) { return x > 1e30f ? 1e30f : x; }, false},
    };
    for (const Case &c : cases)
        for (size_t i = 0; i < a.size(); i += 4) {
            float got[4];
            vst1q_f32(got, c.vec(vld1q_f32(&a[i]), vld1q_f32(&b[i])));
            for (int l = 0; l < 4; ++l) {
                const float x = a[i + l], y = b[i + l];
                if (c.nonNegative && (std::signbit(x) || std::signbit(y))) continue;
                EXPECT_EQ(Bits(c.ref(x, y)), Bits(got[l])) << c.name << "(" << x << ", " << y << ")";
            }
        }
}

}  // namespace

namespace {

// Log takes a shorter way when all four lanes are positive normal numbers: a normal lane's result
// is the same, bit for bit, beside lanes that need the special cases (0, negative, infinity, NaN,
// subnormal), for normal inputs at the ends of the range, around sqrt(1/2) and 1, and random ones.
TEST(BaseVecMath, LogOfNormalLanesDoesNotDependOnTheirNeighbours) {
    const float specials[] = {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()};
    std::vector<float> x = {
        FLT_MIN, FLT_MAX, 1.0f,  FromBits(0x3f3504f3u), FromBits(0x3f3504f2u), FromBits(0x3f3504f4u), 0.5f,
        2.0f,    1e-30f,  1e30f, FromBits(0x3f7fffffu), FromBits(0x3f800001u)};
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) x.push_back(FromBits(0x00800000u + static_cast<uint32_t>(rng()) % 0x7f000000u));
    for (float v : x) {
        float alone[4], mixed[4];
        vst1q_f32(alone, ivvec::Log(vdupq_n_f32(v)));
        for (float s : specials) {
            const float in[4] = {s, v, s, v};
            vst1q_f32(mixed, ivvec::Log(vld1q_f32(in)));
            ASSERT_EQ(Bits(alone[0]), Bits(mixed[1])) << v << " beside " << s;
            ASSERT_EQ(Bits(alone[0]), Bits(mixed[3])) << v << " beside " << s;
        }
    }
}

}  // namespace
