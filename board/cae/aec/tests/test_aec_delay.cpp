// Reference delay estimator: the 128-point real transform against the DFT definition,
// injected echo lags and the accepted delay and applied offset (with hysteresis), the
// realigned signals, a silent reference, threshold seeding and argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fftw_webrtc.h"
#include "ivDelayEst.h"
#include "scene.h"

namespace {

namespace scene = corvane::scene;

constexpr int kMics = 6;
constexpr int kRefs = 2;
constexpr int kFrame = 512;
constexpr int kHysteresis = 12;

TEST(AecDelayRdft, MatchesTheDftDefinition) {
    std::mt19937 rng(3);
    std::normal_distribution<double> dist(0.0, 1000.0);
    for (int trial = 0; trial < 4; ++trial) {
        std::vector<double> x(128);
        for (double& v : x) v = dist(rng);
        if (trial == 1) std::fill(x.begin(), x.end(), 0.0), x[5] = 1.0;
        if (trial == 2) std::fill(x.begin(), x.end(), 1.0);
        std::vector<float> a(x.begin(), x.end());
        for (int i = 0; i < 128; ++i) x[i] = a[i];
        aec_rdft_forward_128(a.data());
        double scale = 1.0;
        for (double v : x) scale += std::fabs(v);
        double sum = 0.0, alternating = 0.0;
        for (int j = 0; j < 128; ++j) {
            sum += x[j];
            alternating += (j % 2 == 0 ? 1.0 : -1.0) * x[j];
        }
        EXPECT_NEAR(a[0], sum, 1e-5 * scale);
        EXPECT_NEAR(a[1], alternating, 1e-5 * scale);
        for (int k = 1; k < 64; ++k) {
            double re = 0.0, im = 0.0;
            for (int j = 0; j < 128; ++j) {
                re += x[j] * std::cos(2.0 * M_PI * j * k / 128.0);
                im += x[j] * std::sin(2.0 * M_PI * j * k / 128.0);
            }
            ASSERT_NEAR(a[2 * k], re, 1e-5 * scale) << "trial " << trial << " bin " << k;
            ASSERT_NEAR(a[2 * k + 1], im, 1e-5 * scale) << "trial " << trial << " bin " << k;
        }
    }
    EXPECT_EQ(rdft_w[0], 1.0f);
    EXPECT_EQ(rdft_w[1], 0.0f);
    EXPECT_NEAR(rdft_w[2], 0.707107f, 1e-6f);
    EXPECT_NEAR(rdft_w[3], 0.707107f, 1e-6f);
    EXPECT_NEAR(rdft_w[4], 0.92388f, 1e-6f);
    EXPECT_NEAR(rdft_w[5], 0.382683f, 1e-6f);
}

class Estimator {
public:
    Estimator() { result = EngineDelayEstInit(&de, kMics, kRefs, &config); }
    ~Estimator() { EngineDelayEstUninit(&de); }
    DELAY_Config config;
    tagDelayEstEngine de;
    int result;
};

// Microphones carry the reference delayed by lag samples (through a short room) plus
// noise; reference channel 1 is a second, unrelated signal.
struct Frames {
    std::vector<float> mic, ref;  // interleaved, whole scene
    size_t frames = 0;
};

Frames EchoFrames(double seconds, long lag, bool silent_reference = false) {
    const size_t n = static_cast<size_t>(seconds * scene::kSampleRate);
    Frames f;
    f.frames = n;
    const scene::Signal far =
        silent_reference ? scene::Signal(n + 4000, 0.0f) : scene::SpeechLike(n + 4000, 21, 3000.0);
    const scene::Signal other = scene::WhiteNoise(n, 22, 500.0);
    const scene::Signal room = scene::RoomResponse(256, 0.05, 23);
    const scene::Signal echo = scene::Convolve(far, room);
    const scene::Signal noise = scene::WhiteNoise(n, 24, 30.0);
    f.mic.resize(n * kMics);
    f.ref.resize(n * kRefs);
    const long offset = 3000;  // room for lags either way
    for (size_t i = 0; i < n; ++i) {
        const long src = static_cast<long>(i) + offset;
        f.ref[i * kRefs] = far[src];
        f.ref[i * kRefs + 1] = other[i];
        const float e = echo[src - lag] + noise[i];
        for (int m = 0; m < kMics; ++m) f.mic[i * kMics + m] = e + static_cast<float>(m);
    }
    return f;
}

// Runs frames through the estimator block by block, returning the realigned output.
Frames RunEstimator(Estimator& e, const Frames& in) {
    Frames out = in;
    for (size_t start = 0; start + kFrame <= in.frames; start += kFrame) {
        EngineDelayEst(&e.de, &out.mic[start * kMics], &out.ref[start * kRefs], kFrame, kFrame, kHysteresis);
    }
    return out;
}

TEST(AecDelay, InjectedLagsGiveTheAcceptedOffsets) {
    struct Row {
        int lag_blocks;  // echo lags the reference by this many 64-sample blocks
        int lowest;      // range of the applied offset (blocks) after the scene
        int highest;
    };
    const Row rows[] = {
        {20, 14, 14},  // d = 140, target 14: 20 blocks above the default, past the hysteresis
        {40, 34, 34},
        // Echo ahead of the reference: a smaller target applies at once. A neighbouring
        // delay accepted in the first second may have moved it lower, and a rise of
        // less than the hysteresis (12 below d = 120) does not follow.
        {-10, -16 - 11, -16},
        {5, -6, -6},  // target -1 is only 5 above the default -6: held by the hysteresis
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lag_blocks);
        Estimator e;
        ASSERT_EQ(e.result, kDelayOk);
        const Frames in = EchoFrames(8.0, 64L * row.lag_blocks);
        const Frames out = RunEstimator(e, in);
        EXPECT_EQ(e.de.nLastDelay, 120 + row.lag_blocks);
        const int offset = e.de.nAppliedOffset;
        EXPECT_GE(offset, row.lowest);
        EXPECT_LE(offset, row.highest);

        // The last block is realigned by the applied offset: a positive offset delays the
        // reference by 64*o samples, a negative one the microphones.
        const size_t last = (in.frames / kFrame - 1) * kFrame;
        const long ref_delay = offset > 0 ? 64L * offset : 0;
        const long mic_delay = offset < 0 ? -64L * offset : 0;
        for (size_t i = 0; i < kFrame; ++i) {
            const size_t n = last + i;
            for (int c = 0; c < kRefs; ++c) {
                ASSERT_EQ(out.ref[n * kRefs + c], in.ref[(n - ref_delay) * kRefs + c]) << n;
            }
            for (int m = 0; m < kMics; ++m) {
                ASSERT_EQ(out.mic[n * kMics + m], in.mic[(n - mic_delay) * kMics + m]) << n;
            }
        }
    }
}

