// Quantisation tools and layer operators: rounding and truncation rules, block rules, the forms of
// the grouped products against a double-precision reference, FSMN row walks, multi-frame forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "NNRes_Loader.h"
#include "ivfsmn_quan_tool.h"
#include "operator.h"
#include "test_nn_util.h"

namespace {

// sum over groups of x . w / (s_in * s_w) + bias, in double, w row-major.
template <typename X, typename W>
std::vector<double> GroupRef(const std::vector<X>& x, const std::vector<W>& w, const std::vector<float>& bias, int I,
                             int O, int G, double div) {
    std::vector<double> y(O);
    const int gi = I / G, go = O / G;
    for (int g = 0; g < G; ++g)
        for (int o = 0; o < go; ++o) {
            double s = 0;
            // Group g reads only its own stretch of x, from g * gi on, while the weight row is
            // counted across all groups.
            for (int i = 0; i < gi; ++i) s += double(x[g * gi + i]) * double(w[(g * go + o) * gi + i]);
            y[g * go + o] = s / div + (bias.empty() ? 0.0 : bias[g * go + o]);
        }
    return y;
}

// Each group is packed on its own and appended, so group g still begins at g * gi * go. Packing
// the whole matrix at once would mix rows of different groups in one panel.
std::vector<int8_t> PackGroups(const std::vector<int8_t>& w, int I, int O, int G) {
    std::vector<int8_t> out;
    const int gi = I / G, go = O / G;
    for (int g = 0; g < G; ++g) {
        std::vector<int8_t> part(w.begin() + g * gi * go, w.begin() + (g + 1) * gi * go);
        const auto p = nntest::Pack(part, go, gi);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Callers hand in a temporary blob and use the record after it is gone, so what res holds must
// outlive the bytes it was read from.
int Load(const nntest::Blob& b, NNResInfo* res) {
    return LoadNNResource(reinterpret_cast<const char*>(b.data()), static_cast<unsigned>(b.size()), res, true);
}

}  // namespace

TEST(NNQuant, RoundsHalfAwayFromZeroAndKeepsLowBits) {
    struct Case {
        float x, f;
        int expect;
    } cases[] = {{7.9375f, 15.875f, 126}, {-8.0f, 15.875f, -127}, {2.5f, 1.0f, 3},   {-2.5f, 1.0f, -3},
                 {200.0f, 1.0f, -56},     {0.49f, 1.0f, 0},       {-0.5f, 1.0f, -1}, {-0.0f, 1.0f, 0}};
    // 7.9375 * 15.875 is 126.008 and gives 126, and -0.5 goes to -1, away from zero. Out of range
    // the value is not clamped: 200 keeps its low byte, which reads as 200 - 256 = -56.
    for (const Case& c : cases) {
        signed char v;
        Float32_To_Int8(&v, &c.x, 1, c.f);
        EXPECT_EQ(c.expect, v) << c.x << " * " << c.f;
    }
    const float big[] = {70000.5f, -32768.5f};
    short s[2];
    Float32_To_Int16(s, big, 2, 1.0f);
    // 70000.5 rounds to 70001, whose low 16 bits are 4465; -32768.5 rounds to -32769, which wraps
    // round to 32767.
    EXPECT_EQ(static_cast<short>(70001 & 0xffff), s[0]);
    EXPECT_EQ(static_cast<short>(-32769 & 0xffff), s[1]);
    const double d[] = {1.5, -1e30};
    signed char b[2];
    Float64_To_Int8(b, d, 2, 1.0f);
    EXPECT_EQ(2, b[0]);
    EXPECT_EQ(0, b[1]);  // far beyond the range: low bits of a multiple of 2^16
}

TEST(NNQuant, BlockRulesLeaveTheRemainder) {
    // 20 is one block of 16 plus 4. The last four values stay as they were in all three functions,
    // so callers need lengths that are multiples of 16.
    std::vector<float> x(20, 9.0f);
    clip_data(x.data(), 20, -1.0f, 1.0f);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i < 16 ? 1.0f : 9.0f, x[i]) << i;
    std::vector<float> r(20, -2.0f);
    relu_quan(r.data(), 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i < 16 ? 0.0f : -2.0f, r[i]) << i;
    std::vector<float> s(20, 2.0f), bias(20, 1.0f);
    // 2 * 3 + 1 = 7 in the block; the four values after it get neither the factor nor the bias.
    Float32_To_Float32(s.data(), bias.data(), 20, 3.0f, 1);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i < 16 ? 7.0f : 2.0f, s[i]) << i;

