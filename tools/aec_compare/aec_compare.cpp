// aec_compare: runs one synthesised echo scene through the array engine's echo canceller
// and through SpeexDSP's multichannel echo canceller at a comparable filter length, and
// prints the echo return loss enhancement (far-end-only, after convergence), the time to
// converge, the near-end distortion over double talk and the processing cost of each.
//
//   aec_compare [--seconds S] [--taps T] [--t60 S] [--enr DB] [--level L] [--filter N]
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

void Report(const char* name, const EchoScene& s, const Channels& out, double spent,
            double seconds, size_t erle_begin, size_t erle_end) {
    const double erle = aec::Erle(s.mics, out, erle_begin, erle_end);
    const double converge = aec::ConvergenceSeconds(s, out, erle - kWithinDb, erle_end);
    const double first_10db = aec::ConvergenceSeconds(s, out, 10.0, erle_end);
    std::printf("%-9s ERLE %5.2f dB, 10 dB reached at %5.2f s, within %.0f dB of final at %5.2f s",
                name, erle, first_10db, kWithinDb, converge);
    if (s.double_talk_end > s.double_talk_begin) {
        const size_t after = s.double_talk_end + scene::kSampleRate;  // one second to recover
        std::printf(", near-end residual in double talk %6.2f dB, ERLE after it %5.2f dB",
                    aec::NearEndDistortionDb(s, out), aec::Erle(s.mics, out, after, s.ref.size()));
    }
    std::printf(", cost %.2f ms per second of audio (6 mics)\n", 1000.0 * spent / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    EchoSceneSpec spec;
    int level = 5;
    int filter = 4608;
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
    const EchoScene s = aec::MakeEchoScene(spec);
    const size_t erle_begin = static_cast<size_t>(kSettleSeconds * scene::kSampleRate);
    const size_t erle_end = s.double_talk_end > s.double_talk_begin ? s.double_talk_begin : s.ref.size();

    std::printf("scene: %.1f s speech-like far end, %zu-tap room (t60 %.2f s), %.0f dB echo-to-noise,"
                " ERLE over %.1f-%.1f s\n",
                spec.seconds, spec.room_taps, spec.room_t60, spec.echo_to_noise_db,
                erle_begin / double(scene::kSampleRate), erle_end / double(scene::kSampleRate));
    double spent = 0.0;
    const Channels ours = aec::RunEchoCanceller(s, level, &spent);
    Report("engine", s, ours, spent, spec.seconds, erle_begin, erle_end);
    const Channels speex = RunSpeex(s, filter, &spent);
    Report("speexdsp", s, speex, spent, spec.seconds, erle_begin, erle_end);
    return 0;
}
