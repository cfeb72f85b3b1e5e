// kws_fea_dump: puts utterances in synthesised rooms and noise and writes the wake-word engine's own
// features of the result, for the keyword model's trainer (train_kws.py).
//
// usage: kws_fea_dump [--cmn] MANIFEST | [--cmn] --beam [--board AES_MODEL] MANIFEST
// Each manifest line: IN.raw OUT.fea T60 SNR_DB SEED [NOISE.raw] [KEY=VALUE...]; with --beam: IN.raw OUT.fea
// T60 SNR_DB SEED ANGLE [NOISE.raw] [KEY=VALUE...]
//   IN.raw    16 kHz mono 16-bit speech
//   T60       room reverberation in seconds (0: dry)
//   SNR_DB    speech over noise (99 or more: no noise); the noise is pink noise, plus NOISE.raw (other
//             speech, looped or cut) at the same level when given
//   dbfs=L    the talker's level at the microphones, RMS dBFS over the utterance (default: the speech's
//             own level alone, -14.7 dBFS in a beam scene)
//   echo=F.raw, echodb=D   (--beam only) F (other speech, looped or cut) played by the loudspeaker over the
//             whole scene, its echo D dB over the talker's level (default 0), through the scene tool's
//             echo path, with the loudspeaker's signal as the array engine's references; the far-end
//             speech plays alone for 4 s before the talker speaks
// Without --beam the speech is one channel in a room. With --beam it is what the engine hears on the
// board: the talker at ANGLE degrees on the six microphones (diffuse pink noise; the other speech from
// the opposite side), the array engine's two steps with the beam facing the talker as the chief beam,
// and the features of that beam. With --board the array engine runs with the board's settings instead
// (no chief beam, the neural suppression model AES_MODEL, which runs while the loudspeaker plays) and
// the features are those of the output beam (of the three the board's wake-word instances hear) that
// stood for the fixed beam facing the talker for most of the speech.
// Its frames are those of the speech alone (the array engine's latency and the noise-only lead it
// adapts on are cut), so the speech's labels fit either way.
// With --cmn the features are those of the engine with its recursive mean normalisation on
// (wfea_param_isNoCMN 0, wfea_param_isCMNRecursion 1): each band less its running mean. The running
// mean starts at the engine's prior and follows the audio within a second or so, and on the board it
// has followed the room long before anyone speaks; so here the features are computed from 2 s of the
// scene's noise alone before the speech (its frames are cut), and a clean scene (SNR 99) gets a room
// floor of pink noise 50 dB under the speech (at least -85 dBFS) instead of digital silence, which no
// board hears.
// OUT.fea: int32 frames, int32 72, then per 10 ms frame the 72 float32 values of the frame's row of
// the engine's feature window (feature type 1: 24 bands, their deltas and accelerations, on the
// engine's own scale divided by 16384). The engine scores an 11-frame window of these rows centred
// on the frame; frame k covers samples 160k .. 160k+400.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fea_front.h"
#include "gen_cae_ini.h"
#include "ivCAE.h"
#include "ivw_cfg.h"
#include "scene.h"

namespace {

namespace sc = corvane::scene;

constexpr int kFeaType = 1;
constexpr int kRow = 72;
constexpr int kWindow = 11;
constexpr int kCentre = 5;
constexpr double kScale = 16384.0;
constexpr int kShift = 160;
// --cmn: the noise-only lead the running mean follows before the speech, and the floor of a clean scene.
bool g_cmn = false;
constexpr size_t kCmnLeadSamples = 32000;
constexpr double kCmnCleanSnr = 50.0;
constexpr double kCmnFloorDbfs = -85.0;  // the floor stays above the 16-bit samples' last bit
// Beam scenes: the talker's level in the scene (as the benchmark's scenes), the noise-only lead the
// array engine adapts on, and where its chief beam comes out.
constexpr double kTalkerRms = 6000.0;
constexpr size_t kLeadSamples = 9600;
// With the loudspeaker playing, the echo canceller adapts over a longer lead of far-end speech alone: a
// board that plays something has mostly been playing for a while when someone speaks.
constexpr size_t kEchoLeadSamples = 64000;
constexpr size_t kTailSamples = 4800;
constexpr int kCaeChannels = 8;
constexpr int kChiefChannel = 3;
// The chief beam lags the talker by this many samples (measured with dry plane waves from 0, 30, 60
// and 200 degrees: the beam's cross-correlation with the source peaks here, at 0.98).
constexpr size_t kBeamLatency = 1280;

bool ReadRaw(const std::string& path, sc::Signal* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    short buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, sizeof(short), 4096, f)) > 0) out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

