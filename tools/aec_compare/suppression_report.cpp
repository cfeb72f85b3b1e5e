// suppression_report: one table over held-out scenes of the neural model's training recipe (the
// recipe's synthetic speech, seeds the trainer never reads), for the array engine with and without
// its shipped neural model, SpeexDSP's echo canceller with its preprocessor (residual echo and noise
// suppression) on microphone 0, and Debian's WebRTC audio processing: its echo canceller with noise
// suppression on microphone 0, and on all six microphones with its beamformer. Same scenes, same
// metrics, one run.
//
//   suppression_report [--scenes N] [--model FILE] [--only PREFIX] [--music WAV] [--echo DB]
//                      [--table all|side|dt|path] [--set tune|measure] [--cpu]
//       --table: side (the first table), dt (the double-talk table), all (both; the default), or
//                path (the echo path change table alone).
//       --set: the path table's scenes, the tuning set (the default) or the measuring set; the
//              double-talk table's, the measuring set (the default) or with "tune" a tuning set of its own.
//       --scenes: scenes per table (default 3); for the path table its drawn scenes (default each
//                 combination of the set twice).
//       --only: the systems whose name starts with PREFIX (e.g. "engine").
//       --music: what the loudspeaker plays in the double-talk table's music column (16 kHz mono);
//                by default pieces of tools/gen_music in its measure-only styles (march, bossa, waltz).
//       --echo: the double-talk table's echo level over the talker's direct sound (default 6 dB).
//       --cpu: instead of the quality rows, the CPU each system spends per second of audio on one
//              scene (process CPU time, best of five runs taken in turn with the other systems;
//              pin the run to one core with taskset), and that time over the WebRTC beamformer's.
//
// Rows (mean over N scenes each):
//   echo linear    echo suppression (mic 0 over output) over far-end-only audio after 4 s, linear path
//   echo hard      the same with the loudspeaker soft-clipped and the echo path changed mid-scene, as
//                  energies pooled over the scenes with the output counted at least as a 16-bit
//                  output's rounding (1/12 per sample, so a silent output reads about 85 dB, not 150);
//                  beside it the median and the worst scene
//   echo dt        echo left during double talk: the output of the mixture less the output of the same
//                  scene without the echo, against the echo at mic 0 (the systems adapt, so this is
//                  an estimate)
//   snr gain       output SNR over mic 0 SNR at 5 dB, talker and noise parts taken the same way
//   talker dB      the talker's level change through the system (talker part, double talk)
//   talker SI-SDR  scale-invariant SDR of that talker part against the talker at mic 0
// The scenes have next to no noise except on the SNR row (5 dB there). Under each system's row its
// echo linear / hard of each scene: a linear scene whose output falls silent counts about 150 dB and
// leads the mean.
//
// A second table, double talk stage by stage: a spoken talker (espeak-ng voices no trainer uses,
// through the build's speech_synth) over a loudspeaker playing throughout, its whole echo at mic 0
// 6 dB (--echo) over the talker's direct sound; the loudspeaker plays other speech, the same saturating, or
// music. Its measuring set takes the trainer's held-out seeds 2001 on; its tuning set (--set tune) seeds of
// its own (scene_split.h), other lines, the voices in another order and other pieces of music. For the
// engine with its model, the signal after each stage in turn: the canceller
// (microphone 0), the chief beam before and after its post-filter, after the neural stage (the output
// gate turned off on a second run) and the output (after the gate); then the other systems' outputs.
//   off      echo and noise taken off while the talker is silent: mic 0 over the signal (plus a 16-bit
//            output's rounding, so silence reads as about 85 dB here, not as infinity)
//   kept     the talker kept during double talk: the part of the signal coherent with the talker's own
//            signal at mic 0 (a three-tap least-squares filter per STFT bin), against that signal
//   off dt   echo and noise taken off during double talk: the rest of the signal (not coherent with
//            the talker) against the echo and noise at mic 0
//   kept under "nothing": the talker kept by the same measure with nothing playing (no echo, silent
//            references, no noise), which also aligns each signal (its lag against the talker)
//
// The echo path change table (--table path), on the scenes of tools/train_aes path_scene.h split by
// scene_split.h: 12 s each, the loudspeaker playing speech-like sound (rms 3000) through one of seven
// models (linear, soft, hard and one-sided clips, an even-order bend, a resonance before a soft clip,
// the asymmetric sigmoid), its echo -20..-15 dBFS at mic 0 (rms against 32768), 30-80 % of it the
// room's tail, diffuse noise at -65..-50 dBFS. At 6-7 s the echo path changes: every tap of the tail
// drawn anew with the direct path kept ("tail"), the loudspeaker's point moved at its azimuth with a
// new tail ("all"), or moved to another azimuth with a new tail ("moved"), while it plays or inside a
// pause of about a second. Then the set's hard scenes: 16 s, no talker, noise at -55 dBFS, echo at
// -17 dBFS, T60 0.5 s with 70 % of the echo in the tail, every tap of the tail drawn anew at 6 s with
// the direct path kept; the loudspeaker soft-clipped at 0.8 of its rms, and on the measuring set also
// the asymmetric sigmoid. Each output is aligned by its system's lag, found once on a talker alone.
// The figures are dB of mic 0 (echo and noise) over the output as ratios of energies pooled over
// windows and scenes, the output counted at least as a 16-bit output's rounding over the same span.
// They are not capped at the echo's ratio to the noise: a system that takes the noise off too is
// credited with it, as on the first table's rows (a cap would put 40 dB out of reach wherever the echo
// stands less than 40 dB over the noise, as in the hard scene).
//   0.0 .. 0.9  the 100 ms windows of the first second from where the new path is first heard (the
//               change, or the end of the pause), pooled over the scenes
//   1st s       that second as one span
//   back        the time back to 40 dB: the start of the first window from which every later window
//               within 2 s is at or above 40 dB; windows whose echo is less than 20 dB over the noise
//               (the loudspeaker's own pauses) do not count; ">2" when not back; median, worst scene
//   scene       from 4 s to the end (the scenes are 12 s or longer); median and worst scene beside it
// The curve of each system over the drawn scenes, the hard scenes one by one, the drawn scenes per
// loudspeaker, per kind of change, timing and room (* for what only the measuring set draws). Last, a
// talker who starts 0.2-0.9 s after the new path is first heard, 0-10 dB under the echo at mic 0, in
// each drawn scene run again with the talker: its level change over its first second (the output of
// the mixture less the output without the talker, counted at least as the rounding, against the
// talker at mic 0); the echo figures are those of the runs without the talker.
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "demo_measure.h"
#include "echo_recovery.h"
#include "echo_scene.h"
#include "gen_cae_ini.h"
#include "ivCAE.h"
#include "ivCAEEngine.h"
#include "path_table.h"
#include "scene_split.h"
#include "train_scene.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"

