// Runs the echo canceller (6 microphones, one reference, N = 512) on a short synthesised
// echo scene with a stretch of double talk and writes its inputs, its per-hop results and
// its final filters for the numpy reference (ref_aec_model.py), which recomputes them.
//
//   ref_aec_dump <file> <level> <hops> [gain [clip [one_sided [even]]]]
//
// gain scales the microphones, which then clip at the 16-bit limits as a capture would; clip
// soft-clips the loudspeaker at that limit over the reference's rms, its positive half only when
// one_sided is 1; even adds the loudspeaker's even term at that limit over the rms.
//
// File layout, little-endian: int32 level, hops, filter_len; float32 ref[hops*256],
// mic[6][hops*256]; per hop float32 err[6][256], echo[6][256], leak[6], sff_mic[6],
// see_mic[6], drive_v[2], drive_even, then int32 fg_updated, adapted[6], drive_bent; then float32 fg_filter[6*filter_len],
// bg_filter[6*filter_len].
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "echo_scene.h"
#include "ivEC_Neon.h"
#include "test_base_util.h"

namespace {

namespace aec = corvane::aec_scene;

constexpr int kMics = 6;
constexpr int kN = 512;
constexpr int kF = 256;

using basetest::Put;

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 8) {
        std::fprintf(stderr, "usage: ref_aec_dump <file> <level> <hops> [gain [clip [one_sided [even]]]]\n");
        return 2;
    }
    const int level = std::atoi(argv[2]);
    const int hops = std::atoi(argv[3]);
    if (hops <= 0) return 2;

    // Far end throughout; a near-end talker from 60 % to 75 % of the scene.
    aec::EchoSceneSpec spec;
    spec.seconds = hops * kF / 16000.0 + 0.1;
    spec.double_talk_begin = spec.seconds * 0.6;
    spec.double_talk_end = spec.seconds * 0.75;
    spec.speaker_clip = argc >= 6 ? std::atof(argv[5]) : 0.0;
    spec.speaker_one_sided = argc >= 7 && std::atoi(argv[6]) == 1;
    spec.speaker_even = argc == 8 ? std::atof(argv[7]) : 0.0;
    aec::EchoScene s = aec::MakeEchoScene(spec);
    const float gain = argc >= 5 ? static_cast<float>(std::atof(argv[4])) : 1.0f;
    if (gain != 1.0f) {
        for (auto &mic : s.mics)
            for (float &x : mic) x = std::max(-32768.0f, std::min(32767.0f, std::nearbyint(gain * x)));
    }
    const size_t samples = static_cast<size_t>(hops) * kF;

    AEC_Config config;
    config.aec_level = level;
    config.aec_fft_size = kN;
    tagEC_Neon ec;
    std::memset(&ec, 0, sizeof(ec));
    if (ECInit_Neon(&ec, kMics, 1, &config) != kEcOk) return 1;

    FILE *f = basetest::OpenDump(argv[1]);
    if (f == nullptr) return 1;
    const int32_t head[3] = {level, hops, ec.filter_len};
    Put(f, head, 3);
    Put(f, s.ref.data(), samples);
    for (int m = 0; m < kMics; ++m) Put(f, s.mics[m].data(), samples);

    ECRefHandOver hand_over{};
    std::vector<float> ref_hop(kF + 1, 0.0f), mic_hop(kMics * kF);
    std::vector<float> out(2 * kMics * kN + kMics, 0.0f);
    for (int h = 0; h < hops; ++h) {
        const size_t start = static_cast<size_t>(h) * kF;
        std::memcpy(ref_hop.data() + 1, &s.ref[start], kF * sizeof(float));
        for (int i = 0; i < kF; ++i) {
            for (int m = 0; m < kMics; ++m) mic_hop[i * kMics + m] = s.mics[m][start + i];
        }
        ECRunRef_Neon(&ec, ref_hop.data(), &hand_over);
        ECRunStep_Neon(&ec, mic_hop.data(), out.data(), &hand_over);
        for (int m = 0; m < kMics; ++m) Put(f, out.data() + m * kN + kF, kF);
        for (int m = 0; m < kMics; ++m) Put(f, out.data() + kMics * kN + m * kN + kF, kF);
        Put(f, out.data() + 2 * kMics * kN, kMics);
        Put(f, ec.sff_mic, kMics);
        Put(f, ec.see_mic, kMics);
        Put(f, ec.drive_v, kDriveHalves);
        Put(f, &ec.drive_even, 1);
        Put(f, &ec.fg_updated, 1);
        Put(f, ec.adapted, kMics);
        Put(f, &ec.drive_bent, 1);
    }
    Put(f, ec.fg_filter, static_cast<size_t>(kMics) * ec.filter_len);
    Put(f, ec.bg_filter, static_cast<size_t>(kMics) * ec.filter_len);
    std::fclose(f);
    ECUninitialize_Neon(&ec);
    return 0;
}
