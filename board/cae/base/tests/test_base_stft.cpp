// Multichannel STFT: synthesis slots, the 16-bit conversion, dump file names,
// paths and appending (numerical agreement with numpy is in ref_base_stft.py).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "MC_STFT.h"
#include "simd_check.h"

namespace {

// Checks a multichannel short-time Fourier transform with 512-sample frames, 256-sample hops and
// 257 bins per channel. The fixture makes one initialised transform and a scratch directory per
// test, and most synthesis and dump tests feed it spectra holding only a DC bin, so the expected
// output is simply the window times a level. The overlap carried from call to call is part of what
// is tested, so the order of calls within a test matters. Tests that read dumps back must first
// uninitialise the transform, which closes the files.
constexpr int kN = 512, kH = 256, kBins = 257, kChan = 6;

// Square root of a Hann window, equal to sin(pi * (i + 1) / 513). It is never zero inside the
// frame: Window(0) is about 0.0061 and Window(256) about 1.
double Window(int i) { return std::sqrt(0.5 * (1.0 - std::cos(2.0 * M_PI * (i + 1) / (kN + 1)))); }

// A file that cannot be opened gives an empty vector, so callers notice it through their size
// checks.
std::vector<int16_t> ReadPcm(const std::string &path) {
    std::vector<int16_t> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return v;
    int16_t s;
    while (fread(&s, sizeof s, 1, f) == 1) v.push_back(s);
    fclose(f);
    return v;
}

class BaseStft : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        // The process id keeps test processes running at the same time out of each other's dumps.
        dir_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/cae_stft_" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0700);
        stft_.Initialization(kN, kH, kChan, 2, 3);
    }
    void TearDown() override {
        // Files must be closed before they are removed, and rmdir succeeds only on an empty
        // directory. A test that dumps under a new name must add it to the list below. Some tests
        // have already uninitialised the transform, so a second call has to be harmless.
        stft_.Uninitialization();
        for (const char *name : {"aec_mic", "der"})
            for (int c = 0; c < kChan; ++c) {
                char file[64];
                snprintf(file, sizeof file, "/%s_%02d.pcm", name, c);
                unlink((dir_ + file).c_str());
            }
        rmdir(dir_.c_str());
    }
    // spectra whose inverse transform is the constant level[c] in channel c
    void ConstantSpectra(const std::vector<float> &level) {
        // Only bin 0 is set; the factor kN cancels the 1/N of the inverse transform. The level
        // list may hold at most kChan entries, and channels beyond it stay silent.
        re_.assign(kChan * kBins, 0.0f);
        im_.assign(kChan * kBins, 0.0f);
        for (size_t c = 0; c < level.size(); ++c) re_[c * kBins] = level[c] * kN;
    }
    std::string dir_;
    MC_STFT stft_;
    std::vector<float> re_, im_;
};

TEST_F(BaseStft, InitialisedSizes) {
    EXPECT_EQ(1024, stft_.nFrame2);
    EXPECT_EQ(512, stft_.nHop2);
    EXPECT_EQ(256, stft_.nOverlap);
    EXPECT_EQ(513, stft_.nBin2);
    EXPECT_NE(nullptr, stft_.pFft);
    EXPECT_NE(nullptr, stft_.pFftInv);
    EXPECT_NE(nullptr, stft_.pFft2);
    EXPECT_EQ("./", MC_STFT().sDumpDir);
}

TEST_F(BaseStft, ConstantSignalComesBackAfterFirstHop) {
    std::vector<float> rows(kN, 1000.0f), re(kBins), im(kBins), out(kH);
    for (int hop = 0; hop < 3; ++hop) {
        stft_.Update_Input_data(rows.data(), re.data(), im.data(), 1);
        stft_.Update_Output_data(re.data(), im.data(), 1, 2, out.data());
    }
    // Only the last hop is judged, since the first has no earlier frame to overlap. Windowing
    // twice gives Window(i)^2 + Window(i + 256)^2, which strays from 1 by about 0.003 because the
    // period is 513, hence the loose tolerance.
    for (int i = 0; i < kH; ++i) EXPECT_NEAR(1000.0f, out[i], 10.0f) << i;
}

