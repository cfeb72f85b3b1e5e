// The echo path change table.
#include "path_table.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "demo_measure.h"
#include "echo_recovery.h"
#include "path_scene.h"

namespace corvane::aec_compare {
namespace {

namespace sc = corvane::scene;
namespace ta = corvane::trainaes;
namespace es = corvane::aec_scene;
using sc::Signal;

constexpr size_t kWindow = sc::kSampleRate / 10;  // 100 ms
// Must not exceed kBackWindows: Group::Add reads this many entries from a list that Measure fills
// with kBackWindows of them.
constexpr size_t kCurveWindows = 10;              // the first second after the change
// Twenty windows of 100 ms make the 2 s that Seconds() spells out as ">2"; the two change
// together.
constexpr size_t kBackWindows = 20;               // where the time back to kBackDb is looked for
constexpr double kBackDb = 40.0;
// A window counts toward the time back only where the echo at mic 0 is 20 dB over the noise: in the
// loudspeaker's own pauses a window measures the noise taken off, not the echo.
constexpr double kCountedEchoOverNoise = 100.0;
constexpr double kSceneFromS = 4.0;   // the scene's figure from here on,
constexpr double kEndMarginS = 0.25;  // to this long before its end (beyond the outputs' latency)
constexpr double kTalkerSpanS = 1.0;  // the talker kept over its first second
constexpr long kMaxLag = 4096;
constexpr int kDefaultRounds = 2;  // each combination of the set twice unless a count is given
// Infinity sorts above every finite time, so a single scene that never came back becomes the
// group's worst without a special case.
constexpr double kNever = std::numeric_limits<double>::infinity();

// Seconds to a sample index, rounded so that a product a hair under a whole number does not lose a
// sample. The argument must not be negative, since the result is unsigned.
size_t At(double seconds) { return size_t(std::lround(seconds * sc::kSampleRate)); }

// Energy of a less b. Measure uses it to split a sum into its parts: microphone less echo leaves
// the noise, and the output with the talker less the output without leaves the talker's share.
double DiffEnergy(const Signal& a, const Signal& b, size_t begin, size_t end) {
    double e = 0.0;
    // The span is cut to the shorter signal, so samples missing at the end add nothing and a span
    // wholly past the end gives 0.
    for (size_t i = begin; i < std::min({end, a.size(), b.size()}); ++i) {
        const double d = double(a[i]) - b[i];
        e += d * d;
    }
    return e;
}

// What one system made of one scene.
struct Figures {
    std::vector<es::Pooled> windows;  // kBackWindows from where the new path is first heard
    es::Pooled first, scene;
    double backS = 0.0;  // kNever when not back within kBackWindows
    bool talker = false;
    // Energies rather than dB, so that Group can sum them over scenes; they are filled only when
    // `talker` is set.
    double talkerIn = 0.0, talkerOut = 0.0;
};

// One scene to synthesise and measure. A job's position in the list is also its row in `figures`,
// and a null `hard` is the test for a drawn scene everywhere below.
struct Job {
    ta::PathParams p;
    const char* hard = nullptr;  // the hard scene's name, or none for a drawn scene
};

// A talker alone, the references silent: what each system's lag is found on.
ta::TrainScene Calibration() {
    const size_t n = 6 * sc::kSampleRate;
    ta::TrainScene s;
    s.p.seconds = 6.0;
    // The systems read these parameters too: the engine's configuration takes chief_beam, and the
    // WebRTC beamformer is aimed at talker_az, which also places the source below.
    s.p.talker_az = 60.0;
    s.p.chief_beam = 1;
    s.talker = sc::SpeechLike(n, 1, ta::kPathSpeakerRms);
    s.talker_mics = sc::Reverberant(s.talker, s.p.talker_az, 0.3, At(0.3), 2);
    // Noise goes into the microphones only; talker_mics stays noise-free, as the signal the lags
    // are searched against.
    s.mics = s.talker_mics;
    sc::AddScaled(s.mics, sc::DiffuseNoise(n, 3, 3.0, true), 1.0);
    // Silent but full length, because the engine is fed both references sample by sample.
    s.refs.assign(2, Signal(n, 0.0f));
    return s;
}

// The echo figures on the scene without its talker; with `voiced`, the same scene with the talker,
// the talker's part of the output as the output of that mixture less the output without it.
Figures Measure(const System& run, long lag, const ta::PathScene& quiet, const ta::PathScene* voiced) {
    const Signal& mic = quiet.s.mics[0];
    const size_t n = mic.size();
    const Signal y = es::Aligned(run(quiet.s), lag, n);
    Figures f;
    const size_t heard = At(quiet.heard_s);
    f.windows = es::Windows(mic, y, heard, kWindow, kBackWindows);
    std::vector<double> db;
    std::vector<bool> counted;
    for (size_t k = 0; k < kBackWindows; ++k) {
        // With b and e one window apart, entry k of `db` and of `counted` describes the same 100
        // ms as windows[k].
        const size_t b = heard + k * kWindow, e = b + kWindow;
        db.push_back(f.windows[k].Db());
        // This scene has no talker, so microphone less echo is the noise alone. An echo energy of
        // 5e6 over a noise energy of 4e4 is a ratio of 125 and counts; 3e6 over the same noise is
        // 75 and does not.
        counted.push_back(es::Energy(quiet.echo[0], b, e) >=
                          kCountedEchoOverNoise * DiffEnergy(mic, quiet.echo[0], b, e));
    }
    const size_t back = es::BackAt(db, counted, kBackDb);
    // BackAt gives a window index, with kBackWindows standing for not back. Index 3 becomes 0.3 s,
    // and index 0 means the system was at the level from the first window on.
    f.backS = back == kBackWindows ? kNever : double(back * kWindow) / sc::kSampleRate;
    f.first = es::Removed(mic, y, heard, heard + kCurveWindows * kWindow);
    // The subtraction is unsigned, so the scene has to be longer than the margin. A 12 s scene is
    // measured from 4 s to 11.75 s.
    f.scene = es::Removed(mic, y, At(kSceneFromS), n - At(kEndMarginS));
    if (voiced != nullptr) {
        // The same lag as for the quiet run: the talker's part is a sample-by-sample difference of
        // the two outputs, and a shift between them would leave echo in it.
        const Signal yv = es::Aligned(run(voiced->s), lag, n);
        const size_t b = At(voiced->talker_s), e = std::min(n, b + At(kTalkerSpanS));
        f.talker = true;
        f.talkerIn = es::Energy(voiced->s.talker_mics[0], b, e);
        // The floor grows with the span's length and keeps a silenced talker from giving log10(0)
        // in Group::Add.
        f.talkerOut = std::max(DiffEnergy(yv, y, b, e), es::kRoundingPower * double(e - b));
    }
    return f;
}

// Figures of some scenes for one system, pooled.
struct Group {
    // Sized up front because Add indexes it without growing it.
    std::vector<es::Pooled> curve = std::vector<es::Pooled>(kCurveWindows);
    es::Pooled first, scene;
    // One entry per scene, for the median and the worst; the pooled members cannot give those
    // back.
    std::vector<double> sceneDb, backS, talkerDb;
    double talkerIn = 0.0, talkerOut = 0.0;

