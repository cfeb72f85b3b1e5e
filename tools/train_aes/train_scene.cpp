// The training recipe's scenes.
#include "train_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "scene_split.h"

namespace corvane::trainaes {
namespace {

namespace sc = corvane::scene;

// Draws a training scene from a seed and renders it. DrawParams turns the seed into a SceneParams;
// MakeScene lays out the stretches, fits and gates the talker's and loudspeaker's signals, then
// adds echo and noise to the talker's microphone signals. The talker's level at mic 0 is the
// yardstick for both, so it is measured before either is scaled. Results depend on the order of
// the draws and on the seed offsets, one for each random part.
constexpr double kTalkerRms = 3000.0;
constexpr double kSpeakerRms = 3000.0;
constexpr size_t kMaxTaps = 8192;

// Where the stretches end, as fractions of the scene (as in the stretch scene of the tests).
struct Layout {
    double end;
    const char* kind;
};
constexpr Layout kLayout[] = {{0.30, sc::kStretchFarEnd},
                              {0.42, sc::kStretchQuiet},
                              {0.65, sc::kStretchTalker},
                              {0.80, sc::kStretchFarEnd},
                              {1.00, sc::kStretchDoubleTalk}};
// The loudspeaker playing throughout: the same places, with the loudspeaker in each.
constexpr Layout kThroughout[] = {{0.30, sc::kStretchFarEnd},
                                  {0.42, sc::kStretchFarEnd},
                                  {0.65, sc::kStretchDoubleTalk},
                                  {0.80, sc::kStretchFarEnd},
                                  {1.00, sc::kStretchDoubleTalk}};

bool Active(const std::string& kind, bool talker) {
    if (kind == sc::kStretchDoubleTalk) return true;
    return talker ? kind == sc::kStretchTalker : kind == sc::kStretchFarEnd;
}

void Gate(Signal& s, const std::vector<sc::Stretch>& stretches, bool talker) {
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / sc::kSampleRate;
        bool on = false;
        // Stretches are half-open, so a sample on a boundary belongs to the later one; a sample
        // outside them all is silenced.
        for (const sc::Stretch& st : stretches)
            if (t >= st.begin_s && t < st.end_s) on = Active(st.kind, talker);
        if (!on) s[i] = 0.0f;
    }
}

// `src` looped to n samples at the given rms (of its non-silent part).
Signal Fit(const Signal& src, size_t n, double rms, uint32_t seed) {
    Signal s = src.empty() ? sc::SpeechLike(n, seed, rms) : Signal(n, 0.0f);
    if (!src.empty()) {
        for (size_t i = 0; i < n; ++i) s[i] = src[i % src.size()];
    }
    double acc = 0.0;
    size_t count = 0;
    for (float v : s)
        if (std::fabs(v) > 1.0f) {
            // Samples within +-1 count as pauses and do not pull the rms down. A signal with
            // nothing louder stays unscaled, so src has to be on the 16-bit scale.
            acc += double(v) * v;
            ++count;
        }
    if (count > 0) {
        const double g = rms / std::sqrt(acc / double(count));
        for (float& v : s) v = float(v * g);
    }
    return s;
}

size_t Taps(double t60) { return std::min<size_t>(kMaxTaps, size_t(t60 * sc::kSampleRate)); }

}  // namespace

// Follows x while x is small and levels off towards +-limit: a limit of 2400 turns 3000 into about
// 2036. The limit is a divisor and must not be 0.
Signal SoftClip(const Signal& x, double limit) {
    Signal y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = float(limit * std::tanh(double(x[i]) / limit));
    return y;
}