// The rows of x's frames from frame `skip` on.
std::vector<float> Features(const sc::Signal& x, size_t skip) {
    CFG_FEA cfg;
    cfg.wfea_param_feaType = kFeaType;
    cfg.wfea_param_isNoCMN = !g_cmn;
    cfg.wfea_param_isCMNRecursion = true;
    IVW::FeaFront chain(&cfg);
    std::vector<float> rows;
    if (!chain.ready()) return rows;
    chain.start();
    std::vector<short> pcm(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        pcm[i] = static_cast<short>(std::lround(std::max(-32768.0f, std::min(32767.0f, x[i]))));
    std::vector<int> window(kWindow * 75);
    size_t frame = 0;
    auto drain = [&](int flush) {
        while (chain.read_front_fea(window.data(), flush)) {
            if (frame++ < skip) continue;
            for (int i = 0; i < kRow; ++i) rows.push_back(static_cast<float>(window[kCentre * kRow + i] / kScale));
        }
    };
    const char* bytes = reinterpret_cast<const char*>(pcm.data());
    const size_t total = pcm.size() * 2;
    for (size_t at = 0; at < total; at += 320) {
        chain.push_wav_build_fea(bytes + at, static_cast<int>(total - at < 320 ? total - at : 320), 0);
        drain(0);
    }
    chain.push_wav_build_fea(nullptr, 0, 1);
    drain(1);
    return rows;
}

// Board mode (--board): the neural suppression model the array engine loads; empty: the chief beam.
std::string g_aes_model;
constexpr int kBoardBeams = 3;
constexpr double kRefRms = 3000.0;  // the loudspeaker's signal as the references carry it
// The loudspeaker's echo path: as in the scene tool's scenes.
constexpr double kEchoT60 = 0.25, kEchoAzimuth = 0.0;
constexpr size_t kEchoTaps = 2048;

// The array engine's two steps over six microphones (and the loudspeaker's references, when it
// plays). Chief-beam mode: the chief beam `facing`'s samples. Board mode: the samples of the output
// beam that stood for fixed beam `facing` in most blocks from block `from` on (the first output beam
// when none did). Empty on a failure.
sc::Signal Beam(const sc::Channels& mics, const sc::Channels& refs, int facing, size_t from) {
    std::map<std::string, std::string> keys;
    if (g_aes_model.empty()) {
        keys["nChiefBeam"] = std::to_string(facing);
        // Without the model, whatever the machine has where a board keeps its own: the recipe's
        // features must not depend on what is installed.
        keys["aes_model"] = "";
    } else {
        keys["aes_model"] = g_aes_model;
    }
    std::string ini;
    if (!corvane::caeini::CaeIniText(keys, &ini)) return {};
    ivHandle first = nullptr, second = nullptr;
    if (CAECreate(&first, ini.c_str()) != 0 || CAECreate(&second, ini.c_str()) != 0) {
        if (first != nullptr) CAEDel(first);
        return {};
    }
    const std::vector<int32_t> capture = sc::InterleaveCapture(mics, refs);
    std::vector<uint32_t> block((CAE_STEP1_BLOCK_BYTES + 3) / 4, 0);
    std::vector<float> frames(static_cast<size_t>(CAE_FRAME_SAMPLES) * kCaeChannels);
    const int wanted = g_aes_model.empty() ? kChiefChannel : 0;
    std::vector<sc::Signal> out(g_aes_model.empty() ? 1 : kBoardBeams);
    int votes[kBoardBeams] = {0, 0, 0};
    bool ok = true;
    for (size_t p = 0, k = 0; p + frames.size() <= capture.size(); p += frames.size(), ++k) {
        for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(capture[p + i]) / 65536.0f;
        ivPointer pcm = nullptr;
        ivInt16 n = 0, ch = 0;
        if (CAEAppendAudioData(first, frames.data(), CAE_FRAME_SAMPLES) != 0 ||
            CAERunStep_Thread1(first, block.data()) != 0 ||
            CAERunStep_Thread2(second, block.data(), &pcm, &n, &ch) != 0 ||
            ch < wanted + static_cast<int>(out.size()) || n != CAE_FRAME_SAMPLES) {
            ok = false;
            break;
        }
        for (size_t c = 0; c < out.size(); ++c) {
            const int16_t* beam = static_cast<const int16_t*>(pcm) + (wanted + c) * CAE_FRAME_SAMPLES;
            out[c].insert(out[c].end(), beam, beam + CAE_FRAME_SAMPLES);
            tagBeamInfor info;
            if (!g_aes_model.empty() && k * CAE_FRAME_SAMPLES >= from &&
                CAEGetBeamStatus(second, &info, static_cast<ivInt16>(c)) == 0 && info.nPhysical == facing)
                ++votes[c];
        }
    }
    CAEDel(first);
    CAEDel(second);
    if (!ok) return {};
    size_t best = 0;
    for (size_t c = 1; c < out.size(); ++c)
        if (votes[c] > votes[best]) best = c;
    return out[best];
}

// Other speech from a file, looped or cut to n samples, at rms; false when it cannot be read.
bool Looped(const std::string& path, size_t n, double rms, sc::Signal* out) {
    sc::Signal b;
    if (!ReadRaw(path, &b) || b.empty()) return false;
    out->assign(n, 0.0f);
    for (size_t i = 0; i < n; ++i) (*out)[i] = b[i % b.size()];
    const double g = rms / std::max(1e-9, sc::Rms(b));
    for (float& v : *out) v = static_cast<float>(v * g);
    return true;
}

struct Options {
    double talker_rms = kTalkerRms;  // beam scenes; rooms: 0 keeps the speech's own level
    std::string echo_path;
    double echo_db = 0.0;
};

// The talker in a six-microphone scene through the array engine; the beam's samples of the speech.
// With --cmn y also holds the kCmnLeadSamples of the beam before the speech.
bool BeamScene(const sc::Signal& x, double t60, double snr, uint32_t seed, double angle, const std::string& noise_path,
               const Options& o, sc::Signal* y) {
    const size_t before = g_cmn ? kCmnLeadSamples : 0;
    // The array engine still adapts on its own lead before the running mean's lead begins.
    const size_t lead = (o.echo_path.empty() ? kLeadSamples : kEchoLeadSamples) +
                        (g_cmn && o.echo_path.empty() ? kCmnLeadSamples : 0);
    const size_t n = lead + x.size() + kTailSamples + kBeamLatency + CAE_FRAME_SAMPLES;
    sc::Signal talker(n, 0.0f);
    const double g = o.talker_rms / std::max(1e-9, sc::Rms(x));
    for (size_t i = 0; i < x.size(); ++i) talker[lead + i] = static_cast<float>(x[i] * g);
    const size_t taps = std::max<size_t>(2048, static_cast<size_t>(t60 * sc::kSampleRate));
    sc::Channels mics = t60 > 0.0 ? sc::Reverberant(talker, angle, t60, taps, seed) : sc::PlaneWave(talker, angle);
    if (snr < 99.0) {
        sc::Channels noise = sc::DiffuseNoise(n, seed * 7 + 1, 1000.0, true);
        if (!noise_path.empty()) {
            sc::Signal loop;
            if (!Looped(noise_path, n, 1000.0, &loop)) return false;
            sc::AddScaled(noise, sc::Reverberant(loop, angle + 180.0, 0.3, 4800, seed + 11), 1.0);
        }
        sc::AddScaled(mics, noise, sc::GainForSnr(sc::PlaneWave(x, angle)[0], noise[0], snr) * g);
    }
    sc::Channels refs;
    if (!o.echo_path.empty()) {
        sc::Signal far;
        if (!Looped(o.echo_path, n, kRefRms, &far)) return false;
        const double e = o.talker_rms / kRefRms * std::pow(10.0, o.echo_db / 20.0);
        const sc::Loudspeaker speaker{kEchoAzimuth};
        sc::AddScaled(mics, sc::LoudspeakerEcho(far, speaker, kEchoT60, kEchoTaps, seed + 200), e);
        refs = sc::Channels{far, far};
    }
    const sc::Signal beam = Beam(mics, refs, static_cast<int>(std::lround(angle / 60.0)) % 6, lead);
    if (beam.size() < lead + kBeamLatency + x.size()) return false;
    y->assign(beam.begin() + static_cast<long>(lead + kBeamLatency - before),
              beam.begin() + static_cast<long>(lead + kBeamLatency + x.size()));
    return true;
}

bool Process(const std::string& line, bool beam) {
    std::istringstream in(line);
    std::string src, dst, noise_path, token;
    double t60 = 0.0, snr = 99.0, angle = 0.0;
    uint32_t seed = 0;
    if (!(in >> src >> dst >> t60 >> snr >> seed)) return false;
    if (beam && !(in >> angle)) return false;
    Options o;
    if (!beam) o.talker_rms = 0.0;
    while (in >> token) {
        const size_t eq = token.find('=');
        if (eq == std::string::npos) {
            if (!noise_path.empty()) return false;
            noise_path = token;
            continue;
        }
        const std::string key = token.substr(0, eq), value = token.substr(eq + 1);
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        const bool number = !value.empty() && *end == '\0' && std::isfinite(v);
        if (key == "dbfs" && number && v <= 0.0 && v >= -90.0) {
            o.talker_rms = 32768.0 * std::pow(10.0, v / 20.0);
        } else if (key == "echo" && beam && !value.empty()) {
            o.echo_path = value;
        } else if (key == "echodb" && beam && number && std::fabs(v) <= 40.0) {
            o.echo_db = v;
        } else {
            return false;
        }
    }
    sc::Signal x;
    if (!ReadRaw(src, &x) || x.empty()) return false;
    if (g_cmn && snr >= 99.0) {
        const double rms = o.talker_rms > 0.0 ? o.talker_rms : sc::Rms(x);
        snr = std::min(kCmnCleanSnr, 20.0 * std::log10(std::max(1e-9, rms) / 32768.0) - kCmnFloorDbfs);
    }
    sc::Signal y = x;
    size_t before = 0;  // samples ahead of the speech in y
    if (beam) {
        before = g_cmn ? kCmnLeadSamples : 0;
        if (!BeamScene(x, t60, snr, seed, angle, noise_path, o, &y)) return false;
    } else {
        if (t60 > 0.0) {
            const size_t taps = static_cast<size_t>(std::min(1.2, t60) * sc::kSampleRate);
            y = sc::Convolve(x, sc::RoomResponse(taps, t60, seed));
            const double g = sc::Rms(x) / std::max(1e-9, sc::Rms(y));
            for (float& v : y) v = static_cast<float>(v * g);
        }
        if (o.talker_rms > 0.0) {
            const double g = o.talker_rms / std::max(1e-9, sc::Rms(y));
            for (float& v : y) v = static_cast<float>(v * g);
        }
        if (snr < 99.0) {
            // --cmn: the room's noise alone first, scaled as over the speech.
            if (g_cmn) before = kCmnLeadSamples;
            const size_t total = before + y.size();
            sc::Signal n = sc::PinkNoise(total, seed * 7 + 1, 1000.0);
            if (!noise_path.empty()) {
                sc::Signal loop;
                if (!Looped(noise_path, total, 1.0, &loop)) return false;
                // Scaled on the loop as cut, not on the whole file.
                sc::AddScaled(n, loop, 1000.0 / std::max(1e-9, sc::Rms(loop)));
            }
            const sc::Signal under(n.begin() + static_cast<long>(before), n.end());
            const double g = sc::GainForSnr(y, under, snr);
            y.insert(y.begin(), before, 0.0f);
            sc::AddScaled(y, n, g);
        }
    }
    const std::vector<float> rows = Features(y, before / kShift);
    FILE* f = fopen(dst.c_str(), "wb");
    if (f == nullptr) return false;
    const int32_t head[2] = {static_cast<int32_t>(rows.size() / kRow), kRow};
    bool ok =
        fwrite(head, sizeof(head), 1, f) == 1 && fwrite(rows.data(), sizeof(float), rows.size(), f) == rows.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    g_cmn = argc > at && strcmp(argv[at], "--cmn") == 0;
    if (g_cmn) ++at;
    const bool beam = argc > at && strcmp(argv[at], "--beam") == 0;
    if (beam) ++at;
    if (beam && argc > at + 1 && strcmp(argv[at], "--board") == 0) {
        g_aes_model = argv[at + 1];
        at += 2;
    }
    if (argc != at + 1 || argv[at][0] == '-') {
        fprintf(stderr, "usage: %s [--cmn] MANIFEST | [--cmn] --beam [--board AES_MODEL] MANIFEST\n", argv[0]);
        return 2;
    }
    const char* manifest = argv[at];
    FILE* m = fopen(manifest, "r");
    if (m == nullptr) {
        fprintf(stderr, "kws_fea_dump: cannot read %s\n", manifest);
        return 1;
    }
    char line[2048];
    int bad = 0;
    while (fgets(line, sizeof(line), m) != nullptr) {
        std::string s(line, strcspn(line, "\r\n"));
        if (s.empty()) continue;
        if (!Process(s, beam)) {
            fprintf(stderr, "kws_fea_dump: failed: %s\n", s.c_str());
            ++bad;
        }
    }
    fclose(m);
    return bad == 0 ? 0 : 1;
}
