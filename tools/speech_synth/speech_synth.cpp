// speech_synth: speaks lines of text with the system's espeak-ng library and writes each utterance
// as 16 kHz mono 16-bit samples with the start of every phone, so that frame labels need no aligner.
//
// usage: speech_synth VOICE RATE PITCH TEXT_FILE OUT_PREFIX
//   VOICE      an espeak-ng voice name, a variant after '+' (e.g. "cmn-latn-pinyin+f3", "en-us+m2")
//   RATE       words per minute (80-450), PITCH 0-99
//   TEXT_FILE  UTF-8, one utterance per line (empty lines skipped)
// For the utterance on line k (counted from 0 over non-empty lines) it writes OUT_PREFIX_k.raw and
// OUT_PREFIX_k.lab: one line per phone, "start_sample phone" at 16 kHz, the last line "end_sample
// ." at the end of the utterance's audio. The phone names are espeak-ng's mnemonics as its phoneme
// events give them (pauses "_").
#include <espeak-ng/speak_lib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kOutRate = 16000;
constexpr int kTaps = 24;  // half-width of the resampling kernel, in input samples

struct Utterance {
    std::vector<short> wav;                           // at the synthesiser's rate
    std::vector<std::pair<int, std::string>> phones;  // (ms from the utterance start, name)
};

Utterance* g_current = nullptr;

int OnSynth(short* wav, int n, espeak_EVENT* events) {
    if (g_current == nullptr) return 0;
    if (wav != nullptr && n > 0) g_current->wav.insert(g_current->wav.end(), wav, wav + n);
    for (espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        if (e->type != espeakEVENT_PHONEME) continue;
        char name[9];
        memcpy(name, e->id.string, 8);
        name[8] = '\0';
        g_current->phones.emplace_back(e->audio_position, name);
    }
    return 0;
}

// Windowed-sinc resampling to 16 kHz, the cut-off a little below the lower Nyquist frequency.
std::vector<short> Resample(const std::vector<short>& in, int rate) {
    if (rate == kOutRate) return in;
    const double step = static_cast<double>(rate) / kOutRate;
    const double fc = 0.45 * std::min(1.0, static_cast<double>(kOutRate) / rate);  // cycles per input sample
    const size_t n_out = static_cast<size_t>(in.size() / step);
    std::vector<short> out(n_out);
    for (size_t n = 0; n < n_out; ++n) {
        const double t = n * step;
        const long c = static_cast<long>(std::floor(t));
        double acc = 0.0;
        for (long k = c - kTaps + 1; k <= c + kTaps; ++k) {
            if (k < 0 || k >= static_cast<long>(in.size())) continue;
            const double x = t - k;
            const double w = 0.5 + 0.5 * std::cos(M_PI * x / kTaps);
            const double s = x == 0.0 ? 2 * fc : std::sin(2 * M_PI * fc * x) / (M_PI * x);
            acc += in[static_cast<size_t>(k)] * s * w;
        }
        out[n] = static_cast<short>(std::lround(std::max(-32768.0, std::min(32767.0, acc))));
    }
    return out;
}

bool WriteAll(const std::string& path, const void* data, size_t bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(data, 1, bytes, f) == bytes;
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s VOICE RATE PITCH TEXT_FILE OUT_PREFIX\n", argv[0]);
        return 2;
    }
    const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, espeakINITIALIZE_PHONEME_EVENTS);
    if (rate <= 0) {
        fprintf(stderr, "speech_synth: espeak-ng did not start\n");
        return 1;
    }
    espeak_SetSynthCallback(OnSynth);
    if (espeak_SetVoiceByName(argv[1]) != EE_OK) {
        fprintf(stderr, "speech_synth: no voice %s\n", argv[1]);
        return 1;
    }
    espeak_SetParameter(espeakRATE, atoi(argv[2]), 0);
    espeak_SetParameter(espeakPITCH, atoi(argv[3]), 0);
    FILE* in = fopen(argv[4], "rb");
    if (in == nullptr) {
        fprintf(stderr, "speech_synth: cannot read %s\n", argv[4]);
        return 1;
    }
    char line[4096];
    int k = 0;
    while (fgets(line, sizeof(line), in) != nullptr) {
        size_t len = strcspn(line, "\r\n");
        line[len] = '\0';
        if (len == 0) continue;
        Utterance u;
        g_current = &u;
        const espeak_ERROR r = espeak_Synth(line, len + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
        espeak_Synchronize();
        g_current = nullptr;
        if (r != EE_OK) {
            fprintf(stderr, "speech_synth: line %d not spoken\n", k);
            return 1;
        }
        const std::vector<short> wav = Resample(u.wav, rate);
        std::string lab;
        char row[64];
        for (const auto& p : u.phones) {
            const long at = std::lround(p.first * (kOutRate / 1000.0));
            snprintf(row, sizeof(row), "%ld %s\n", std::min<long>(at, static_cast<long>(wav.size())), p.second.c_str());
            lab += row;
        }
        snprintf(row, sizeof(row), "%zu .\n", wav.size());
        lab += row;
        const std::string base = std::string(argv[5]) + "_" + std::to_string(k);
        if (!WriteAll(base + ".raw", wav.data(), wav.size() * sizeof(short)) ||
            !WriteAll(base + ".lab", lab.data(), lab.size())) {
            fprintf(stderr, "speech_synth: cannot write %s\n", base.c_str());
            return 1;
        }
        ++k;
    }
    fclose(in);
    espeak_Terminate();
    return 0;
}