    // Takes one scene in twice: as energies added to the pools, where loud scenes weigh more, and
    // as a dB or time entry that counts the same as any other scene's.
    void Add(const Figures& f) {
        for (size_t k = 0; k < kCurveWindows; ++k) curve[k].Add(f.windows[k]);
        first.Add(f.first);
        scene.Add(f.scene);
        sceneDb.push_back(f.scene.Db());
        backS.push_back(f.backS);
        // Comes after the echo figures, so a scene without a talker still counts there. talkerDb
        // can therefore be shorter than sceneDb.
        if (!f.talker || f.talkerIn <= 0.0) return;
        // Summed before the ratio is taken: talkers of 100 in, 50 out and 900 in, 900 out pool to
        // 950/1000, about -0.2 dB, though the first alone lost 3 dB.
        talkerIn += f.talkerIn;
        talkerOut += f.talkerOut;
        talkerDb.push_back(10.0 * std::log10(f.talkerOut / f.talkerIn));
    }
};

// One decimal is exact here, as the times are multiples of the 100 ms window.
std::string Seconds(double s) {
    if (s == kNever) return ">2";
    char t[16];
    std::snprintf(t, sizeof t, "%.1f", s);
    return t;
}

// The worst is the lowest for dB of echo removed or talker kept, and the highest for times. An
// empty list gives 0, since there is no element to dereference.
double Worst(const std::vector<double>& v, bool lowest) {
    if (v.empty()) return 0.0;
    return lowest ? *std::min_element(v.begin(), v.end()) : *std::max_element(v.begin(), v.end());
}

// Column widths here have to match those in CurveRow. Each window is headed by its start, 0.0 to
// 0.9 s.
void CurveHeader(const char* first) {
    std::printf("%-38s", first);
    for (size_t k = 0; k < kCurveWindows; ++k) std::printf(" %5.1f", double(k * kWindow) / sc::kSampleRate);
    std::printf(" | %6s | %9s %9s | %6s %6s %6s\n", "1st s", "back med", "worst", "scene", "median", "worst");
}

void CurveRow(const std::string& label, const Group& g) {
    std::printf("%-38s", label.c_str());
    for (const es::Pooled& w : g.curve) std::printf(" %5.1f", w.Db());
    std::printf(" | %6.1f | %9s %9s | %6.1f %6.1f %6.1f\n", g.first.Db(), Seconds(es::Median(g.backS)).c_str(),
                Seconds(Worst(g.backS, false)).c_str(), g.scene.Db(), es::Median(g.sceneDb), Worst(g.sceneDb, true));
}

void SummaryHeader(const char* first) {
    std::printf("%-38s %6s | %6s %6s %6s | %9s %9s | %6s\n", first, "scenes", "scene", "median", "worst", "back med",
                "worst", "1st s");
}

void SummaryRow(const std::string& label, const Group& g) {
    std::printf("%-38s %6zu | %6.1f %6.1f %6.1f | %9s %9s | %6.1f\n", label.c_str(), g.sceneDb.size(), g.scene.Db(),
                es::Median(g.sceneDb), Worst(g.sceneDb, true), Seconds(es::Median(g.backS)).c_str(),
                Seconds(Worst(g.backS, false)).c_str(), g.first.Db());
}

}  // namespace

void PathTable(const std::vector<NamedSystem>& systems, ta::SceneSet set, int scenes, int threads) {
    const bool tune = set == ta::SceneSet::kTune;
    if (scenes <= 0) scenes = kDefaultRounds * ta::PathCombinations(set);
    // Applied after the default is filled in, so neither a given count nor the default passes the
    // set's size.
    scenes = std::min<int>(scenes, int(ta::kSetScenes));
    std::vector<Job> jobs;
    // Scenes are drawn by index from 0, so a smaller count measures the first scenes of a larger
    // one.
    for (int i = 0; i < scenes; ++i) jobs.push_back({ta::DrawPathParams(set, i), nullptr});
    jobs.push_back({ta::HardPathParams(set, ta::SpeakerModel::kSoftClip), "hard, soft clip"});
    if (!tune) jobs.push_back({ta::HardPathParams(set, ta::SpeakerModel::kSigmoid), "hard, asym. sigmoid"});
    // Without a worker the rows of `figures` would stay empty and the tables below would index
    // past them.
    threads = std::max(1, threads);

    const ta::TrainScene calibration = Calibration();
    // One slot per system, and each thread writes only its own, so no lock is needed; the joins
    // below come before the first read.
    std::vector<long> lags(systems.size(), 0);
    {
        std::vector<std::thread> pool;
        for (size_t k = 0; k < systems.size(); ++k)
            pool.emplace_back([&, k] {
                // Systems run side by side here, and further down several workers may call the
                // same one at once, so a system's `run` must not keep state shared between calls.
                lags[k] = corvane::demo::FindLag(systems[k].run(calibration), calibration.talker_mics[0], kMaxLag);
            });
        for (std::thread& t : pool) t.join();
    }

    // The scene synthesiser plans its transforms with FFTW, whose planner takes one thread at a time;
    // the systems never plan, so they run on every thread.
    std::mutex synth, progress;
    // Each worker claims the next unclaimed job with one atomic increment, so no scene is measured
    // twice and long scenes do not hold up the other workers.
    std::atomic<size_t> next{0};
    size_t done = 0;
    // Sized before the threads start and never resized: a worker appends only to its own job's
    // row, so the tables do not depend on which job finishes first.
    std::vector<std::vector<Figures>> figures(jobs.size());
    auto work = [&] {
        for (size_t j = next++; j < jobs.size(); j = next++) {
            ta::PathScene quiet, voiced;
            {
                std::lock_guard<std::mutex> lock(synth);
                quiet = ta::MakePathScene(jobs[j].p, false);
                // Same parameters as the quiet scene, with the talker added, so that the two
                // outputs can be subtracted. Hard scenes have no talker.
                if (jobs[j].hard == nullptr) voiced = ta::MakePathScene(jobs[j].p, true);
            }
            // Outside the synthesis lock. Appending in system order is what makes figures[j][k]
            // belong to systems[k].
            for (size_t k = 0; k < systems.size(); ++k)
                figures[j].push_back(
                    Measure(systems[k].run, lags[k], quiet, jobs[j].hard == nullptr ? &voiced : nullptr));
            std::lock_guard<std::mutex> lock(progress);
            std::fprintf(stderr, "suppression_report: path scenes %zu/%zu\n", ++done, jobs.size());
        }
    };
    {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(work);
        for (std::thread& t : pool) t.join();
    }

    const ta::SetSeeds seeds = ta::Seeds(set);
    std::printf(
        "echo path changes, %s set: %d drawn scenes (seeds %u..%u, 12 s, the change at 6-7 s, loudspeaker rms %.0f, "
        "echo -20..-15 dBFS at mic 0, diffuse noise -65..-50 dBFS) and the hard scene%s (seed %u, 16 s, the tail "
        "redrawn at 6 s)\n",
        tune ? "tuning" : "measuring", scenes, seeds.first, seeds.first + uint32_t(scenes) - 1, ta::kPathSpeakerRms,
        tune ? "" : "s", seeds.hard);
    std::printf("dB of mic 0 (echo and noise) over the output, each output aligned by its lag on a talker alone (");
    for (size_t k = 0; k < systems.size(); ++k) std::printf("%s%s %ld", k ? ", " : "", systems[k].name, lags[k]);
    std::printf(
        " samples); an output counted at least as a 16-bit output's rounding; pooled as energies over scenes\n");

    std::printf(
        "\ndrawn scenes: per 100 ms window from where the new path is first heard; first second; time "
        "back to %.0f dB (s); the scene from %.0f s on\n",
        kBackDb, kSceneFromS);
    CurveHeader("system");
    // Kept to the end of the function, where the talker table reads the same groups.
    std::vector<Group> all(systems.size());
    for (size_t j = 0; j < jobs.size(); ++j)
        if (jobs[j].hard == nullptr)
            for (size_t k = 0; k < systems.size(); ++k) all[k].Add(figures[j][k]);
    for (size_t k = 0; k < systems.size(); ++k) CurveRow(systems[k].name, all[k]);

    std::printf("\nhard scenes, each on its own\n");
    CurveHeader("system, scene");
    for (size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j].hard == nullptr) continue;
        for (size_t k = 0; k < systems.size(); ++k) {
            // A fresh group for each scene, so on these rows the pooled, median and worst figures
            // describe that one scene.
            Group g;
            g.Add(figures[j][k]);
            CurveRow(std::string(systems[k].name) + ", " + jobs[j].hard, g);
        }
    }

    // Rows of the drawn scenes that `pick` takes, for each system.
    auto rows = [&](const std::string& label, const std::function<bool(const ta::PathParams&)>& pick) {
        for (size_t k = 0; k < systems.size(); ++k) {
            Group g;
            for (size_t j = 0; j < jobs.size(); ++j)
                if (jobs[j].hard == nullptr && pick(jobs[j].p)) g.Add(figures[j][k]);
            // Groups without scenes print no row, which also drops the measure-only loudspeakers
            // on the tuning set.
            if (!g.sceneDb.empty()) SummaryRow(label + ": " + systems[k].name, g);
        }
    };
    std::printf("\nper loudspeaker (drawn scenes)\n");
    SummaryHeader("loudspeaker: system");
    for (ta::SpeakerModel m : ta::kSpeakerModels) {
        rows(std::string(ta::SpeakerModelName(m)) + (ta::MeasureOnly(m) ? "*" : ""),
             [m](const ta::PathParams& p) { return p.model == m; });
    }
    std::printf("\nper change (drawn scenes)\n");
    SummaryHeader("change: system");
    for (ta::PathChange c : ta::kPathChanges)
        rows(ta::PathChangeName(c), [c](const ta::PathParams& p) { return p.change == c; });
    rows("while playing", [](const ta::PathParams& p) { return p.pause_s == 0.0; });
    rows("in a pause", [](const ta::PathParams& p) { return p.pause_s > 0.0; });
    if (!tune) {
        char shared[32], only[32];
        std::snprintf(shared, sizeof shared, "T60 %.1f-%.1f s", ta::kSharedT60[0], ta::kSharedT60[1]);
        std::snprintf(only, sizeof only, "T60 %.1f-%.1f s*", ta::kMeasureOnlyT60[0], ta::kMeasureOnlyT60[1]);
        // This filter and the next are complements, so each drawn scene falls into exactly one of
        // the two rows.
        rows(shared, [](const ta::PathParams& p) { return !ta::MeasureOnlyT60(p.echo_t60); });
        rows(only, [](const ta::PathParams& p) { return ta::MeasureOnlyT60(p.echo_t60); });
        std::printf("(* measure-only: neither the tuning set nor the trainer draws it)\n");
    }

    std::printf(
        "\ntalker starting 0.2-0.9 s after the new path is first heard: its level change over its first second "
        "(output of the mixture less output without the talker, against the talker at mic 0), dB\n");
    std::printf("%-20s %6s | %7s %7s %7s\n", "system", "scenes", "pooled", "median", "worst");
    for (size_t k = 0; k < systems.size(); ++k) {
        const Group& g = all[k];
        // The scene count is the number of talkers measured, and the worst is the lowest level
        // change, the talker most reduced.
        std::printf("%-20s %6zu | %7.2f %7.2f %7.2f\n", systems[k].name, g.talkerDb.size(),
                    g.talkerIn > 0.0 ? 10.0 * std::log10(g.talkerOut / g.talkerIn) : 0.0, es::Median(g.talkerDb),
                    Worst(g.talkerDb, true));
    }
    std::fflush(stdout);
}

}  // namespace corvane::aec_compare
