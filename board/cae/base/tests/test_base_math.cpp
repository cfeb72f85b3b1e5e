// DSP math library: the closed-form values of the table functions and kernels
// (agreement with numpy over whole ranges is in ref_base_math.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "ivMath.h"

namespace {

// Checks the DSP math routines against closed-form values, mostly at the ends of their tables and
// at odd inputs such as zero, negatives, infinity and NaN. The routines are approximations, so
// tolerances differ from line to line, and exact comparison is kept for clamped results,
// symmetries and bit-for-bit agreement of vector code with scalar code. Later tests cover
// convolution length, the behaviour of matrix inversion on a singular input, and two threads
// inverting at once. No test depends on another having run.
TEST(BaseMath, SquareRootAndLogarithmAtTableEdges) {
    // Floats just above 2 are 2.4e-7 apart, so a tolerance of 2e-7 accepts only the float nearest
    // 2.0000007. The table's small excess over the true root is itself part of the expectation.
    EXPECT_NEAR(2.0000007f, UrvoSqrt(4.0f), 2e-7f);
    EXPECT_NEAR(0.5000003f, UrvoSqrt(0.25f), 2e-7f);
    // Tiny inputs give exactly zero, and the sign of the argument is ignored: -9 yields the root
    // of 9, not NaN.
    EXPECT_EQ(0.0f, UrvoSqrt(1e-13f));
    EXPECT_EQ(0.0f, UrvoSqrt(0.0f));
    EXPECT_EQ(UrvoSqrt(9.0f), UrvoSqrt(-9.0f));
    EXPECT_NEAR(3.0f, UrvoSqrt(9.0f), 2e-3f);
    EXPECT_NEAR(std::sqrt(1e20f), UrvoSqrt(1e20f), 1e7f);  // beyond the table
    EXPECT_TRUE(std::isinf(UrvoSqrt(INFINITY)));
    EXPECT_NEAR(1.8e-7f, Urvoln(1.0f), 1e-7f);
    // Zero gives a finite value: -88.0297 is -127 times ln 2, the logarithm of 2^-127. Callers may
    // therefore pass zero without getting minus infinity.
    EXPECT_NEAR(-88.0297f, Urvoln(0.0f), 1e-3f);
    EXPECT_EQ(Urvoln(3.0f), Urvoln(-3.0f));
}

// The four-lane logarithm against Urvoln, bit for bit: every exponent and mantissa end, zeros,
// subnormals, infinities and NaNs of both signs, and random words, for every tail length.
TEST(BaseMath, LogarithmOfManyAgreesWithUrvolnBitForBit) {
    std::vector<uint32_t> bits = {0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu, 0x00800000u, 0x3f800000u,
                                  0x3f7fffffu, 0x3f000000u, 0xbf800001u, 0x7f7fffffu, 0x7f800000u, 0xff800000u,
                                  0x7fc00000u, 0xffc00001u, 0x7f800001u, 0x4b000000u};
    std::mt19937 rng(5);
    while (bits.size() < 300) bits.push_back(static_cast<uint32_t>(rng()));
    std::vector<float> x(bits.size());
    // Copying the words as bytes keeps the chosen NaN and subnormal patterns unchanged.
    std::memcpy(x.data(), bits.data(), bits.size() * sizeof(float));
    for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 128, 300}) {
        // The extra element is a guard: it holds 7 in both buffers, and the memcmp spans it, so a
        // write past n by one routine shows up.
        std::vector<float> ref(n + 1, 7.0f), vec(n + 1, 7.0f);
        UrvolnManyRef(x.data(), ref.data(), n);
        UrvolnMany(x.data(), vec.data(), n);
        EXPECT_EQ(0, std::memcmp(ref.data(), vec.data(), ref.size() * sizeof(float))) << n;
        // NaN never compares equal to itself, so this also requires Urvoln to return an ordinary
        // number for the NaN inputs.
        for (int i = 0; i < n; ++i) ASSERT_EQ(Urvoln(x[i]), ref[i]) << i;
    }
}

TEST(BaseMath, ExponentialAndLogDomainAddition) {
    // The argument has ten fraction bits: 1024 means 1.0 and -2560 means -2.5.
    EXPECT_FLOAT_EQ(65535.0f / 65536.0f, iv_math_exp_Q10(0));
    // Past the range, fixed values take over: 5121 is just above 5.0 and gives 2^20, where e^5 is
    // about 148. At -6144, which is -6.0, the floor of 1e-15 applies. The INT32 limits end at the
    // same two constants.
    EXPECT_EQ(1048576.0f, iv_math_exp_Q10(5121));
    EXPECT_EQ(1e-15f, iv_math_exp_Q10(-6144));
    EXPECT_EQ(1e-15f, iv_math_exp_Q10(INT32_MIN));
    EXPECT_EQ(1048576.0f, iv_math_exp_Q10(INT32_MAX));
    EXPECT_NEAR(std::exp(1.0), iv_math_exp_Q10(1024), 2e-3);
    EXPECT_NEAR(std::exp(-2.5), iv_math_exp_Q10(-2560), 2e-3);
    // Adding equal logarithms exactly would add ln 2 = 0.693147; the expected 0.677644 is ln(1 +
    // e^(-1/32)). At a gap of 6.96875 or 7 the larger argument comes back unchanged, whichever
    // side it is on.
    EXPECT_NEAR(3.0f + 0.677644f, iv_math_LAdd(3.0f, 3.0f), 1e-6f);
    EXPECT_EQ(-1.0f, iv_math_LAdd(-1.0f, -1.0f - 6.96875f));
    EXPECT_EQ(10.0f, iv_math_LAdd(3.0f, 10.0f));
    EXPECT_NEAR(std::log(1000.0), iv_math_ln(1000, 0), 2e-3);
    // The second argument is the number of fraction bits, so 1000 with 10 bits stands for
    // 1000/1024.
    EXPECT_NEAR(std::log(1000.0 / 1024), iv_math_ln(1000, 10), 2e-3);
}

