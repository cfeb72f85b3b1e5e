// The echo path change scenes.
#include "path_scene.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace corvane::trainaes {
namespace {

namespace sc = corvane::scene;

// Draws the parameters of scenes whose echo path changes and renders them into microphone,
// reference and talker signals. A set with an index, or the set's hard seed, fixes a PathParams,
// and MakePathScene works from that alone: reference speech, loudspeaker curve, two echo paths
// spliced at the change, noise, then the talker. Each random part has its own offset from the
// scene's seed, so switching the talker on leaves echo and noise as they were.
constexpr double kFullScale = 32768.0;
constexpr double kDrawnSeconds = 12.0;
constexpr double kHardSeconds = 16.0;

size_t Samples(double seconds) { return size_t(std::lround(seconds * sc::kSampleRate)); }

// Keeps the order of kSpeakerModels, since DrawPathParams picks by position: five models for
// tuning, seven for measuring.
std::vector<SpeakerModel> SetModels(SceneSet set) {
    std::vector<SpeakerModel> m;
    for (SpeakerModel k : kSpeakerModels)
        if (set == SceneSet::kMeasure || !MeasureOnly(k)) m.push_back(k);
    return m;
}

double Energy(const Signal& x) {
    double e = 0.0;
    for (float v : x) e += double(v) * v;
    return e;
}

// The loudspeaker's echo at the microphones, its direct sound and its room's tail apart.
struct EchoPath {
    Channels direct, tail;
};

// Only the whole echo and its direct part are rendered; the tail is their difference, so the two
// add up to the whole again, up to float rounding.
EchoPath PathEcho(const Signal& played, const sc::Loudspeaker& at, double t60, uint32_t seed) {
    EchoPath e;
    const Channels whole = sc::LoudspeakerEcho(played, at, t60, Samples(t60), seed, sc::kConverterLatency, &e.direct);
    e.tail = whole;
    sc::AddScaled(e.tail, e.direct, -1.0);
    return e;
}

}  // namespace

const char* PathChangeName(PathChange kind) {
    switch (kind) {
    case PathChange::kTail: return "tail";
    case PathChange::kAll: return "all";
    case PathChange::kMoved: return "moved";
    }
    return "?";
}

// 5 * 3 * 2 = 30 for tuning, 7 * 3 * 2 = 42 for measuring. DrawPathParams takes the index modulo
// each of the three counts, which meets every combination only while the number of models shares
// no factor with 3 or 2; six models would leave some out.
int PathCombinations(SceneSet set) { return int(SetModels(set).size()) * 3 * 2; }

PathParams DrawPathParams(SceneSet set, int index) {
    PathParams p;
    p.seed = Seeds(set).first + uint32_t(index);
    std::mt19937 rng(p.seed * 2654435761u + 777u);
    auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    // Every value is drawn whatever the combination, so that a scene's room stays when its turn changes.
    const double level = uni(0.75, 1.5), change = uni(6.0, 7.0), pause = uni(0.8, 1.2), before = uni(0.3, 0.7);
    const double az = uni(0.0, 360.0), dist = uni(0.01, 0.03), below = uni(0.04, 0.06);
    const double dist2 = uni(0.01, 0.03), below2 = uni(0.04, 0.06), turn = uni(90.0, 270.0);
    const double t60Shared = uni(kSharedT60[0], kSharedT60[1]);
    const double t60Only = uni(kMeasureOnlyT60[0], kMeasureOnlyT60[1]);
    const bool longRoom = uni(0.0, 1.0) < 0.5;
    p.tail_share = uni(0.3, 0.8);
    p.echo_dbfs = uni(-20.0, -15.0);
    p.noise_dbfs = uni(-65.0, -50.0);
    p.talker_az = uni(0.0, 360.0);
    p.talker_t60 = uni(0.2, 0.6);
    p.talker_after_s = uni(0.2, 0.9);
    p.talker_db = uni(-10.0, 0.0);

    const std::vector<SpeakerModel> models = SetModels(set);
    p.seconds = kDrawnSeconds;
    // Index 7 of the tuning set: 7 % 5 = 2 is the hard clip, 7 % 3 = 1 is kAll, and 7 is odd, so
    // the change falls in a pause.
    p.model = models[size_t(index) % models.size()];
    // The sigmoid's level is a fraction of the peak, so the drawn factor is kept off it: 1.5 * 0.8
    // = 1.2 would put the cut above the peak and cut nothing.
    p.model_level = p.model == SpeakerModel::kSigmoid ? DefaultLevel(p.model, kPathSpeakerRms)
                                                      : level * DefaultLevel(p.model, kPathSpeakerRms);
    p.change = kPathChanges[index % 3];
    p.change_s = change;
    if (index % 2 == 1) {
        p.pause_s = pause;
        // 30 to 70 % of the pause lies before the change, so the path switches while nothing
        // plays: change 6.5 s, pause 1.0 s and before 0.4 give a pause from 6.1 to 7.1 s.
        p.pause_begin_s = change - before * pause;
    }
    p.before = sc::Loudspeaker{az, dist, below};
    p.after = p.before;
    if (p.change != PathChange::kTail) {
        p.after.distance_m = dist2;
        p.after.below_m = below2;
    }
    if (p.change == PathChange::kMoved) p.after.azimuth_deg = std::fmod(az + turn, 360.0);
    p.echo_t60 = set == SceneSet::kMeasure && longRoom ? t60Only : t60Shared;
    return p;
}

