// FFT layer: plans, factor lists, twiddle tables, the closed-form cases of the
// transforms (numerical agreement with numpy is in ref_base_fft.py), and the NEON
// kernels against their scalar references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fft_kernels.h"
#include "ivFFT.h"
#include "simd_check.h"

namespace {

// Checks the transforms from the plan upwards: factor lists and table layout first, then spectra
// with known values, then each vector kernel against a scalar form. A plan is made for a real
// length nfft, but its stages run on half = nfft/2 complex points, and a split or merge step
// converts between those points and bins 0 to half. The kernel tests take factors and twiddles
// from a real plan, so they rely on the layout the plan tests establish. Kernel cases return their
// outputs as arrays, which lets one loop compare them all.
typedef ivfft_fft_cpx_float32_t cpx;
// Gives the plan back through the library's own destroy call rather than delete. unique_ptr does
// not call it for a null pointer, so a refused length needs no special care.
struct PlanDeleter {
    void operator()(ivfft_fft_r2c_state_float32_t *p) const { ivfft_fft_destroy_r2c_float32(p); }
};
typedef std::unique_ptr<ivfft_fft_r2c_state_float32_t, PlanDeleter> Plan;
Plan MakePlan(int nfft) { return Plan(ivfft_fft_alloc_r2c_float32(nfft)); }

// A length of 2 is the shortest that gives a plan, as it leaves one complex point. Shorter and
// negative lengths give null, which callers of MakePlan have to check before they use the tables.
TEST(BaseFftPlan, TooShortLengthsGiveNoPlan) {
    EXPECT_EQ(nullptr, MakePlan(0).get());
    EXPECT_EQ(nullptr, MakePlan(1).get());
    EXPECT_EQ(nullptr, MakePlan(-8).get());
    EXPECT_NE(nullptr, MakePlan(2).get());
}

// n goes straight to ivfft_factor, so it is a complex length, half of a plan's nfft. The words
// start with the stage count; each pair is a radix and the length still left after it. For 32 the
// pairs are 4, 8 and 8, 1: 32/4 = 8, then 8/8 = 1. In these cases word 1 is n divided by the last
// radix, here 32/8 = 4, and the closing flag is 1 when a radix other than 2, 4 or 8 occurs.
struct FactorCase {
    int n;
    int flags;
    std::vector<int32_t> words;  // S, word 1, pairs, radix flag
};

TEST(BaseFftPlan, FactorLists) {
    // The flags change how the same length is split: 8 is a single stage of radix 8 with flags 1
    // but stages 4 and 2 with flags 0, and with flags 2 a length of 64 becomes 8 times 8.
    const FactorCase cases[] = {
        {256, 1, {4, 64, 4, 64, 4, 16, 4, 4, 4, 1, 0}},
        {512, 1, {4, 64, 4, 128, 4, 32, 4, 8, 8, 1, 0}},
        {32, 1, {2, 4, 4, 8, 8, 1, 0}},
        {2, 1, {1, 1, 2, 1, 0}},
        {8, 1, {1, 1, 8, 1, 0}},
        {8, 0, {2, 4, 4, 2, 2, 1, 0}},
        {40, 1, {2, 5, 5, 8, 8, 1, 1}},
        {24, 1, {2, 3, 3, 8, 8, 1, 1}},
        {64, 2, {2, 8, 8, 8, 8, 1, 0}},
        {12, 1, {2, 4, 4, 3, 3, 1, 1}},
        {7, 1, {1, 1, 7, 1, 1}},
    };
    for (const FactorCase &c : cases) {
        int32_t list[IVFFT_FACTOR_WORDS] = {0};
        ASSERT_EQ(0, ivfft_factor(c.n, list, c.flags)) << c.n;
        // Only the words listed for the case are compared; what follows them in the list is left
        // open.
        for (size_t i = 0; i < c.words.size(); ++i)
            EXPECT_EQ(c.words[i], list[i]) << "n=" << c.n << " flags=" << c.flags << " word " << i;
    }
    int32_t list[IVFFT_FACTOR_WORDS];
    // A length below 1 and a missing list are both refused with -1.
    EXPECT_EQ(-1, ivfft_factor(0, list, 1));
    EXPECT_EQ(-1, ivfft_factor(-4, list, 1));
    EXPECT_EQ(-1, ivfft_factor(16, nullptr, 1));
}

TEST(BaseFftPlan, TablesLieInOneAlignedBlock) {
    Plan p = MakePlan(512);
    ASSERT_NE(nullptr, p.get());
    // One allocation holds the state and, after it, factors, stage twiddles, split twiddles and
    // scratch, in that order. The checks compare addresses, so a change in the size or order of
    // one table has to be carried through to those behind it.
    const uintptr_t base = reinterpret_cast<uintptr_t>(p.get());
    const uintptr_t factors = reinterpret_cast<uintptr_t>(p->factors);
    EXPECT_EQ(256, p->half_size);
    EXPECT_EQ(0u, factors % 8);
    EXPECT_GE(factors, base + sizeof(ivfft_fft_r2c_state_float32_t));
    // Rounding up to a multiple of 8 may leave a gap behind the state, but not more than 8 bytes.
    EXPECT_LE(factors, base + sizeof(ivfft_fft_r2c_state_float32_t) + 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p->stage_twiddles), factors + 64 * sizeof(int32_t));
    // The steps count complex entries: half = 256 for the stage twiddles, then half/2 = 128 for
    // the split twiddles.
    EXPECT_EQ(p->split_twiddles, p->stage_twiddles + 256);
    EXPECT_EQ(p->scratch, p->split_twiddles + 128);
    EXPECT_EQ(4, p->factors[0]);
    // Both plans have four stages, as half 256 is 4 * 4 * 4 * 4 and half 512 is 4 * 4 * 4 * 8. The
    // unnamed plan lives until the end of this statement, long enough for the read.
    EXPECT_EQ(4, MakePlan(1024)->factors[0]);
}

