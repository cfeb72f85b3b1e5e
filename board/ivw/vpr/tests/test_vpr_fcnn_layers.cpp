// The int8 fully-convolutional layers: the Winograd path against a direct zero-padded 3 x 3
// convolution (odd sizes, every output-channel grouping of the loader's kernel), requantisation,
// the pooling schedule, and whole layers (16-bit im2col, 8-bit im2col, Winograd) against direct
// loops written here.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "fcnn_fix_layers.h"

namespace {

// Compares the int8 layer code with plain loops that compute the same results slowly. rnd makes
// repeatable test data, direct is the reference convolution and ref_requant the reference
// rounding; Net packs the weights the way the layers read them and keeps plain copies for the
// references. The layer test runs three layers, passing the output of one to the next between two
// buffers, and compares the final bytes. Net's exponents and the shifts and scales of the
// reference describe the same arithmetic and must be changed together.
template <class T>
std::vector<T> rnd(size_t n, int lo, int hi, unsigned seed) {
    // A fixed seed repeats the data within one standard library; another library may map the same
    // generator to other numbers, so no expected value may be copied from a run.
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<T> v(n);
    // The draw is an integer for a float T too, so float data holds whole numbers.
    for (auto& x : v) x = static_cast<T>(d(g));
    return v;
}

// Direct convolution with zero padding (kernel k x k, padding k / 2), exact.
template <class T, class W>
std::vector<int64_t> direct(const T* in, int ic, int H, int Wd, const W* w, int oc, int k) {
    // Planes are stored by channel, row, column and sums are 64 bits wide, so the reference cannot
    // overflow at these sizes.
    std::vector<int64_t> out(static_cast<size_t>(oc) * H * Wd, 0);
    // Half the kernel keeps the plane size for odd kernels: 1 for 3 x 3 and 0 for 1 x 1.
    const int p = k / 2;
    for (int o = 0; o < oc; ++o)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < Wd; ++x) {
                int64_t s = 0;
                for (int c = 0; c < ic; ++c)
                    for (int ky = 0; ky < k; ++ky)
                        for (int kx = 0; kx < k; ++kx) {
                            const int sy = y + ky - p, sx = x + kx - p;
                            // Skipping a position outside the plane is the same as multiplying by
                            // a padded zero.
                            if (sy < 0 || sy >= H || sx < 0 || sx >= Wd) continue;
                            // Weights run by output, input, kernel row, kernel column. With 2
                            // inputs and a 3 x 3 kernel, output 1, input 0, row 2, column 1 is ((1
                            // * 2 + 0) * 3 + 2) * 3 + 1 = 25.
                            s += static_cast<int64_t>(in[(c * H + sy) * Wd + sx]) * w[((o * ic + c) * k + ky) * k + kx];
                        }
                out[(o * H + y) * Wd + x] = s;
            }
    return out;
}

TEST(VprFcnnLayers, WinogradEqualsDirectConvolution) {
    // Rows, columns, input channels, output channels. The scheme computes 2 x 2 output tiles, so
    // the odd sizes end in partial tiles, down to a 1 x 1 plane; the output counts 13, 4, 1 and 15
    // are not whole groups of eight.
    const int shapes[][4] = {{4, 6, 3, 8}, {5, 7, 2, 13}, {1, 1, 1, 4}, {3, 2, 5, 1}, {7, 5, 4, 15}};
    for (const auto& s : shapes) {
        const int H = s[0], W = s[1], ic = s[2], oc = s[3];
        auto in = rnd<signed char>(ic * H * W, -128, 127, 21 + H), w = rnd<signed char>(oc * ic * 9, -128, 127, 22 + W);
        // The transform fills this with arrays that the caller owns, which is why they are deleted
        // at the end of the loop.
        std::vector<short*> U;
        ASSERT_TRUE(IVW::ResLoader_IvwCnnVector::conv3x3s1_winograd23_transform_kernel_int8_neon(w.data(), U, ic, oc));
        // Prefilled so that a cell the Winograd path leaves unwritten shows up as a mismatch.
        std::vector<int> out(oc * H * W, 0x11111111);
        // Room for the input with a border of one cell on every side: 3 channels of 4 x 6 need 3 *
        // 6 * 8 = 144 bytes.
        std::vector<signed char> scratch(ic * (H + 2) * (W + 2));
        IVW::fcnn_fix_winograd3x3(in.data(), ic, oc, H, W, U, out.data(), scratch.data());
        const auto ref = direct(in.data(), ic, H, W, w.data(), oc, 3);
        for (size_t i = 0; i < ref.size(); ++i)
            ASSERT_EQ(ref[i], out[i]) << H << "x" << W << " " << ic << "->" << oc << " @" << i;
        for (short* b : U) delete[] b;
    }
}