TEST_F(BaseStft, ZeroSpectraGiveSilenceOrTheDecayingTail) {
    ConstantSpectra({1000.0f});
    std::vector<float> zr(kBins, 0.0f), zi(kBins, 0.0f), out(kH);
    stft_.Update_Output_data(zr.data(), zi.data(), 1, 0, out.data());
    for (float v : out) EXPECT_EQ(0.0f, v);
    // Slot 1 starts with no tail, so this hop is just the rising half of the window. The zero
    // spectra that follow in the same slot release the stored falling half.
    stft_.Update_Output_data(re_.data(), im_.data(), 1, 1, out.data());
    for (int i = 0; i < kH; ++i) EXPECT_NEAR(1000.0 * Window(i), out[i], 1e-3);
    stft_.Update_Output_data(zr.data(), zi.data(), 1, 1, out.data());
    for (int i = 0; i < kH; ++i) EXPECT_NEAR(1000.0 * Window(i + kH), out[i], 1e-3);
}

TEST(BaseStftConvert, RoundsHalfAwayFromZeroAndSaturates) {
    const struct {
        float in;
        int16_t out;
    } cases[] = {{40000.0f, 32767}, {-0.4f, 0}, {-40000.0f, -32768}, {0.5f, 1},
                 {-0.5f, -1},       {1.49f, 1}, {32766.6f, 32767},   {-32767.6f, -32768},
                 {0.0f, 0},         {NAN, 0},   {INFINITY, 32767},   {-INFINITY, -32768}};
    for (const auto &c : cases) EXPECT_EQ(c.out, MC_STFT::FloatToPcm16(c.in)) << c.in;
}

// The vector conversion against its scalar reference: every kind of value (NaN, infinities and
// the saturating ends among the large ones), the rounding edges, and every tail length.
TEST(BaseStftPcm, ScaledConversionAgreesWithItsReference) {
    // 0.49999997f is the float just below 0.5: adding 0.5 to it in float gives exactly 1, so a
    // plain add-and-truncate would return 1 instead of 0. 2.5e9f lies beyond the 32-bit integer
    // range.
    const float edges[] = {0.5f,     -0.5f,     0.49999997f, -0.49999997f, 1.5f,      -1.5f,     32766.5f, 32766.4f,
                           32767.0f, 32767.5f,  -32767.5f,   -32768.0f,    -32768.5f, -32767.4f, NAN,      -NAN,
                           INFINITY, -INFINITY, 0.0f,        -0.0f,        2.5e9f,    -2.5e9f,   FLT_MIN,  -FLT_MIN};
    const float gains[] = {1.0f, 0.7f, 3.0f, 1e-3f};
    for (float gain : gains)
        for (const auto &k : simdcheck::kKinds)
            for (int n : simdcheck::kCounts) {
                std::mt19937 rng(static_cast<unsigned>(n) + 7u);
                std::vector<float> x = simdcheck::Values(k.kind, n, rng, 40000.0f, 1e6f);
                // A stride of 3 shares no factor with a vector width of 4 or 8, so edge values
                // reach every lane. All 24 appear only once x has at least 70 elements.
                for (size_t i = 0; i < x.size(); i += 3) x[i] = edges[(i / 3) % (sizeof edges / sizeof edges[0])];
                std::vector<int16_t> ref(static_cast<size_t>(n)), vec(static_cast<size_t>(n));
                MC_STFT::ScaledToPcm16Ref(gain, x.data(), ref.data(), n);
                MC_STFT::ScaledToPcm16(gain, x.data(), vec.data(), n);
                EXPECT_EQ(ref, vec) << "gain " << gain << " " << k.name << " n=" << n;
            }
}

