// The stretch-laid-out scene: separate far-end, quiet, talker and double-talk stretches for
// measuring echo and noise suppression apart, and its layout file.
#include <cmath>
#include <cstdio>

#include "scene.h"

namespace corvane::scene {
namespace {

// Lays a scene out on a fixed table of stretches, then builds the talker and the loudspeaker
// signal separately and silences each outside its own stretches. Echo and noise are mixed onto the
// talker's plane wave afterwards, with the noise level taken from the talker-only stretch. The
// same stretch list is kept in the result and can be saved to and loaded from a text file.
constexpr double kTalkerRms = 3000.0;
constexpr double kSpeakerRms = 3000.0;
constexpr double kEchoT60 = 0.25;  // seconds
constexpr size_t kEchoTaps = 2048;
constexpr double kEchoAzimuth = 0.0;

// Where the stretches end, as fractions of the scene.
struct Layout {
    double end;
    const char* kind;
};
// Entries must rise and finish at 1.00, because each stretch begins where the one before ends and
// Gate silences samples outside them all. A 20 s scene is cut at 6, 9, 14 and 17 s.
constexpr Layout kLayout[] = {{0.30, kStretchFarEnd},
                              {0.45, kStretchQuiet},
                              {0.70, kStretchTalker},
                              {0.85, kStretchFarEnd},
                              {1.00, kStretchDoubleTalk}};

bool Has(const std::string& kind, bool talker) {
    if (kind == kStretchDoubleTalk) return true;
    return talker ? kind == kStretchTalker : kind == kStretchFarEnd;
}

// Keeps s only inside the stretches where `talker` (or the loudspeaker) is active.
void Gate(Signal& s, const std::vector<Stretch>& stretches, bool talker) {
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / kSampleRate;
        bool on = false;
        // Stretches are half-open, so a sample exactly on a boundary belongs to the later one.
        for (const Stretch& st : stretches)
            if (t >= st.begin_s && t < st.end_s) on = Has(st.kind, talker);
        if (!on) s[i] = 0.0f;
    }
}

}  // namespace

StretchScene MakeStretchScene(double seconds, double azimuth_deg, double snr_db, double echo_db, uint32_t seed,
                              const Signal& pattern) {
    constexpr double kPatternQuietS = 0.3;
    StretchScene sc;
    const size_t n = size_t(seconds * kSampleRate);
    double begin = 0.0;
    for (const Layout& l : kLayout) {
        sc.stretches.push_back(Stretch{begin, l.end * seconds, l.kind});
        begin = l.end * seconds;
    }
    sc.talker = SpeechLike(n, seed, kTalkerRms);
    // Gating comes before the pattern is laid in, so the pattern replaces speech inside a stretch
    // that is already cut out.
    Gate(sc.talker, sc.stretches, true);
    for (const Stretch& st : sc.stretches) {
        const double len_s = double(pattern.size()) / kSampleRate;
        // A pattern that does not fit with its margins is left out and pattern_at_s stays
        // negative, which callers can test. This check also keeps at - quiet below from wrapping.
        if (pattern.empty() || st.kind != kStretchTalker || st.end_s - st.begin_s < len_s + 2 * kPatternQuietS)
            continue;
        // With a 1 s pattern in the 9-14 s stretch this gives 11.0 s; silence covers 10.7-12.3 s
        // and the speech around it stays.
        sc.pattern_at_s = st.begin_s + (st.end_s - st.begin_s - len_s) / 2;
        const size_t at = size_t(sc.pattern_at_s * kSampleRate), quiet = size_t(kPatternQuietS * kSampleRate);
        for (size_t i = at - quiet; i < at + pattern.size() + quiet && i < n; ++i) sc.talker[i] = 0.0f;
        for (size_t i = 0; i < pattern.size() && at + i < n; ++i) sc.talker[at + i] = pattern[i];
    }
    sc.speaker = SpeechLike(n, seed + 100, kSpeakerRms);
    Gate(sc.speaker, sc.stretches, false);

    sc.mics = PlaneWave(sc.talker, azimuth_deg);
    // The echo is made from the gated loudspeaker signal, so its tail of 2048 taps (128 ms) can
    // ring on into the next stretch.
    const Channels echo = LoudspeakerEcho(sc.speaker, Loudspeaker{kEchoAzimuth}, kEchoT60, kEchoTaps, seed + 200);
    AddScaled(sc.mics, echo, std::pow(10.0, echo_db / 20.0));
    // Noise at snr_db below the talker at mic 0, measured where the talker speaks alone.
    const Channels noise = DiffuseNoise(n, seed + 300, 1.0, true);
    // Rendered afresh because sc.mics already has the echo mixed in, which would raise the
    // measured level.
    const Signal talker0 = PlaneWave(sc.talker, azimuth_deg)[0];
    double level = 0.0;
    for (const Stretch& st : sc.stretches)
        if (st.kind == kStretchTalker)
            level = Rms(talker0, size_t(st.begin_s * kSampleRate), size_t(st.end_s * kSampleRate));
    const double nrms = Rms(noise[0]);
    // One gain serves all six microphones, which keeps the noise field's relations between them.
    // At 20 dB the noise ends up at a tenth of the talker's level.
    if (nrms > 0.0) AddScaled(sc.mics, noise, level / (nrms * std::pow(10.0, snr_db / 20.0)));
    sc.refs = Channels{sc.speaker, sc.speaker};
    return sc;
}

bool WriteStretches(const std::string& path, const std::vector<Stretch>& stretches) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    for (const Stretch& s : stretches) std::fprintf(f, "%.3f %.3f %s\n", s.begin_s, s.end_s, s.kind.c_str());
    return std::fclose(f) == 0;
}

bool ReadStretches(const std::string& path, std::vector<Stretch>* stretches) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    stretches->clear();
    double b = 0.0, e = 0.0;
    char kind[32];
    while (std::fscanf(f, "%lf %lf %31s", &b, &e, kind) == 3) stretches->push_back(Stretch{b, e, kind});
    std::fclose(f);
    return !stretches->empty();
}

}  // namespace corvane::scene
