// Dereverberation: parameters, sizing and tap tables, ring positions, bin layout, the
// regularisation noise, the per-bin safeguards, the downdate schedule and the two-hop form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "DerByAwpe.h"
#include "ivCAETypes.h"

namespace {

constexpr int kMics = 6;
constexpr int kStride = DerByAwpe::kSpecStride;

// A configured stage the way the engine sets it up, with its pointer record.
class DerStage {
public:
    // GetParamater comes first because it fills the set with defaults, of which only a few are
    // then changed. The order is written to cfg before Initialization, which does the sizing. The
    // single delay microphone asked for here is not final: with six microphones the stage ends up
    // with three. A failed start is left in rc for the test to assert on.
    explicit DerStage(int mics = kMics, int order = 20) : der(&cfg) {
        cfg.nOrder = order;
        DerByAwpeParsSet set;
        der.GetParamater(&set);
        set.nDelayMic = 1;
        set.nMic = mics;
        set.nTapMode = 2;
        der.SetParamater(set);
        io.nLamdaMic = 0;
        rc = der.Initialization(&io);
    }
    ~DerStage() {
        // Only a successful Initialization is undone.
        if (rc == CAE_SUCCESS) der.UnInitialization(&io);
    }
    // Runs one hop through a copy of the record, so that io keeps its own input fields while the
    // copied output pointers still lead to the same buffers; tests therefore read results from
    // io.pDerR and io.pDerI. The same spectra serve as the signal to be cleaned and as the source
    // of the delayed observations. Each call overwrites the previous output.
    void Hop(std::vector<float> &re, std::vector<float> &im, std::vector<float> &noise) {
        DerByAwpe_IO hop = io;
        hop.pMicR = hop.pDelayR = re.data();
        hop.pMicI = hop.pDelayI = im.data();
        hop.pNoise = noise.data();
        der.UpdateDerSpeech(hop);
    }