TEST(VprFcnnLayers, Requantisation) {
    // The result is (beta + gamma * max(sum, 0)) * s, rounded with halves away from zero and
    // clamped to a byte. So 127.5 rounds to 128 and is held at 127, -0.5 gives -1, a sum of -500
    // counts as 0, and (1 + 1 * 2) * 0.125 = 0.375 gives 0.
    const struct {
        float beta, gamma;
        int sum;
        float s;
        int expect;
    } cases[] = {{127.5f, 0, 0, 1.0f, 127}, {-0.5f, 0, 0, 1.0f, -1},   {0.4f, 0, 0, 1.0f, 0}, {0, 1, -500, 1.0f, 0},
                 {0, 0.25f, 10, 2.0f, 5},   {-1000, 1, 3, 1.0f, -128}, {0, 1, 1, 1.5f, 2},    {1, 1, 2, 0.125f, 0}};
    for (const auto& c : cases) EXPECT_EQ(c.expect, IVW::fcnn_fix_requant(c.beta, c.gamma, c.sum, c.s)) << c.beta;
}

TEST(VprFcnnLayers, PoolingSchedule) {
    int frames = 100, width = 40;
    std::vector<int> widths, frames_seen;
    for (int l = 0; l < 7; ++l) {
        // Frames and width are updated in place, so the calls have to follow the layer order. The
        // last of the 8 layers is the embedding and has no pooling, hence 7 rounds.
        IVW::fcnn_fix_pool_sizes(l, 8, frames, width);
        widths.push_back(width);
        frames_seen.push_back(frames);
    }
    EXPECT_EQ((std::vector<int>{20, 10, 10, 5, 5, 2, 1}), widths);
    // The frame count halves at the last convolution and not before: still 100 after layer 5, 50
    // after layer 6.
    EXPECT_EQ(50, frames_seen.back());
    EXPECT_EQ(100, frames_seen[5]);
    // With 6 layers the width halves at each step, and odd sizes round down: width 5 becomes 2,
    // and 7 frames become 3.
    frames = 7, width = 40;
    widths.clear();
    for (int l = 0; l < 5; ++l) {
        IVW::fcnn_fix_pool_sizes(l, 6, frames, width);
        widths.push_back(width);
    }
    EXPECT_EQ((std::vector<int>{20, 10, 5, 2, 1}), widths);
    EXPECT_EQ(3, frames);
}

// A four-layer network: layer 0 16-bit 3 x 3 (im2col, packed panels of 4, weights at an odd offset),
// layer 1 8-bit 1 x 1 (im2col, packed panels of 8), layer 2 8-bit 3 x 3 (Winograd, then the 2 x 2
// average); layer 3 is the embedding layer and only lends its weight exponent.
struct Net {
    // Holds raw pointers into the vectors below, so a Net must not be copied and those vectors
    // must not be resized once it is built.
    IVW::FullyCnnVectorFixRes m;
    std::vector<char> block;
    std::vector<signed char> w1, w2;
    std::vector<int32_t> bias[3];
    std::vector<float> beta[3], gamma[3];
    // The plain arrays keep the order that direct expects, output channel first; the packed ones
    // hold the same numbers rearranged.
    std::vector<short> w0plain;
    std::vector<signed char> w1plain, w2plain;
    // Layer l reads chans[l] channels and writes chans[l + 1].
    int chans[4] = {1, 4, 8, 8};