namespace {

namespace sc = corvane::scene;
namespace ta = corvane::trainaes;
namespace es = corvane::aec_scene;
using sc::Signal;

constexpr int kFrames = 512;
constexpr int kMics = 6;
constexpr int kRefs = 2;
constexpr double kSeconds = 16.0;
constexpr double kSkipSeconds = 4.0;  // echo rows: measured from here on
constexpr long kMaxLag = 4096;
constexpr uint32_t kFirstSeed = 2001;  // the trainer's held-out seeds
constexpr double kQuietSnrDb = 60.0;
constexpr double kNoisySnrDb = 5.0;
constexpr int kPathThreads = 4;

using corvane::aec_compare::NamedSystem;
using corvane::aec_compare::System;

// Every system hears the microphones as a board's 16-bit capture would: a loud echo clips.
int16_t Pcm(float x) { return static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, std::nearbyint(x)))); }

// The engine's chief channel after its stages, block by block, read from the engine between calls
// (what the calls leave in its buffers; nothing is changed but, on request, the output gate).
struct EngineTaps {
    Signal canceller;  // microphone 0 after the echo canceller (raw while the canceller rests)
    Signal beam;       // the chief beam before its post-filter
    Signal post;       // the chief beam after its post-filter
    Signal out;        // the chief channel of the output
};

// Without `taps` only the output is kept: the CPU row times the engine, not the copying of its stages.
EngineTaps RunEngineTaps(const ta::TrainScene& s, const std::string& model, bool gate = true, bool taps = true) {
    std::string ini;
    corvane::caeini::CaeIniText({{"nChiefBeam", std::to_string(s.p.chief_beam)}, {"aes_model", model}}, &ini);
    ivHandle h = nullptr;
    EngineTaps t;
    if (CAECreate(&h, ini.c_str()) != 0) return t;
    CAEEngine& e = static_cast<CAEHandleRecord*>(h)->engine;
    if (!gate) e.fEchoGate = 0.0f;
    std::vector<float> f(static_cast<size_t>(kFrames) * (kMics + kRefs));
    const size_t blocks = s.mics[0].size() / kFrames;
    t.out.reserve(blocks * kFrames);
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t i = 0; i < kFrames; ++i) {
            const size_t at = b * kFrames + i;
            for (int m = 0; m < kMics; ++m) f[i * (kMics + kRefs) + m] = Pcm(s.mics[m][at]);
            for (int r = 0; r < kRefs; ++r) f[i * (kMics + kRefs) + kMics + r] = s.refs[r][at];
        }
        ivPInt16 pcm = nullptr;
        ivInt16 n = 0, ch = 0;
        CAEAppendAudioData(h, f.data(), kFrames);
        CAERunStep(h, &pcm, &n, &ch);
        t.out.insert(t.out.end(), pcm + 3 * kFrames, pcm + 3 * kFrames + n);
        if (!taps) continue;
        // Step 1 leaves the block's two hops of canceller output in microphone 0's analysis window;
        // step 2 leaves the block's chief beam, before and after its post-filter, at the start of
        // the rows of its 1024-point windows.
        t.canceller.insert(t.canceller.end(), e.pStftIn, e.pStftIn + kFrames);
        t.beam.insert(t.beam.end(), e.pChiefIn1024, e.pChiefIn1024 + kFrames);
        const float* post = e.pChiefIn1024 + static_cast<size_t>(e.nExtraOut) * CAEEngine::kFft1024;
        t.post.insert(t.post.end(), post, post + kFrames);
    }
    CAEDel(h);
    return t;
}

Signal RunEngine(const ta::TrainScene& s, const std::string& model) { return RunEngineTaps(s, model, true, false).out; }