    // Declared before der, which is constructed with its address and so needs it to exist first
    // and be destroyed last.
    DER_Config cfg;
    DerByAwpe der;
    DerByAwpe_IO io{};
    int rc = -1;
};

// Spectra that follow a first-order recursion per bin, so that earlier hops predict later
// ones the way a reverberant tail does.
class SpectrumSource {
public:
    explicit SpectrumSource(uint32_t seed, int mics = kMics)
        : rng_(seed), mics_(mics), stR_(mics * kStride), stI_(mics * kStride) {}
    // Replaces the three buffers with the next hop. Each real and imaginary part keeps 0.8 of its
    // last value and gains a random part of deviation 3000, so its deviation settles at 3000 /
    // sqrt(1 - 0.64) = 5000. The noise takes multiples of 1000 from -3000 to 3000, the same set of
    // values that Update_White_Noise_Nor produces.
    void Next(std::vector<float> &re, std::vector<float> &im, std::vector<float> &noise) {
        std::normal_distribution<float> g(0.0f, 1.0f);
        re.assign(mics_ * kStride, 0.0f);
        im.assign(mics_ * kStride, 0.0f);
        for (int i = 0; i < mics_ * kStride; ++i) {
            stR_[i] = 0.8f * stR_[i] + 3000.0f * g(rng_);
            stI_[i] = 0.8f * stI_[i] + 3000.0f * g(rng_);
            re[i] = stR_[i];
            im[i] = stI_[i];
        }
        std::uniform_int_distribution<int> n(-3, 3);
        noise.assign(2 * DerByAwpe::kProcBins, 0.0f);
        for (float &v : noise) v = 1000.0f * n(rng_);
    }

private:
    std::mt19937 rng_;
    int mics_;
    std::vector<float> stR_, stI_;
};

TEST(DerParams, FreshObjectReportsDefaults) {
    DER_Config cfg;
    DerByAwpe der(&cfg);
    EXPECT_EQ(der.bParamSet, 0);
    DerByAwpeParsSet s{};
    der.GetParamater(&s);
    // Reading the parameters is not free of side effects: it also sets bParamSet.
    EXPECT_EQ(der.bParamSet, 1);
    EXPECT_EQ(s.nFFT, 512);
    EXPECT_EQ(s.nDelayMic, 1);
    EXPECT_EQ(s.nMic, 1);
    EXPECT_EQ(s.bOwnTap, 1);
    EXPECT_EQ(s.nTapMode, 2);
    EXPECT_FLOAT_EQ(s.fAlpha, 0.9995f);
    EXPECT_EQ(s.nOrderLow, 7);
    EXPECT_EQ(s.nOrderMid, 5);
    EXPECT_EQ(s.nOrderHigh, 4);

    // The bin count is the integer half of the FFT length plus one: 511 gives 255 + 1 = 256 and
    // 512 gives 257. SetParamater accepts the odd length; the layout is checked later, in
    // Initialization.
    s.nFFT = 511;
    der.SetParamater(s);
    EXPECT_EQ(der.nBin, 256);
    s.nFFT = 512;
    der.SetParamater(s);
    EXPECT_EQ(der.nBin, 257);
}

TEST(DerParams, EngineSizing) {
    DER_Config cfg;
    DerByAwpe der(&cfg);
    DerByAwpeParsSet s;
    der.GetParamater(&s);
    s.nMic = 6;
    s.nOrderLow = s.nOrderMid = s.nOrderHigh = 3;  // replaced by the six-microphone sizing
    der.SetParamater(s);
    DerByAwpe_IO io{};
    ASSERT_EQ(der.Initialization(&io), CAE_SUCCESS);

    EXPECT_EQ(der.nDelayMic, 3);
    EXPECT_EQ(der.pDelayMicTable[0], 1);
    EXPECT_EQ(der.pDelayMicTable[1], 2);
    EXPECT_EQ(der.pDelayMicTable[2], 4);
    EXPECT_EQ(der.nSigmaBatch, 5);
    // The three delay microphones and the own one take four ring positions per tap, so 7, 5 and 4
    // taps need 28, 20 and 16 positions. Three of the four are used per tap, giving 21, 15 and 12,
    // of which an even 20, 14 and 12 become coefficients. Ring sizes are positions times bins (28
    // * 64 = 1792), and the coefficient stride from one microphone to the next is coefficients
    // times bins (20 * 64 = 1280).
    const int coef[3] = {20, 14, 12}, ring[3] = {28, 20, 16}, ringSize[3] = {1792, 1280, 2048};
    const int stride[3] = {1280, 896, 1536}, bandBin[3] = {64, 64, 128}, groups[3] = {16, 16, 32};
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(der.nCoef[b], coef[b]) << b;
        EXPECT_EQ(der.nRingLen[b], ring[b]) << b;
        EXPECT_EQ(der.nRingSize[b], ringSize[b]) << b;
        EXPECT_EQ(der.nCoefStride[b], stride[b]) << b;
        EXPECT_EQ(der.nBandBin[b], bandBin[b]) << b;
        EXPECT_EQ(der.nBandGroup[b], groups[b]) << b;
        EXPECT_EQ(der.nRingPos[b], 0);
    }
    // Per group of four bins P takes 6n real and 2n imaginary floats. For the first band that is
    // 16 * 120 = 1920 and 16 * 40 = 640. The entries are not in plain band order: the real sizes
    // of the bands are at indices 0, 2 and 3, the imaginary ones at 1, 4 and 5.
    const int sigma[6] = {1920, 640, 1344, 2304, 448, 768};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(der.nSigmaSize[i], sigma[i]) << i;
    EXPECT_EQ(io.nMaxCoef, 20);
    EXPECT_FLOAT_EQ(der.fSigmaInit, 3.0517578e-06f);
    ASSERT_NE(io.pDerR, nullptr);
    ASSERT_NE(io.pDerI, nullptr);
    // The outputs hold two hops of six microphones, as the two-hop call needs, and start at zero.
    for (int i = 0; i < 2 * 6 * 257; ++i) {
        ASSERT_EQ(io.pDerR[i], 0.0f);
        ASSERT_EQ(io.pDerI[i], 0.0f);
    }
    // Every block starts as fSigmaInit x identity.
    for (int g = 0; g < 16; ++g)
        for (int p = 0; p < 10; ++p)
            for (int l = 0; l < 4; ++l) {
                // A group of the first band spans 120 floats, ten coefficient pairs of 12. Within
                // a pair, offset 0 is the first diagonal, 4 the off-diagonal and 8 the second
                // diagonal, each followed by the other three lanes.
                const float *blk = der.pSigmaR[0] + g * 120 + 12 * p + l;
                ASSERT_EQ(blk[0], der.fSigmaInit);
                ASSERT_EQ(blk[4], 0.0f);
                ASSERT_EQ(blk[8], der.fSigmaInit);
            }

    // The values read back are those in effect after sizing, so the three orders of 3 set above
    // have become 7, 5 and 4.
    der.GetParamater(&s);
    EXPECT_EQ(s.nDelayMic, 3);
    EXPECT_EQ(s.nOrderLow, 7);
    EXPECT_EQ(s.nOrderMid, 5);
    EXPECT_EQ(s.nOrderHigh, 4);
    der.UnInitialization(&io);
    EXPECT_EQ(io.pDerR, nullptr);
}