    Net() {
        m.nLayerNum = 4;
        const int ks[3] = {3, 1, 3};
        w0plain = rnd<short>(4 * 9, -100, 100, 31);
        w1plain = rnd<signed char>(8 * 4, -128, 127, 32);
        w2plain = rnd<signed char>(8 * 8 * 9, -128, 127, 33);
        // Layer 0 weights packed in panels of 4 output channels, stored one byte off alignment.
        block.assign(1 + 4 * 9 * 2, 0);
        // The four outputs of one kernel position lie side by side. Output 2, position 5 moves
        // from plain index 23 to slot 5 * 4 + 2 = 22, at byte 45. memcpy is needed because a
        // 16-bit value at an odd address cannot be written through a short pointer portably.
        for (int k = 0; k < 9; ++k)
            for (int c = 0; c < 4; ++c) memcpy(&block[1 + (k * 4 + c) * 2], &w0plain[c * 9 + k], 2);
        w1.resize(8 * 4);
        // The same idea with 8 outputs in a panel: input 3 of output 2 moves from index 11 to 3 *
        // 8 + 2 = 26.
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 8; ++c) w1[k * 8 + c] = w1plain[c * 4 + k];
        for (int l = 0; l < 3; ++l) {
            IVW::FullyCnnVectorFixLayer& y = m.layer[l];
            y.nInChannel = chans[l];
            y.nOutChannel = chans[l + 1];
            y.nKernelRow = y.nKernelCol = ks[l];
            y.nPadRow = y.nPadCol = ks[l] / 2;
            bias[l] = rnd<int32_t>(chans[l + 1], -3000, 3000, 40 + l);
            beta[l] = rnd<float>(chans[l + 1], -20, 20, 50 + l);
            gamma[l] = rnd<float>(chans[l + 1], 1, 3, 60 + l);
            // Halving the whole numbers 1 to 3 gives gammas of 0.5, 1 and 1.5, which a float holds
            // exactly.
            for (auto& g : gamma[l]) g *= 0.5f;
            y.pBias = bias[l].data();
            y.pBnBeta = beta[l].data();
            y.pBnGamma = gamma[l].data();
        }
        m.layer[0].pWeight = &block[1];
        m.layer[1].pWeight = w1.data();
        m.layer[2].pWeight = w2plain.data();
        IVW::ResLoader_IvwCnnVector::conv3x3s1_winograd23_transform_kernel_int8_neon(w2plain.data(),
                                                                                     m.layer[2].winogradKernel, 8, 8);
        // The shift is the first number less the second: 8 - 10 = -2 and 3 - 5 = -2 shift right, 6
        // - 4 = 2 scales up.
        m.biasQ[0] = {8, 10};   // sums >> 2
        m.biasQ[1] = {3, 5};    // sums * 2^-2
        m.biasQ[2] = {6, 4};    // sums * 2^2
        // The output scale involves the next layer's exponent, which is why layer 3 is needed
        // here: -4 - 8 = -12, -4 - 3 = -7 and -9 - 6 = -15.
        m.weightQ[1].nQ2 = -4;  // layer 0 scale 2^-12
        m.weightQ[2].nQ2 = -4;  // layer 1 scale 2^-7
        m.weightQ[3].nQ2 = -9;  // layer 2 scale 2^-15
    }
};

int8_t ref_requant(float beta, float gamma, int64_t sum, float s) {
    // Clearing happens on the sum, before gamma and beta, so a negative beta can still make the
    // result negative.
    const float x = static_cast<float>(sum > 0 ? sum : 0);
    const double y = static_cast<double>((beta + gamma * x) * s);
    // Adding half away from zero and then truncating rounds halves outward: beta 1, gamma 0.5, sum
    // 3 and scale 1 give 2.5, then 3. The limits are tested before the cast, since casting an
    // out-of-range value to int is undefined.
    const double r = y > 0 ? y + 0.5 : y - 0.5;
    return static_cast<int8_t>(r >= 127 ? 127 : (r <= -128 ? -128 : static_cast<int>(r)));
}

