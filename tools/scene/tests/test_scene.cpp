// The scene fixtures against closed-form expectations, so tests built on them measure the
// engine and not the fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <string>

#include "scene.h"

using namespace corvane::scene;

namespace {
constexpr double kPi = 3.14159265358979323846;

double Sinc(double x) { return std::abs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x); }
}  // namespace

TEST(Scene, PlaneWaveDelaysAreFractionalAndGeometric) {
    Signal impulse(4096, 0.0f);
    impulse[1000] = 1.0f;
    for (double az : {0.0, 37.0, 200.0}) {
        const Channels mics = PlaneWave(impulse, az);
        ASSERT_EQ(mics.size(), size_t(kMicCount));
        for (int m = 0; m < kMicCount; ++m) {
            const double tau = -kArrayRadius * std::cos((az - 60.0 * m) * kPi / 180.0) / kSpeedOfSound * kSampleRate;
            for (int k = -4; k <= 4; ++k)
                EXPECT_NEAR(mics[m][1000 + k], Sinc(k - tau), 2e-3) << "az " << az << " mic " << m;
        }
    }
}

TEST(Scene, DiffuseNoiseHasIsotropicCoherence) {
    const size_t n = 1 << 17;
    const Channels noise = DiffuseNoise(n, 7, 1000.0);
    // Averaged cross-spectrum at 1 kHz between opposite mics (70 mm apart) and neighbours (35 mm).
    const int seg = 256;
    const int bin = 16;  // 1 kHz
    struct Pair {
        int a, b;
        double d;
    } pairs[] = {{0, 3, 0.07}, {0, 1, 0.035}};
    for (const Pair& p : pairs) {
        std::complex<double> cross = 0;
        double pa = 0, pb = 0;
        for (size_t s = 0; s + seg <= n; s += seg) {
            std::complex<double> xa = 0, xb = 0;
            for (int i = 0; i < seg; ++i) {
                const std::complex<double> w = std::polar(1.0, -2.0 * kPi * bin * i / seg);
                xa += double(noise[p.a][s + i]) * w;
                xb += double(noise[p.b][s + i]) * w;
            }
            cross += xa * std::conj(xb);
            pa += std::norm(xa);
            pb += std::norm(xb);
        }
        const double coh = cross.real() / std::sqrt(pa * pb);
        const double x = 2.0 * 1000.0 * p.d / kSpeedOfSound;
        EXPECT_NEAR(coh, Sinc(x), 0.06) << p.a << "-" << p.b;
    }
    EXPECT_NEAR(Rms(noise[0]), 1000.0, 60.0);
}

TEST(Scene, RoomResponseDecaysBySixtyDecibelsPerT60) {
    const double t60 = 0.4;
    const Signal h = RoomResponse(16000, t60, 3, 10);
    EXPECT_EQ(h[10], 1.0f);
    EXPECT_EQ(h[9], 0.0f);
    // Tail energy over two windows t60/2 apart differs by 30 dB.
    const size_t w = 800, a = 100, b = a + size_t(t60 / 2 * kSampleRate);
    const double ratio_db = 20.0 * std::log10(Rms(h, a, a + w) / Rms(h, b, b + w));
    EXPECT_NEAR(ratio_db, 30.0, 3.0);
}

TEST(Scene, ConvolveMatchesDirectSum) {
    const Signal x = WhiteNoise(300, 1, 1.0), h = WhiteNoise(40, 2, 1.0);
    const Signal y = Convolve(x, h);
    for (size_t n : {0u, 17u, 39u, 40u, 299u}) {
        double acc = 0;
        for (size_t k = 0; k < h.size() && k <= n; ++k) acc += double(h[k]) * x[n - k];
        EXPECT_NEAR(y[n], acc, 1e-4);
    }
}