// With two microphones the configured order sets the coefficient count. An odd order is rounded
// up, so 11 gives 12 coefficients from 6 taps of two positions, and 30 falls back to 20. The
// highest band gets half the coefficients of the others. With four or eight microphones the order
// of 20 leads to the same sizes as in the engine's six-microphone setting.
TEST(DerParams, SizingByMicrophoneCount) {
    struct Case {
        int mics, order;
        int delay[3];
        int bandOrder[3], coef[3];
    } cases[] = {
        {4, 20, {1, 2, 3}, {7, 5, 4}, {20, 14, 12}},   {8, 20, {1, 2, 4}, {7, 5, 4}, {20, 14, 12}},
        {2, 11, {1, 0, 0}, {6, 6, 3}, {12, 12, 6}},    {2, 30, {1, 0, 0}, {10, 10, 5}, {20, 20, 10}},
        {2, 23, {1, 0, 0}, {12, 12, 6}, {24, 24, 12}}, {2, 16, {1, 0, 0}, {8, 8, 4}, {16, 16, 8}},
        {2, 14, {1, 0, 0}, {7, 7, 3}, {14, 14, 7}},  // an odd count: the last one has no pair
    };
    for (const Case &c : cases) {
        DerStage st(c.mics, c.order);
        ASSERT_EQ(st.rc, CAE_SUCCESS) << c.mics << "/" << c.order;
        const int slots = c.mics == 2 ? 1 : 3;
        EXPECT_EQ(st.der.nDelayMic, slots);
        for (int i = 0; i < slots; ++i) EXPECT_EQ(st.der.pDelayMicTable[i], c.delay[i]);
        for (int b = 0; b < 3; ++b) {
            EXPECT_EQ(st.der.nBandOrder[b], c.bandOrder[b]) << c.mics << "/" << c.order;
            EXPECT_EQ(st.der.nCoef[b], c.coef[b]) << c.mics << "/" << c.order;
        }
        // With two microphones no position is skipped, so the tap table simply counts up from 0.
        if (c.mics == 2) {
            EXPECT_EQ(st.der.nOrderTotal, c.coef[0]);
            for (int j = 0; j < c.coef[0]; ++j) EXPECT_EQ(st.der.pTapPos[0][j], j);
        }
        // Every sizing runs within its arrays and keeps the output within the input.
        SpectrumSource src(9, c.mics);
        std::vector<float> re, im, noise;
        for (int h = 0; h < 30; ++h) {
            src.Next(re, im, noise);
            st.Hop(re, im, noise);
        }
        // Only the last hop's output is still in the buffers. The Nyquist bin is included and
        // passes because its output is zero.
        for (int i = 0; i < c.mics * kStride; ++i)
            ASSERT_LE(std::hypot(st.io.pDerR[i], st.io.pDerI[i]), std::hypot(re[i], im[i]) * 1.0001f + 1e-3f)
                << c.mics << "/" << c.order;
    }
}

TEST(DerParams, ParametersTheLayoutCannotServeAreRefused) {
    struct Case {
        int fft, mics, mode;
    } cases[] = {{512, 1, 2}, {512, 3, 2}, {256, 6, 2}, {1024, 6, 2}, {512, 6, 5}, {512, 6, -1}};
    // SetParamater takes all of these without complaint; the refusal comes from Initialization,
    // which must leave the output pointer null. The cases cover microphone counts of 1 and 3, FFT
    // lengths other than 512, and tap modes on either side of the supported range.
    for (const Case &c : cases) {
        DER_Config cfg;
        DerByAwpe der(&cfg);
        DerByAwpeParsSet s;
        der.GetParamater(&s);
        s.nFFT = c.fft;
        s.nMic = c.mics;
        s.nTapMode = c.mode;
        der.SetParamater(s);
        DerByAwpe_IO io{};
        EXPECT_EQ(der.Initialization(&io), CAE_ERR_INVALID_PARAM) << c.fft << " " << c.mics;
        EXPECT_EQ(io.pDerR, nullptr);
    }
    DER_Config cfg;
    DerByAwpe der(&cfg);
    EXPECT_EQ(der.Initialization(nullptr), CAE_ERR_INVALID_PARAM);
}

TEST(DerTaps, PositionListsOfTheEngineSettings) {
    DER_Config cfg;
    DerByAwpe der(&cfg);
    DerByAwpeParsSet s;
    der.GetParamater(&s);
    s.nDelayMic = 3;
    der.SetParamater(s);
    // Each tap has four ring positions: 4t for the own microphone and 4t + 1 to 4t + 3 for the
    // delay microphones. Mode 2 keeps the own position and two of the three others, and the one
    // left out changes from tap to tap. For seven taps the omitted positions are 1, 7, 10, 13, 19,
    // 22 and 25. The rotation is aligned to the last tap, which omits offset 1 in all three lists,
    // so a shorter list is not simply the start of a longer one.
    const std::vector<int> expect[3] = {
        {0, 2, 3, 4, 5, 6, 8, 9, 11, 12, 14, 15, 16, 17, 18, 20, 21, 23, 24, 26, 27},
        {0, 1, 3, 4, 6, 7, 8, 9, 10, 12, 13, 15, 16, 18, 19},
        {0, 2, 3, 4, 5, 6, 8, 9, 11, 12, 14, 15},
    };
    const int orders[3] = {7, 5, 4};
    for (int b = 0; b < 3; ++b) {
        // Room for seven taps of four positions, the largest case here.
        int list[28] = {};
        const int n = der.CalcRefLocation(orders[b], list, 0);
        ASSERT_EQ(n, static_cast<int>(expect[b].size())) << b;
        EXPECT_EQ(std::vector<int>(list, list + n), expect[b]) << b;
    }
}