Signal RunSpeex(const ta::TrainScene& s) {
    const int hop = 256;
    const int filter = 4096;
    int rate = sc::kSampleRate;
    SpeexEchoState* echo = speex_echo_state_init(hop, filter);
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = speex_preprocess_state_init(hop, rate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    int on = 1;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    std::vector<int16_t> rec(hop), play(hop), res(hop);
    Signal out;
    out.reserve(s.mics[0].size());
    for (size_t at = 0; at + hop <= s.mics[0].size(); at += hop) {
        for (int i = 0; i < hop; ++i) {
            rec[i] = Pcm(s.mics[0][at + i]);
            play[i] = Pcm(s.refs[0][at + i]);
        }
        speex_echo_cancellation(echo, rec.data(), play.data(), res.data());
        speex_preprocess_run(pre, res.data());
        out.insert(out.end(), res.begin(), res.end());
    }
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    return out;
}

Signal RunWebrtc(const ta::TrainScene& s, bool beamformer) {
    const int mics = beamformer ? kMics : 1;
    webrtc::Config config;
    if (beamformer) {
        std::vector<webrtc::Point> geometry;
        for (int m = 0; m < kMics; ++m)
            geometry.emplace_back(static_cast<float>(sc::kArrayRadius * std::cos(m * M_PI / 3.0)),
                                  static_cast<float>(sc::kArrayRadius * std::sin(m * M_PI / 3.0)), 0.0f);
        config.Set<webrtc::Beamforming>(new webrtc::Beamforming(
            true, geometry, webrtc::SphericalPointf(static_cast<float>(s.p.talker_az * M_PI / 180.0), 0.0f, 1.0f)));
    }
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->high_pass_filter()->Enable(true);
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    const int hop = sc::kSampleRate / 100;
    const webrtc::StreamConfig in(sc::kSampleRate, mics), out1(sc::kSampleRate, 1), rev(sc::kSampleRate, 1);
    std::vector<std::vector<float>> cap(mics, std::vector<float>(hop));
    std::vector<float> ref(hop), dst(hop);
    std::vector<float*> capPtr(mics);
    for (int m = 0; m < mics; ++m) capPtr[m] = cap[m].data();
    std::vector<float*> dstPtr(mics);
    std::vector<std::vector<float>> dstAll(mics, std::vector<float>(hop));
    for (int m = 0; m < mics; ++m) dstPtr[m] = dstAll[m].data();
    float* refPtr = ref.data();
    Signal out;
    out.reserve(s.mics[0].size());
    for (size_t at = 0; at + hop <= s.mics[0].size(); at += hop) {
        for (int i = 0; i < hop; ++i) ref[i] = s.refs[0][at + i] / 32768.0f;
        apm->ProcessReverseStream(&refPtr, rev, rev, &refPtr);
        for (int m = 0; m < mics; ++m)
            for (int i = 0; i < hop; ++i) cap[m][i] = Pcm(s.mics[m][at + i]) / 32768.0f;
        apm->set_stream_delay_ms(0);
        apm->ProcessStream(capPtr.data(), in, out1, dstPtr.data());
        for (int i = 0; i < hop; ++i) out.push_back(dstAll[0][i] * 32768.0f);
    }
    return out;
}

double Power(const Signal& x, long b, long e) {
    double p = 0.0;
    for (long i = std::max(0L, b); i < std::min<long>(e, static_cast<long>(x.size())); ++i) p += double(x[i]) * x[i];
    return p;
}

double SiSdr(const Signal& est, const Signal& ref, long b, long e) {
    double rr = 0.0, er = 0.0;
    for (long i = b; i < e; ++i) {
        rr += double(ref[i]) * ref[i];
        er += double(est[i]) * ref[i];
    }
    if (rr <= 0.0) return 0.0;
    const double a = er / rr;
    double num = 0.0, den = 0.0;
    for (long i = b; i < e; ++i) {
        const double t = a * ref[i];
        num += t * t;
        den += (est[i] - t) * (est[i] - t);
    }
    return 10.0 * std::log10((num + 1e-9) / (den + 1e-9));
}

struct Span {
    long b = 0, e = 0;
};

// A system's output smears the start of what follows a stretch back into it (a 1024-point window
// is 64 ms, and alignment to the talker is within a few milliseconds): counted to its very end, the
// loudspeaker-only stretch before the talker took the talker's first syllable for residual echo,
// and where the echo itself was gone that syllable set the scene's echo figure.
constexpr double kStretchEndMargin = 0.1;

Span StretchSpan(const ta::TrainScene& s, const char* kind, int which = 0, double skip_from = 0.0) {
    int seen = 0;
    for (const sc::Stretch& st : s.stretches) {
        if (st.kind != kind) continue;
        if (seen++ != which) continue;
        const double b = std::max(st.begin_s + 0.5, skip_from);
        const double e = std::max(b, st.end_s - kStretchEndMargin);
        return {static_cast<long>(b * sc::kSampleRate), static_cast<long>(e * sc::kSampleRate)};
    }
    return {};
}

ta::TrainScene Scene(uint32_t seed, bool hard, double snr) {
    ta::SceneParams p = ta::DrawParams(seed, kSeconds);
    p.snr_db = snr;
    p.echo_db = 6.0;
    p.clip_level = hard ? 0.8 : 0.0;
    p.path_change_s = hard ? 0.5 * kSeconds : 0.0;
    return ta::MakeScene(p, {}, {});
}

struct Row {
    double linear = 0, dt = 0, snrGain = 0, talkerDb = 0, siSdr = 0;
    // The hard scenes' echo removed as energies pooled over the scenes, an output counted at least as a
    // 16-bit output's rounding; with the median and the worst scene.
    double hard = 0, hardMedian = 0, hardWorst = 0;
    // Each scene's echo removed, linear and hard in turn: a linear scene whose output falls silent
    // counts about 150 dB and leads the mean, so the table lists them too.
    std::vector<double> echoByScene;
};

// The parts of the scene at the microphones: mixture less talker, mixture less echo+noise.
sc::Channels Minus(const sc::Channels& a, const sc::Channels& b) {
    sc::Channels d = a;
    sc::AddScaled(d, b, -1.0);
    return d;
}

Row Measure(const System& run, int scenes) {
    Row r;
    es::Pooled hardPooled;
    std::vector<double> hardDb;
    for (int k = 0; k < scenes; ++k) {
        const uint32_t seed = kFirstSeed + static_cast<uint32_t>(k);
        for (int hard = 0; hard < 2; ++hard) {
            ta::TrainScene s = Scene(seed, hard != 0, kQuietSnrDb);
            const Signal out = run(s);
            const long lag = corvane::demo::FindLag(out, s.talker_mics[0], kMaxLag);
            const Signal y = es::Aligned(out, lag, s.mics[0].size());
            const Span fe = StretchSpan(s, sc::kStretchFarEnd, 1, kSkipSeconds);
            if (hard) {
                const es::Pooled left = es::Removed(s.mics[0], y, size_t(fe.b), size_t(fe.e));
                hardPooled.Add(left);
                hardDb.push_back(left.Db());
                r.echoByScene.push_back(left.Db());
                continue;
            }
            const double erle = 10.0 * std::log10(Power(s.mics[0], fe.b, fe.e) / (Power(y, fe.b, fe.e) + 1e-3));
            r.linear += erle / scenes;
            r.echoByScene.push_back(erle);
            // Double talk: the echo's and the talker's parts of the output, each as the output of the
            // mixture less the output of the scene without that part.
            ta::TrainScene noEcho = s, noTalker = s;
            noEcho.mics = s.talker_mics;
            noTalker.mics = Minus(s.mics, s.talker_mics);
            const Signal yNoEcho = es::Aligned(run(noEcho), lag, s.mics[0].size());
            const Signal yNoTalker = es::Aligned(run(noTalker), lag, s.mics[0].size());
            Signal echoPart(y.size()), talkerPart(y.size());
            for (size_t i = 0; i < y.size(); ++i) {
                echoPart[i] = y[i] - yNoEcho[i];
                talkerPart[i] = y[i] - yNoTalker[i];
            }
            const Span dt = StretchSpan(s, sc::kStretchDoubleTalk);
            const Signal echoMic = Minus(s.mics, s.talker_mics)[0];
            r.dt += 10.0 * std::log10(Power(echoMic, dt.b, dt.e) / (Power(echoPart, dt.b, dt.e) + 1e-3)) / scenes;
            const double talkerIn = Power(s.talker_mics[0], dt.b, dt.e);
            r.talkerDb += 10.0 * std::log10((Power(talkerPart, dt.b, dt.e) + 1e-3) / talkerIn) / scenes;
            r.siSdr += SiSdr(talkerPart, s.talker_mics[0], dt.b, dt.e) / scenes;
        }
        // SNR at 5 dB over the talker-only stretch, parts as above.
        ta::TrainScene s = Scene(seed, false, kNoisySnrDb);
        const Signal out = run(s);
        const long lag = corvane::demo::FindLag(out, s.talker_mics[0], kMaxLag);
        const Signal y = es::Aligned(out, lag, s.mics[0].size());
        ta::TrainScene noTalker = s;
        noTalker.mics = Minus(s.mics, s.talker_mics);
        const Signal yNoTalker = es::Aligned(run(noTalker), lag, s.mics[0].size());
        const Span t = StretchSpan(s, sc::kStretchTalker);
        double talkOut = 0, restOut = 0;
        for (long i = t.b; i < t.e; ++i) {
            const double tp = double(y[i]) - yNoTalker[i];
            talkOut += tp * tp;
            restOut += double(yNoTalker[i]) * yNoTalker[i];
        }
        const Signal restMic = Minus(s.mics, s.talker_mics)[0];
        const double snrIn = 10.0 * std::log10(Power(s.talker_mics[0], t.b, t.e) / Power(restMic, t.b, t.e));
        const double snrOut = 10.0 * std::log10((talkOut + 1e-3) / (restOut + 1e-3));
        r.snrGain += (snrOut - snrIn) / scenes;
    }
    r.hard = hardPooled.Db();
    r.hardMedian = es::Median(hardDb);
    r.hardWorst = *std::min_element(hardDb.begin(), hardDb.end());
    return r;
}

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds per second of audio of each system on one quiet scene, the best of kCpuRounds runs
// each (negative where a system failed). The systems take turns, a run each per round, so that
// load from elsewhere that comes and goes during the measurement falls on all of them alike.
constexpr int kCpuRounds = 5;
std::vector<double> CpuPerSecond(const std::vector<const System*>& runs) {
    const ta::TrainScene s = Scene(kFirstSeed, false, kQuietSnrDb);
    std::vector<double> best(runs.size(), 1e30);
    for (int round = 0; round < kCpuRounds; ++round) {
        for (size_t i = 0; i < runs.size(); ++i) {
            if (best[i] < 0) continue;
            const double before = ProcessCpuSeconds();
            const Signal out = (*runs[i])(s);
            const double spent = ProcessCpuSeconds() - before;
            best[i] = out.empty() ? -1.0 : std::min(best[i], spent);
        }
    }
    const double seconds = static_cast<double>(s.mics[0].size()) / sc::kSampleRate;
    for (double& b : best)
        if (b > 0) b /= seconds;
    return best;
}

// ---- Double talk, stage by stage

constexpr double kDtSeconds = 20.0;
constexpr double kDtEchoDb = 6.0;  // unless --echo
constexpr double kDtClip = 0.8;    // the saturating loudspeaker: as the hard scene's
constexpr double kPlayedRms = 3000.0;
// Voices and texts: the talker speaks Mandarin in the wake-word trainer's held-out test voices, the
// loudspeaker English and Mandarin in the variants of espeak-ng's Klatt synthesiser; no trainer
// speaks with either.
const char* const kTalkerVoices[] = {"cmn-latn-pinyin+m7", "cmn-latn-pinyin+f4", "cmn-latn-pinyin+Annie",
                                     "cmn-latn-pinyin+Mike", "cmn-latn-pinyin+edward"};
const char* const kSpeakerVoices[] = {"en-us+klatt4", "cmn-latn-pinyin+klatt2", "en+klatt6", "cmn-latn-pinyin+klatt5",
                                      "en-us+klatt3"};
const char* const kTalkerLines[] = {"请把客厅的灯调暗一点",   "明天早上七点叫我起床", "今天下午会不会下雨",
                                    "帮我把音量调小一些",     "我想听一首安静的歌",   "厨房的温度现在是多少",
                                    "提醒我晚上给妈妈打电话", "下一首换成轻音乐吧"};
const char* const kSpeakerLines[] = {"The weather tomorrow will be cloudy with a light breeze from the west.",
                                     "好的，已经为你设置了明天早上七点的闹钟。",
                                     "Here is the news: the city council met this morning to discuss the new bridge.",
                                     "现在为你播放一首轻松的音乐，祝你有个愉快的下午。",
                                     "Traffic on the ring road is heavy, expect about twenty minutes of delay.",
                                     "今天的最高气温二十三度，最低气温十四度，空气质量良好。"};
const char* const kTuneTalkerLines[] = {"把空调温度调到二十六度", "打开卧室的窗帘",   "播放昨天没听完的故事",
                                        "今天的日程还有什么",     "把闹钟推迟十分钟", "查一下附近的超市几点关门",
                                        "给我讲一个简短的笑话",   "关掉阳台的灯"};
const char* const kTuneSpeakerLines[] = {"Your package has been delivered and is waiting at the front door.",
                                         "好的，客厅的空调已经调到二十六度。",
                                         "In sports, the home team won last night's match by two goals.",
                                         "这是今天的早间新闻，请注意出行安全。",
                                         "The recipe needs two cups of flour, one egg and a pinch of salt.",
                                         "明天有小雨，出门记得带伞，气温十五到二十度。"};

// The double-talk table's scenes of one set: scene k takes seed first + k, the talker's voice shift + k,
// and the music generator's piece of seed musicSeed + k in style shift + k.
struct DtSet {
    uint32_t first;
    int shift;
    std::vector<const char*> talkerLines, speakerLines;
    uint32_t musicSeed;
    const char* name;  // beside the seeds in the table's head
};

DtSet MakeDtSet(bool tune) {
    if (!tune)
        return {kFirstSeed,
                0,
                {std::begin(kTalkerLines), std::end(kTalkerLines)},
                {std::begin(kSpeakerLines), std::end(kSpeakerLines)},
                5001,
                ""};
    return {ta::kDtTuneFirst,
            2,
            {std::begin(kTuneTalkerLines), std::end(kTuneTalkerLines)},
            {std::begin(kTuneSpeakerLines), std::end(kTuneSpeakerLines)},
            5101,
            " (tuning set)"};
}

// Lines spoken in turn by the voices (one voice per line, rates 140-190 words per minute), 0.1-0.4 s
// apart, at an active rms of `rms`, until `seconds` are filled; empty without the speech synthesiser.
Signal Spoken(const std::vector<const char*>& voices, const std::vector<const char*>& lines, double seconds, double rms,
              uint32_t seed) {
    Signal out;
#ifdef CORVANE_SPEECH_SYNTH
    std::mt19937 rng(seed);
    char dir[] = "/tmp/suppression_report.XXXXXX";
    if (mkdtemp(dir) == nullptr) return out;
    const std::string text = std::string(dir) + "/line.txt", prefix = std::string(dir) + "/said";
    const size_t need = static_cast<size_t>(seconds * sc::kSampleRate);
    for (size_t k = 0; out.size() < need && k < 1000; ++k) {
        FILE* f = std::fopen(text.c_str(), "w");
        if (f == nullptr) break;
        std::fprintf(f, "%s\n", lines[(seed + k) % lines.size()]);
        std::fclose(f);
        const std::string cmd = std::string(CORVANE_SPEECH_SYNTH) + " '" + voices[k % voices.size()] + "' " +
                                std::to_string(140 + rng() % 51) + " " + std::to_string(30 + rng() % 41) + " " + text +
                                " " + prefix + " >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "suppression_report: failed: %s\n", cmd.c_str());
            break;
        }
        FILE* raw = std::fopen((prefix + "_0.raw").c_str(), "rb");
        if (raw == nullptr) break;
        int16_t v;
        while (std::fread(&v, sizeof v, 1, raw) == 1) out.push_back(v);
        std::fclose(raw);
        out.resize(out.size() + sc::kSampleRate / 10 + rng() % (sc::kSampleRate * 3 / 10), 0.0f);
    }
    std::remove(text.c_str());
    std::remove((prefix + "_0.raw").c_str());
    std::remove((prefix + "_0.lab").c_str());
    rmdir(dir);
    if (out.size() < need) return Signal();
    out.resize(need);
    const double r = es::ActiveRms(out);
    for (float& v : out) v = static_cast<float>(v * rms / r);
#else
    (void)voices, (void)lines, (void)seconds, (void)rms, (void)seed;
#endif
    return out;
}