    // Int32_To_Float32 converts every value, in place over the same storage.
    std::vector<float> acc(20);
    // Stores the bits of the integers -7 to 12 in float storage, as an accumulator buffer would
    // hold them.
    for (int i = 0; i < 20; ++i) {
        const int v = i - 7;
        std::memcpy(&acc[i], &v, 4);
    }
    // Source and destination are the same memory, so each integer has to be read before its float
    // is written over it. The first value, -7, becomes -3.5.
    Int32_To_Float32(acc.data(), reinterpret_cast<int*>(acc.data()), nullptr, 20, 0.5f, 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ((i - 7) * 0.5f, acc[i]);
}

TEST(NNQuant, TransposesAndFactors) {
    const short src[6] = {1, 2, 3, 4, 5, 6};
    short dst[6];
    // The parameter is not const but the source array is, so the function may only read it. The
    // rows 1 2 3 and 4 5 6 come out as the columns 1 4, 2 5, 3 6.
    matrix_trans_short(dst, const_cast<short*>(src), 2, 3);
    const short expect[6] = {1, 4, 2, 5, 3, 6};
    EXPECT_EQ(0, std::memcmp(expect, dst, sizeof dst));
    float x[3] = {0.5f, -2.0f, 1.0f};
    // The largest magnitude is 2, from the negative value, and 127 / 2 = 63.5. In the next call
    // the given range of 10 takes the place of the data's own: 127 / 10.
    EXPECT_FLOAT_EQ(63.5f, Compute_Factor(x, 3, 0, 0));
    EXPECT_FLOAT_EQ(12.7f, Compute_Factor(x, 3, 1, 10.0f));
    float z[2] = {0, 0};
    // All zeros count as a range of 1, which gives 127 and avoids a division by zero.
    EXPECT_FLOAT_EQ(127.0f, Compute_Factor(z, 2, 0, 0));
    double dd[2] = {-4.0, 2.0};
    EXPECT_FLOAT_EQ(32767.0f / 4.0f, Compute_Factor_double_shortint(dd, 2, 0, 0));
}

TEST(NNQuant, FrameGroupRelayoutsRoundTrip) {
    // Two groups of 32 values per frame. The input is ordered by frame and then group, the result
    // by group and then frame: group 1 of frame 0 moves from offset 32 to (1 * 3 + 0) * 32 = 96.
    const int width = 64, G = 2, frames = 3;
    const auto src = nntest::RandomInt8(width * frames, 9);
    std::vector<int8_t> gm(src.size()), back(src.size());
    Int8_To_Int8_M(reinterpret_cast<signed char*>(gm.data()),
                   const_cast<signed char*>(reinterpret_cast<const signed char*>(src.data())), width, G, frames);
    // group 1, frame 2, value 5 sits at [(1 * frames + 2) * 32 + 5]
    EXPECT_EQ(src[2 * width + 32 + 5], gm[(1 * frames + 2) * 32 + 5]);
    Int8_To_Int8_M_Inv(reinterpret_cast<signed char*>(back.data()), reinterpret_cast<signed char*>(gm.data()), width, G,
                       frames);
    EXPECT_EQ(src, back);
}

TEST(NNOps, PanelAndRowFormsOfTheEightBitProductAgree) {
    // gi = 12 takes the row form, gi = 16 with go = 8 the panel form; same real weights.
    struct Shape {
        int I, O, G;
        bool packed;
    } shapes[] = {{24, 16, 2, false}, {32, 16, 2, true}, {40, 24, 1, true}, {36, 12, 3, false}};
    uint32_t seed = 3;
    for (const Shape& s : shapes) {
        const auto w = nntest::RandomInt8(s.I * s.O / s.G, seed++);
        const auto x = nntest::RandomInt8(s.I, seed++);
        const auto bias = nntest::RandomFloat(s.O, seed++, -1, 1);
        const float s_in = 15.875f, s_w = 40.0f;
        std::vector<float> y(s.O);
        // The weight layout has to match the form the shape selects, as the product is not told
        // which one it got. The reference below takes the unpacked rows in both cases.
        const auto wl = s.packed ? PackGroups(w, s.I, s.O, s.G) : w;
        group_cnn_8_8(reinterpret_cast<const signed char*>(x.data()), reinterpret_cast<const signed char*>(wl.data()),
                      bias.data(), s.I, s.O, s.G, 1, y.data(), s_in, s_w);
        const auto ref = GroupRef(x, w, bias, s.I, s.O, s.G, double(s_in) * s_w);
        // The reference sums in double and the product delivers floats, hence a tolerance instead
        // of equality.
        for (int o = 0; o < s.O; ++o) EXPECT_NEAR(ref[o], y[o], 1e-5) << s.I << "x" << s.O << "/" << s.G;
    }
}

TEST(NNOps, SixteenBitProductFastAndExactForms) {
    struct Shape {
        int I, O, G;
    } shapes[] = {{256, 32, 1}, {64, 32, 2}, {24, 16, 2}, {12, 10, 1}, {40, 20, 2}};
    uint32_t seed = 11;
    for (const Shape& s : shapes) {
        std::vector<short> w(s.I * s.O / s.G);
        const auto r = nntest::RandomInt8(w.size(), seed++);
        // An int8 is at most 128 in magnitude, so the result stays within 4736 and fits a short.
        for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<short>(r[i] * 37);
        const auto x = nntest::RandomFloat(s.I, seed++, -4, 4);
        const auto bias = nntest::RandomFloat(s.O, seed++, -1, 1);
        std::vector<float> y(s.O);
        // The input scale is 1 and the weight scale 3000, so their product is the divisor handed
        // to the reference.
        group_cnn_f32_16(x.data(), w.data(), bias.data(), s.I, s.O, s.G, 1, y.data(), 1.0f, 3000.0f);
        const auto ref = GroupRef(x, w, bias, s.I, s.O, s.G, 3000.0);
        for (int o = 0; o < s.O; ++o) EXPECT_NEAR(ref[o], y[o], 2e-4) << s.I << "x" << s.O << "/" << s.G << " o" << o;
    }
}

TEST(NNOps, FsmnWalksTheLastRowsOldestFirst) {
    const int rows = 21, width = 64;
    std::vector<int8_t> mem = nntest::RandomInt8(rows * width, 21, -127, 127);
    std::vector<int8_t> coef = nntest::RandomInt8(rows * width, 22, -127, 127);
    FSMN_MemBlock<signed char> b;
    b.data = reinterpret_cast<signed char*>(mem.data());
    b.rows = rows;
    b.width = width;
    // Counters 0 and 5 leave the memory partly filled, with 1 and 6 rows in use. 20 just fills it,
    // and 25 and 41 have wrapped, with the newest row at 4 and at 20.
    for (int counter : {0, 5, 20, 25, 41}) {
        b.counter = counter;
        std::vector<float> y(width);
        fsmn_quan(&b, reinterpret_cast<const signed char*>(coef.data()), y.data(), 0.25f);
        const int pos = counter % rows;
        // Before the memory is full only counter + 1 rows take part; rows not yet written hold
        // random values here, so using them would spoil the sum.
        const int k = std::min(counter + 1, rows);
        for (int i = 0; i < width; ++i) {
            double s = 0;
            for (int j = 0; j < k; ++j) {
                // j frames back from the newest row meets coefficient row 20 - j.
                s += double(mem[((pos - j + rows) % rows) * width + i]) * coef[(20 - j) * width + i];
            }
            // Exact equality is justified: a sum is at most 21 * 127 * 127 = 338709, well below
            // 2^24, and scaling by 0.25 loses nothing.
            ASSERT_EQ(s * 0.25, y[i]) << "counter " << counter << " value " << i;
        }
    }
    // A width that is not a multiple of 32 leaves the remainder without contribution.
    b.width = 40;
    b.counter = 3;
    // The 5s show that the remainder, values 32 to 39, is written as 0 and not merely skipped.
    std::vector<float> y(40, 5.0f);
    fsmn_quan(&b, reinterpret_cast<const signed char*>(coef.data()), y.data(), 1.0f);
    for (int i = 32; i < 40; ++i) EXPECT_EQ(0.0f, y[i]);
    // The delayed form is silent before its delay.
    b.counter = 2;
    // Counter 2 is the third frame and the delay is 3, so no row is due yet. The first 32 values,
    // filled by the call before, must be cleared too.
    fsmn_quan(&b, reinterpret_cast<const signed char*>(coef.data()), y.data(), 1.0f, 3);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(0.0f, y[i]);
}

TEST(NNOps, IntegerFormsFollowTheirFixedPointFormats) {
    // s_in * s_w = 4: M = 2^28; without bias out = real * 16 (Q4), with bias real * 128 + bias * 128 (Q7).
    const int8_t x[8] = {10, 0, 0, 0, 0, 0, 0, 0};
    const int8_t w[8] = {10, 0, 0, 0, 0, 0, 0, 0};
    const short bias[1] = {192};
    short out = 0;
    group_cnn_8_8_Int(reinterpret_cast<const signed char*>(x), reinterpret_cast<const signed char*>(w), nullptr, 8, 1,
                      1, 0, &out, 1.0f, 4.0f);
    EXPECT_EQ(400, out);  // 100 / 4 = 25 -> 25 * 16
    group_cnn_8_8_Int(reinterpret_cast<const signed char*>(x), reinterpret_cast<const signed char*>(w), bias, 8, 1, 1,
                      1, &out, 1.0f, 4.0f);
    // The bias is already in Q7, where 192 stands for 1.5, so the result is 26.5 * 128 = 3392.
    EXPECT_EQ(25 * 128 + 192, out);

    std::vector<int> q(4, 3 << 20), acc(4);
    clip_data_and_relu_Int(q.data(), 4);
    // 9 in Q20 lies above the upper limit and -5 below zero, while the 3 in q[0] is within range
    // and survives both passes unchanged.
    q[1] = 9 << 20;
    q[2] = -5;
    clip_data_and_relu_Int(q.data(), 4);
    EXPECT_EQ(3 << 20, q[0]);
    EXPECT_EQ(NN_ACT_MAX_Q20, q[1]);
    EXPECT_EQ(0, q[2]);
    short a[2] = {32767, -5}, b2[2] = {1, 3}, c[2];
    vec_add_Int(a, b2, 2, c);
    // 32767 + 1 wraps round to the lowest short; the addition does not saturate.
    EXPECT_EQ(-32768, c[0]);
    EXPECT_EQ(-2, c[1]);
}

TEST(NNOps, MultiFrameLayersEqualFrameByFrameLayers) {
    // One packed int8 layer and one packed float layer run over 5 frames at once and frame by frame.
    const int I = 32, O = 24, G = 2, frames = 5;
    const auto w8 = nntest::RandomInt8(I * O / G, 31, -127, 127);
    const auto wf = nntest::RandomFloat(I * O / G, 32, -1, 1);
    const auto bias = nntest::RandomFloat(O, 33, -1, 1);
    std::vector<nnw::Layer> layers(3);
    layers[0].name = "i8";
    layers[0].kind = 1;
    layers[0].in = I;
    layers[0].out = O;
    layers[0].params = {nnw::Int8Param(NN_PARAM_WEIGHT, w8, 50.0f), nnw::FloatParam(NN_PARAM_BIAS, bias),
                        nnw::Groups(G)};
    // Copying keeps the bias and the group count, so the two layers differ only in their weights.
    // The third then differs from the second only in name and kind.
    layers[1] = layers[0];
    layers[1].name = "f32packed";
    layers[1].params[0] = nnw::FloatParam(NN_PARAM_WEIGHT, wf);
    layers[2] = layers[1];
    layers[2].name = "f32rows";
    layers[2].kind = 0;
    NNResInfo res;
    ASSERT_EQ(0, Load(nntest::Model(layers), &res));
    const auto in = nntest::RandomFloat(I * frames, 34, -8, 7.9f);

    // Room for all five frames, 160 values; the single-frame calls below reuse the same buffer.
    std::vector<signed char> scratch(I * frames);
    std::vector<float> multi(O * frames), single(O);
    Layer_CNN_i8_M(&res.layers[0], const_cast<float*>(in.data()), scratch.data(), multi.data(), frames);
    for (int t = 0; t < frames; ++t) {
        Layer_CNN_i8(&res.layers[0], const_cast<float*>(in.data()) + t * I, scratch.data(), single.data());
        // Both int8 calls use the same layer and must agree exactly. The float pair further down
        // compares two layers of different kind and is given a tolerance.
        for (int o = 0; o < O; ++o) ASSERT_EQ(single[o], multi[t * O + o]) << "frame " << t;
    }
    std::vector<float> fscratch(I * frames);
    Layer_CNN_f32_M(&res.layers[1], const_cast<float*>(in.data()), fscratch.data(), multi.data(), frames);
    for (int t = 0; t < frames; ++t) {
        Layer_CNN_f32(&res.layers[2], const_cast<float*>(in.data()) + t * I, single.data());
        for (int o = 0; o < O; ++o) ASSERT_NEAR(single[o], multi[t * O + o], 1e-5) << "frame " << t;
    }
}

TEST(NNOps, BatchNormCoversWholeBlocksOfFour) {
    nnw::Layer l;
    l.name = "bn";
    l.out = 6;
    l.params = {nnw::FloatParam(NN_PARAM_BN_MULT, {2, 2, 2, 2, 2, 2}),
                nnw::FloatParam(NN_PARAM_BN_OFFSET, {1, 1, 1, 1, 1, 1})};
    NNResInfo res;
    ASSERT_EQ(0, Load(nntest::Model({l}), &res));
    float x[6] = {1, 2, 3, 4, 5, 6};
    Layer_BN_f32(&res.layers[0], x);
    // 2x + 1 for the first block of four; the last two values, 5 and 6, pass through unchanged
    // because they do not fill a block.
    const float expect[6] = {3, 5, 7, 9, 5, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(expect[i], x[i]);
    short q[6] = {8192, 0, -8192, 100, 0, 0};
    Layer_BN_f32_Int(&res.layers[0], q);
    EXPECT_EQ(2 * 8192 + 16, q[0]);  // (2*8192*8192 + 131072) / 8192
    // A zero input leaves the offset alone: 131072 / 8192 = 16, the offset of 1 with four
    // fractional bits.
    EXPECT_EQ(16, q[1]);
}