TEST(DerTaps, CountsByModeAndOwnTap) {
    struct Case {
        int mode, own, expect;
    } cases[] = {{0, 1, 7}, {1, 1, 14}, {2, 1, 21}, {3, 1, 24}, {4, 1, 24}, {2, 0, 14}, {0, 0, 0}};
    // With seven taps the own microphone contributes 7 positions, and modes 0, 1 and 2 add 0, 1
    // and 2 delay microphones per tap: 7, 14 and 21. Without the own tap mode 2 leaves 14 and mode
    // 0 leaves an empty list. Modes 3 and 4 both stop at 24, short of the 28 positions that exist.
    for (const Case &c : cases) {
        DER_Config cfg;
        DerByAwpe der(&cfg);
        DerByAwpeParsSet s;
        der.GetParamater(&s);
        s.nDelayMic = 3;
        s.nTapMode = c.mode;
        s.bOwnTap = c.own;
        der.SetParamater(s);
        int list[28];
        EXPECT_EQ(der.CalcRefLocation(7, list, 0), c.expect) << c.mode << "/" << c.own;
    }
}

TEST(DerLayout, BinsMapToBandGroupAndLane) {
    struct Case {
        int bin, band, group, lane;
    } cases[] = {{0, 0, 0, 0}, {63, 0, 15, 3}, {64, 1, 0, 0}, {127, 1, 15, 3}, {128, 2, 0, 0}, {255, 2, 31, 3}};
    // The group counts from the start of its band in steps of four bins, and the lane is the
    // remainder. Bin 127 lies 63 bins into band 1, which is group 15, lane 3; bin 255 lies 127
    // bins into band 2, which is group 31, lane 3.
    for (const Case &c : cases) {
        int b, g, l;
        DerByAwpe::LocateBin(c.bin, &b, &g, &l);
        EXPECT_EQ(b, c.band) << c.bin;
        EXPECT_EQ(g, c.group) << c.bin;
        EXPECT_EQ(l, c.lane) << c.bin;
    }
}

TEST(DerNoise, SamplesBecomeLowBitNoise) {
    DerStage st;
    ASSERT_EQ(st.rc, CAE_SUCCESS);
    // The destination starts at -1, which is not a possible result, so an element that was never
    // written is noticed.
    std::vector<float> src(20, 0.0f), dst(20, -1.0f);
    const float in[] = {5.7f, -5.7f, 2.0f, 1e10f, -7.9f, -1e10f, std::numeric_limits<float>::quiet_NaN(), 4.0f};
    // Each sample is cut toward zero to an integer, reduced to its remainder by 4 with the sign
    // kept, and multiplied by 1000: -7.9 becomes -7, then -3, then -3000. Values beyond the
    // integer range saturate first. 1e10 becomes 2147483647, whose remainder is 3, while -1e10
    // becomes -2147483648, whose remainder is 0. NaN gives 0.
    const float out[] = {1000.0f, -1000.0f, 2000.0f, 3000.0f, -3000.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 8; ++i) src[i] = in[i];
    src[8] = 99.0f;
    st.der.Update_White_Noise_Nor(src.data(), dst.data());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(dst[i], out[i]) << i;
    EXPECT_EQ(dst[8], 3000.0f);
    EXPECT_EQ(dst[19], 0.0f);
}

TEST(DerHop, RingPositionsAdvanceByOneHopOfBlocks) {
    DerStage st;
    ASSERT_EQ(st.rc, CAE_SUCCESS);
    SpectrumSource src(1);
    std::vector<float> re, im, noise;
    src.Next(re, im, noise);
    st.Hop(re, im, noise);
    for (int b = 0; b < 3; ++b) EXPECT_EQ(st.der.nRingPos[b], 4);
    for (int h = 1; h < 7; ++h) {
        src.Next(re, im, noise);
        st.Hop(re, im, noise);
    }
    // Seven hops move each position by 28 in total, wrapped at the ring length: 28 mod 28 = 0, 28
    // mod 20 = 8 and 28 mod 16 = 12.
    EXPECT_EQ(st.der.nRingPos[0], 0);
    EXPECT_EQ(st.der.nRingPos[1], 8);
    EXPECT_EQ(st.der.nRingPos[2], 12);
}