// Stage twiddles of half = 16 (stages 4, 4): one block of 12, entry j + 4(k-1)
// = W16^(k*j); split twiddles: phi = -pi((t + 1)/half + 0.5).
TEST(BaseFftPlan, TwiddlesFollowTheirRules) {
    Plan p = MakePlan(32);
    ASSERT_NE(nullptr, p.get());
    for (int k = 1; k < 4; ++k)
        for (int j = 0; j < 4; ++j) {
            // For k = 2 and j = 1 the entry is 1 + 4 * 1 = 5 and the angle -2 pi * 2/16, which is
            // -pi/4.
            const cpx w = p->stage_twiddles[j + 4 * (k - 1)];
            EXPECT_NEAR(std::cos(-2 * M_PI * k * j / 16), w.r, 1e-6);
            EXPECT_NEAR(std::sin(-2 * M_PI * k * j / 16), w.i, 1e-6);
        }
    for (int t = 0; t < 8; ++t) {
        // Entry t belongs to bin t + 1, so bin 0 has no twiddle. The last one, t = 7, gives
        // -pi(8/16 + 0.5) = -pi.
        const double phi = -M_PI * ((t + 1) / 16.0 + 0.5);
        EXPECT_NEAR(std::cos(phi), p->split_twiddles[t].r, 1e-6);
        EXPECT_NEAR(std::sin(phi), p->split_twiddles[t].i, 1e-6);
    }
}

TEST(BaseFftTransform, ImpulseGivesFlatSpectrumInEveryLayout) {
    for (int nfft : {16, 512, 1024}) {
        Plan p = MakePlan(nfft);
        const int half = nfft / 2;
        // The blocked layout needs nfft + 4 floats: two for bin 0, nfft in blocks of four real and
        // four imaginary parts, and two for bin half. Bin half/2 is stored twice, which is where
        // two more floats than in the other layouts come from.
        std::vector<float> x(nfft, 0.0f), re(half + 1), im(half + 1), blk(nfft + 4);
        std::vector<cpx> il(half + 1);
        x[0] = 1.0f;
        ivfft_fft_r2c_1d_float32_neon(il.data(), x.data(), p.get());
        ivfft_fft_r2c_1d_rrriii_float32_neon(re.data(), im.data(), x.data(), p.get());
        ivfft_fft_r2c_1d_rirrrriiiiri_float32_neon(blk.data(), x.data(), p.get());
        for (int k = 0; k <= half; ++k) {
            EXPECT_NEAR(1.0f, il[k].r, 1e-6f) << nfft << " bin " << k;
            EXPECT_NEAR(0.0f, il[k].i, 1e-6f) << nfft << " bin " << k;
            EXPECT_NEAR(1.0f, re[k], 1e-6f);
            EXPECT_NEAR(0.0f, im[k], 1e-6f);
        }
        // Bins 0 and half of a real signal have no imaginary part, so these must be zero itself
        // and not a small rounding error.
        for (float v : {il[0].i, il[half].i, im[0], im[half], blk[1], blk[nfft + 3]}) EXPECT_EQ(0.0f, v);  // exactly
        // Starts behind the pair of bin 0 and steps by one block of eight floats; real parts are
        // at i to i + 3, imaginary parts at i + 4 to i + 7.
        for (int i = 2; i < nfft + 2; i += 8)
            for (int l = 0; l < 4; ++l) {
                EXPECT_NEAR(1.0f, blk[i + l], 1e-6f);
                EXPECT_NEAR(0.0f, blk[i + 4 + l], 1e-6f);
            }
    }
}