// Scene k's music: the file of --music, or the music generator's piece in a measure-only style,
// seeds that no trainer takes; empty when neither can be had.
Signal Music(const std::string& path, const DtSet& set, int k) {
    std::string file = path;
    char dir[] = "/tmp/suppression_report.XXXXXX";
    const bool made = file.empty();
    if (made) {
#ifdef CORVANE_GEN_MUSIC
        static const char* const kStyles[] = {"bossa", "march", "waltz"};
        if (mkdtemp(dir) == nullptr) return Signal();
        file = std::string(dir) + "/music.wav";
        const std::string cmd = std::string(CORVANE_PYTHON) + " " + CORVANE_GEN_MUSIC + " render --style " +
                                kStyles[(set.shift + k) % 3] + " --seed " + std::to_string(set.musicSeed + k) +
                                " --seconds " + std::to_string(static_cast<int>(kDtSeconds)) + " " + file +
                                " >/dev/null";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "suppression_report: failed: %s\n", cmd.c_str());
#else
        return Signal();
#endif
    }
    sc::Channels ch;
    const bool read = sc::ReadWav16(file, &ch) && ch.size() == 1 && !ch[0].empty();
    if (made) {
        std::remove(file.c_str());
        rmdir(dir);
    }
    if (!read) return Signal();
    const double r = es::ActiveRms(ch[0]);
    for (float& v : ch[0]) v = static_cast<float>(v * kPlayedRms / std::max(r, 1e-9));
    return ch[0];
}