TEST(Scene, CaptureAndWavFormats) {
    const Channels mics(kMicCount, Signal{1.0f, -32768.0f, 40000.0f, 0.5f});
    const std::vector<int32_t> cap = InterleaveCapture(mics, {Signal{2.0f, 0, 0, 0}});
    ASSERT_EQ(cap.size(), 4u * 8u);
    EXPECT_EQ(cap[0], 65536);        // 1.0 on the 16-bit scale
    EXPECT_EQ(cap[6], 2 * 65536);    // first reference
    EXPECT_EQ(cap[7], 0);            // absent second reference is silent
    EXPECT_EQ(cap[8], INT32_MIN);    // -32768 is full scale
    EXPECT_EQ(cap[16], 0x7FFFFF00);  // saturated at the top of 24 bits
    EXPECT_EQ((cap[24] >> 8) * 0.00390625, 0.5);

    const std::string path = ::testing::TempDir() + "/scene_test.wav";
    ASSERT_TRUE(WriteWav16(path, {Signal{1.4f, -40000.0f, 32767.6f}, Signal{-1.5f, 2.0f, 3.0f}}));
    Channels back;
    ASSERT_TRUE(ReadWav16(path, &back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], (Signal{1.0f, -32768.0f, 32767.0f}));
    EXPECT_EQ(back[1], (Signal{-2.0f, 2.0f, 3.0f}));
    std::remove(path.c_str());
}

TEST(Scene, SpeechLikeHasPausesAndLevel) {
    const Signal s = SpeechLike(5 * kSampleRate, 4, 3000.0);
    EXPECT_NEAR(Rms(s), 3000.0, 1.0);
    int silent = 0, loud = 0;
    for (size_t i = 0; i + 320 <= s.size(); i += 320) {
        const double r = Rms(s, i, i + 320);
        silent += r < 30.0;
        loud += r > 1500.0;
    }
    EXPECT_GT(silent, 20);
    EXPECT_GT(loud, 50);
}

TEST(Scene, PatternFileIsReadOrRefused) {
    const std::string path = ::testing::TempDir() + "scene_pattern.txt";
    const struct {
        const char* text;
        size_t tones;  // 0: refused
    } cases[] = {
        {"270 120\n430 140\n", 2},
        {"270 120\n\n1110 130", 2},
        {"", 0},
        {"270\n", 0},
        {"270 120 5\n", 0},
        {"0 120\n", 0},
        {"4000 120\n", 0},
        {"270 9\n", 0},
        {"270 2001\n", 0},
        {"abc 120\n", 0},
        {"nan 120\n", 0},
        {"270 120\n430 x\n", 0},
    };
    for (const auto& c : cases) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.text, f);
        std::fclose(f);
        std::vector<PatternTone> tones;
        std::string error;
        EXPECT_EQ(ReadPattern(path, &tones, &error), c.tones != 0) << c.text;
        EXPECT_EQ(tones.size(), c.tones) << c.text;
        EXPECT_EQ(error.empty(), c.tones != 0) << c.text << error;
    }
    std::string many;
    for (int i = 0; i <= kPatternMaxTones; ++i) many += "300 20\n";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(many.c_str(), f);
    std::fclose(f);
    std::vector<PatternTone> tones;
    std::string error;
    EXPECT_FALSE(ReadPattern(path, &tones, &error));
    EXPECT_FALSE(ReadPattern(path + ".missing", &tones, &error));
    std::remove(path.c_str());
}

TEST(Scene, PatternToneHoldsItsHarmonicsAndRamps) {
    // 900 Hz: harmonics 900, 1800, 2700, 3600 Hz below 4 kHz; 4500 Hz left out.
    const std::vector<PatternTone> tones = {{900.0, 100}, {1100.0, 50}};
    const Signal s = PatternSignal(tones, 1000.0);
    ASSERT_EQ(s.size(), size_t(2400));
    EXPECT_NEAR(Rms(s), 1000.0, 1e-3);
    EXPECT_EQ(s[0], 0.0f);  // ramps start and end the tone at zero
    EXPECT_EQ(s[1599], 0.0f);
    // Correlation with each frequency over the steady part of the first tone (an integer number of
    // periods of 100 Hz): the harmonics are there with equal amplitude, 4500 Hz and 300 Hz are not.
    auto amplitude = [&](double f) {
        std::complex<double> acc = 0.0;
        for (size_t i = 80; i < 1520; ++i)
            acc += double(s[i]) * std::polar(1.0, -2.0 * kPi * f * double(i) / kSampleRate);
        return 2.0 * std::abs(acc) / 1440.0;
    };
    const double a1 = amplitude(900.0);
    EXPECT_GT(a1, 100.0);
    for (double f : {1800.0, 2700.0, 3600.0}) EXPECT_NEAR(amplitude(f) / a1, 1.0, 1e-4) << f;
    for (double f : {300.0, 4500.0}) EXPECT_LT(amplitude(f) / a1, 1e-4) << f;
}