TEST(BaseFftTransform, InverseIgnoresImaginaryPartsOfDcAndNyquist) {
    constexpr int nfft = 512, half = 256;
    Plan p = MakePlan(nfft);
    std::vector<float> re(half + 1), im(half + 1), a(nfft), b(nfft);
    std::vector<cpx> il(half + 1);
    for (int k = 0; k <= half; ++k) {
        re[k] = std::cos(0.3f * k);
        im[k] = std::sin(0.7f * k);
        il[k] = {re[k], im[k]};
    }
    ivfft_fft_c2r_1d_rrriii_float32_neon(a.data(), re.data(), im.data(), p.get());
    // Only these two imaginary parts change between the two inverses. The outputs are then
    // compared for equality without a tolerance, so even a trace of either value would fail the
    // test.
    im[0] = 123.0f;
    im[half] = -77.0f;
    ivfft_fft_c2r_1d_rrriii_float32_neon(b.data(), re.data(), im.data(), p.get());
    EXPECT_EQ(a, b);
    // The interleaved inverse fills both a and b anew, so each comparison stays within one layout
    // and rounding differences between layouts play no part.
    ivfft_fft_c2r_1d_float32_neon(a.data(), il.data(), p.get());
    il[0].i = 5.0f;
    il[half].i = 9.0f;
    ivfft_fft_c2r_1d_float32_neon(b.data(), il.data(), p.get());
    EXPECT_EQ(a, b);
}

// Round trips in the three layouts, and the middle bin of the blocked layout:
// the inverse takes its second copy and writes it over the first.
TEST(BaseFftTransform, BlockedInverseUsesSecondCopyOfMiddleBin) {
    constexpr int nfft = 512, half = 256;
    Plan p = MakePlan(nfft);
    std::vector<float> x(nfft), blk(nfft + 4), y(nfft), y2(nfft);
    for (int i = 0; i < nfft; ++i) x[i] = std::sin(0.05f * i * i) * 1000.0f;
    ivfft_fft_r2c_1d_rirrrriiiiri_float32_neon(blk.data(), x.data(), p.get());
    // The middle bin is 128. It ends the first run, with its real part at 2 + 31 * 8 + 3 = 253 =
    // half - 3, and begins the second at half + 2 = 258. The imaginary parts lie four floats
    // further on.
    EXPECT_NEAR(blk[half - 3], blk[half + 2], 1e-2f);  // the two copies agree
    EXPECT_NEAR(blk[half + 1], blk[half + 6], 1e-2f);
    // The blocked inverse writes into its input, so it gets a copy and blk stays intact for the
    // second run.
    std::vector<float> same = blk;
    ivfft_fft_c2r_1d_rirrrriiiiri_float32_neon(y.data(), same.data(), p.get());
    // The round trip gives the samples back at their own level, so the caller has no factor of
    // nfft to divide out.
    for (int i = 0; i < nfft; ++i) EXPECT_NEAR(x[i], y[i], 1e-3f);

    std::vector<float> changed = blk;
    changed[half - 3] += 500.0f;  // first copy disturbed: no effect
    changed[half + 1] -= 300.0f;
    ivfft_fft_c2r_1d_rirrrriiiiri_float32_neon(y2.data(), changed.data(), p.get());
    EXPECT_EQ(y, y2);
    // After the call the disturbed first copy holds the second one's exact values, so a caller
    // must not expect its spectrum to be unchanged.
    EXPECT_EQ(changed[half + 2], changed[half - 3]);
    EXPECT_EQ(changed[half + 6], changed[half + 1]);
}