enum DtKind { kDtSpeech, kDtSaturating, kDtMusic, kDtKinds };
const char* const kDtKindNames[kDtKinds] = {"speech", "speech, saturating", "music"};

struct DtScene {
    ta::TrainScene scene;  // what the systems take
    std::vector<es::SampleSpan> farOnly, doubleTalk;
    Signal restMic;  // echo and noise at mic 0
};

// The set's double-talk scene k: the rooms and angles its seed draws for the first table.
DtScene MakeDt(const DtSet& set, int k, DtKind kind, const std::string& musicPath, double echoDb) {
    const uint32_t seed = set.first + static_cast<uint32_t>(k);
    const ta::SceneParams p = ta::DrawParams(seed, kDtSeconds);
    std::vector<const char*> speakers(std::begin(kSpeakerVoices), std::end(kSpeakerVoices));
    std::rotate(speakers.begin(), speakers.begin() + set.shift % speakers.size(), speakers.end());
    es::DoubleTalkSpec spec;
    spec.seconds = kDtSeconds;
    spec.talker = Spoken({kTalkerVoices[(set.shift + k) % 5]}, set.talkerLines, kDtSeconds, kPlayedRms, seed);
    spec.played = kind == kDtMusic ? Music(musicPath, set, k)
                                   : Spoken(speakers, set.speakerLines, kDtSeconds, kPlayedRms, seed + 500);
    spec.echo_db = echoDb;
    spec.snr_db = kQuietSnrDb;
    spec.clip = kind == kDtSaturating ? kDtClip : 0.0;
    spec.talker_az = p.talker_az;
    spec.talker_t60 = p.talker_t60;
    spec.speaker_az = p.speaker_az;
    spec.echo_t60 = p.echo_t60;
    spec.seed = seed;
    DtScene d;
    if (spec.talker.empty() || spec.played.empty()) return d;
    es::DoubleTalkScene dt = es::MakeDoubleTalkScene(spec);
    d.scene.p = p;
    d.scene.mics = dt.mics;
    d.scene.talker_mics = dt.talker_mics;
    d.scene.refs = dt.refs;
    d.farOnly = dt.far_only;
    d.doubleTalk = dt.double_talk;
    d.restMic = Minus(dt.mics, dt.talker_mics)[0];
    return d;
}

