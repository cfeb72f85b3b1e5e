// Direction finding on synthesised plane waves around the six-microphone 35 mm circle: a
// speech-like talker every 10 degrees in diffuse white noise at 20 dB and 5 dB SNR. The running
// direction and the wake-up query must be within 5 degrees in the median and 15 at worst at
// 20 dB; the 5 dB figures are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "MC_STFT.h"
#include "PlanarArrayDoaEst.h"
#include "VadByOmlsa.h"
#include "ivCAETypes.h"
#include "scene.h"
#include "test_doa_util.h"

namespace {

namespace sc = corvane::scene;

constexpr int kMics = sc::kMicCount;
constexpr int kFrame = 512;
constexpr int kHop = 256;
constexpr int kStride = 257;

struct Errors {
    std::vector<double> running, wake;
    int engaged = 0;  // scenes in which the tracker started reporting
};

double AngleError(double a, double b) {
    double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

using doatest::CirclePositions;

// The scene's speech-like voice stops at 4 kHz, so its speech flags never cover the 45 % of
// the bins that the tracker waits for. An unvoiced part, white noise following the voice's
// envelope 10 dB down, gives it the upper band that speech has.
sc::Signal Talker(size_t n, uint32_t seed) {
    sc::Signal talk = sc::SpeechLike(n, seed);
    const sc::Signal hiss = sc::WhiteNoise(n, seed + 1000, 1.0);
    double env = 0.0;
    for (size_t i = 0; i < n; ++i) {
        env = 0.995 * env + 0.005 * std::fabs(talk[i]);
        talk[i] += float(0.3 * env * hiss[i]);
    }
    return talk;
}

// One talker at `azimuth`: half a second of noise, then speech in noise. Returns the running
// direction at the end and the wake-up answer for the chief beam nearest the talker.
void RunScene(int azimuth, double snrDb, int *running, int *wake, bool *engaged) {
    const size_t lead = sc::kSampleRate / 2;
    const size_t n = lead + 2 * sc::kSampleRate;
    const sc::Signal talk = Talker(n - lead, 100 + azimuth);
    sc::Signal s(lead, 0.0f);
    s.insert(s.end(), talk.begin(), talk.end());
    sc::Channels mics = sc::PlaneWave(s, azimuth);
    const sc::Channels noise = sc::DiffuseNoise(n, 7 + azimuth, 1.0);
    sc::AddScaled(mics, noise, sc::GainForSnr(talk, sc::Signal(noise[0].begin() + lead, noise[0].end()), snrDb));

    MC_STFT stft;
    stft.Initialization(kFrame, kHop, kMics, 2, 3);
    VadByOmlsa engineVad;  // the engine's estimator, which supplies the per-bin speech flags
    engineVad.Initialization(kFrame);
    PlanarArrayDoaEst doa;
    const std::vector<float> pos = CirclePositions(0.035f);
    ASSERT_EQ(doa.Initialization(kMics, kFrame, pos.data()), 0);

    std::vector<float> frames(kMics * kFrame, 0.0f), re(kMics * kStride), im(kMics * kStride), flags(kStride);
    for (size_t at = 0; at + kHop <= n; at += kHop) {
        for (int m = 0; m < kMics; ++m) {
            float *row = frames.data() + m * kFrame;
            std::copy(row + kHop, row + kFrame, row);
            std::copy(mics[m].begin() + at, mics[m].begin() + at + kHop, row + kHop);
        }
        stft.Update_Input_data(frames.data(), re.data(), im.data(), kMics);
        engineVad.UpdataVad(re.data(), im.data());
        std::copy(engineVad.pSpeechFlag, engineVad.pSpeechFlag + kStride, flags.begin());
        doa.UpdateDoaEst(re.data(), im.data(), flags.data());
        *engaged = *engaged || doa.bTracking;
    }
    *running = doa.GetDoaEstResult();
    const int chief = ((azimuth + 30) / 60) % 6;
    int az = 0;
    ASSERT_EQ(doa.GetDoaEstResult(55, 5, chief, &az), CAE_SUCCESS);
    *wake = az < 0 ? az + 360 : az;
    doa.Uninitialization();
    engineVad.Uninitialization();
    stft.Uninitialization();
}

Errors Sweep(double snrDb) {
    Errors e;
    for (int az = 0; az < 360; az += 10) {
        int running = 0, wake = 0;
        bool engaged = false;
        RunScene(az, snrDb, &running, &wake, &engaged);
        e.engaged += engaged;
        e.running.push_back(AngleError(running, az));
        e.wake.push_back(AngleError(wake, az));
    }
    return e;
}

void Report(const char *name, double snr, const std::vector<double> &err) {
    std::printf("%s at %.0f dB: median %.1f deg, worst %.1f deg, errors:", name, snr, Median(err),
                *std::max_element(err.begin(), err.end()));
    for (double v : err) std::printf(" %.0f", v);
    std::printf("\n");
}

TEST(DoaScene, TalkerEveryTenDegreesAt20dB) {
    const Errors e = Sweep(20.0);
    std::printf("tracker engaged in %d of %zu scenes\n", e.engaged, e.running.size());
    Report("running", 20, e.running);
    Report("wake-up", 20, e.wake);
    EXPECT_LE(Median(e.running), 5.0);
    EXPECT_LE(*std::max_element(e.running.begin(), e.running.end()), 15.0);
    EXPECT_LE(Median(e.wake), 5.0);
    EXPECT_LE(*std::max_element(e.wake.begin(), e.wake.end()), 15.0);
}

TEST(DoaScene, TalkerEveryTenDegreesAt5dB) {
    const Errors e = Sweep(5.0);
    std::printf("tracker engaged in %d of %zu scenes\n", e.engaged, e.running.size());
    Report("running", 5, e.running);
    Report("wake-up", 5, e.wake);
    // Reported, not a target. The running direction may not engage at all (the tracker waits
    // for speech on 45 % of the bins); the wake-up answer must stay in the chief beam's sector.
    for (double v : e.wake) EXPECT_LE(v, 60.0);
}

}  // namespace