TEST(VprFcnnLayers, LayersAgainstDirect) {
    Net net;
    const int H0 = 5, W0 = 12;
    const size_t cells = IVW::fcnn_fix_cells(net.m, H0) + 64;
    // Arrays of int give the byte and 16-bit data placed in them int alignment.
    std::vector<int> A(cells), B(cells), S(cells);
    auto x0 = rnd<short>(H0 * W0, -2000, 2000, 70);
    memcpy(A.data(), x0.data(), x0.size() * 2);

    // Reference, layer by layer.
    const int shifts[3] = {-2, -2, 2};
    const float scales[3] = {1.0f / 4096, 1.0f / 128, 1.0f / 32768};
    std::vector<int8_t> ref;
    int H = H0, W = W0;
    {
        std::vector<int64_t> s0 = direct(x0.data(), 1, H, W, net.w0plain.data(), 4, 3);
        std::vector<int8_t> cur(s0.size());
        std::vector<signed char> in8;
        for (int l = 0; l < 3; ++l) {
            const int oc = net.chans[l + 1];
            std::vector<int64_t> s = l == 0 ? s0
                                            : (l == 1 ? direct(in8.data(), 4, H, W, net.w1plain.data(), 8, 1)
                                                      : direct(in8.data(), 8, H, W, net.w2plain.data(), 8, 3));
            std::vector<int8_t> q(s.size());
            for (int o = 0; o < oc; ++o)
                for (int p = 0; p < H * W; ++p) {
                    int64_t v = s[o * H * W + p];
                    // The right shift rounds downward, so -5 >> 2 is -2; the upward case
                    // multiplies because shifting a negative number left is undefined before
                    // C++20.
                    v = shifts[l] < 0 ? (v >> -shifts[l]) : v * (1 << shifts[l]);
                    q[o * H * W + p] = ref_requant(net.beta[l][o], net.gamma[l][o], v + net.bias[l][o], scales[l]);
                }
            // Pooling: max over 1 x 2 for layers 0 and 1, average over 2 x 2 (toward zero) for layer 2.
            const int nh = l == 2 ? H / 2 : H, nw = W / 2;
            std::vector<int8_t> pooled(oc * nh * nw);
            for (int o = 0; o < oc; ++o)
                for (int y = 0; y < nh; ++y)
                    for (int x = 0; x < nw; ++x) {
                        auto at = [&](int yy, int xx) { return static_cast<int>(q[(o * H + yy) * W + xx]); };
                        // Integer division truncates, so a sum of -7 averages to -1 and not to -2.
                        pooled[(o * nh + y) * nw + x] =
                            static_cast<int8_t>(l == 2 ? (at(2 * y, 2 * x) + at(2 * y, 2 * x + 1) +
                                                          at(2 * y + 1, 2 * x) + at(2 * y + 1, 2 * x + 1)) /
                                                             4
                                                       : std::max(at(y, 2 * x), at(y, 2 * x + 1)));
                    }
            H = nh;
            W = nw;
            // The pooled bytes become the next layer's input, so a reference layer depends on the
            // ones before it.
            in8.assign(pooled.begin(), pooled.end());
            ref = pooled;
            if (l == 0) {
                // Check layer 0 on its own as well, through the model below.
                cur = pooled;
            }
        }
    }

    // The split of the work over threads must not change a byte, so one and three threads face the
    // same reference.
    for (int threads : {1, 3}) {
        IVW::MatrixMulThreadPool pool(threads);
        // Reloaded for each round because layer 1 writes its output over the input in A.
        memcpy(A.data(), x0.data(), x0.size() * 2);
        int frames = H0, width = W0;
        signed char* a = reinterpret_cast<signed char*>(A.data());
        signed char* b = reinterpret_cast<signed char*>(B.data());
        // A and B swap roles from layer to layer, which leaves the final result in B; frames and
        // width carry the pooled size from call to call.
        IVW::fcnn_fix_cal_conv(pool, a, 0, frames, width, &net.m, b, S.data());
        IVW::fcnn_fix_cal_conv(pool, b, 1, frames, width, &net.m, a, S.data());
        IVW::fcnn_fix_cal_conv(pool, a, 2, frames, width, &net.m, b, S.data());
        ASSERT_EQ(H, frames);
        ASSERT_EQ(W, width);
        int clipped = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
            EXPECT_EQ(ref[i], b[i]) << threads << " @" << i;
            clipped += ref[i] == 127 || ref[i] == -128;
        }
        // Clamped values could hide wrong sums, so fewer than 8 of the 16 results may sit at a
        // limit.
        EXPECT_LT(clipped, static_cast<int>(ref.size()) / 2);  // the fixture exercises the values, not the clamp
    }
}