SceneParams DrawParams(uint32_t seed, double seconds, bool path_scenes) {
    std::mt19937 rng(seed * 2654435761u + 12345u);
    auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    SceneParams p;
    p.seed = seed;
    p.seconds = seconds;
    p.talker_az = uni(0.0, 360.0);
    p.talker_t60 = uni(0.1, 0.6);
    p.speaker_az = uni(0.0, 360.0);
    p.speaker_az2 = uni(0.0, 360.0);
    p.echo_t60 = uni(0.1, 0.6);
    p.echo_db = uni(-5.0, 10.0);
    // Half the scenes saturate the loudspeaker, from gentle to hard.
    p.clip_level = uni(0.0, 1.0) < 0.5 ? uni(0.6, 2.0) : 0.0;
    // Most scenes move the echo path once, inside the talker's or the second far-end stretch.
    p.path_change_s = uni(0.0, 1.0) < 0.7 ? seconds * uni(0.45, 0.78) : 0.0;
    p.snr_db = uni(-5.0, 20.0);
    p.point_noise_share = uni(0.0, 1.0) < 0.5 ? uni(0.2, 0.8) : 0.0;
    p.point_noise_az = uni(0.0, 360.0);
    // The nearest of six directions 60 degrees apart: 340 / 60 rounds to 6, which wraps to beam 0.
    p.chief_beam = int(std::lround(p.talker_az / 60.0)) % 6;
    p.talker_gain_db = uni(-6.0, 6.0);
    p.pink_noise = uni(0.0, 1.0) < 0.7;
    p.point_noise_speech = uni(0.0, 1.0) < 0.5;
    if (!path_scenes) return p;
    // Drawn after every draw above, so that a seed's other draws stay what they were without path scenes.
    // Every value is drawn whatever the seed becomes; the loudspeakers and rooms are the training side's.
    std::vector<SpeakerModel> models;
    for (SpeakerModel k : kSpeakerModels)
        if (!MeasureOnly(k)) models.push_back(k);
    const bool pathScene = uni(0.0, 1.0) < kPathSceneShare;
    // A draw of 3.7 among five models takes index 3, the one-sided clip. The min covers a draw
    // that rounds up to the upper bound, which would index past the end.
    const SpeakerModel model = models[std::min(models.size() - 1, size_t(uni(0.0, double(models.size()))))];
    const double level = uni(0.75, 1.5);
    const PathChange change = kPathChanges[std::min<size_t>(2, size_t(uni(0.0, 3.0)))];
    const bool inPause = uni(0.0, 1.0) < 0.5;
    // Inside the second far-end stretch, so that the new path plays alone before the double talk.
    const double changeS = seconds * uni(0.66, 0.78);
    const double pause = uni(0.8, 1.2), before = uni(0.3, 0.7);
    const double dist = uni(0.01, 0.03), below = uni(0.04, 0.06), dist2 = uni(0.01, 0.03), below2 = uni(0.04, 0.06);
    // echo_t60 is drawn up to 0.6 s and the shared band ends there, so the second test matters
    // only once either range is altered. Returning here leaves the ordinary draws in force.
    if (!pathScene || MeasureOnlyT60(p.echo_t60)) return p;
    p.path_scene = true;
    p.clip_level = 0.0;
    p.speaker = model;
    // The sigmoid needs no exception here, though its level is a fraction: measure-only models are
    // not in the list.
    p.speaker_level = level * DefaultLevel(model, kSpeakerRms);
    p.change = change;
    p.path_change_s = changeS;
    if (inPause) {
        p.pause_s = pause;
        p.pause_begin_s = changeS - before * pause;
    }
    p.speaker_dist = dist;
    p.speaker_below = below;
    p.speaker_dist2 = change == PathChange::kTail ? dist : dist2;
    p.speaker_below2 = change == PathChange::kTail ? below : below2;
    // speaker_az2 was drawn freely above, and only kMoved keeps that draw.
    if (change != PathChange::kMoved) p.speaker_az2 = p.speaker_az;
    return p;
}

