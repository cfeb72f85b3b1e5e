// Each vector kernel of the filter banks against its scalar reference, bit for bit, on random input
// and on the edges (zeros, full scale of either sign, alternating extremes, saturating sums), and
// the whole frame of FFTFix32 against the references chained by hand.
#include <gtest/gtest.h>
#include <limits.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fea_fft_kernels.h"
#include "fea_tables.h"
#include "fft_fix32.h"

namespace {

namespace K = IVW::fea_kernels;

// Length of the FFT work area. An audio frame fills the first 400 values and the rest is padding.
const int kWork = 512;

// Named 16-bit inputs of `n` values: the edges first, then random ones of several scales.
std::vector<std::pair<std::string, std::vector<short>>> short_inputs(size_t n) {
    std::vector<std::pair<std::string, std::vector<short>>> out;
    // The fixed seed makes every run see the same values, so a mismatch can be repeated.
    std::mt19937 rng(7);
    auto make = [&](const std::string& name, std::function<short(size_t)> f) {
        std::vector<short> v(n);
        // Called in rising index order, which the random generators rely on to give the same
        // vector each time.
        for (size_t i = 0; i < n; ++i) v[i] = f(i);
        out.emplace_back(name, v);
    };
    make("zeros", [](size_t) { return short(0); });
    make("all max", [](size_t) { return short(32767); });
    make("all min", [](size_t) { return short(-32768); });
    make("alternating extremes", [](size_t i) { return short(i % 2 ? 32767 : -32768); });
    // Three values of -30768, then three of 32767: the two levels are not mirror images.
    make("square wave with offset", [](size_t i) { return short((i / 3) % 2 ? 32767 : -32768 + 2000); });
    make("pairs of min", [](size_t i) { return short(i % 4 < 2 ? -32768 : 32767); });
    // The range is -scale to scale - 1, so scale 1 gives just -1 and 0, and 32768 covers the whole
    // 16-bit range. With 8 vectors per scale and the 6 edges, the list has 38 entries.
    for (int scale : {1, 100, 3000, 32768}) {
        std::uniform_int_distribution<int> d(-scale, scale - 1);
        for (int k = 0; k < 8; ++k)
            make("random scale " + std::to_string(scale), [&](size_t) { return short(d(rng)); });
    }
    return out;
}

TEST(FeaKernels, WidenSamples) {
    for (const auto& in : short_inputs(64)) {
        // Counts on both sides of 8, plus 0 and 17, exercise full groups of eight as well as the
        // leftovers.
        for (int count : {0, 1, 7, 8, 9, 17, 64}) {
            // Six or more values past the count hold a marker. The whole vectors are compared, so
            // a kernel that writes beyond its count differs from the reference.
            std::vector<int> want(70, 12345), got(70, 12345);
            K::widen_samples_ref(in.second.data(), want.data(), count);
            K::widen_samples(in.second.data(), got.data(), count);
            EXPECT_EQ(got, want) << in.first << " count " << count;
        }
    }
}

TEST(FeaKernels, WindowFrame) {
    std::vector<std::pair<std::string, std::vector<int>>> frames;
    for (const auto& in : short_inputs(400)) {
        std::vector<int> f(kWork, -7);  // the tail must be cleared
        for (int n = 0; n < 400; ++n) f[n] = in.second[n];
        frames.emplace_back(in.first, f);
    }
    // Values outside 16 bits (the chain never makes them) take the 64-bit path of the reference.
    std::mt19937 rng(11);
    for (int k = 0; k < 4; ++k) {
        std::vector<int> f(kWork);
        // The cast spreads the values over the full int range; the tail past 400 stays zero.
        for (int n = 0; n < 400; ++n) f[n] = static_cast<int>(rng());
        frames.emplace_back("random 32-bit", f);
    }
    std::vector<int> one(kWork, 0);
    // Exactly one value breaks the 16-bit range, so a range check that misses a single sample
    // would show up here.
    one[200] = 32768;  // one sample just above 16 bits
    frames.emplace_back("one sample of 32768", one);
    std::vector<int> huge(kWork, INT_MAX);
    frames.emplace_back("all INT_MAX", huge);

    for (const auto& f : frames) {
        std::vector<int> want = f.second, got = f.second;
        // The kernel works in place and returns the peak. Both are compared, since the peak later
        // sets the scaling of the whole frame.
        const int peakWant = K::window_frame_ref(want.data());
        const int peakGot = K::window_frame(got.data());
        EXPECT_EQ(peakGot, peakWant) << f.first;
        EXPECT_EQ(got, want) << f.first;
    }
}

TEST(FeaKernels, BitReversedLoad) {
    // Any int32 frame (the window saturates at the int32 limits), every block scaling.
    std::mt19937 rng(3);
    std::vector<std::pair<std::string, std::vector<int>>> frames;
    std::vector<int> f(kWork);
    for (int& v : f) v = static_cast<int>(rng());
    frames.emplace_back("random 32-bit", f);
    // The shift keeps the sign and leaves values from -65536 to 65535, one bit more than a short
    // holds.
    for (int& v : f) v = static_cast<int>(rng()) >> 15;
    frames.emplace_back("random 17-bit", f);
    frames.emplace_back("all INT_MAX", std::vector<int>(kWork, INT_MAX));
    frames.emplace_back("all INT_MIN", std::vector<int>(kWork, INT_MIN));
    for (int n = 0; n < kWork; ++n) f[n] = n % 3 ? INT_MIN : INT_MAX;
    frames.emplace_back("mixed limits", f);
    frames.emplace_back("zeros", std::vector<int>(kWork, 0));
    frames.emplace_back("minus ones", std::vector<int>(kWork, -1));
    for (const auto& fr : frames) {
        for (int d = 0; d <= 15; ++d) {
            // The outputs start from the same nonzero marks on both sides, so an element that just
            // one of the two writes is likely to stand out.
            std::vector<short> wr(kWork, 1), wi(kWork, 2), gr(kWork, 1), gi(kWork, 2);
            K::bitrev_load_ref(fr.second.data(), d, wr.data(), wi.data());
            K::bitrev_load(fr.second.data(), d, gr.data(), gi.data());
            EXPECT_EQ(gr, wr) << fr.first << " d " << d;
            EXPECT_EQ(gi, wi) << fr.first << " d " << d;
        }
    }
}

// A kernel over the work area's re and im, in place, against its reference.
void check_in_place(void (*ref)(short*, short*), void (*vec)(short*, short*)) {
    const auto inputs = short_inputs(kWork);
    for (size_t a = 0; a < inputs.size(); ++a) {
        // Real and imaginary parts from different inputs, so the edges meet each other.
        const auto& re = inputs[a];
        // With 38 inputs this pairing uses each input once as the imaginary part and never pairs
        // one with itself: entry 0 meets 3, and entry 1 meets 8. Changing the number of inputs can
        // break both properties.
        const auto& im = inputs[(a * 5 + 3) % inputs.size()];
        // Each side gets its own copies, because the kernels overwrite their input.
        std::vector<short> wr = re.second, wi = im.second, gr = re.second, gi = im.second;
        ref(wr.data(), wi.data());
        vec(gr.data(), gi.data());
        EXPECT_EQ(gr, wr) << re.first << " / " << im.first;
        EXPECT_EQ(gi, wi) << re.first << " / " << im.first;
    }
}

// All stages are compared as one call, so a mismatch here doesn't tell which stage caused it.
TEST(FeaKernels, FftStages) { check_in_place(K::fft_stages_ref, K::fft_stages); }

TEST(FeaKernels, SplitIntoTheRealSpectrum) { check_in_place(K::split_real_ref, K::split_real); }

TEST(FeaKernels, BinPowerSaturates) {
    const auto inputs = short_inputs(kWork);
    for (size_t a = 0; a < inputs.size(); ++a) {
        const auto& re = inputs[a];
        const auto& im = inputs[(a * 3 + 1) % inputs.size()];
        std::vector<int> want(K::kBinArray), got(K::kBinArray);
        K::bin_power_ref(re.second.data(), im.second.data(), want.data());
        K::bin_power(re.second.data(), im.second.data(), got.data());
        // The arrays are longer than the bins in use. What a kernel leaves in the spare places is
        // not part of the contract, so it is cut off before comparing.
        want.resize(K::kBins);
        got.resize(K::kBins);
        EXPECT_EQ(got, want) << re.first << " / " << im.first;
    }
    // -32768 in both parts is 2^31, one above the int32 range.
    std::vector<short> m(kWork, -32768);
    std::vector<int> p(K::kBinArray);
    K::bin_power(m.data(), m.data(), p.data());
    // Each square is 2^30, so the sum is 2^31 and must be clamped rather than wrap to a negative
    // number.
    EXPECT_EQ(p[0], INT_MAX);
}

// band_sums gets the start of each band's run instead of the index table, which works only if the
// bins of a band lie side by side.
TEST(FeaKernels, BankTablesAreOrderedForTheRunSums) {
    const unsigned char* tables[] = {IVW::g_pucFB24IndexOfFreqSample_16K, IVW::g_pucFB40IndexOfFreqSample_16K,
                                     IVW::g_pucFB64IndexOfFreqSample_16K};
    const short* weights[] = {IVW::g_pwFB24WeightOfFreqSample_16K, IVW::g_pwFB40WeightOfFreqSample_16K,
                              IVW::g_pwFB64WeightOfFreqSample_16K};
    for (int t = 0; t < 3; ++t) {
        for (int j = 1; j < K::kBins; ++j) EXPECT_LE(tables[t][j - 1], tables[t][j]) << t << " " << j;
        // With no negative weight and no negative power, a sum can only grow. Clamping at each
        // step or once at the end then gives the same result, so the vector kernel may add in
        // another order.
        for (int j = 0; j < K::kBins; ++j) EXPECT_GE(weights[t][j], 0) << t << " " << j;
    }
}

TEST(FeaKernels, BandSums) {
    // The last two entries ask for fewer bands than their tables describe, so bins of the higher
    // bands must stay out of the sums.
    struct Bank {
        const char* name;
        const short* w;
        const unsigned char* idx;
        int nb;
    } banks[] = {
        {"24", IVW::g_pwFB24WeightOfFreqSample_16K, IVW::g_pucFB24IndexOfFreqSample_16K, 24},
        {"40", IVW::g_pwFB40WeightOfFreqSample_16K, IVW::g_pucFB40IndexOfFreqSample_16K, 40},
        {"64", IVW::g_pwFB64WeightOfFreqSample_16K, IVW::g_pucFB64IndexOfFreqSample_16K, 64},
        {"24 tables, 10 bands", IVW::g_pwFB24WeightOfFreqSample_16K, IVW::g_pucFB24IndexOfFreqSample_16K, 10},
        {"64 tables, 1 band", IVW::g_pwFB64WeightOfFreqSample_16K, IVW::g_pucFB64IndexOfFreqSample_16K, 1},
    };
    std::mt19937 rng(5);
    std::vector<std::pair<std::string, std::vector<int>>> values;
    auto make = [&](const std::string& name, std::function<int(int)> f) {
        std::vector<int> v(K::kBinArray);
        // The spare places past the last bin are filled too, so a kernel may load them but must
        // not let them change a sum.
        for (int j = 0; j < K::kBinArray; ++j) v[j] = f(j);
        values.emplace_back(name, v);
    };
    make("zeros", [](int) { return 0; });
    make("all INT_MAX (saturating bands)", [](int) { return INT_MAX; });
    make("INT_MAX every third bin", [](int j) { return j % 3 ? 1 : INT_MAX; });
    make("ones", [](int) { return 1; });
    for (int k = 0; k < 6; ++k) {
        // Odd rounds draw up to INT_MAX, where bands can saturate; even rounds stop at 1048576.
        std::uniform_int_distribution<int> d(0, k % 2 ? INT_MAX : 1 << 20);
        make("random", [&](int) { return d(rng); });
    }
    for (const Bank& b : banks) {
        std::vector<short> first(b.nb + 2);
        // The runs depend on the index table and the band count alone, so one set serves all the
        // value vectors.
        K::band_runs(b.idx, b.nb, first.data());
        for (const auto& v : values) {
            std::vector<int> want(b.nb, -1), got(b.nb, -1);
            K::band_sums_ref(v.second.data(), b.w, b.idx, b.nb, want.data());
            K::band_sums(v.second.data(), b.w, first.data(), b.nb, got.data());
            EXPECT_EQ(got, want) << b.name << " bands, " << v.first;
        }
    }
}

// The references chained by hand give FFTFix32's outputs for the same frame.
TEST(FeaKernels, WholeFrameMatchesTheChainedReferences) {
    const auto inputs = short_inputs(400);
    for (int chans : {24, 40, 64}) {
        IVW::FFTFix32 fft(chans, 24);
        // The weights and the index table must come from the same bank as the channel count, or
        // the reference sums would belong to other bands.
        const short* w = chans == 24   ? IVW::g_pwFB24WeightOfFreqSample_16K
                         : chans == 40 ? IVW::g_pwFB40WeightOfFreqSample_16K
                                       : IVW::g_pwFB64WeightOfFreqSample_16K;
        const unsigned char* idx = chans == 24   ? IVW::g_pucFB24IndexOfFreqSample_16K
                                   : chans == 40 ? IVW::g_pucFB40IndexOfFreqSample_16K
                                                 : IVW::g_pucFB64IndexOfFreqSample_16K;
        for (const auto& in : inputs) {
            std::vector<int> frame(kWork);
            for (int n = 0; n < 400; ++n) frame[n] = in.second[n];
            // Copied before the call, which gets a writable pointer to the frame; the reference
            // has to start from the untouched samples.
            std::vector<int> ref = frame;
            std::vector<int> fb(chans), urvo(24);
            fft.build_filterbank(frame.data(), fb.data(), urvo.data());

            std::vector<short> re(kWork), im(kWork);
            // Windowing comes first because its peak decides d, the shift that the load then
            // applies to the whole block.
            const int d = IVW::FFTFix32::norm_l(K::window_frame_ref(ref.data()));
            K::bitrev_load_ref(ref.data(), d, re.data(), im.data());
            K::fft_stages_ref(re.data(), im.data());
            K::split_real_ref(re.data(), im.data());
            std::vector<int> power(K::kBinArray), mag(K::kBinArray), bands(chans), speaker(24);
            K::bin_power_ref(re.data(), im.data(), power.data());
            // The main bank sums power and the speaker bank sums magnitude, so this step feeds
            // just the speaker bands. They use the 24-band tables whatever the channel count.
            K::bin_magnitude(power.data(), mag.data());
            K::band_sums_ref(power.data(), w, idx, chans, bands.data());
            K::band_sums_ref(mag.data(), IVW::g_pwFB24WeightOfFreqSample_16K, IVW::g_pucFB24IndexOfFreqSample_16K, 24,
                             speaker.data());
            // Net scale of the spectrum in bits: the load shifts up by d, and the later steps take
            // bits away again.
            const int a = d - 2 - K::kHalvingStages;
            // The added 1 keeps an empty band from asking for the logarithm of zero, and being
            // unsigned it turns INT_MAX into 2147483648 without overflow. The scale counts twice
            // because power goes with the square of the amplitude.
            for (int i = 0; i < chans; ++i)
                EXPECT_EQ(fb[i], IVW::FFTFix32::simple_table_ln(static_cast<unsigned>(bands[i]) + 1u,
                                                                static_cast<signed char>(2 * a)) >>
                                     8)
                    << chans << " bands, " << in.first << ", band " << i;
            for (int i = 0; i < 24; ++i) {
                // Magnitude is linear, so the scale counts once here. With a = 0 an empty band
                // gives 1 << 10 = 1024, and a = -5 gives 32768.
                const long long v = (static_cast<long long>(speaker[i]) + 1) << (10 - a);
                // The 64-bit value can exceed an int, so it is clamped: a sum of INT_MAX with a =
                // 10 becomes 2^31 and is expected as INT_MAX.
                EXPECT_EQ(urvo[i], v > INT_MAX ? INT_MAX : static_cast<int>(v)) << in.first << ", speaker band " << i;
            }
        }
    }
}

}  // namespace