// A system's signals after its stages; the last is its output.
using Tapped = std::function<std::vector<Signal>(const ta::TrainScene&)>;

struct DtFigures {
    double off = 0, kept = 0, offDt = 0, keptQuiet = 0;
};

// Each tap of `run` on the scene, aligned by its lag on the talker alone with nothing playing (the same
// scene without the loudspeaker's echo, its references and the noise), which also gives the talker kept
// when nothing plays.
std::vector<DtFigures> MeasureDt(const Tapped& run, const DtScene& d) {
    const ta::TrainScene& s = d.scene;
    const size_t n = s.mics[0].size();
    ta::TrainScene quiet = s;
    quiet.mics = s.talker_mics;
    for (Signal& r : quiet.refs) std::fill(r.begin(), r.end(), 0.0f);
    const std::vector<Signal> taps = run(s), quietTaps = run(quiet);
    std::vector<DtFigures> out;
    for (size_t t = 0; t < taps.size(); ++t) {
        const long lag = corvane::demo::FindLag(quietTaps[t], s.talker_mics[0], kMaxLag);
        const Signal y = es::Aligned(taps[t], lag, n);
        DtFigures f;
        double in = 0, left = 0;
        size_t span = 0;
        for (const es::SampleSpan& sp : d.farOnly) {
            in += Power(s.mics[0], long(sp.begin), long(sp.end));
            left += Power(y, long(sp.begin), long(sp.end));
            span += sp.end - sp.begin;
        }
        f.off = 10.0 * std::log10(in / (left + es::kRoundingPower * static_cast<double>(span)));
        const es::CoherentParts c = es::CoherentPart(y, s.talker_mics[0], d.doubleTalk);
        f.kept = 10.0 * std::log10((c.coherent + 1e-3) / c.reference);
        f.offDt = 10.0 * std::log10(es::StftEnergy(d.restMic, d.doubleTalk) / (c.rest + 1e-3));
        const es::CoherentParts q = es::CoherentPart(es::Aligned(quietTaps[t], lag, n), s.talker_mics[0], d.doubleTalk);
        f.keptQuiet = 10.0 * std::log10((q.coherent + 1e-3) / q.reference);
        out.push_back(f);
    }
    return out;
}