PathParams HardPathParams(SceneSet set, SpeakerModel model) {
    PathParams p;
    p.seed = Seeds(set).hard;
    std::mt19937 rng(p.seed * 2654435761u + 777u);
    auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    p.seconds = kHardSeconds;
    p.model = model;
    p.model_level = DefaultLevel(model, kPathSpeakerRms);
    p.change = PathChange::kTail;
    p.change_s = 6.0;
    p.before = sc::Loudspeaker{uni(0.0, 360.0)};
    p.after = p.before;
    p.echo_t60 = 0.5;
    p.tail_share = 0.7;
    p.echo_dbfs = -17.0;
    p.noise_dbfs = -55.0;
    p.talker_az = uni(0.0, 360.0);
    return p;
}

PathScene MakePathScene(const PathParams& p, bool talker) {
    PathScene out;
    TrainScene& s = out.s;
    const size_t n = Samples(p.seconds);
    s.p.seed = p.seed;
    s.p.seconds = p.seconds;
    s.p.talker_az = p.talker_az;
    s.p.talker_t60 = p.talker_t60;
    s.p.speaker_az = p.before.azimuth_deg;
    s.p.speaker_az2 = p.after.azimuth_deg;
    s.p.echo_t60 = p.echo_t60;
    s.p.path_change_s = p.change_s;
    s.p.chief_beam = int(std::lround(p.talker_az / 60.0)) % 6;

    Signal spk = sc::SpeechLike(n, p.seed + 1, kPathSpeakerRms);
    const size_t pauseBegin = std::min(n, Samples(p.pause_begin_s)),
                 pauseEnd = std::min(n, Samples(p.pause_begin_s + p.pause_s));
    if (p.pause_s > 0.0) std::fill(spk.begin() + long(pauseBegin), spk.begin() + long(pauseEnd), 0.0f);
    s.refs = Channels{spk, spk};
    // A change inside the pause counts as heard when playback resumes: change 6.5 s, pause 6.1 to
    // 7.1 s gives 7.1.
    out.heard_s = p.pause_s > 0.0 ? std::max(p.change_s, p.pause_begin_s + p.pause_s) : p.change_s;

    const Signal played = Play(p.model, spk, p.model_level);
    EchoPath path = PathEcho(played, p.before, p.echo_t60, p.seed + 2);
    // The tail is scaled to its share of the first path's echo at mic 0, and the whole echo to its
    // level there; the second path takes the same gains.
    const double direct = Energy(path.direct[0]), tail = Energy(path.tail[0]);
    // Solves g^2 * tail / (direct + g^2 * tail) = share. With share 0.7, direct 3 and tail 12, g^2
    // is 7 / 12, the tail's energy becomes 7, and 7 / 10 is the share. The share must stay under
    // 1.
    const double tailGain = tail > 0.0 ? std::sqrt(p.tail_share / (1.0 - p.tail_share) * direct / tail) : 0.0;
    Signal first0 = path.direct[0];
    sc::AddScaled(first0, path.tail[0], tailGain);
    const double level = sc::Rms(first0);
    // -17 dBFS asks for an rms of 32768 * 10^(-0.85), about 4629. The level comes from the first
    // path over the whole scene, before the splice, so the second path may turn out louder or
    // softer.
    const double gain = level > 0.0 ? kFullScale * std::pow(10.0, p.echo_dbfs / 20.0) / level : 0.0;
    if (p.change_s > 0.0) {
        // The second path is rendered from the start of playback, so at the splice its tail
        // already holds what was played earlier; the switch is a step without a fade.
        const EchoPath second = PathEcho(played, p.after, p.echo_t60, p.seed + 3);
        const size_t at = std::min(n, Samples(p.change_s));
        for (int m = 0; m < sc::kMicCount; ++m) {
            if (p.change != PathChange::kTail)
                std::copy(second.direct[m].begin() + long(at), second.direct[m].end(),
                          path.direct[m].begin() + long(at));
            std::copy(second.tail[m].begin() + long(at), second.tail[m].end(), path.tail[m].begin() + long(at));
        }
    }
    out.echo.assign(sc::kMicCount, Signal(n, 0.0f));
    out.echo_direct = out.echo;
    sc::AddScaled(out.echo_direct, path.direct, gain);
    sc::AddScaled(out.echo, path.direct, gain);
    sc::AddScaled(out.echo, path.tail, gain * tailGain);

    s.mics = out.echo;
    Channels noise = sc::DiffuseNoise(n, p.seed + 4, 1.0, true);
    const double noiseRms = sc::Rms(noise[0]);
    if (noiseRms > 0.0) sc::AddScaled(s.mics, noise, kFullScale * std::pow(10.0, p.noise_dbfs / 20.0) / noiseRms);

    s.talker.assign(n, 0.0f);
    s.talker_mics.assign(sc::kMicCount, Signal(n, 0.0f));
    out.talker_s = out.heard_s + p.talker_after_s;
    const size_t from = std::min(n, Samples(out.talker_s));
    if (talker && from < n) {
        const Signal voice = sc::SpeechLike(n - from, p.seed + 5, kPathSpeakerRms);
        std::copy(voice.begin(), voice.end(), s.talker.begin() + long(from));
        s.talker_mics = sc::Reverberant(s.talker, p.talker_az, p.talker_t60, Samples(p.talker_t60), p.seed + 6);
        // Measured from the talker's start, since the silence before it would lower the rms and
        // raise the gain.
        const double have = sc::Rms(s.talker_mics[0], from, n);
        // level * gain is the first path's echo rms after scaling: with 4629 at -17 dBFS, a
        // talker_db of -5 asks for about 2603.
        const double want = level * gain * std::pow(10.0, p.talker_db / 20.0);
        if (have > 0.0) {
            const double g = want / have;
            for (float& v : s.talker) v = float(v * g);
            for (Signal& ch : s.talker_mics)
                for (float& v : ch) v = float(v * g);
        }
        sc::AddScaled(s.mics, s.talker_mics, 1.0);
    }
    return out;
}

}  // namespace corvane::trainaes
