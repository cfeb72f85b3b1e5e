// Echo scenes and the measures taken on an echo canceller's output.
#include "echo_scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "ivEC_Neon.h"

namespace corvane::aec_scene {

namespace {

constexpr int kHop = 256;
constexpr int kFftSize = 512;
constexpr uint32_t kRoomSeedBase = 100;
constexpr uint32_t kNoiseSeedBase = 200;
constexpr uint32_t kNearSeedOffset = 1000;
constexpr uint32_t kWhiteFarSeedOffset = 2000;
constexpr float kNotchRadius = 0.982f;
constexpr float kNotchDen2 = kNotchRadius * kNotchRadius + 0.7f * (1.0f - kNotchRadius) * (1.0f - kNotchRadius);

size_t ToSamples(double seconds) { return static_cast<size_t>(seconds * scene::kSampleRate + 0.5); }

}  // namespace

EchoScene MakeEchoScene(const EchoSceneSpec& spec) {
    EchoScene s;
    const size_t samples = ToSamples(spec.seconds);
    s.ref = spec.white_far_end ? scene::WhiteNoise(samples, spec.seed + kWhiteFarSeedOffset, spec.far_rms)
                               : scene::SpeechLike(samples, spec.seed, spec.far_rms);
    s.echo.resize(scene::kMicCount);
    s.noise.resize(scene::kMicCount);
    s.near.assign(scene::kMicCount, Signal(samples, 0.0f));
    s.mics.resize(scene::kMicCount);
    for (int m = 0; m < scene::kMicCount; ++m) {
        const Signal room =
            scene::RoomResponse(spec.room_taps, spec.room_t60, spec.seed * 31u + kRoomSeedBase + m, spec.echo_delay);
        s.echo[m] = scene::Convolve(s.ref, room);
        Signal noise = scene::WhiteNoise(samples, spec.seed * 31u + kNoiseSeedBase + m, 1.0);
        const double gain = scene::GainForSnr(s.echo[m], noise, spec.echo_to_noise_db);
        s.noise[m] = Signal(samples, 0.0f);
        scene::AddScaled(s.noise[m], noise, gain);
    }
    if (spec.double_talk_end > spec.double_talk_begin) {
        s.double_talk_begin = ToSamples(spec.double_talk_begin);
        s.double_talk_end = std::min(samples, ToSamples(spec.double_talk_end));
        const size_t length = s.double_talk_end - s.double_talk_begin;
        const Signal talker = scene::SpeechLike(length, spec.seed + kNearSeedOffset, spec.near_rms);
        const Channels arriving = scene::PlaneWave(talker, spec.near_azimuth);
        for (int m = 0; m < scene::kMicCount; ++m) {
            std::copy(arriving[m].begin(), arriving[m].end(), s.near[m].begin() + s.double_talk_begin);
        }
    }
    for (int m = 0; m < scene::kMicCount; ++m) {
        s.mics[m] = s.echo[m];
        scene::AddScaled(s.mics[m], s.near[m], 1.0);
        scene::AddScaled(s.mics[m], s.noise[m], 1.0);
    }
    return s;
}

Channels RunEchoCanceller(const EchoScene& scene, int level, double* seconds_spent) {
    const int mics = scene::kMicCount;
    const size_t samples = scene.ref.size();
    Channels out(mics, Signal(samples, 0.0f));

    AEC_Config config;
    config.aec_level = level;
    config.aec_fft_size = kFftSize;
    tagEC_Neon ec;
    std::memset(&ec, 0, sizeof(ec));
    if (ECInit_Neon(&ec, mics, 1, &config) != kEcOk) return out;

    ECRefHandOver hand_over{};
    std::vector<float> ref_hop(kHop + 1, 0.0f);
    std::vector<float> mic_hop(static_cast<size_t>(mics) * kHop);
    std::vector<float> result(2 * mics * kFftSize + mics, 0.0f);
    double spent = 0.0;
    for (size_t start = 0; start + kHop <= samples; start += kHop) {
        std::copy(scene.ref.begin() + start, scene.ref.begin() + start + kHop, ref_hop.begin() + 1);
        for (int i = 0; i < kHop; ++i) {
            for (int m = 0; m < mics; ++m) mic_hop[i * mics + m] = scene.mics[m][start + i];
        }
        const auto t0 = std::chrono::steady_clock::now();
        ECRunRef_Neon(&ec, ref_hop.data(), &hand_over);
        ECRunStep_Neon(&ec, mic_hop.data(), result.data(), &hand_over);
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int m = 0; m < mics; ++m) {
            std::copy(result.begin() + m * kFftSize + kHop, result.begin() + (m + 1) * kFftSize,
                      out[m].begin() + start);
        }
    }
    ECUninitialize_Neon(&ec);
    if (seconds_spent != nullptr) *seconds_spent = spent;
    return out;
}

double Erle(const Channels& d, const Channels& e, size_t begin, size_t end) {
    double dd = 0.0, ee = 0.0;
    for (size_t m = 0; m < d.size(); ++m) {
        for (size_t i = begin; i < end && i < d[m].size(); ++i) {
            dd += static_cast<double>(d[m][i]) * d[m][i];
            ee += static_cast<double>(e[m][i]) * e[m][i];
        }
    }
    return 10.0 * std::log10(dd / std::max(ee, 1e-30));
}

Signal DcNotch(const Signal& x) {
    Signal y(x.size());
    float m0 = 0.0f, m1 = 0.0f;
    for (size_t i = 0; i < x.size(); ++i) {
        const float v = m0 + x[i];
        y[i] = kNotchRadius * v;
        m0 = m1 + 2.0f * (kNotchRadius * v - x[i]);
        m1 = x[i] - kNotchDen2 * v;
    }
    return y;
}

double EchoAttenuation(const EchoScene& scene, const Channels& out, size_t begin, size_t end) {
    double echo = 0.0, residual = 0.0;
    for (size_t m = 0; m < out.size(); ++m) {
        const Signal e = DcNotch(scene.echo[m]);
        const Signal n = DcNotch(scene.noise[m]);
        for (size_t i = begin; i < end && i < out[m].size(); ++i) {
            const double r = static_cast<double>(out[m][i]) - n[i];
            echo += static_cast<double>(e[i]) * e[i];
            residual += r * r;
        }
    }
    return 10.0 * std::log10(echo / std::max(residual, 1e-30));
}

double ConvergenceSeconds(const EchoScene& scene, const Channels& out, double threshold_db, size_t end, size_t window) {
    for (size_t begin = 0; begin + window <= end; begin += window / 4) {
        double echo = 0.0, noise = 0.0;
        for (int m = 0; m < scene::kMicCount; ++m) {
            echo += scene::Rms(scene.echo[m], begin, begin + window);
            noise += scene::Rms(scene.noise[m], begin, begin + window);
        }
        if (echo < 10.0 * noise) continue;  // a pause of the far end
        if (Erle(scene.mics, out, begin, begin + window) >= threshold_db) {
            return static_cast<double>(begin + window) / scene::kSampleRate;
        }
    }
    return -1.0;
}

double NearEndDistortionDb(const EchoScene& scene, const Channels& out) {
    double talker = 0.0, residual = 0.0;
    for (int m = 0; m < scene::kMicCount; ++m) {
        for (size_t i = scene.double_talk_begin; i < scene.double_talk_end; ++i) {
            const double n = scene.near[m][i];
            const double r = out[m][i] - n;
            talker += n * n;
            residual += r * r;
        }
    }
    return 10.0 * std::log10(std::max(residual, 1e-30) / std::max(talker, 1e-30));
}

}  // namespace corvane::aec_scene