// Lengths without a kernel (a radix 3 stage) give zeros, not unrelated numbers.
TEST(BaseFftTransform, UnservedLengthGivesZeros) {
    Plan p = MakePlan(24);  // half 12: stages 4, 3
    // The plan exists although the transforms do not serve its length, so a plan that is not null
    // does not yet promise a usable spectrum.
    ASSERT_NE(nullptr, p.get());
    std::vector<float> x(24, 1.0f);
    // Filled with 7 so that a bin the transform left untouched would not pass for a zero.
    std::vector<cpx> out(13, cpx{7.0f, 7.0f});
    ivfft_fft_r2c_1d_float32_neon(out.data(), x.data(), p.get());
    for (const cpx &c : out) {
        EXPECT_EQ(0.0f, c.r);
        EXPECT_EQ(0.0f, c.i);
    }
}

// The NEON kernels against their scalar references on every served half length from 16 to 1024
// (first stage radix 4 and 8, two to five stages) and the window kernels on every tail length. The
// references run the same operations in the same order, so they agree bit for bit (0 ULP); on the
// board NEON flushes subnormals, and a flushed value moves an output by at most the smallest
// normal float per input point it is summed with.
using Arrays = std::vector<std::vector<float>>;

// A window with values across (0, 1] for the windowed kernels.
std::vector<float> TestWindow(int n) {
    std::vector<float> w(n);
    // Values run from about 0.01 to 0.99. None is zero, since a zero weight would hide a wrong
    // sample behind it.
    for (int i = 0; i < n; ++i) w[i] = 0.5f - 0.49f * std::cos(6.2831853f * (float)(i + 1) / (float)(n + 1));
    return w;
}

// A vector kernel with its reference. Both are picked by one conditional expression and called
// with the same arguments, so their signatures have to match exactly.
struct FftKernelCase {
    const char *name;
    // Runs the NEON (true) or reference form on a plan's tables and returns what it writes.
    std::function<Arrays(bool, const ivfft_fft_r2c_state_float32_t *, const Arrays &)> run;
};

