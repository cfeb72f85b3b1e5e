// Dump driver of the feature front end for ref_fea_front.py.
//   ivw_fea_ref_driver fft <main bands> <speaker bands> <audio.raw>
//       one line per 400-sample frame (hop 160): the main bank, "|", the speaker bank
//   ivw_fea_ref_driver chain <feature type> <audio.raw>
//       runs a chain (no mean normalisation) in 320-byte writes, then the end-of-audio flush;
//       "F" and the values of each front frame, "S" and the values of each speaker frame
// audio.raw: 16-bit little-endian mono samples.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fea_front.h"
#include "fft_fix32.h"

namespace {

std::vector<short> read_audio(const char* path) {
    std::vector<short> a;
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path);
        exit(2);
    }
    short buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(short), 4096, f)) > 0) a.insert(a.end(), buf, buf + n);
    fclose(f);
    return a;
}

int run_fft(int bands, int speaker, const std::vector<short>& a) {
    IVW::FFTFix32 fft(bands, speaker);
    std::vector<int> work(512), main(bands > 0 ? bands : 1), spk(speaker > 0 ? speaker : 1);
    for (size_t start = 0; start + 400 <= a.size(); start += 160) {
        for (int n = 0; n < 400; ++n) work[n] = a[start + n];
        fft.build_filterbank(work.data(), bands ? main.data() : nullptr, speaker ? spk.data() : nullptr);
        for (int i = 0; i < bands; ++i) printf("%d ", main[i]);
        printf("|");
        for (int i = 0; i < speaker; ++i) printf(" %d", spk[i]);
        printf("\n");
    }
    return 0;
}

int run_chain(int type, const std::vector<short>& a) {
    CFG_FEA cfg;
    cfg.wfea_param_feaType = type;
    IVW::FeaFront chain(&cfg);
    if (!chain.ready()) return 3;
    chain.start();
    const int dim = type <= 2 ? 11 * 72 : (type == 8 ? 64 : 40);
    std::vector<int> out(11 * 75);
    float* sp = nullptr;
    auto drain = [&](int flush) {
        while (chain.read_front_fea(out.data(), flush)) {
            printf("F");
            for (int i = 0; i < dim; ++i) printf(" %d", out[i]);
            printf("\n");
        }
        while (chain.read_urvo_fb(&sp)) {
            printf("S");
            for (int i = 0; i < 24; ++i) printf(" %.9g", sp[i]);
            printf("\n");
        }
    };
    const char* bytes = reinterpret_cast<const char*>(a.data());
    const size_t total = a.size() * 2;
    for (size_t at = 0; at < total; at += 320) {
        chain.push_wav_build_fea(bytes + at, static_cast<int>(total - at < 320 ? total - at : 320), 0);
        drain(0);
    }
    chain.push_wav_build_fea(nullptr, 0, 1);
    drain(1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "fft") == 0) return run_fft(atoi(argv[2]), atoi(argv[3]), read_audio(argv[4]));
    if (argc == 4 && strcmp(argv[1], "chain") == 0) return run_chain(atoi(argv[2]), read_audio(argv[3]));
    fprintf(stderr, "usage: %s fft <bands> <speaker bands> <audio.raw> | chain <type> <audio.raw>\n", argv[0]);
    return 2;
}
