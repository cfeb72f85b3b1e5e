// Writes a synthetic board scene: a talker at a known angle, loudspeaker echo and noise,
// as a capture file the simulated board reads, plus the clean talker and the loudspeaker
// signal as WAV files for measuring what the board made of it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scene.h"

using namespace corvane::scene;

// Command-line front end that parses options, picks one of three layouts and writes the resulting
// scene into the output directory. The pattern layout is handed to its own function, the stretches
// layout is built by the scene library, and the alternating layout is mixed directly in main. In
// each case talker, echo and noise are combined at the microphones before the capture file and the
// WAV files are written. A recorded utterance, when given, is loaded and scaled first and takes
// the place of the generated pattern. The process returns 2 for bad arguments or unreadable input
// and 1 when output fails.
static void Usage() {
    std::fprintf(stderr,
                 "usage: corvane_scene_tool OUT_DIR [--seconds S] [--angle DEG] [--snr DB] "
                 "[--echo-db DB] [--seed N] [--layout alternating|stretches|pattern] [--pattern FILE]\n"
                 "[--repeat N] [--t60 S] [--source talker|loudspeaker] [--spoken WAV] [--spoken-dbfs DB]\n"
                 "[--lead-ms MS] [--tail-ms MS]\n"
                 "writes OUT_DIR/capture.raw (8-channel 32-bit frames), OUT_DIR/talker.wav,\n"
                 "OUT_DIR/loudspeaker.wav and OUT_DIR/mic0.wav; the stretches layout (far-end only,\n"
                 "quiet, talker only, far-end only, double talk) also OUT_DIR/stretches.txt (with --pattern\n"
                 "the talker says the pattern once in its stretch: OUT_DIR/pattern_at.txt); the pattern\n"
                 "layout (no loudspeaker) puts the wake pattern of FILE (the generator's pattern.txt) N\n"
                 "times (default 1, 0 for noise alone) as the talker, --lead-ms in (default 600) and 1 s apart,\n"
                 "ending --tail-ms (default 600) before the end, and writes its places to OUT_DIR/pattern_at.txt\n"
                 "(\"<start ms> <ms>\");\n"
                 "there --t60 S makes the room reverberant, and --source loudspeaker has the loudspeaker play\n"
                 "the pattern instead (echo at --echo-db over the talker's level, no talker); --spoken WAV (16 kHz\n"
                 "mono, e.g. a synthesised wake word) is said in the pattern's place in both layouts, at an rms of\n"
                 "--spoken-dbfs (default -14.7 dBFS in the pattern layout, -20.7 in the others)\n");
}

// The wake pattern as the talker from angle_deg (a plane wave, or with t60_s above 0 in a
// reverberant room), or played by the loudspeaker (its echo echo_db over the level the talker would
// have, no talker), in diffuse pink noise at snr_db below the talker's level at mic 0.
struct PatternOptions {
    // 0 gives a scene of noise alone, as long as one with a single pattern.
    int repeat = 1;
    double angle_deg = 90.0, snr_db = 15.0, t60_s = 0.0, echo_db = 0.0;
    bool loudspeaker = false;
    unsigned seed = 1;
    int lead_ms = 600, tail_ms = 600;  // before the first and after the last
};

// A recorded utterance in the pattern's place: 16 kHz mono WAV, scaled to rms over its whole length.
static bool ReadSpoken(const std::string& path, double rms, Signal* out) {
    Channels ch;
    if (!ReadWav16(path, &ch) || ch.size() != 1 || ch[0].empty()) {
        std::fprintf(stderr, "corvane_scene_tool: %s is not a 16 kHz mono WAV file\n", path.c_str());
        return false;
    }
    const double r = Rms(ch[0]);
    *out = ch[0];
    // The floor on r avoids dividing by zero, so a silent recording stays silent instead of
    // turning into NaN.
    for (float& v : *out) v = float(v * rms / std::max(r, 1e-9));
    return true;
}