const FftKernelCase kFftCases[] = {
    {"ForwardToSplit",
     [](bool vec, const ivfft_fft_r2c_state_float32_t *p, const Arrays &in) {
         const int half = p->half_size;
         // Output and work buffer are new and zeroed for each call, so the vector form cannot
         // profit from what the reference left behind. An element that neither form writes
         // compares equal.
         std::vector<float> out(2 * half), buffer(2 * half);
         (vec ? ivfft::VectorForwardToSplit : ivfft::VectorForwardToSplitRef)(
             out.data(), reinterpret_cast<const cpx *>(in[0].data()), p->factors, p->stage_twiddles, buffer.data());
         return Arrays{out};
     }},
    {"BackwardFromSplit",
     [](bool vec, const ivfft_fft_r2c_state_float32_t *p, const Arrays &in) {
         const int half = p->half_size;
         std::vector<float> out(2 * half), buffer(2 * half);
         (vec ? ivfft::VectorBackwardFromSplit : ivfft::VectorBackwardFromSplitRef)(
             reinterpret_cast<cpx *>(out.data()), in[0].data(), p->factors, p->stage_twiddles, buffer.data());
         return Arrays{out};
     }},
    {"ForwardToSplitWindowed",  // Window folded into the first stage
     [](bool vec, const ivfft_fft_r2c_state_float32_t *p, const Arrays &in) {
         const int half = p->half_size;
         // The window covers the real frame of 2 * half = nfft samples, two for each complex point
         // of the first stage.
         const std::vector<float> win = TestWindow(2 * half);
         std::vector<float> out(2 * half), buffer(2 * half);
         (vec ? ivfft::VectorForwardToSplitWindowed : ivfft::VectorForwardToSplitWindowedRef)(
             out.data(), in[0].data(), win.data(), p->factors, p->stage_twiddles, buffer.data());
         return Arrays{out};
     }},
    {"BackwardFromSplitAdd",  // AddWindowed folded into the last stage; the sums start from the input's tail
     [](bool vec, const ivfft_fft_r2c_state_float32_t *p, const Arrays &in) {
         const int half = p->half_size;
         const std::vector<float> win = TestWindow(2 * half);
         // The sums start from the input read backwards, from its last element down to index 2.
         // They are therefore not zero, and a kernel that stored its result instead of adding it
         // would be caught. Only these sums are returned; the contents of work are not compared.
         std::vector<float> acc(in[0].rbegin(), in[0].rbegin() + 2 * half), work(2 * half), buffer(2 * half);
         (vec ? ivfft::VectorBackwardFromSplitAdd : ivfft::VectorBackwardFromSplitAddRef)(
             acc.data(), win.data(), in[0].data(), p->factors, p->stage_twiddles, work.data(), buffer.data());
         return Arrays{acc};
     }},
    {"ComplexForward",  // the interleaved complex transform against the portable one
     [](bool vec, const ivfft_fft_r2c_state_float32_t *p, const Arrays &in) {
         const int half = p->half_size;
         // Here the portable MixedRadixForward serves as the reference, so this case also ties the
         // vector transform to the general one.
         std::vector<float> out(2 * half), buffer(2 * half);
         (vec ? ivfft::VectorMixedRadixForward : ivfft::MixedRadixForward)(
             reinterpret_cast<cpx *>(out.data()), reinterpret_cast<const cpx *>(in[0].data()), p->factors,
             p->stage_twiddles, reinterpret_cast<cpx *>(buffer.data()));
         return Arrays{out};
     }},
    {"ComplexBackward",
     [](bool vec, const ivfft_fft_r2c_state_float32_t *p, const Arrays &in) {
         const int half = p->half_size;
         std::vector<float> out(2 * half), buffer(2 * half);
         (vec ? ivfft::VectorMixedRadixBackward : ivfft::MixedRadixBackward)(
             reinterpret_cast<cpx *>(out.data()), reinterpret_cast<const cpx *>(in[0].data()), p->factors,
             p->stage_twiddles, reinterpret_cast<cpx *>(buffer.data()));
         return Arrays{out};
     }},
    {"SplitRun",
     [](bool vec, const ivfft_fft_r2c_state_float32_t *p, const Arrays &in) {
         const int half = p->half_size;
         // Room for bins 0 to half. The kernel gets pointers to both ends of each array, and the
         // zero fill lets entries it does not write compare equal.
         std::vector<float> re(half + 1, 0.0f), im(half + 1, 0.0f);
         (vec ? ivfft::SplitRun : ivfft::SplitRunRef)(in[0].data(), in[0].data() + half,
                                                      reinterpret_cast<const float *>(p->split_twiddles), half,
                                                      re.data(), im.data(), re.data() + half, im.data() + half);
         return Arrays{re, im};
     }},
    {"MergeRun",
     [](bool vec, const ivfft_fft_r2c_state_float32_t *p, const Arrays &in) {
         const int half = p->half_size;
         std::vector<float> zr(half, 0.0f), zi(half, 0.0f);
         // The real parts take half + 1 values and the imaginary parts the next half + 1, which
         // uses up the 2 * half + 2 values the test generates.
         const float *re = in[0].data(), *im = in[0].data() + half + 1;
         (vec ? ivfft::MergeRun : ivfft::MergeRunRef)(re, im, re + half, im + half,
                                                      reinterpret_cast<const float *>(p->split_twiddles), half,
                                                      zr.data(), zi.data(), zr.data() + half, zi.data() + half);
         return Arrays{zr, zi};
     }},
    {"SplitRunBlocked",  // the "rirrrriiiiri" runs, bins 1 .. half/2 and half/2 .. half-1
     [](bool vec, const ivfft_fft_r2c_state_float32_t *p, const Arrays &in) {
         const int half = p->half_size;
         // The runs begin at 2 and at half + 2. The first two and last two floats are the places
         // of bins 0 and half in this layout.
         std::vector<float> out(2 * half + 4, 0.0f);
         (vec ? ivfft::SplitRunBlocked : ivfft::SplitRunBlockedRef)(in[0].data(), in[0].data() + half,
                                                                    reinterpret_cast<const float *>(p->split_twiddles),
                                                                    half, out.data() + 2, out.data() + half + 2);
         return Arrays{out};
     }},
    {"MergeRunBlocked",
     [](bool vec, const ivfft_fft_r2c_state_float32_t *p, const Arrays &in) {
         const int half = p->half_size;
         // The second run begins at half + 2 and is half floats long, so it ends at 2 * half + 1,
         // the last value of the input. A shorter input would be read past its end.
         std::vector<float> zr(half, 0.0f), zi(half, 0.0f);
         (vec ? ivfft::MergeRunBlocked : ivfft::MergeRunBlockedRef)(in[0].data() + 2, in[0].data() + half + 2,
                                                                    reinterpret_cast<const float *>(p->split_twiddles),
                                                                    half, zr.data(), zi.data());
         return Arrays{zr, zi};
     }},
};

