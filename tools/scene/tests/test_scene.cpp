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

namespace {
// The loudspeaker's distance to mic m, from the coordinates (x, y, z) of both.
double SpeakerToMic(const Loudspeaker& at, int m) {
    const double a = at.azimuth_deg * kPi / 180.0, b = m * kPi / 3.0;
    return std::sqrt(std::pow(at.distance_m * std::cos(a) - kArrayRadius * std::cos(b), 2) +
                     std::pow(at.distance_m * std::sin(a) - kArrayRadius * std::sin(b), 2) +
                     std::pow(at.below_m, 2));
}

struct Placement {
    Loudspeaker at;
    size_t latency;
};
const Placement kPlacements[] = {{{0.0, 0.06, 0.02}, kConverterLatency},
                                 {{37.0, 0.045, 0.0}, kConverterLatency},
                                 {{200.0, 0.2, 0.1}, 32}};
}  // namespace

TEST(Scene, LoudspeakerEchoArrivesByTheGeometryAfterItsReference) {
    // Tones to 6.3 kHz: the direct echo at mic m is each tone delayed by the latency plus the
    // distance over the speed of sound and scaled by the centre's distance over mic m's.
    const double freqs[] = {250.0, 1100.0, 2700.0, 4400.0, 6300.0}, phases[] = {0.3, 2.0, 4.1, 1.2, 5.5};
    const size_t n = 4000;
    Signal tones(n, 0.0f);
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 5; ++k) tones[i] += float(std::sin(2.0 * kPi * freqs[k] * i / kSampleRate + phases[k]));
    Signal impulse(2048, 0.0f);
    impulse[0] = 1.0f;
    for (const Placement& p : kPlacements) {
        Channels direct;
        LoudspeakerEcho(tones, p.at, 0.3, 1024, 5, p.latency, &direct);
        const Channels echo = LoudspeakerEcho(impulse, p.at, 0.3, 1024, 5, p.latency);
        ASSERT_EQ(direct.size(), size_t(kMicCount));
        ASSERT_EQ(echo.size(), size_t(kMicCount));
        for (int m = 0; m < kMicCount; ++m) {
            const double r = SpeakerToMic(p.at, m), delay = p.latency + r / kSpeedOfSound * kSampleRate;
            const double gain = std::hypot(p.at.distance_m, p.at.below_m) / r;
            double err = 0.0, ref = 0.0;
            for (size_t i = 200; i < n - 200; ++i) {
                double want = 0.0;
                for (int k = 0; k < 5; ++k)
                    want += gain * std::sin(2.0 * kPi * freqs[k] * (i - delay) / kSampleRate + phases[k]);
                err += std::pow(direct[m][i] - want, 2);
                ref += want * want;
            }
            EXPECT_LT(10.0 * std::log10(err / ref), -50.0) << "az " << p.at.azimuth_deg << " mic " << m;
            // The whole response, room included: nothing before the reference plays, nothing before
            // the windowed sinc of the direct sound starts (to the transform's rounding), and the
            // direct sound is its peak.
            size_t first = 0, peak = 0;
            while (first < echo[m].size() && std::abs(echo[m][first]) < 1e-6f) ++first;
            for (size_t i = 0; i < echo[m].size(); ++i)
                if (std::abs(echo[m][i]) > std::abs(echo[m][peak])) peak = i;
            EXPECT_GE(first, size_t(std::ceil(delay - kFractionalHalfTaps))) << "mic " << m;
            EXPECT_GE(first, 1u) << "mic " << m;
            EXPECT_EQ(peak, size_t(std::lround(delay))) << "az " << p.at.azimuth_deg << " mic " << m;
        }
    }
}

TEST(Scene, StretchSceneEchoFollowsItsReference) {
    // Where the loudspeaker plays alone, the echo at every microphone is most alike the reference
    // at its own delay, never ahead of it (a plane wave from the array's centre reached the
    // microphones facing the loudspeaker before the reference).
    const StretchScene sc = MakeStretchScene(10.0, 90.0, 60.0, 0.0, 3);
    const Stretch& far = sc.stretches.front();
    ASSERT_EQ(far.kind, kStretchFarEnd);
    const long b = long(far.begin_s * kSampleRate) + 1000, e = long(far.end_s * kSampleRate) - 1000;
    for (int m = 0; m < kMicCount; ++m) {
        long best = 0;
        double most = -1.0;
        for (long lag = -16; lag <= 64; ++lag) {
            double c = 0.0;
            for (long i = b; i < e; ++i) c += double(sc.mics[m][i]) * sc.refs[0][i - lag];
            if (c > most) most = c, best = lag;
        }
        const double delay = kConverterLatency + SpeakerToMic(Loudspeaker{}, m) / kSpeedOfSound * kSampleRate;
        EXPECT_GE(best, 1) << "mic " << m;
        EXPECT_NEAR(double(best), delay, 1.0) << "mic " << m;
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
