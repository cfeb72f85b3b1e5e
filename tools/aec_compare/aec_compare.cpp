// aec_compare: runs a synthesised echo scene through the array engine's echo canceller
// and through SpeexDSP's multichannel echo canceller with the same filter length as the
// engine's longest band, and prints for each the echo return loss enhancement over
// far-end-only audio after convergence (bounded by the noise floor), the attenuation of
// the echo alone (noise floor removed), the time to converge, the near-end distortion
// over double talk and the processing cost.
//
//   aec_compare [--seconds S] [--taps T] [--t60 S] [--enr DB] [--level L] [--filter N]
//               [--white 1]
//   aec_compare --grid 1 [--seconds S] [--white 1]
//       levels 1 to 5 against t60 0.1 and 0.25 s and ENR 30 and 40 dB, one table row each.
#include <speex/speex_echo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "echo_scene.h"

namespace {

using corvane::aec_scene::Channels;
using corvane::aec_scene::EchoScene;
using corvane::aec_scene::EchoSceneSpec;
namespace aec = corvane::aec_scene;
namespace scene = corvane::scene;

constexpr int kHop = 256;
constexpr double kWithinDb = 3.0;        // converged: within this of the final ERLE
constexpr double kSettleSeconds = 10.0;  // the final ERLE is taken from here on

// Samples covered by the longest (low) band at each level, with 256-sample blocks.
int LowBandTaps(int level) {
    switch (level) {
    case 1: return 1536;
    case 2:
    case 4: return 3072;
    default: return 4608;
    }
}

int16_t ToPcm16(float x) {
    const float r = std::nearbyint(x);
    return static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, r)));
}

Channels RunSpeex(const EchoScene& s, int filter_length, double* seconds_spent) {
    const int mics = scene::kMicCount;
    const size_t samples = s.ref.size();
    Channels out(mics, aec::Signal(samples, 0.0f));
    SpeexEchoState* st = speex_echo_state_init_mc(kHop, filter_length, mics, 1);
    int rate = scene::kSampleRate;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::vector<int16_t> rec(static_cast<size_t>(mics) * kHop), play(kHop), res(rec.size());
    double spent = 0.0;
    for (size_t start = 0; start + kHop <= samples; start += kHop) {
        for (int i = 0; i < kHop; ++i) {
            play[i] = ToPcm16(s.ref[start + i]);
            for (int m = 0; m < mics; ++m) rec[i * mics + m] = ToPcm16(s.mics[m][start + i]);
        }
        const auto t0 = std::chrono::steady_clock::now();
        speex_echo_cancellation(st, rec.data(), play.data(), res.data());
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int i = 0; i < kHop; ++i) {
            for (int m = 0; m < mics; ++m) out[m][start + i] = res[i * mics + m];
        }
    }
    speex_echo_state_destroy(st);
    *seconds_spent = spent;
    return out;
}

// The measuring window: from kSettleSeconds to the start of double talk (or the end).
struct Window {
    size_t begin;
    size_t end;
};

Window MeasuringWindow(const EchoScene& s) {
    const size_t begin = static_cast<size_t>(kSettleSeconds * scene::kSampleRate);
    const size_t end = s.double_talk_end > s.double_talk_begin ? s.double_talk_begin : s.ref.size();
    return {begin, end};
}

void Report(const char* name, const EchoScene& s, const Channels& out, double spent, double seconds) {
    const Window w = MeasuringWindow(s);
    const double erle = aec::Erle(s.mics, out, w.begin, w.end);
    const double attenuation = aec::EchoAttenuation(s, out, w.begin, w.end);
    const double converge = aec::ConvergenceSeconds(s, out, erle - kWithinDb, w.end);
    const double first_10db = aec::ConvergenceSeconds(s, out, 10.0, w.end);
    std::printf(
        "%-9s ERLE %5.2f dB (echo alone %5.2f dB), 10 dB reached at %5.2f s,"
        " within %.0f dB of final at %5.2f s",
        name, erle, attenuation, first_10db, kWithinDb, converge);
    if (s.double_talk_end > s.double_talk_begin) {
        const size_t after = s.double_talk_end + scene::kSampleRate;  // one second to recover
        std::printf(", near-end residual in double talk %6.2f dB, ERLE after it %5.2f dB",
                    aec::NearEndDistortionDb(s, out), aec::Erle(s.mics, out, after, s.ref.size()));
    }
    std::printf(", cost %.2f ms per second of audio (6 mics)\n", 1000.0 * spent / seconds);
}