// Runs of separators collapse to one slash and backslashes turn into slashes, except that a
// leading pair in the directory stays as written, as in network paths. Leading separators of the
// file name are dropped, so an empty directory yields a relative path.
TEST(BaseStftPath, JoinNormalisesSeparators) {
    const struct {
        const char *dir, *file, *want;
    } cases[] = {
        {"./", "aec_mic_00.pcm", "./aec_mic_00.pcm"},
        {"/tmp/x", "f.pcm", "/tmp/x/f.pcm"},
        {"/tmp//x///", "f", "/tmp/x/f"},
        {"C:\\dump\\", "f", "C:/dump/f"},
        {"\\\\srv\\share", "f", "\\\\srv/share/f"},
        {"//host//a", "f", "//host/a/f"},
        {"", "/f", "f"},
        {"d", "//f", "d/f"},
        {"d/", "sub\\\\f", "d/sub/f"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.want, MC_STFT::JoinDumpPath(c.dir, c.file)) << c.dir << " + " << c.file;
}

TEST_F(BaseStft, DumpFilesAreNamedConvertedAndAppended) {
    stft_.sDumpDir = dir_;
    const std::vector<float> level = {1000.0f, -2000.0f, 3000.0f, 0.0f, -40000.0f, 40000.0f};
    ConstantSpectra(level);
    stft_.LogFrequencySignal(re_.data(), im_.data(), "aec_mic", kChan);
    stft_.LogFrequencySignal(re_.data(), im_.data(), "aec_mic", kChan);
    stft_.Uninitialization();  // closes the files
    for (int c = 0; c < kChan; ++c) {
        char file[64];
        snprintf(file, sizeof file, "/aec_mic_%02d.pcm", c);
        const std::vector<int16_t> pcm = ReadPcm(dir_ + file);
        // This has to be an ASSERT, as the loop below indexes both hops.
        ASSERT_EQ(2u * kH, pcm.size()) << file;  // 512 bytes per call, appended
        for (int i = 0; i < kH; ++i) {
            const double first = level[c] * Window(i);
            // The second hop adds the tail of the first. For level 1000 at i = 100 that is 1000 *
            // (0.580 + 0.816), about 1396. The window sum exceeds 1 throughout, so the channels at
            // 40000 and -40000 saturate over the whole hop.
            const double second = level[c] * (Window(i) + Window(i + kH));
            auto pcm16 = [](double v) {
                const double r = v > 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5);
                return (int)std::fmax(-32768.0, std::fmin(32767.0, r));
            };
            EXPECT_NEAR(pcm16(first), pcm[i], 1) << file << " sample " << i;
            EXPECT_NEAR(pcm16(second), pcm[kH + i], 1) << file << " sample " << kH + i;
        }
    }
}

// A name first used with fewer channels keeps its files; missing or
// unwritable directories and over-long paths produce no file and no fault.
TEST_F(BaseStft, DumpsNeverDisturbProcessing) {
    stft_.sDumpDir = dir_;
    ConstantSpectra({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
    stft_.LogFrequencySignal(re_.data(), im_.data(), "der", 1);
    stft_.LogFrequencySignal(re_.data(), im_.data(), "der", kChan);
    // The first call fixed the list at one file, so asking for six channels still returns one.
    EXPECT_EQ(1u, stft_.GetOfs("der", kChan).size());
    stft_.sDumpDir = "/no/such/dir";
    stft_.LogFrequencySignal(re_.data(), im_.data(), "x1", kChan);
    ASSERT_EQ((size_t)kChan, stft_.GetOfs("x1", kChan).size());
    for (FILE *f : stft_.GetOfs("x1", kChan)) EXPECT_EQ(nullptr, f);
    stft_.sDumpDir = dir_ + "/" + std::string(300, 'd');
    stft_.LogFrequencySignal(re_.data(), im_.data(), "x2", 1);
    EXPECT_EQ(nullptr, stft_.GetOfs("x2", 1)[0]);
    std::vector<float> out(kH);
    stft_.Update_Output_data(re_.data(), im_.data(), 1, 0, out.data());
    // Slot 0 must hold no tail from the dumps above: a leftover from channel 0 would add about 1
    // to the expected 0.0061.
    EXPECT_NEAR(Window(0), out[0], 1e-6);
    stft_.Uninitialization();
    EXPECT_EQ(2u * kH, ReadPcm(dir_ + "/der_00.pcm").size());  // both calls, channel 0 only
}

TEST_F(BaseStft, SlotsOutsideTheRowsAreIgnored) {
    std::vector<float> out(kH, 5.0f);
    ConstantSpectra({1.0f});
    stft_.Update_Output_data(re_.data(), im_.data(), 1, 5 * kChan, out.data());
    // The first row, 29, is the last valid one, but the second would be row 30. The whole call is
    // dropped, not just the row that does not fit.
    stft_.Update_Output_data(re_.data(), im_.data(), 2, 5 * kChan - 1, out.data());
    stft_.Update_Output_data(re_.data(), im_.data(), 1, -1, out.data());
    for (float v : out) EXPECT_EQ(5.0f, v);
}

}  // namespace
