// kws_fea_dump: puts utterances in synthesised rooms and noise and writes the wake-word engine's own
// features of the result, for the keyword model's trainer (train_kws.py).
//
// usage: kws_fea_dump MANIFEST
// Each manifest line: IN.raw OUT.fea T60 SNR_DB SEED [NOISE.raw]
//   IN.raw    16 kHz mono 16-bit speech
//   T60       room reverberation in seconds (0: dry)
//   SNR_DB    speech over noise (99 or more: no noise); the noise is pink diffuse-field noise, plus
//             NOISE.raw (other speech, looped or cut) at the same level when given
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
#include "ivw_cfg.h"
#include "scene.h"

namespace {

namespace sc = corvane::scene;

constexpr int kFeaType = 1;
constexpr int kRow = 72;
constexpr int kWindow = 11;
constexpr int kCentre = 5;
constexpr double kScale = 16384.0;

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

bool Process(const std::string& line) {
    std::istringstream in(line);
    std::string src, dst, noise_path;
    double t60 = 0.0, snr = 99.0;
    uint32_t seed = 0;
    if (!(in >> src >> dst >> t60 >> snr >> seed)) return false;
    in >> noise_path;
    sc::Signal x;
    if (!ReadRaw(src, &x) || x.empty()) return false;
    sc::Signal y = x;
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
    if (argc != 2) {
        fprintf(stderr, "usage: %s MANIFEST\n", argv[0]);
        return 2;
    }
    FILE* m = fopen(argv[1], "r");
    if (m == nullptr) {
        fprintf(stderr, "kws_fea_dump: cannot read %s\n", argv[1]);
        return 1;
    }
    char line[2048];
    int bad = 0;
    while (fgets(line, sizeof(line), m) != nullptr) {
        std::string s(line, strcspn(line, "\r\n"));
        if (s.empty()) continue;
        if (!Process(s)) {
            fprintf(stderr, "kws_fea_dump: failed: %s\n", s.c_str());
            ++bad;
        }
    }
    fclose(m);
    return bad == 0 ? 0 : 1;
}