// One row per scene and level: ERLE and echo-alone attenuation of both cancellers.
void Grid(EchoSceneSpec spec) {
    spec.double_talk_begin = spec.double_talk_end = 0.0;
    std::printf(
        "%.0f s %s far end, %zu-tap room; ERLE / echo alone in dB over %.0f s to the end;"
        " SpeexDSP with the level's low-band length\n",
        spec.seconds, spec.white_far_end ? "white" : "speech-like", spec.room_taps, kSettleSeconds);
    std::printf("  t60  ENR level | engine ERLE  alone | speexdsp taps  ERLE  alone\n");
    for (const double t60 : {0.1, 0.25}) {
        for (const double enr : {30.0, 40.0}) {
            spec.room_t60 = t60;
            spec.echo_to_noise_db = enr;
            const EchoScene s = aec::MakeEchoScene(spec);
            const Window w = MeasuringWindow(s);
            std::vector<double> speex_erle(6, 0.0), speex_alone(6, 0.0);
            for (int level = 1; level <= 5; ++level) {
                const int taps = LowBandTaps(level);
                double spent = 0.0;
                if (speex_erle[taps / 1536] == 0.0) {
                    const Channels sp = RunSpeex(s, taps, &spent);
                    speex_erle[taps / 1536] = aec::Erle(s.mics, sp, w.begin, w.end);
                    speex_alone[taps / 1536] = aec::EchoAttenuation(s, sp, w.begin, w.end);
                }
                const Channels ours = aec::RunEchoCanceller(s, level, &spent);
                std::printf(" %4.2f  %3.0f   %d   |     %5.2f  %5.2f  |         %4d  %5.2f  %5.2f\n", t60, enr, level,
                            aec::Erle(s.mics, ours, w.begin, w.end), aec::EchoAttenuation(s, ours, w.begin, w.end),
                            taps, speex_erle[taps / 1536], speex_alone[taps / 1536]);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    EchoSceneSpec spec;
    int level = 5;
    int filter = 0;  // 0: the level's low-band length
    bool grid = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (key == "--seconds") {
            spec.seconds = value;
        } else if (key == "--taps") {
            spec.room_taps = static_cast<size_t>(value);
        } else if (key == "--t60") {
            spec.room_t60 = value;
        } else if (key == "--enr") {
            spec.echo_to_noise_db = value;
        } else if (key == "--level") {
            level = static_cast<int>(value);
        } else if (key == "--filter") {
            filter = static_cast<int>(value);
        } else if (key == "--white") {
            spec.white_far_end = value != 0.0;
        } else if (key == "--grid") {
            grid = value != 0.0;
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (spec.seconds < spec.double_talk_end + 2.0) {
        spec.double_talk_begin = spec.double_talk_end = 0.0;
    }
    if (spec.seconds < kSettleSeconds + 2.0) {
        std::fprintf(stderr, "the scene needs at least %.0f s\n", kSettleSeconds + 2.0);
        return 2;
    }
    if (grid) {
        Grid(spec);
        return 0;
    }
    if (filter <= 0) filter = LowBandTaps(level);
    const EchoScene s = aec::MakeEchoScene(spec);
    const Window w = MeasuringWindow(s);
    std::printf(
        "scene: %.1f s %s far end, %zu-tap room (t60 %.2f s), %.0f dB echo-to-noise,"
        " ERLE over %.1f-%.1f s; engine level %d, SpeexDSP %d taps\n",
        spec.seconds, spec.white_far_end ? "white" : "speech-like", spec.room_taps, spec.room_t60,
        spec.echo_to_noise_db, w.begin / double(scene::kSampleRate), w.end / double(scene::kSampleRate), level, filter);
    double spent = 0.0;
    const Channels ours = aec::RunEchoCanceller(s, level, &spent);
    Report("engine", s, ours, spent, spec.seconds);
    const Channels speex = RunSpeex(s, filter, &spent);
    Report("speexdsp", s, speex, spent, spec.seconds);
    return 0;
}