void DoubleTalkTable(const DtSet& set, const std::string& model, const std::string& only, const std::string& musicPath,
                     int scenes, double echoDb) {
    struct Named {
        const char* name;
        std::vector<const char*> stages;
        Tapped run;
    };
    auto one = [](std::function<Signal(const ta::TrainScene&)> f) {
        return [f](const ta::TrainScene& s) { return std::vector<Signal>{f(s)}; };
    };
    const std::vector<Named> systems = {
        {"engine + model",
         {"canceller (mic 0)", "beam, before post", "post-filter", "neural stage", "output (gated)"},
         [&](const ta::TrainScene& s) {
             EngineTaps t = RunEngineTaps(s, model);
             Signal neural = RunEngineTaps(s, model, false).out;
             return std::vector<Signal>{t.canceller, t.beam, t.post, neural, t.out};
         }},
        {"engine, no model", {"output"}, one([](const ta::TrainScene& s) { return RunEngine(s, ""); })},
        {"SpeexDSP AEC+pre", {"output"}, one(RunSpeex)},
        {"WebRTC AEC+NS", {"output"}, one([](const ta::TrainScene& s) { return RunWebrtc(s, false); })},
        {"WebRTC 6-mic beam", {"output"}, one([](const ta::TrainScene& s) { return RunWebrtc(s, true); })},
    };
    std::printf(
        "\ndouble talk: spoken talker over a loudspeaker playing throughout, echo %+.0f dB over the talker's "
        "direct sound at mic 0, %.0f s scenes %u..%u%s; dB, mean over scenes\n",
        echoDb, kDtSeconds, set.first, set.first + static_cast<uint32_t>(scenes) - 1, set.name);
    std::printf("%-38s", "system, stage");
    for (int k = 0; k < kDtKinds; ++k) std::printf(" | %-26s", kDtKindNames[k]);
    std::printf(" | %-8s\n%-38s", "nothing", "");
    for (int k = 0; k < kDtKinds; ++k) std::printf(" | %8s %8s %8s", "off", "kept", "off dt");
    std::printf(" | %8s\n", "kept");
    std::vector<std::vector<DtScene>> dts(kDtKinds);
    for (int k = 0; k < kDtKinds; ++k)
        for (int i = 0; i < scenes; ++i) {
            DtScene d = MakeDt(set, i, DtKind(k), musicPath, echoDb);
            if (d.scene.mics.empty()) break;
            dts[k].push_back(std::move(d));
        }
    for (const Named& n : systems) {
        if (std::string(n.name).compare(0, only.size(), only) != 0) continue;
        std::vector<std::vector<DtFigures>> mean(kDtKinds, std::vector<DtFigures>(n.stages.size()));
        for (int k = 0; k < kDtKinds; ++k)
            for (const DtScene& d : dts[k]) {
                const std::vector<DtFigures> f = MeasureDt(n.run, d);
                for (size_t t = 0; t < f.size() && t < n.stages.size(); ++t) {
                    mean[k][t].off += f[t].off / dts[k].size();
                    mean[k][t].kept += f[t].kept / dts[k].size();
                    mean[k][t].offDt += f[t].offDt / dts[k].size();
                    mean[k][t].keptQuiet += f[t].keptQuiet / dts[k].size();
                }
            }
        for (size_t t = 0; t < n.stages.size(); ++t) {
            std::printf("%-38s", (std::string(n.name) + ", " + n.stages[t]).c_str());
            for (int k = 0; k < kDtKinds; ++k) {
                if (dts[k].empty())
                    std::printf(" | %8s %8s %8s", "-", "-", "-");
                else
                    std::printf(" | %8.1f %8.1f %8.1f", mean[k][t].off, mean[k][t].kept, mean[k][t].offDt);
            }
            // The talker and rooms are the same for every kind of playback.
            if (dts[kDtSpeech].empty())
                std::printf(" | %8s\n", "-");
            else
                std::printf(" | %8.1f\n", mean[kDtSpeech][t].keptQuiet);
        }
        std::fflush(stdout);
    }
    if (dts[kDtSpeech].empty()) std::printf("(no spoken material: the build has no speech_synth)\n");
    if (dts[kDtMusic].empty()) std::printf("(no music: --music WAV, or fluidsynth for tools/gen_music)\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* const kUsage =
        "usage: suppression_report [--scenes N] [--model FILE] [--only PREFIX] [--music WAV] [--echo DB] "
        "[--table all|side|dt|path] [--set tune|measure] [--cpu]\n";
    int scenes = 3;
    bool scenesGiven = false, setGiven = false;
    ta::SceneSet set = ta::SceneSet::kTune;
    std::string model = CORVANE_AES_MODEL;
    std::string only, music, table = "all";
    double echoDb = kDtEchoDb;
    bool cpu = false;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--cpu") == 0) {
            cpu = true;
            --i;
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, kUsage);
            return 2;
        } else if (std::strcmp(argv[i], "--scenes") == 0) {
            scenes = std::max(1, std::atoi(argv[i + 1]));
            scenesGiven = true;
        } else if (std::strcmp(argv[i], "--model") == 0) {
            model = argv[i + 1];
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        } else if (std::strcmp(argv[i], "--music") == 0) {
            music = argv[i + 1];
        } else if (std::strcmp(argv[i], "--echo") == 0) {
            char* end = nullptr;
            echoDb = std::strtod(argv[i + 1], &end);
            if (end == argv[i + 1] || *end != '\0' || echoDb < -40.0 || echoDb > 30.0) {
                std::fprintf(stderr, "suppression_report: --echo wants dB from -40 to 30, not \"%s\"\n", argv[i + 1]);
                return 2;
            }
        } else if (std::strcmp(argv[i], "--table") == 0 &&
                   (!std::strcmp(argv[i + 1], "all") || !std::strcmp(argv[i + 1], "side") ||
                    !std::strcmp(argv[i + 1], "dt") || !std::strcmp(argv[i + 1], "path"))) {
            table = argv[i + 1];
        } else if (std::strcmp(argv[i], "--set") == 0 &&
                   (!std::strcmp(argv[i + 1], "tune") || !std::strcmp(argv[i + 1], "measure"))) {
            set = std::strcmp(argv[i + 1], "tune") == 0 ? ta::SceneSet::kTune : ta::SceneSet::kMeasure;
            setGiven = true;
        } else {
            std::fprintf(stderr, kUsage);
            return 2;
        }
    }
    const std::vector<NamedSystem> systems = {
        {"engine + model", [&](const ta::TrainScene& s) { return RunEngine(s, model); }},
        {"engine, no model", [](const ta::TrainScene& s) { return RunEngine(s, ""); }},
        {"SpeexDSP AEC+pre", RunSpeex},
        {"WebRTC AEC+NS", [](const ta::TrainScene& s) { return RunWebrtc(s, false); }},
        {"WebRTC 6-mic beam", [](const ta::TrainScene& s) { return RunWebrtc(s, true); }},
    };
    if (cpu) {
        std::printf(
            "CPU per second of audio, scene %u (%.0f s), best of %d runs in turn; ratio to the WebRTC "
            "beamformer\n",
            kFirstSeed, kSeconds, kCpuRounds);
        std::printf("%-20s %14s %8s\n", "system", "ms CPU per s", "ratio");
        std::vector<const NamedSystem*> chosen;
        std::vector<const System*> runs;
        for (const NamedSystem& n : systems) {
            if (std::string(n.name).compare(0, only.size(), only) != 0) continue;
            chosen.push_back(&n);
            runs.push_back(&n.run);
        }
        const std::vector<double> spent = CpuPerSecond(runs);
        std::vector<std::pair<const char*, double>> costs;
        double beam = 0.0;
        for (size_t i = 0; i < chosen.size(); ++i) {
            costs.emplace_back(chosen[i]->name, spent[i]);
            if (std::strcmp(chosen[i]->name, "WebRTC 6-mic beam") == 0) beam = spent[i];
        }
        for (const auto& c : costs) {
            if (c.second < 0) {
                std::printf("%-20s %14s\n", c.first, "failed");
            } else if (beam > 0) {
                std::printf("%-20s %14.1f %8.2f\n", c.first, 1e3 * c.second, c.second / beam);
            } else {
                std::printf("%-20s %14.1f %8s\n", c.first, 1e3 * c.second, "-");
            }
        }
        return 0;
    }
    if (table == "path") {
        std::vector<NamedSystem> chosen;
        for (const NamedSystem& n : systems)
            if (std::string(n.name).compare(0, only.size(), only) == 0) chosen.push_back(n);
        corvane::aec_compare::PathTable(chosen, set, scenesGiven ? scenes : 0, kPathThreads);
        return 0;
    }
    if (table != "dt") {
        std::printf("held-out scenes %u..%u, %.0f s each; dB, mean over scenes (echo hard: pooled, median, worst)\n",
                    kFirstSeed, kFirstSeed + static_cast<uint32_t>(scenes) - 1, kSeconds);
        std::printf("%-20s %12s %12s %8s %8s %12s %12s %12s %14s\n", "system", "echo linear", "echo hard", "median",
                    "worst", "echo dt", "snr gain", "talker dB", "talker SI-SDR");
        for (const NamedSystem& n : systems) {
            if (std::string(n.name).compare(0, only.size(), only) != 0) continue;
            const Row r = Measure(n.run, scenes);
            std::printf("%-20s %12.1f %12.1f %8.1f %8.1f %12.1f %12.1f %12.2f %14.1f\n", n.name, r.linear, r.hard,
                        r.hardMedian, r.hardWorst, r.dt, r.snrGain, r.talkerDb, r.siSdr);
            std::printf("%-20s", "  per scene");
            for (size_t i = 0; i + 1 < r.echoByScene.size(); i += 2)
                std::printf(" %.1f / %.1f%s", r.echoByScene[i], r.echoByScene[i + 1],
                            i + 2 < r.echoByScene.size() ? "," : "");
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    if (table != "side") {
        const bool tune = setGiven && set == ta::SceneSet::kTune;
        DoubleTalkTable(MakeDtSet(tune), model, only, music,
                        tune ? std::min(scenes, static_cast<int>(ta::kDtTuneScenes)) : scenes, echoDb);
    }
    return 0;
}
