// Writes a synthetic board scene: a talker at a known angle, loudspeaker echo and noise,
// as a capture file the simulated board reads, plus the clean talker and the loudspeaker
// signal as WAV files for measuring what the board made of it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scene.h"

using namespace corvane::scene;

static void Usage() {
    std::fprintf(stderr,
                 "usage: corvane_scene_tool OUT_DIR [--seconds S] [--angle DEG] [--snr DB] "
                 "[--echo-db DB] [--seed N] [--layout alternating|stretches]\n"
                 "writes OUT_DIR/capture.raw (8-channel 32-bit frames), OUT_DIR/talker.wav,\n"
                 "OUT_DIR/loudspeaker.wav and OUT_DIR/mic0.wav; the stretches layout (far-end only,\n"
                 "quiet, talker only, far-end only, double talk) also OUT_DIR/stretches.txt\n");
}

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
        return 2;
    }
    const std::string dir = argv[1];
    double seconds = 20.0, angle = 90.0, snr = 15.0, echo_db = 0.0;
    unsigned seed = 1;
    std::string layout = "alternating";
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
        else {
            Usage();
            return 2;
        }
    }
    if (seconds <= 0.0 || seconds > 3600.0) {
        std::fprintf(stderr, "corvane_scene_tool: --seconds must be in (0, 3600]\n");
        return 2;
    }
    if (layout != "alternating" && layout != "stretches") {
        Usage();
        return 2;
    }
    if (layout == "stretches") {
        const StretchScene sc = MakeStretchScene(seconds, angle, snr, echo_db, seed);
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
    for (size_t i = 0; i < n; ++i)
        if ((i / (2 * kSampleRate)) % 2 == 0) talker[i] = 0.0f;
    const Signal speaker = SpeechLike(n, seed + 100, 3000.0);
    Channels mics = PlaneWave(talker, angle);
    Channels echo = Reverberant(speaker, 0.0, 0.25, 2048, seed + 200);
    AddScaled(mics, echo, std::pow(10.0, echo_db / 20.0));
    Channels noise = DiffuseNoise(n, seed + 300, 1.0, true);
    const double g = GainForSnr(PlaneWave(talker, angle)[0], noise[0], snr);
    AddScaled(mics, noise, g);
    const std::string cap = dir + "/capture.raw";
    if (!WriteCapture(cap, mics, Channels{speaker, speaker}) || !WriteWav16(dir + "/talker.wav", Channels{talker}) ||
        !WriteWav16(dir + "/loudspeaker.wav", Channels{speaker}) || !WriteWav16(dir + "/mic0.wav", Channels{mics[0]})) {
        std::fprintf(stderr, "corvane_scene_tool: cannot write into %s\n", dir.c_str());
        return 1;
    }
    std::printf("scene: %.1f s, talker at %.0f deg, SNR %.0f dB, echo %+.0f dB -> %s\n", seconds, angle, snr, echo_db,
                cap.c_str());
    return 0;
}