TEST(AecDelay, SilentReferenceKeepsTheDefaultAlignment) {
    Estimator e;
    ASSERT_EQ(e.result, kDelayOk);
    const Frames in = EchoFrames(3.0, 0, true);
    const Frames out = RunEstimator(e, in);
    EXPECT_EQ(e.de.nLastDelay, -2);
    EXPECT_EQ(e.de.nAppliedOffset, -6);
    for (int d = 0; d < kDelayHistory; ++d) {
        ASSERT_EQ(e.de.pMeanBitCount[d], 10240);
        ASSERT_EQ(e.de.pHistogram[d], 0.0f);
    }
    // Microphones delayed by 384 samples, the reference untouched.
    const size_t last = (in.frames / kFrame - 1) * kFrame;
    for (size_t i = 0; i < kFrame; ++i) {
        const size_t n = last + i;
        ASSERT_EQ(out.mic[n * kMics], in.mic[(n - 384) * kMics]);
        ASSERT_EQ(out.ref[n * kRefs + 1], in.ref[n * kRefs + 1]);
    }
}

TEST(AecDelay, FirstAudibleBlockSetsEveryBand) {
    Estimator e;
    ASSERT_EQ(e.result, kDelayOk);
    const scene::Signal noise = scene::WhiteNoise(64, 5, 1000.0);
    std::vector<float> ref(64 * kRefs, 0.0f), mic(64 * kMics, 0.0f);
    for (int i = 0; i < 64; ++i) ref[i * kRefs] = noise[i];
    ASSERT_EQ(EngineDelayEstAudioAppend(&e.de, mic.data(), 64, ref.data(), 64), kDelayOk);
    int16_t active = -1;
    ASSERT_EQ(EngineDelayEstDoStep(&e.de, kHysteresis, &active), kDelayOk);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(e.de.fFarThrReady, 1.0f);
    EXPECT_EQ(e.de.fNearThrReady, 0.0f);  // the delayed microphone is still silent
    for (int j = 0; j < kDelayBands; ++j) {
        ASSERT_GT(e.de.pFarMag[j], 0.0f);
        EXPECT_NEAR(e.de.pFarThr[j], 0.5078125f * e.de.pFarMag[j], 1e-4f * e.de.pFarMag[j]);
        EXPECT_EQ(e.de.pFarBit[j], 1);
        EXPECT_EQ(e.de.pNearBit[j], 0);
    }
    EXPECT_EQ(e.de.pFarBitCount[0], 32);
}

TEST(AecDelay, NullRecordAndBadCounts) {
    int16_t active = 7;
    EXPECT_EQ(EngineDelayEstDoStep(nullptr, kHysteresis, &active), kDelayNullRecord);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(EngineDelayEstAudioAppend(nullptr, nullptr, 0, nullptr, 0), kDelayNullRecord);
    EXPECT_EQ(EngineDelayEstInit(nullptr, kMics, kRefs, nullptr), kDelayNullRecord);
    EXPECT_EQ(EngineDelayEstUninit(nullptr), kDelayNullRecord);
    tagDelayEstEngine de;
    EXPECT_EQ(EngineDelayEstInit(&de, 0, kRefs, nullptr), kDelayNullRecord);

    // More reference frames than the far buffer holds keeps the newest 128.
    Estimator e;
    std::vector<float> ref(300 * kRefs);
    for (int i = 0; i < 300; ++i) ref[i * kRefs] = static_cast<float>(i);
    std::vector<float> mic(64 * kMics, 0.0f);
    ASSERT_EQ(EngineDelayEstAudioAppend(&e.de, mic.data(), 64, ref.data(), 300), kDelayOk);
    EXPECT_EQ(e.de.pFarBuf[0], 172.0f);
    EXPECT_EQ(e.de.pFarBuf[127], 299.0f);
}

}  // namespace