TrainScene MakeScene(const SceneParams& params, const Signal& talker, const Signal& speaker) {
    TrainScene s;
    s.p = params;
    const SceneParams& p = s.p;
    const uint32_t seed = p.seed;
    const double seconds = p.seconds;
    const size_t n = size_t(seconds * sc::kSampleRate);
    double begin = 0.0;
    for (const Layout& l : p.throughout ? kThroughout : kLayout) {
        s.stretches.push_back(sc::Stretch{begin, l.end * seconds, l.kind});
        begin = l.end * seconds;
    }
    // Echo and noise are later set against the talker's level at mic 0, so this gain moves the
    // whole mix, not the talker alone.
    s.talker = Fit(talker, n, kTalkerRms * std::pow(10.0, p.talker_gain_db / 20.0), seed + 1);
    Gate(s.talker, s.stretches, true);
    Signal spk = Fit(speaker, n, kSpeakerRms, seed + 2);
    Gate(spk, s.stretches, false);
    // Cut before the references and the played signal are made, so that both fall silent together.
    if (p.pause_s > 0.0) {
        const size_t from = std::min(n, size_t(p.pause_begin_s * sc::kSampleRate));
        const size_t to = std::min(n, size_t((p.pause_begin_s + p.pause_s) * sc::kSampleRate));
        std::fill(spk.begin() + long(from), spk.begin() + long(to), 0.0f);
    }
    s.refs = Channels{spk, spk};

    s.talker_mics = sc::Reverberant(s.talker, p.talker_az, p.talker_t60, Taps(p.talker_t60), seed + 3);
    s.mics = s.talker_mics;

    const Signal played = p.path_scene         ? Play(p.speaker, spk, p.speaker_level)
                          : p.clip_level > 0.0 ? SoftClip(spk, p.clip_level * kSpeakerRms)
                                               : spk;
    // The second path keeps the first's direct sound where the point stays (the tail alone drawn anew).
    const sc::Loudspeaker first{p.speaker_az, p.speaker_dist, p.speaker_below};
    const sc::Loudspeaker second{p.speaker_az2, p.speaker_dist2, p.speaker_below2};
    Channels echo = sc::LoudspeakerEcho(played, first, p.echo_t60, Taps(p.echo_t60), seed + 4);
    // Both paths are rendered over the whole scene and joined at the change, so the second already
    // carries the tail of what was played before it.
    if (p.path_change_s > 0.0) {
        const Channels moved = sc::LoudspeakerEcho(played, second, p.echo_t60, Taps(p.echo_t60), seed + 5);
        const size_t at = std::min(n, size_t(p.path_change_s * sc::kSampleRate));
        for (int m = 0; m < sc::kMicCount; ++m) std::copy(moved[m].begin() + at, moved[m].end(), echo[m].begin() + at);
    }
    // Levels against the talker at mic 0 where it speaks alone.
    double level = 0.0;
    // Taken from talker_mics, which hold no echo. A throughout scene has no stretch with the
    // talker alone, so its first double talk serves. If level stays 0, echo and noise are added at
    // zero gain.
    for (const sc::Stretch& st : s.stretches)
        if (st.kind == (p.throughout ? sc::kStretchDoubleTalk : sc::kStretchTalker) && level == 0.0)
            level = sc::Rms(s.talker_mics[0], size_t(st.begin_s * sc::kSampleRate), size_t(st.end_s * sc::kSampleRate));
    double echoLevel = 0.0;
    // Only the first far-end stretch counts. Drawn changes come at 0.45 of the scene or later and
    // this stretch ends at 0.30, so the first path sets the gain for both.
    for (const sc::Stretch& st : s.stretches)
        if (st.kind == sc::kStretchFarEnd) {
            echoLevel = sc::Rms(echo[0], size_t(st.begin_s * sc::kSampleRate), size_t(st.end_s * sc::kSampleRate));
            break;
        }
    if (echoLevel > 0.0) sc::AddScaled(s.mics, echo, level * std::pow(10.0, p.echo_db / 20.0) / echoLevel);

    Channels noise = sc::DiffuseNoise(n, seed + 6, 1.0, p.pink_noise);
    const double diffuseRms = sc::Rms(noise[0]);
    // The energies share out to 1: a point share of 0.36 gives the diffuse part an amplitude of
    // 0.8 and the point source 0.6, and 0.64 + 0.36 = 1.
    for (Signal& ch : noise)
        for (float& v : ch) v = float(v * std::sqrt(1.0 - p.point_noise_share) / diffuseRms);
    if (p.point_noise_share > 0.0) {
        const Signal src = !p.point_noise_speech ? sc::PinkNoise(n, seed + 7, 1.0) : sc::SpeechLike(n, seed + 7, 1.0);
        const Channels point = sc::Reverberant(src, p.point_noise_az, p.talker_t60, Taps(p.talker_t60), seed + 8);
        sc::AddScaled(noise, point, std::sqrt(p.point_noise_share) / std::max(1e-9, sc::Rms(point[0])));
    }
    // Measured again on the mix, as the two parts need not add up to exactly 1. An snr_db of 20
    // puts the noise at a tenth of level.
    const double noiseRms = sc::Rms(noise[0]);
    if (noiseRms > 0.0) sc::AddScaled(s.mics, noise, level / (noiseRms * std::pow(10.0, p.snr_db / 20.0)));
    return s;
}

TrainScene MakeTrainScene(uint32_t seed, double seconds, const Signal& talker, const Signal& speaker, bool throughout,
                          bool path_scenes) {
    SceneParams p = DrawParams(seed, seconds, path_scenes);
    // Set after the draws, so a seed gives the same parameters in either layout.
    p.throughout = throughout;
    return MakeScene(p, talker, speaker);
}

std::string Describe(const SceneParams& p) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "seed=%u seconds=%.1f talker_az=%.1f talker_t60=%.2f speaker_az=%.1f speaker_az2=%.1f echo_t60=%.2f "
                  "echo_db=%.1f clip_level=%.2f path_change_s=%.2f snr_db=%.1f point_noise_share=%.2f "
                  "point_noise_az=%.1f chief_beam=%d%s",
                  p.seed, p.seconds, p.talker_az, p.talker_t60, p.speaker_az, p.speaker_az2, p.echo_t60, p.echo_db,
                  p.clip_level, p.path_change_s, p.snr_db, p.point_noise_share, p.point_noise_az, p.chief_beam,
                  p.throughout ? " throughout" : "");
    std::string out = line;
    if (p.path_scene)
        out += std::string(" path=") + PathChangeName(p.change) + (p.pause_s > 0.0 ? ",pause," : ",playing,") +
               SpeakerModelName(p.speaker);
    return out;
}

}  // namespace corvane::trainaes
