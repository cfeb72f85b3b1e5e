// kws_fea_dump: puts utterances in synthesised rooms and noise and writes the wake-word engine's own
// features of the result, for the keyword model's trainer (train_kws.py).
//
// usage: kws_fea_dump MANIFEST | --beam MANIFEST
// Each manifest line: IN.raw OUT.fea T60 SNR_DB SEED [NOISE.raw]; with --beam: IN.raw OUT.fea T60 SNR_DB
// SEED ANGLE [NOISE.raw]
//   IN.raw    16 kHz mono 16-bit speech
//   T60       room reverberation in seconds (0: dry)
//   SNR_DB    speech over noise (99 or more: no noise); the noise is pink noise, plus NOISE.raw (other
//             speech, looped or cut) at the same level when given
// Without --beam the speech is one channel in a room. With --beam it is what the engine hears on the
// board: the talker at ANGLE degrees on the six microphones (diffuse pink noise; the other speech from
// the opposite side), the array engine's two steps with the beam facing the talker as the chief beam,
// and the features of that beam. Its frames are those of the speech alone (the array engine's latency
// and the noise-only lead it adapts on are cut), so the speech's labels fit either way.
// OUT.fea: int32 frames, int32 72, then per 10 ms frame the 72 float32 values of the frame's row of
// the engine's feature window (feature type 1: 24 bands, their deltas and accelerations, on the
// engine's own scale divided by 16384). The engine scores an 11-frame window of these rows centred
// on the frame; frame k covers samples 160k .. 160k+400.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// Beam scenes: the talker's level in the scene (as the benchmark's scenes), the noise-only lead the
// array engine adapts on, and where its chief beam comes out.
constexpr double kTalkerRms = 6000.0;
constexpr size_t kLeadSamples = 9600;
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