TEST(DerHop, FirstHopPassesInputAndNyquistStaysZero) {
    DerStage st;
    ASSERT_EQ(st.rc, CAE_SUCCESS);
    SpectrumSource src(2);
    std::vector<float> re, im, noise;
    for (int h = 0; h < 6; ++h) {
        src.Next(re, im, noise);
        st.Hop(re, im, noise);
        for (int m = 0; m < kMics; ++m) {
            // On the very first hop there is no earlier sound to predict from, so the input must
            // come through exactly, not just closely. Bin 256 is outside the processed bands: its
            // output stays zero although the source fills it.
            if (h == 0)
                for (int k = 0; k < 256; ++k) {
                    ASSERT_EQ(st.io.pDerR[m * kStride + k], re[m * kStride + k]) << m << "/" << k;
                    ASSERT_EQ(st.io.pDerI[m * kStride + k], im[m * kStride + k]) << m << "/" << k;
                }
            EXPECT_EQ(st.io.pDerR[m * kStride + 256], 0.0f);
            EXPECT_EQ(st.io.pDerI[m * kStride + 256], 0.0f);
        }
    }
}

TEST(DerHop, OutputNeverExceedsInputPerBin) {
    DerStage st;
    ASSERT_EQ(st.rc, CAE_SUCCESS);
    SpectrumSource src(3);
    std::vector<float> re, im, noise;
    for (int h = 0; h < 300; ++h) {
        src.Next(re, im, noise);
        st.Hop(re, im, noise);
        for (int m = 0; m < kMics; ++m)
            for (int k = 0; k < 256; ++k) {
                const int i = m * kStride + k;
                // The powers are formed in double precision so that rounding in the check itself
                // stays far below the allowed slack.
                const double pin = double(re[i]) * re[i] + double(im[i]) * im[i];
                const double pout = double(st.io.pDerR[i]) * st.io.pDerR[i] + double(st.io.pDerI[i]) * st.io.pDerI[i];
                ASSERT_LE(pout, pin * (1 + 1e-5) + 1e-6) << h << "/" << m << "/" << k;
            }
    }
}

TEST(DerHop, DigitalSilenceResetsEveryHop) {
    DerStage st;
    ASSERT_EQ(st.rc, CAE_SUCCESS);
    // The noise is zero as well, so nothing at all reaches the filter.
    std::vector<float> re(kMics * kStride, 0.0f), im(kMics * kStride, 0.0f), noise(512, 0.0f);
    for (int h = 0; h < 5; ++h) {
        st.Hop(re, im, noise);
        EXPECT_EQ(st.der.nHop, 0u);
        for (int i = 0; i < kMics * kStride; ++i) {
            ASSERT_EQ(st.io.pDerR[i], 0.0f);
            ASSERT_EQ(st.io.pDerI[i], 0.0f);
        }
    }
    // Each hop resets the blocks and then applies the scaled (nHop 0) downdate of a zero gain.
    EXPECT_FLOAT_EQ(st.der.pSigmaR[2][0], st.der.fSigmaInit * 1.0025039f);
    // Sound after silence starts the fade-in from its first step.
    SpectrumSource src(4);
    src.Next(re, im, noise);
    st.Hop(re, im, noise);
    EXPECT_EQ(st.der.nHop, 1u);
}

// A fresh filter fades its prediction in over the whole start-up; once the start-up has run, a
// range reset restarts the short fade-in. Digital silence before the first sound does not count
// toward the start-up.
TEST(DerHop, FadeInLastsTheStartUpOnceAndTheShortRampAfterAReset) {
    DerStage st;
    ASSERT_EQ(st.rc, CAE_SUCCESS);
    std::vector<float> zr(kMics * kStride, 0.0f), zi(kMics * kStride, 0.0f), zn(512, 0.0f);
    for (int h = 0; h < 3; ++h) st.Hop(zr, zi, zn);
    SpectrumSource src(8);
    std::vector<float> re, im, noise;
    // The check that nHop equals h from the first sounding hop proves that the three silent hops
    // before it were not counted. The loop then runs through the complete start-up, looking at the
    // ramp near its start, at its middle and one hop before its end.
    for (uint32_t h = 1; h <= DerByAwpe::kStartHops; ++h) {
        src.Next(re, im, noise);
        st.Hop(re, im, noise);
        ASSERT_EQ(st.der.nHop, h);
        if (h == 1 || h == DerByAwpe::kStartHops / 2 || h == DerByAwpe::kStartHops - 1) {
            EXPECT_EQ(st.der.bSettled, 0) << h;
            EXPECT_FLOAT_EQ(st.der.Ramp(), float(h) / 3750.0f) << h;
        }
    }
    EXPECT_EQ(st.der.bSettled, 1);
    EXPECT_EQ(st.der.Ramp(), 1.0f);
    // Silence resets every bin once the delay line holds nothing but silence.
    for (int h = 0; h < 10; ++h) st.Hop(zr, zi, zn);
    EXPECT_EQ(st.der.nHop, 0u);
    src.Next(re, im, noise);
    st.Hop(re, im, noise);
    EXPECT_EQ(st.der.bSettled, 1);
    // The first sounding hop after the reset is step 1 of 260, not of 3750, because the filter
    // stays settled.
    EXPECT_FLOAT_EQ(st.der.Ramp(), 1.0f / 260.0f);
}