TEST(BaseFftKernels, NeonFormsAgreeWithTheirScalarReferences) {
    for (int nfft : {32, 64, 128, 256, 512, 1024, 2048}) {
        Plan p = MakePlan(nfft);
        ASSERT_NE(nullptr, p.get());
        const int half = nfft / 2;
        for (const auto &c : kFftCases)
            for (const auto &k : simdcheck::kKinds)
                for (unsigned seed = 1; seed <= 3; ++seed) {
                    // Seeding anew for each combination makes the input depend only on kind,
                    // length and seed, not on the cases that ran before it.
                    std::mt19937 rng(seed);
                    const Arrays in{simdcheck::Values(k.kind, 2 * half + 2, rng, 1000.0f)};
                    const Arrays ref = c.run(false, p.get(), in), vec = c.run(true, p.get(), in);
                    // An output sums contributions from the whole frame, hence the factor nfft.
                    // For random input at nfft = 512 this is about 512 * 8 * 1.2e-38 * 1000 =
                    // 4.8e-32, while floats near 1000 are about 6e-5 apart, so results of ordinary
                    // size still have to match exactly.
                    const double flush = nfft * simdcheck::FlushAllowance(simdcheck::MaxMagnitude(k.kind, 1000.0f));
                    for (size_t i = 0; i < ref.size(); ++i)
                        simdcheck::ExpectAgree(ref[i], vec[i], 0, flush,
                                               std::string(c.name) + " nfft=" + std::to_string(nfft) + " " + k.name +
                                                   " output " + std::to_string(i));
                }
    }
}

TEST(BaseFftKernels, WindowKernelsAgreeWithTheirScalarReferences) {
    for (const auto &k : simdcheck::kKinds)
        for (int n : simdcheck::kCounts)
            for (unsigned seed = 1; seed <= 3; ++seed) {
                std::mt19937 rng(seed);
                const std::vector<float> x = simdcheck::Values(k.kind, n, rng, 1000.0f);
                // The weights are random magnitudes up to 1 whatever the kind of the samples, so
                // zero or huge samples still meet ordinary weights.
                const std::vector<float> w = simdcheck::Magnitudes(simdcheck::Kind::kRandom, n, rng);
                const std::vector<float> acc = simdcheck::Values(k.kind, n, rng, 1000.0f);
                // AddWindowed updates its sums in place, so each form starts from its own copy of
                // the same values.
                std::vector<float> ref(n), vec(n), refAcc = acc, vecAcc = acc;
                ivfft::WindowRef(x.data(), w.data(), ref.data(), n);
                ivfft::Window(x.data(), w.data(), vec.data(), n);
                ivfft::AddWindowedRef(x.data(), w.data(), refAcc.data(), n);
                ivfft::AddWindowed(x.data(), w.data(), vecAcc.data(), n);
                // No factor for the length here, unlike in the transform test: each output depends
                // on one product only.
                const double flush = simdcheck::FlushAllowance(simdcheck::MaxMagnitude(k.kind, 1000.0f));
                const std::string what = std::string(k.name) + " n=" + std::to_string(n);
                simdcheck::ExpectAgree(ref, vec, 0, flush, "Window " + what);
                simdcheck::ExpectAgree(refAcc, vecAcc, 0, flush, "AddWindowed " + what);
            }
}

}  // namespace