std::vector<float> Features(const sc::Signal& x) {
    CFG_FEA cfg;
    cfg.wfea_param_feaType = kFeaType;
    IVW::FeaFront chain(&cfg);
    std::vector<float> rows;
    if (!chain.ready()) return rows;
    chain.start();
    std::vector<short> pcm(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        pcm[i] = static_cast<short>(std::lround(std::max(-32768.0f, std::min(32767.0f, x[i]))));
    std::vector<int> window(kWindow * 75);
    auto drain = [&](int flush) {
        while (chain.read_front_fea(window.data(), flush))
            for (int i = 0; i < kRow; ++i) rows.push_back(static_cast<float>(window[kCentre * kRow + i] / kScale));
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

// The array engine's two steps over six microphones (no loudspeaker) with the chief beam `beam`; the
// chief beam's samples, or empty on a failure.
sc::Signal ChiefBeam(const sc::Channels& mics, int beam) {
    std::string ini;
    if (!corvane::caeini::CaeIniText({{"nChiefBeam", std::to_string(beam)}}, &ini)) return {};
    ivHandle first = nullptr, second = nullptr;
    if (CAECreate(&first, ini.c_str()) != 0 || CAECreate(&second, ini.c_str()) != 0) {
        if (first != nullptr) CAEDel(first);
        return {};
    }
    const std::vector<int32_t> capture = sc::InterleaveCapture(mics, {});
    std::vector<uint32_t> block((CAE_STEP1_BLOCK_BYTES + 3) / 4, 0);
    std::vector<float> frames(static_cast<size_t>(CAE_FRAME_SAMPLES) * kCaeChannels);
    sc::Signal out;
    for (size_t p = 0; p + frames.size() <= capture.size(); p += frames.size()) {
        for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(capture[p + i]) / 65536.0f;
        ivPointer pcm = nullptr;
        ivInt16 n = 0, ch = 0;
        if (CAEAppendAudioData(first, frames.data(), CAE_FRAME_SAMPLES) != 0 ||
            CAERunStep_Thread1(first, block.data()) != 0 ||
            CAERunStep_Thread2(second, block.data(), &pcm, &n, &ch) != 0 || ch <= kChiefChannel ||
            n != CAE_FRAME_SAMPLES) {
            out.clear();
            break;
        }
        const int16_t* chief = static_cast<const int16_t*>(pcm) + kChiefChannel * CAE_FRAME_SAMPLES;
        out.insert(out.end(), chief, chief + CAE_FRAME_SAMPLES);
    }
    CAEDel(first);
    CAEDel(second);
    return out;
}

// The talker in a six-microphone scene through the array engine; the beam's samples of the speech.
bool BeamScene(const sc::Signal& x, double t60, double snr, uint32_t seed, double angle, const std::string& noise_path,
               sc::Signal* y) {
    const size_t n = kLeadSamples + x.size() + kTailSamples + kBeamLatency + CAE_FRAME_SAMPLES;
    sc::Signal talker(n, 0.0f);
    const double g = kTalkerRms / std::max(1e-9, sc::Rms(x));
    for (size_t i = 0; i < x.size(); ++i) talker[kLeadSamples + i] = static_cast<float>(x[i] * g);
    const size_t taps = std::max<size_t>(2048, static_cast<size_t>(t60 * sc::kSampleRate));
    sc::Channels mics = t60 > 0.0 ? sc::Reverberant(talker, angle, t60, taps, seed) : sc::PlaneWave(talker, angle);
    if (snr < 99.0) {
        sc::Channels noise = sc::DiffuseNoise(n, seed * 7 + 1, 1000.0, true);
        if (!noise_path.empty()) {
            sc::Signal b;
            if (!ReadRaw(noise_path, &b) || b.empty()) return false;
            sc::Signal loop(n);
            for (size_t i = 0; i < n; ++i) loop[i] = b[i % b.size()];
            for (float& v : loop) v = static_cast<float>(v * 1000.0 / std::max(1e-9, sc::Rms(b)));
            sc::AddScaled(noise, sc::Reverberant(loop, angle + 180.0, 0.3, 4800, seed + 11), 1.0);
        }
        sc::AddScaled(mics, noise, sc::GainForSnr(sc::PlaneWave(x, angle)[0], noise[0], snr) * g);
    }
    const sc::Signal beam = ChiefBeam(mics, static_cast<int>(std::lround(angle / 60.0)) % 6);
    if (beam.size() < kLeadSamples + kBeamLatency + x.size()) return false;
    y->assign(beam.begin() + static_cast<long>(kLeadSamples + kBeamLatency),
              beam.begin() + static_cast<long>(kLeadSamples + kBeamLatency + x.size()));
    return true;
}

bool Process(const std::string& line, bool beam) {
    std::istringstream in(line);
    std::string src, dst, noise_path;
    double t60 = 0.0, snr = 99.0, angle = 0.0;
    uint32_t seed = 0;
    if (!(in >> src >> dst >> t60 >> snr >> seed)) return false;
    if (beam && !(in >> angle)) return false;
    in >> noise_path;
    sc::Signal x;
    if (!ReadRaw(src, &x) || x.empty()) return false;
    sc::Signal y = x;
    if (beam) {
        if (!BeamScene(x, t60, snr, seed, angle, noise_path, &y)) return false;
    } else {
        if (t60 > 0.0) {
            const size_t taps = static_cast<size_t>(std::min(1.2, t60) * sc::kSampleRate);
            y = sc::Convolve(x, sc::RoomResponse(taps, t60, seed));
            const double g = sc::Rms(x) / std::max(1e-9, sc::Rms(y));
            for (float& v : y) v = static_cast<float>(v * g);
        }
        if (snr < 99.0) {
            sc::Signal n = sc::PinkNoise(y.size(), seed * 7 + 1, 1000.0);
            if (!noise_path.empty()) {
                sc::Signal b;
                if (!ReadRaw(noise_path, &b) || b.empty()) return false;
                sc::Signal loop(y.size());
                for (size_t i = 0; i < loop.size(); ++i) loop[i] = b[i % b.size()];
                sc::AddScaled(n, loop, 1000.0 / std::max(1e-9, sc::Rms(loop)));
            }
            sc::AddScaled(y, n, sc::GainForSnr(y, n, snr));
        }
    }
    const std::vector<float> rows = Features(y);
    FILE* f = fopen(dst.c_str(), "wb");
    if (f == nullptr) return false;
    const int32_t head[2] = {static_cast<int32_t>(rows.size() / kRow), kRow};
    bool ok =
        fwrite(head, sizeof(head), 1, f) == 1 && fwrite(rows.data(), sizeof(float), rows.size(), f) == rows.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const bool beam = argc == 3 && strcmp(argv[1], "--beam") == 0;
    if (argc != 2 && !beam) {
        fprintf(stderr, "usage: %s MANIFEST | --beam MANIFEST\n", argv[0]);
        return 2;
    }
    const char* manifest = argv[argc - 1];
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