TEST(DerRls, WeightIsTheSmallerPowerFlooredAt316) {
    DerStage st;
    ASSERT_EQ(st.rc, CAE_SUCCESS);
    std::vector<float> eR(256, 0.0f), eI(256, 0.0f);
    float *phi = st.der.vad.pPower;
    ASSERT_NE(phi, nullptr);
    // The weight is the square root of the smaller of |e|^2 and the periodogram, but at least 316.
    // Bins 10 and 11 both have 1e10 as the smaller power, once from each side, giving 1e5. In bin
    // 12 the smaller power is 1e4, whose root of 100 is raised to 316. In bin 13 the error alone
    // would give 400, but the periodogram of 1 decides.
    eR[10] = 1e6f;  // |e|^2 = 1e12
    phi[10] = 1e10f;
    eR[11] = 1e5f;  // 1e10
    phi[11] = 1e12f;
    eR[12] = 100.0f;
    phi[12] = 50000.0f;
    eI[13] = 400.0f;  // 160000 against a periodogram below the floor
    phi[13] = 1.0f;
    st.der.Cal_Lamda(eR.data(), eI.data(), nullptr, nullptr);
    EXPECT_FLOAT_EQ(st.der.pLamda[10], 1e5f);
    EXPECT_FLOAT_EQ(st.der.pLamda[11], 1e5f);
    EXPECT_FLOAT_EQ(st.der.pLamda[12], 316.0f);
    EXPECT_FLOAT_EQ(st.der.pLamda[13], 316.0f);
}

// Fixture for one bin's update with zero gain, so that the coefficients stay as set and the
// output is x - ramp * conj(G) * y with y = 1 on coefficient 0.
class DerOneBin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(st.rc, CAE_SUCCESS);
        re.assign(kMics * kStride, 0.0f);
        im.assign(kMics * kStride, 0.0f);
        out_r.assign(kMics * kStride, 0.0f);
        out_i.assign(kMics * kStride, 0.0f);
        // Fills in by hand the inverse denominators that an earlier step of a real hop would have
        // left for the update.
        for (int b = 0; b < 3; ++b) std::fill(st.der.pInvDen[b], st.der.pInvDen[b] + st.der.nBandBin[b], 1.0f);
        DerByAwpe::LocateBin(kBin, &band, &group, &lane);
        const int n = st.der.nCoef[band];
        // Observations are stored per group as n rows of four lanes. Bin 70 is the seventh bin of
        // band 1, so group 1, lane 2, and with 14 coefficients y_0 is at 1 * 4 * 14 + 2 = 58.
        st.der.pYR[band][group * 4 * n + lane] = 1.0f;  // y_0 = 1
    }
    // Index of coefficient k of microphone m for the bin under test: microphone block, then group,
    // then coefficient row, then lane. For m = 1 and k = 3 this is 896 + 56 + 12 + 2 = 966.
    size_t CoefIndex(int m, int k) const {
        const int n = st.der.nCoef[band];
        return static_cast<size_t>(m) * st.der.nCoefStride[band] + group * 4 * n + 4 * k + lane;
    }
    // Sets coefficient 0 so that the prediction equals (zr, zi). The prediction uses the conjugate
    // of G and y is 1, hence the negated imaginary part.
    void SetPrediction(int m, float zr, float zi) {
        st.der.pCoefR[band][CoefIndex(m, 0)] = zr;
        st.der.pCoefI[band][CoefIndex(m, 0)] = -zi;
    }

    static constexpr int kBin = 70;
    DerStage st;
    int band = 0, group = 0, lane = 0;
    std::vector<float> re, im, out_r, out_i;
};

TEST_F(DerOneBin, MagnitudeLimitKeepsOutputPhase) {
    struct Case {
        float xr, xi, zr, zi, outR, outI;
    } cases[] = {
        {3.0f, 4.0f, -5.0f, 4.0f, 5.0f, 0.0f},   // d = (8, 0): limited to |x| = 5 on d's phase
        {3.0f, 4.0f, -3.0f, -4.0f, 3.0f, 4.0f},  // d = 2x: back to x
        {3.0f, 4.0f, 1.0f, 1.0f, 2.0f, 3.0f},    // smaller than the input: unchanged
    };
    // The ramp is 1, so the whole prediction is subtracted before the limit. The first case scales
    // (8, 0) by 5/8; the second scales (6, 8), of magnitude 10, by one half. The third leaves (2,
    // 3) alone, since its magnitude of about 3.6 is below 5. Only microphone 0 is processed.
    for (const Case &c : cases) {
        re[kBin] = c.xr;
        im[kBin] = c.xi;
        SetPrediction(0, c.zr, c.zi);
        st.der.Cal_S(1, re.data(), im.data());
        st.der.Cal_S_LpCoef_and_GetDerSpeech(1, 1.0f, re.data(), im.data(), out_r.data(), out_i.data());
        EXPECT_NEAR(out_r[kBin], c.outR, 1e-5f);
        EXPECT_NEAR(out_i[kBin], c.outI, 1e-5f);
    }
}

