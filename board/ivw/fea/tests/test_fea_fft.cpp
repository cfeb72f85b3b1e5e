// The constant tables at their telling rows and the filter banks on frames whose answer is known
// in closed form (equal samples, doubling, PCEN seeding and silence).
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "fea_tables.h"
#include "fea_test_util.h"
#include "fft_fix32.h"

namespace {

using IVW::FFTFix32;

// The per-bin tables start at bin 1, so bin b is read at [b - 1]; bin 255, for example, is at
// [254].
TEST(FeaTables, AnchorRows) {
    struct Row {
        const char* what;
        int got;
        int want;
    } rows[] = {
        {"w[1]", IVW::g_sHamWindow_16K[1], 2623},
        {"w[199]", IVW::g_sHamWindow_16K[199], 32767},
        {"w[200]", IVW::g_sHamWindow_16K[200], 32767},
        {"w[399]", IVW::g_sHamWindow_16K[399], 2621},
        {"w[85] stored one above its rule", IVW::g_sHamWindow_16K[85], 14225},
        {"T[0]", IVW::g_pwFFTCosTable_16K[0], 32767},
        {"T[1]", IVW::g_pwFFTCosTable_16K[1], 32765},
        {"T[128]", IVW::g_pwFFTCosTable_16K[128], 0},
        {"T[256]", IVW::g_pwFFTCosTable_16K[256], -32767},
        {"T[313] stored one above its rule", IVW::g_pwFFTCosTable_16K[313], -25072},
        {"R[1]", IVW::g_ucReverseTable_16K[1], 128},
        {"R[5]", IVW::g_ucReverseTable_16K[5], 160},
        {"R[127]", IVW::g_ucReverseTable_16K[127], 254},
        {"L[1]", IVW::g_s16SimpleLnTable[1], 32},
        {"L[1023]", IVW::g_s16SimpleLnTable[1023], 22697},
        {"24 bands bin 1 index", IVW::g_pucFB24IndexOfFreqSample_16K[0], 0},
        {"24 bands bin 1 weight", IVW::g_pwFB24WeightOfFreqSample_16K[0], 18570},
        {"24 bands bin 4", IVW::g_pwFB24WeightOfFreqSample_16K[3], 12124},
        {"24 bands bin 255 index", IVW::g_pucFB24IndexOfFreqSample_16K[254], 24},
        {"24 bands bin 255 weight", IVW::g_pwFB24WeightOfFreqSample_16K[254], 1169},
        {"40 bands bin 1 weight", IVW::g_pwFB40WeightOfFreqSample_16K[0], 9483},
        {"40 bands bin 3", IVW::g_pwFB40WeightOfFreqSample_16K[2], 31296},
        {"40 bands bin 255 index", IVW::g_pucFB40IndexOfFreqSample_16K[254], 40},
        {"40 bands bin 255 weight", IVW::g_pwFB40WeightOfFreqSample_16K[254], 1918},
        {"64 bands bin 1 index", IVW::g_pucFB64IndexOfFreqSample_16K[0], 1},
        {"64 bands bin 1 weight", IVW::g_pwFB64WeightOfFreqSample_16K[0], 28622},
        {"64 bands bin 3", IVW::g_pwFB64WeightOfFreqSample_16K[2], 24839},
        {"64 bands bin 255 weight", IVW::g_pwFB64WeightOfFreqSample_16K[254], 3041},
        {"24-band prior, last", IVW::MFCC_MEAN_DEV24[23], 270222},
        {"40-band prior, band 38", IVW::MFCC_MEAN_DEV40[38], 232190},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

TEST(FeaTables, PriorsCoverEveryBand) {
    // Band 39 and the 64 bands are our own priors: in the range of the measured ones.
    EXPECT_GT(IVW::MFCC_MEAN_DEV40[39], 200000);
    EXPECT_LT(IVW::MFCC_MEAN_DEV40[39], IVW::MFCC_MEAN_DEV40[38]);
    // The priors are on the Q14 log scale, so these bounds are roughly 7.3 and 17.7 as natural
    // logarithms.
    for (int j = 0; j < 64; ++j) {
        EXPECT_GT(IVW::MFCC_MEAN_DEV64[j], 120000) << j;
        EXPECT_LT(IVW::MFCC_MEAN_DEV64[j], 290000) << j;
    }
}

// norm_l gives the left shift that brings a value to full scale without changing its sign: 1 needs
// 30 to reach 0x40000000, while -0x8000 needs 16 to reach the most negative int and -0x8001 only
// 15. Zero has no such shift and is defined as 0.
TEST(FeaFixedPoint, NormAndLn) {
    struct {
        int x;
        int want;
    } norms[] = {{0, 0},          {-1, 31},        {1, 30},       {0x8000, 15},  {0xFFFF, 15},
                 {0x40000000, 0}, {0x7FFFFFFF, 0}, {-0x8000, 16}, {-0x8001, 15}, {static_cast<int>(0x80000000u), 0}};
    for (auto& c : norms) EXPECT_EQ(FFTFix32::norm_l(c.x), c.want) << c.x;

    // ln((x + 1) 2^-q) in Q22, within the table's resolution.
    struct {
        unsigned x;
        int q;
    } lns[] = {{1, 14}, {0, 0}, {1023, 0}, {99999, 3}, {5, -16}, {0x7FFFFFFFu, 14}, {0xFFFFFFFEu, 0}};
    // A negative q scales up: {5, -16} expects ln 6 + 16 ln 2. The tolerance of 4096 in Q22 is
    // 1/1024 in the logarithm.
    for (auto& c : lns) {
        const double want = (log(static_cast<double>(c.x) + 1.0) - c.q * log(2.0)) * 4194304.0;
        EXPECT_NEAR(FFTFix32::simple_table_ln(c.x, static_cast<signed char>(c.q)), want, 4194304.0 / 1024)
            << c.x << " " << c.q;
    }
    // ln(2 * 2^-14) = -13 ln 2 = -9.0109; dropping 8 bits turns Q22 into Q14, and -9.0109 * 16384
    // rounds down to -147635. This is the floor value the filter bank tests expect for a band
    // without energy.
    EXPECT_EQ(FFTFix32::simple_table_ln(1, 14) >> 8, -147635);
}

struct Banks {
    std::vector<int> main, speaker;
};

// Runs one frame of at least 400 samples through the bank. Entries 400 to 511 of the work buffer
// keep a junk pattern, so a result that depended on them would miss the closed forms. A bank with
// no bands is passed as null.
Banks run_frame(FFTFix32& fft, const std::vector<short>& samples) {
    std::vector<int> work(512, 0x5A5A5A5A);
    for (int n = 0; n < 400; ++n) work[n] = samples[n];
    Banks b;
    b.main.assign(fft.chans() > 0 ? fft.chans() : 0, 0);
    b.speaker.assign(fft.urvo_chans(), 0);
    fft.build_filterbank(work.data(), b.main.empty() ? nullptr : b.main.data(),
                         b.speaker.empty() ? nullptr : b.speaker.data());
    return b;
}

// Equal samples leave nothing once their mean is removed, so the level must not matter, even at
// both ends of the 16-bit range. The main bank then shows its log floor and the speaker bank,
// which is linear, shows 8 in Q10, or 0.0078125.
TEST(FeaFilterBank, EqualSamplesGiveTheFloorValues) {
    const int pairs[][2] = {{24, 24}, {40, 24}, {64, 0}, {24, 0}, {40, 0}};
    for (const short level : {0, 1234, -32768, 32767}) {
        for (auto& p : pairs) {
            FFTFix32 fft(p[0], p[1]);
            Banks b = run_frame(fft, std::vector<short>(400, level));
            for (int v : b.main) EXPECT_EQ(v, -147635) << p[0] << " level " << level;
            for (int v : b.speaker) EXPECT_EQ(v, 8) << level;
        }
    }
}

// Twice the amplitude is four times the energy, so the log bank rises by 2 ln 2 * 16384 = 22713.
// The speaker bank holds linear magnitudes and simply doubles; its tolerance adds a constant 64
// for weak bands. The doubled samples must still fit in a short, or the factor of two is lost.
TEST(FeaFilterBank, DoublingAddsTwoLnTwoWhateverTheScaling) {
    // Several levels, so that the block scaling shift differs between the two frames; all below
    // the level where the speaker bank reaches the top of its Q10 range.
    for (double scale : {40.0, 700.0, 2000.0}) {
        std::vector<short> a = fea_test::audio(400, 7, scale), b(400);
        for (int n = 0; n < 400; ++n) b[n] = static_cast<short>(2 * a[n]);
        FFTFix32 fft(40, 24);
        Banks x = run_frame(fft, a), y = run_frame(fft, b);
        for (int i = 0; i < 40; ++i)
            EXPECT_NEAR(y.main[i] - x.main[i], 22713, 60) << "band " << i << " scale " << scale;
        for (int i = 0; i < 24; ++i) EXPECT_NEAR(y.speaker[i], 2.0 * x.speaker[i], 0.01 * x.speaker[i] + 64) << i;
    }
}

TEST(FeaFilterBank, FullScaleSaturatesInsteadOfWrapping) {
    // A full-scale square wave: the speaker magnitudes in Q10 exceed 32 bits and stay at the top.
    std::vector<short> a(400);
    // The sign flips every 8 samples, a period of 16, which is 1 kHz at 16 kHz.
    for (int n = 0; n < 400; ++n) a[n] = (n / 8) % 2 ? 32767 : -32768;
    FFTFix32 fft(64, 24);
    Banks b = run_frame(fft, a);
    int top = 0;
    for (int v : b.speaker) {
        // A magnitude that wrapped could come out negative. The count of bands at the maximum int
        // proves that the limit was really reached, without which the test would show nothing.
        EXPECT_GT(v, 0);
        top += v == 2147483647;
    }
    EXPECT_GT(top, 0);
    for (int v : b.main) EXPECT_GT(v, -147635);
}

TEST(FeaFilterBank, NullOutputsAreNotWritten) {
    FFTFix32 fft(24, 24);
    std::vector<int> work(512, 0);
    std::vector<short> a = fea_test::audio(400, 3);
    for (int n = 0; n < 400; ++n) work[n] = a[n];
    // 77 is a marker: a changed value shows that the bank was written, an unchanged one that it
    // was not.
    std::vector<int> main(24, 77);
    fft.build_filterbank(work.data(), main.data(), nullptr);
    EXPECT_NE(main[0], 77);
    // 8 kHz produces nothing and stays.
    fft.set_sample_rate(8000);
    fft.set_sample_rate(16000);
    std::vector<int> untouched(24, 77);
    // The samples are loaded again so that this call gets the same input whatever the first call
    // left in the work buffer.
    for (int n = 0; n < 400; ++n) work[n] = a[n];
    fft.build_filterbank(work.data(), untouched.data(), nullptr);
    EXPECT_EQ(untouched, std::vector<int>(24, 77));
}

// The PCEN switch lives in the shared settings instance, so it outlasts a test. TearDown runs even
// after a failed ASSERT and turns it off, so that later tests in the process get log values again.
class PcenTest : public ::testing::Test {
protected:
    void SetUp() override { CFG_FEA::get_inst().wfea_param_isPCEN = true; }
    void TearDown() override { CFG_FEA::get_inst().wfea_param_isPCEN = false; }
};

TEST_F(PcenTest, FirstFrameAfterResetFollowsItsEnergy) {
    std::vector<short> a = fea_test::audio(400, 11, 2000.0);
    FFTFix32 logbank(40, 0);
    // The switch changes after logbank is constructed, so this test relies on the setting being
    // read when a frame is built, not in the constructor.
    CFG_FEA::get_inst().wfea_param_isPCEN = false;
    Banks ln = run_frame(logbank, a);
    CFG_FEA::get_inst().wfea_param_isPCEN = true;

    FFTFix32 fft(40, 0);
    run_frame(fft, fea_test::audio(400, 12, 9000.0));  // moves the smoother
    // Without the reset the smoother would still carry the louder frame, and the closed form
    // below, which assumes a smoother equal to this frame's own energy, would not hold.
    fft.reset();
    Banks p = run_frame(fft, a);
    for (int i = 0; i < 40; ++i) {
        const double lnE = ln.main[i] / 16384.0;  // ln(E + small), within the ln table's resolution
        // With the smoother M equal to E, E / M^0.98 leaves E^0.02, which is exp(0.02 ln E); the
        // offset 2 and the square root follow, less sqrt(2) so that zero energy gives 0. For ln E
        // = 10 this is 16384 * (sqrt(1.2214 + 2) - 1.4142), about 6236.
        const double want = 16384.0 * (sqrt(exp(0.02 * lnE) + 2.0) - 1.4142135);
        // ln of the band sum + 2 stands for ln E: weak bands carry that offset.
        EXPECT_NEAR(p.main[i], want, 4.0) << i;
        EXPECT_GT(p.main[i], 0) << i;
    }
    // The same frame again leaves the smoother at its energy, so the value repeats.
    Banks again = run_frame(fft, a);
    EXPECT_NEAR(again.main[0], p.main[0], 2.0);
}

// In silence both the energy and its smoother are zero, so the ratio is 0/0 and has to count as 0,
// giving sqrt(2) - sqrt(2) = 0 and not the log bank's floor. The first frame seeds the smoother;
// the next two pass through its update.
TEST_F(PcenTest, SilenceGivesZeroOnTheSeedingFrameAndAfter) {
    FFTFix32 fft(64, 0);
    for (int k = 0; k < 3; ++k) {
        Banks b = run_frame(fft, std::vector<short>(400, 0));
        for (int i = 0; i < 64; ++i) ASSERT_EQ(b.main[i], 0) << "frame " << k << " band " << i;
    }
    // A constant offset is silence after DC removal too.
    fft.reset();
    Banks b = run_frame(fft, std::vector<short>(400, -500));
    for (int v : b.main) EXPECT_EQ(v, 0);
}

}  // namespace