TEST(BaseMath, TrigonometryTables) {
    EXPECT_EQ(0.0f, atan2LUT(0.0f, 0.0f));
    // Here the result differs from std::atan2, which returns pi for a positive zero over a
    // negative zero.
    EXPECT_EQ(0.0f, atan2LUT(0.0f, -0.0f));
    EXPECT_NEAR(0.785398f, atan2LUT(1.0f, 1.0f), 1e-6f);
    EXPECT_FLOAT_EQ((float)M_PI, atan2LUT(0.0f, -1.0f));
    EXPECT_NEAR(-3.0 * M_PI / 4, atan2LUT(-1.0f, -1.0f), 1e-6);
    EXPECT_TRUE(std::isnan(atan2LUT(NAN, 1.0f)));
    // Indices 0, 1024 and 2048 are zero, a quarter and half a turn, so a full circle takes 4096
    // steps.
    EXPECT_FLOAT_EQ(1.0f, iv_cos_index(0));
    EXPECT_FLOAT_EQ(1.0f, iv_sin_index(1024));
    EXPECT_FLOAT_EQ(-1.0f, iv_cos_index(2048));
    EXPECT_NEAR(1.0f, iv_cos(0.0f), 1e-6f);
    EXPECT_NEAR(-1.0f, iv_cos((float)M_PI), 1e-5f);
    EXPECT_NEAR(std::cos(100.0), iv_cos(-100.0f), 1e-4);
}

TEST(BaseMath, ConvolutionAndHannWeights) {
    const float a[5] = {1, 2, 3, 4, 5};
    const float one = 1.0f;
    float out[7] = {0};
    iv_fast_conv_f32(a, 5, &one, 1, out);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], out[i]);
    const float b[3] = {1, 0, -1};
    float guard[8];
    for (float &g : guard) g = 99.0f;
    iv_fast_conv_f32(a, 5, b, 3, guard);
    // Full convolution: the third value is 3*1 + 1*(-1) = 2, and the last two, where only the tail
    // of a remains, are -4 and -5.
    const float want[7] = {1, 2, 2, 2, 2, -4, -5};
    for (int i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(want[i], guard[i]);
    EXPECT_EQ(99.0f, guard[7]);           // exactly na + nb - 1 values
    iv_fast_conv_f32(b, 3, a, 5, guard);  // shorter first: same sums
    for (int i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(want[i], guard[i]);

    float w[7];
    // An argument of 1 yields 2*1 + 1 = 3 weights, which sum to 1.
    whanning_init(w, 1);
    EXPECT_FLOAT_EQ(0.25f, w[0]);
    EXPECT_FLOAT_EQ(0.5f, w[1]);
    EXPECT_FLOAT_EQ(0.25f, w[2]);
}

TEST(BaseMath, SingularMatrixLeavesOutputsUntouched) {
    // The determinant is 1*4 - 2*2 = 0. The outputs keep their 7s, so a caller has to fill them
    // beforehand if it needs a defined fallback.
    const float re[4] = {1, 2, 2, 4}, im[4] = {0, 0, 0, 0};
    float ore[4] = {7, 7, 7, 7}, oim[4] = {7, 7, 7, 7};
    iv_mat_inv(re, im, ore, oim, 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(7.0f, ore[i]);
        EXPECT_EQ(7.0f, oim[i]);
    }
    // a zero first pivot is repaired from the row below
    const float re2[4] = {0, 1, 1, 0};
    iv_mat_inv(re2, im, ore, oim, 2);
    // Swapping two rows is its own inverse, so the input itself is expected back.
    EXPECT_NEAR(0.0f, ore[0], 1e-5f);
    EXPECT_NEAR(1.0f, ore[1], 1e-5f);
    EXPECT_NEAR(1.0f, ore[2], 1e-5f);
    EXPECT_NEAR(0.0f, ore[3], 1e-5f);
}

// Two engine instances may invert at the same time: no shared scratch.
TEST(BaseMath, FourLaneInversionRunsConcurrently) {
    constexpr int n = 3;
    std::vector<float> re(4 * n * n, 0.0f), im(4 * n * n, 0.0f);
    // Element (i, j) of matrix l lives at 4 * (i * n + j) + l. The diagonals are (l + 1) * (i +
    // 2), so the last lane ends in 16 and must invert to 1/16.
    for (int l = 0; l < 4; ++l)
        for (int i = 0; i < n; ++i) re[4 * (i * n + i) + l] = (float)(l + 1) * (i + 2);
    // The threads share only the inputs, which are read and not written; each has its own result
    // and imaginary buffer. The many repetitions make it likely that the two runs overlap.
    auto run = [&](std::vector<float> *ore) {
        std::vector<float> oim(4 * n * n);
        for (int r = 0; r < 2000; ++r) iv_mat_inv_neon4(re.data(), im.data(), ore->data(), oim.data(), n);
    };
    std::vector<float> o1(4 * n * n), o2(4 * n * n);
    std::thread t1(run, &o1), t2(run, &o2);
    t1.join();
    t2.join();
    for (int l = 0; l < 4; ++l)
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(1.0f / ((l + 1) * (i + 2)), o1[4 * (i * n + i) + l], 1e-6f);
            EXPECT_EQ(o1[4 * (i * n + i) + l], o2[4 * (i * n + i) + l]);
        }
}

}  // namespace