TEST_F(DerOneBin, OversizedCoefficientResetsTheBinForAllMicrophones) {
    // The two magnitudes lie on either side of the limit of 100. Only microphone 1 gets the large
    // coefficient, while coefficient 2 is set to 1 on every microphone as a marker: since all
    // microphones share the bin's P, they must all be cleared together with it.
    for (float mag : {99.9f, 100.5f}) {
        st.der.nHop = 7;
        for (int m = 0; m < kMics; ++m) st.der.pCoefR[band][CoefIndex(m, 2)] = 1.0f;
        st.der.pCoefR[band][CoefIndex(1, 3)] = mag;
        const int n = st.der.nCoef[band];
        // P has 6n floats per group, so this bin's first block starts at 84 + 2 = 86. The next
        // element belongs to bin 71, which shares the vectors but must not be reset.
        float *a0 = st.der.pSigmaR[band] + group * 6 * n + lane;
        a0[0] = 0.5f;  // pair 0 of this bin
        a0[4] = 0.25f;
        a0[1] = 0.75f;  // the neighbouring lane stays as it is
        st.der.Cal_S(1, re.data(), im.data());
        st.der.Cal_S_LpCoef_and_GetDerSpeech(kMics, 1.0f, re.data(), im.data(), out_r.data(), out_i.data());
        const bool reset = mag > 100.0f;
        for (int m = 0; m < kMics; ++m) EXPECT_EQ(st.der.pCoefR[band][CoefIndex(m, 2)], reset ? 0.0f : 1.0f) << mag;
        EXPECT_EQ(a0[0], reset ? st.der.fSigmaInit : 0.5f);
        EXPECT_EQ(a0[4], reset ? 0.0f : 0.25f);
        EXPECT_EQ(a0[1], 0.75f);
        // Unlike the range reset in Cal_Sigma, this reset does not restart the fade-in.
        EXPECT_EQ(st.der.nHop, 7u);
    }
}

TEST_F(DerOneBin, DowndateScheduleAndRangeReset) {
    const int n = st.der.nCoef[band];
    // Gain numerator 2 on coefficients 0 and 1, 1/sqrt(den) = 0.5: u = (1, 1) on pair 0.
    st.der.pGainR[band][group * 4 * n + lane] = 2.0f;
    st.der.pGainR[band][group * 4 * n + 4 + lane] = 2.0f;
    st.der.pInvSqrtDen[band][4 * group + lane] = 0.5f;
    // A settled filter downdates every fourth hop; a fresh one, during its start-up, every second.
    struct Case {
        bool settled;
        uint32_t hop;
        bool downdate, scale;
    } cases[] = {{true, 1, false, false},  {true, 2, false, false}, {true, 3, false, false},
                 {true, 4, true, false},   {true, 8, true, false},  {true, 12, true, false},
                 {true, 16, true, false},  {true, 20, true, true},  {true, 40, true, true},
                 {false, 1, false, false}, {false, 2, true, false}, {false, 3, false, false},
                 {false, 6, true, false},  {false, 20, true, true}, {false, 3749, false, false}};
    float *a0 = st.der.pSigmaR[band] + group * 6 * n + lane;
    // The downdate subtracts u u^H, so the diagonals go from 10 to 9 and the off-diagonal from 5
    // to 4. The scale is then applied on hops 20 and 40 but not on 4, 8, 12 or 16. Hop 3749, the
    // last of the start-up, is odd and leaves P alone.
    for (const Case &c : cases) {
        // A quadratic form of 1 is within range for all bins, so no reset interferes with the
        // schedule. P is set again too, because a downdate would carry over to the next case.
        std::fill(st.der.pQuad, st.der.pQuad + 256, 1.0f);
        a0[0] = 10.0f;
        a0[4] = 5.0f;
        a0[8] = 10.0f;
        st.der.bSettled = c.settled ? 1 : 0;
        st.der.nHop = c.hop;
        st.der.Cal_Sigma();
        const float s = c.scale ? 1.0025039f : 1.0f;
        EXPECT_FLOAT_EQ(a0[0], c.downdate ? 9.0f * s : 10.0f) << c.settled << "/" << c.hop;
        EXPECT_FLOAT_EQ(a0[4], c.downdate ? 4.0f * s : 5.0f) << c.settled << "/" << c.hop;
        EXPECT_FLOAT_EQ(a0[8], c.downdate ? 9.0f * s : 10.0f) << c.settled << "/" << c.hop;
        EXPECT_EQ(st.der.nHop, c.hop);
    }
    st.der.bSettled = 1;

    // |y'Py| out of range resets the bin and restarts the fade-in, so the same hop performs
    // the scaled downdate with the gain computed before the reset; a NaN does not reset.
    for (float q : {1e-6f, 2e20f, std::numeric_limits<float>::quiet_NaN()}) {
        std::fill(st.der.pQuad, st.der.pQuad + 256, 1.0f);
        st.der.pQuad[kBin] = q;
        a0[0] = 10.0f;
        a0[4] = 5.0f;
        st.der.pCoefR[band][CoefIndex(3, 1)] = 2.0f;
        st.der.nHop = 7;
        st.der.Cal_Sigma();
        if (std::isnan(q)) {
            EXPECT_EQ(st.der.nHop, 7u);
            EXPECT_EQ(a0[0], 10.0f);
            EXPECT_EQ(st.der.pCoefR[band][CoefIndex(3, 1)], 2.0f);
        } else {
            EXPECT_EQ(st.der.nHop, 0u) << q;
            EXPECT_FLOAT_EQ(a0[0], (st.der.fSigmaInit - 1.0f) * 1.0025039f) << q;
            EXPECT_FLOAT_EQ(a0[4], -1.0f * 1.0025039f) << q;
            EXPECT_EQ(st.der.pCoefR[band][CoefIndex(3, 1)], 0.0f) << q;
        }
    }
}