static int PatternScene(const std::string& dir, const std::string& file, const Signal& spoken,
                        const PatternOptions& o) {
    // The upper limits bound the length of the scene, and with it the memory for all its channels;
    // 600000 ms is ten minutes at either end.
    constexpr int kGapMs = 1000, kMaxRepeat = 100, kMaxEdgeMs = 600000;
    // The loudspeaker's echo path: as in the stretches scene, but with kEchoDelay samples of
    // converters before the sound leaves the loudspeaker (as in the echo canceller's own scenes).
    constexpr double kEchoT60 = 0.25, kEchoAzimuth = 0.0;
    constexpr size_t kEchoTaps = 2048, kEchoDelay = 32;
    std::vector<PatternTone> tones;
    std::string error;
    // The file name matters only without a recording: when spoken holds samples, the pattern file
    // is not even opened.
    if ((file.empty() && spoken.empty()) || o.repeat < 0 || o.repeat > kMaxRepeat || o.t60_s < 0.0 || o.t60_s > 2.0 ||
        o.lead_ms < 0 || o.lead_ms > kMaxEdgeMs || o.tail_ms < 0 || o.tail_ms > kMaxEdgeMs) {
        std::fprintf(
            stderr,
            "corvane_scene_tool: the pattern layout needs --pattern FILE or --spoken WAV, --repeat in [0, %d], "
            "--t60 in [0, 2] and --lead-ms, --tail-ms in [0, %d]\n",
            kMaxRepeat, kMaxEdgeMs);
        return 2;
    }
    if (spoken.empty() && !ReadPattern(file, &tones, &error)) {
        std::fprintf(stderr, "corvane_scene_tool: %s\n", error.c_str());
        return 2;
    }
    // ms is rounded down because places are reported in whole milliseconds: a recording of 16010
    // samples counts as 1000 ms although it lasts 10 samples longer.
    const size_t len = spoken.empty() ? PatternSamples(tones) : spoken.size(), ms = len * 1000 / kSampleRate;
    // Repeat 0 is sized as if one pattern were there, which also keeps shown - 1 from going
    // negative in the lengths below.
    const int shown = o.repeat > 0 ? o.repeat : 1;
    // Whole milliseconds, and at least the last pattern's every sample (its length in ms is rounded down).
    const size_t last_at = size_t(o.lead_ms + (shown - 1) * (ms + kGapMs)) * kSampleRate / 1000;
    // Without the second term a short tail could cut the rounded-off samples: with a lead of 600
    // ms, no tail and 16010 samples, the first term gives 25600 but the pattern ends at 9600 +
    // 16010 = 25610.
    const size_t n =
        std::max(size_t(o.lead_ms + o.tail_ms + shown * ms + (shown - 1) * kGapMs) * kSampleRate / 1000, last_at + len);
    const Signal one = spoken.empty() ? PatternSignal(tones, 6000.0) : spoken;
    Signal source(n, 0.0f);
    std::string places;
    for (int k = 0; k < o.repeat; ++k) {
        // Starts are one pattern plus 1 s apart: with a lead of 600 ms and a pattern of 1000 ms
        // they fall at 600, 2600 and 4600 ms. The part of a millisecond lost in ms only shortens
        // the gap, so patterns do not overlap.
        const size_t at_ms = o.lead_ms + k * (ms + kGapMs), at = at_ms * kSampleRate / 1000;
        for (size_t i = 0; i < len; ++i) source[at + i] = one[i];
        places += std::to_string(at_ms) + " " + std::to_string(ms) + "\n";
    }
    Channels mics, refs;
    // Stays silent when the loudspeaker plays the pattern, and is still written as talker.wav.
    Signal talker(n, 0.0f);
    if (o.loudspeaker) {
        mics = LoudspeakerEcho(source, Loudspeaker{kEchoAzimuth}, kEchoT60, kEchoTaps, o.seed + 200, kEchoDelay);
        for (Signal& m : mics)
            for (float& v : m) v *= float(std::pow(10.0, o.echo_db / 20.0));
        // Set only here. In the talker case refs stays empty and InterleaveCapture fills the
        // reference channels with silence.
        refs = Channels{source, source};
    } else {
        talker = source;
        // The response is at least as long as the 60 dB decay: 0.5 s needs 8000 taps, while 0.1 s
        // would need 1600 and gets 2048.
        const size_t taps = std::max<size_t>(2048, size_t(o.t60_s * kSampleRate));
        mics = o.t60_s > 0.0 ? Reverberant(talker, o.angle_deg, o.t60_s, taps, o.seed + 100)
                             : PlaneWave(talker, o.angle_deg);
    }
    const Channels noise = DiffuseNoise(n, o.seed + 300, 1.0, true);
    // The level is set against the pattern itself, so that noise alone is the same noise.
    AddScaled(mics, noise, GainForSnr(PlaneWave(one, o.angle_deg)[0], noise[0], o.snr_db));
    const std::string cap = dir + "/capture.raw";
    FILE* at = std::fopen((dir + "/pattern_at.txt").c_str(), "w");
    // With repeat 0 places is empty and the file is created with nothing in it, which still counts
    // as written.
    const bool placed = at != nullptr && std::fputs(places.c_str(), at) >= 0;
    // Closing happens even after a failed write, and a failed close is marked by clearing at, so
    // the test below catches both.
    if (at != nullptr && std::fclose(at) != 0) at = nullptr;
    if (!placed || at == nullptr || !WriteCapture(cap, mics, refs) ||
        !WriteWav16(dir + "/talker.wav", Channels{talker}) || !WriteWav16(dir + "/mic0.wav", Channels{mics[0]})) {
        std::fprintf(stderr, "corvane_scene_tool: cannot write into %s\n", dir.c_str());
        return 1;
    }
    if (o.loudspeaker)
        std::printf("scene: wake pattern x%d on the loudspeaker, echo %+.0f dB, SNR %.0f dB -> %s\n", o.repeat,
                    o.echo_db, o.snr_db, cap.c_str());
    else
        std::printf("scene: wake pattern x%d, talker at %.0f deg, SNR %.0f dB, T60 %.2f s -> %s\n", o.repeat,
                    o.angle_deg, o.snr_db, o.t60_s, cap.c_str());
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
        return 2;
    }
    const std::string dir = argv[1];
    double seconds = 20.0, angle = 90.0, snr = 15.0, echo_db = 0.0;
    unsigned seed = 1;
    std::string layout = "alternating", pattern;
    int repeat = 1;
    double t60 = 0.0;
    std::string source = "talker", spoken_wav;
    // NaN means the option was not given; 0 could not serve, as 0 dBFS is a valid level.
    double spoken_dbfs = std::nan("");
    int lead_ms = 600, tail_ms = 600;
    // Options come in name and value pairs, and the bound i + 1 < argc keeps argv[i + 1] valid.
    // When an option is repeated the last value wins.
    for (int i = 2; i + 1 < argc; i += 2) {
        const char* v = argv[i + 1];
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(v);
        else if (!std::strcmp(argv[i], "--angle"))
            angle = std::atof(v);
        else if (!std::strcmp(argv[i], "--snr"))
            snr = std::atof(v);
        else if (!std::strcmp(argv[i], "--echo-db"))
            echo_db = std::atof(v);
        else if (!std::strcmp(argv[i], "--seed"))
            seed = unsigned(std::atoi(v));
        else if (!std::strcmp(argv[i], "--layout"))
            layout = v;
        else if (!std::strcmp(argv[i], "--pattern"))
            pattern = v;
        else if (!std::strcmp(argv[i], "--repeat"))
            repeat = std::atoi(v);
        else if (!std::strcmp(argv[i], "--t60"))
            t60 = std::atof(v);
        else if (!std::strcmp(argv[i], "--source"))
            source = v;
        else if (!std::strcmp(argv[i], "--spoken"))
            spoken_wav = v;
        else if (!std::strcmp(argv[i], "--spoken-dbfs"))
            spoken_dbfs = std::atof(v);
        else if (!std::strcmp(argv[i], "--lead-ms"))
            lead_ms = std::atoi(v);
        else if (!std::strcmp(argv[i], "--tail-ms"))
            tail_ms = std::atoi(v);
        else {
            Usage();
            return 2;
        }
    }
    // Also catches a value that is not a number, since atof turns it into 0.
    if (seconds <= 0.0 || seconds > 3600.0) {
        std::fprintf(stderr, "corvane_scene_tool: --seconds must be in (0, 3600]\n");
        return 2;
    }
    if (layout != "alternating" && layout != "stretches" && layout != "pattern") {
        Usage();
        return 2;
    }
    if (source != "talker" && source != "loudspeaker") {
        Usage();
        return 2;
    }
    if (!std::isnan(spoken_dbfs) && (spoken_dbfs < -90.0 || spoken_dbfs > 0.0)) {
        std::fprintf(stderr, "corvane_scene_tool: --spoken-dbfs must be in [-90, 0]\n");
        return 2;
    }
    // The level is relative to 32768, the 16-bit full scale: -20 dBFS gives an rms of 3276.8. The
    // defaults match what the generated pattern gets in each layout, 6000 or 3000, so a recording
    // can replace it at the same level.
    const double spoken_rms = std::isnan(spoken_dbfs) ? (layout == "pattern" ? 6000.0 : 3000.0)
                                                      : 32768.0 * std::pow(10.0, spoken_dbfs / 20.0);
    Signal spoken_in;
    // Loaded before the layout is chosen, so an unreadable file ends the run in every layout,
    // including the alternating one, which does not use it.
    if (!spoken_wav.empty() && !ReadSpoken(spoken_wav, spoken_rms, &spoken_in)) return 2;
    if (layout == "pattern") {
        // Repeat, t60, lead and tail are passed on unchecked; PatternScene tests their ranges
        // itself.
        PatternOptions o;
        o.repeat = repeat;
        o.angle_deg = angle;
        o.snr_db = snr;
        o.t60_s = t60;
        o.echo_db = echo_db;
        o.loudspeaker = source == "loudspeaker";
        o.seed = seed;
        o.lead_ms = lead_ms;
        o.tail_ms = tail_ms;
        return PatternScene(dir, pattern, spoken_in, o);
    }
    if (layout == "stretches") {
        // With --pattern the talker says the wake pattern once in its stretch.
        Signal spoken = spoken_in;
        // A recording takes precedence, and the pattern file is then not read.
        if (spoken.empty() && !pattern.empty()) {
            std::vector<PatternTone> tones;
            std::string error;
            if (!ReadPattern(pattern, &tones, &error)) {
                std::fprintf(stderr, "corvane_scene_tool: %s\n", error.c_str());
                return 2;
            }
            // The same rms as the speech around it in MakeStretchScene, so the pattern does not
            // stand out by level.
            spoken = PatternSignal(tones, 3000.0);
        }
        const StretchScene sc = MakeStretchScene(seconds, angle, snr, echo_db, seed, spoken);
        if (!spoken.empty()) {
            FILE* at = std::fopen((dir + "/pattern_at.txt").c_str(), "w");
            // A negative pattern_at_s means MakeStretchScene found no room. The talker's stretch
            // is a quarter of the scene, so a 1 s pattern with its 0.6 s of margins needs about
            // 6.4 s in all.
            const bool placed = at != nullptr && sc.pattern_at_s >= 0.0 &&
                                std::fprintf(at, "%ld %ld\n", std::lround(sc.pattern_at_s * 1000.0),
                                             long(spoken.size() * 1000 / kSampleRate)) > 0;
            // fclose is tested before placed so that an opened file is closed even when nothing
            // was written to it.
            if (at == nullptr || std::fclose(at) != 0 || !placed) {
                std::fprintf(stderr, "corvane_scene_tool: the pattern does not fit the talker's stretch\n");
                return 1;
            }
        }
        const std::string cap = dir + "/capture.raw";
        if (!WriteCapture(cap, sc.mics, sc.refs) || !WriteWav16(dir + "/talker.wav", Channels{sc.talker}) ||
            !WriteWav16(dir + "/loudspeaker.wav", Channels{sc.speaker}) ||
            !WriteWav16(dir + "/mic0.wav", Channels{sc.mics[0]}) ||
            !WriteStretches(dir + "/stretches.txt", sc.stretches)) {
            std::fprintf(stderr, "corvane_scene_tool: cannot write into %s\n", dir.c_str());
            return 1;
        }
        std::printf("scene: %.1f s in stretches, talker at %.0f deg, SNR %.0f dB, echo %+.0f dB -> %s\n", seconds,
                    angle, snr, echo_db, cap.c_str());
        return 0;
    }
    const size_t n = size_t(seconds * kSampleRate);
    // Talker in the second half of every 4 s, loudspeaker playing throughout: far-end-only
    // stretches and double talk.
    Signal talker = SpeechLike(n, seed, 3000.0);
    // Integer division numbers the 2 s blocks, and even ones are silenced: the talker is quiet in
    // 0-2 s, speaks in 2-4 s, is quiet in 4-6 s and so on.
    for (size_t i = 0; i < n; ++i)
        if ((i / (2 * kSampleRate)) % 2 == 0) talker[i] = 0.0f;
    // Offsets of 100, 200 and 300 on the seed give loudspeaker, echo and noise their own random
    // streams while one --seed still fixes the whole scene.
    const Signal speaker = SpeechLike(n, seed + 100, 3000.0);
    Channels mics = PlaneWave(talker, angle);
    Channels echo = LoudspeakerEcho(speaker, Loudspeaker{}, 0.25, 2048, seed + 200);
    AddScaled(mics, echo, std::pow(10.0, echo_db / 20.0));
    Channels noise = DiffuseNoise(n, seed + 300, 1.0, true);
    // The talker is rendered again on its own because mics already contains the echo. It is passed
    // whole, silent halves included, whereas the stretches layout measures inside the talker-only
    // stretch.
    const double g = GainForSnr(PlaneWave(talker, angle)[0], noise[0], snr);
    AddScaled(mics, noise, g);
    const std::string cap = dir + "/capture.raw";
    // The loudspeaker signal fills both reference channels. Files are written in this order and
    // the first failure stops the rest, so earlier ones may remain in the directory.
    if (!WriteCapture(cap, mics, Channels{speaker, speaker}) || !WriteWav16(dir + "/talker.wav", Channels{talker}) ||
        !WriteWav16(dir + "/loudspeaker.wav", Channels{speaker}) || !WriteWav16(dir + "/mic0.wav", Channels{mics[0]})) {
        std::fprintf(stderr, "corvane_scene_tool: cannot write into %s\n", dir.c_str());
        return 1;
    }
    std::printf("scene: %.1f s, talker at %.0f deg, SNR %.0f dB, echo %+.0f dB -> %s\n", seconds, angle, snr, echo_db,
                cap.c_str());
    return 0;
}