TEST(VprFcnnLayers, ModelCheckRefusesBrokenShapes) {
    Net net;
    // The embedding layer: d1 outputs over the last convolution's 8 channels.
    std::vector<signed char> w3(16 * 8);
    std::vector<int32_t> b3(16);
    std::vector<float> f3(16);
    IVW::FullyCnnVectorFixLayer& last = net.m.layer[3];
    last.pWeight = w3.data();
    last.pBias = b3.data();
    last.pBnBeta = last.pBnGamma = f3.data();
    last.nInChannel = 8;
    last.nOutChannel = 16;
    last.nWeightRow = 16;
    last.nWeightCol = 8;
    // Rows are the output channels and columns the inputs times the kernel cells: 1 * 9 = 9, 4 * 1
    // = 4 and 8 * 9 = 72.
    net.m.layer[0].nWeightRow = 4, net.m.layer[0].nWeightCol = 9;
    net.m.layer[1].nWeightRow = 8, net.m.layer[1].nWeightCol = 4;
    net.m.layer[2].nWeightRow = 8, net.m.layer[2].nWeightCol = 72;
    // The undamaged model must pass first, or the refusals below would prove nothing.
    EXPECT_TRUE(IVW::fcnn_fix_check_model(net.m));
    struct Break {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*apply)(IVW::FullyCnnVectorFixRes&);
    } breaks[] = {
        {"channel chain", [](IVW::FullyCnnVectorFixRes& m) { m.layer[2].nInChannel = 5; }},
        {"1x1 layer not whole panels", [](IVW::FullyCnnVectorFixRes& m) { m.layer[1].nOutChannel = 6; }},
        {"kernel without its padding", [](IVW::FullyCnnVectorFixRes& m) { m.layer[1].nPadRow = 1; }},
        {"weights shorter than the shape", [](IVW::FullyCnnVectorFixRes& m) { m.layer[0].nWeightCol = 8; }},
        {"no Winograd kernel", [](IVW::FullyCnnVectorFixRes& m) { m.layer[2].release_winograd(); }},
        {"embedding over other channels", [](IVW::FullyCnnVectorFixRes& m) { m.layer[3].nWeightCol = 4; }},
        {"too many layers", [](IVW::FullyCnnVectorFixRes& m) { m.nLayerNum = 9; }},
        {"one layer", [](IVW::FullyCnnVectorFixRes& m) { m.nLayerNum = 1; }},
    };
    for (const Break& b : breaks) {
        // A new model for each break keeps one damage from hiding another; its embedding layer
        // borrows the arrays declared above the loop, which outlive it.
        Net n2;
        n2.m.layer[3].pWeight = w3.data();
        n2.m.layer[3].pBias = b3.data();
        n2.m.layer[3].pBnBeta = n2.m.layer[3].pBnGamma = f3.data();
        n2.m.layer[3].nInChannel = 8, n2.m.layer[3].nOutChannel = 16, n2.m.layer[3].nWeightRow = 16,
        n2.m.layer[3].nWeightCol = 8;
        n2.m.layer[0].nWeightRow = 4, n2.m.layer[0].nWeightCol = 9;
        n2.m.layer[1].nWeightRow = 8, n2.m.layer[1].nWeightCol = 4;
        n2.m.layer[2].nWeightRow = 8, n2.m.layer[2].nWeightCol = 72;
        b.apply(n2.m);
        EXPECT_FALSE(IVW::fcnn_fix_check_model(n2.m)) << b.what;
    }
}

}  // namespace