TEST(DerHop, TwoHopCallMatchesTwoSingleHops) {
    DerStage one, two;
    ASSERT_EQ(one.rc, CAE_SUCCESS);
    ASSERT_EQ(two.rc, CAE_SUCCESS);
    SpectrumSource src(5);
    const int mics = kMics * kStride;
    std::vector<float> re[2], im[2], noise[2];
    std::vector<float> pairR(2 * mics), pairI(2 * mics), pairNoise(512);
    for (int call = 0; call < 40; ++call) {
        std::vector<float> outR(2 * mics), outI(2 * mics);
        for (int h = 0; h < 2; ++h) {
            src.Next(re[h], im[h], noise[h]);
            one.Hop(re[h], im[h], noise[h]);
            // The single-hop output has to be saved at once, since the next hop writes to the same
            // buffers.
            std::copy(one.io.pDerR, one.io.pDerR + mics, outR.begin() + h * mics);
            std::copy(one.io.pDerI, one.io.pDerI + mics, outI.begin() + h * mics);
            std::copy(re[h].begin(), re[h].end(), pairR.begin() + h * mics);
            std::copy(im[h].begin(), im[h].end(), pairI.begin() + h * mics);
            // The two-hop call takes the second hop's noise from offset 256, and the spectra of
            // the second hop follow those of all microphones of the first.
            std::copy(noise[h].begin(), noise[h].begin() + 256, pairNoise.begin() + 256 * h);
        }
        DerByAwpe_IO io = two.io;
        io.pMicR = io.pDelayR = pairR.data();
        io.pMicI = io.pDelayI = pairI.data();
        io.pNoise = pairNoise.data();
        two.der.UpdateDerSpeech_Banch(io);
        for (int i = 0; i < 2 * mics; ++i) {
            // The Nyquist bin is not processed, so it is left out of the comparison.
            if (i % kStride == 256) continue;
            // The two forms may add up their terms in a different order, so equality is only
            // expected within a small share of the output, plus a fixed part for outputs near
            // zero.
            const float tol = 1e-4f * (std::fabs(outR[i]) + std::fabs(outI[i])) + 1e-3f;
            ASSERT_NEAR(two.io.pDerR[i], outR[i], tol) << call << "/" << i;
            ASSERT_NEAR(two.io.pDerI[i], outI[i], tol) << call << "/" << i;
        }
        // One two-hop call must advance the counter by two, or the ramp and the downdate schedule
        // would drift apart.
        ASSERT_EQ(two.der.nHop, one.der.nHop);
    }
}

TEST(DerHop, RecoversFromAHopThatIsNotANumber) {
    DerStage st;
    ASSERT_EQ(st.rc, CAE_SUCCESS);
    SpectrumSource src(6);
    std::vector<float> re, im, noise;
    for (int h = 0; h < 30; ++h) {
        src.Next(re, im, noise);
        st.Hop(re, im, noise);
    }
    src.Next(re, im, noise);
    // Every third bin of microphone 2 is spoiled. It is one of the delay microphones, so the bad
    // values also enter the observations used for the other microphones, and not only its own
    // output.
    for (int k = 0; k < 256; k += 3) re[2 * kStride + k] = std::numeric_limits<float>::quiet_NaN();
    st.Hop(re, im, noise);
    // The bad hop leaves the delay line after the longest band's seven taps.
    for (int h = 0; h < 12; ++h) {
        src.Next(re, im, noise);
        st.Hop(re, im, noise);
    }
    // Finite output here shows that no NaN has stayed behind in the coefficients or in P, where it
    // would otherwise feed itself from hop to hop.
    for (int i = 0; i < kMics * kStride; ++i) {
        ASSERT_TRUE(std::isfinite(st.io.pDerR[i])) << i;
        ASSERT_TRUE(std::isfinite(st.io.pDerI[i])) << i;
    }
}

}  // namespace
