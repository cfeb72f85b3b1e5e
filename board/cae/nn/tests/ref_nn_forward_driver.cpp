// Runs the suppression network over a feature file for the numpy reference check.
// usage: ref_nn_forward_driver <model> <features> <output> <channels> <frames>
// features: frames x channels x 512 float32; output per (frame, channel): the 256 output bands as
// float32, then the memory row just written by each of the three blocks (3 x 256 int8).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "MlpFsmn.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <model> <features> <output> <channels> <frames>\n", argv[0]);
        return 2;
    }
    const int channels = std::atoi(argv[4]);
    const int frames = std::atoi(argv[5]);
    MLP_Config config;
    config.aes_freq_dim = 512;
    config.aes_model = argv[1];
    MlpAES2MicTV net(&config);
    if (net.Initialize(channels) != 0 || !net.IsModelReady()) {
        std::fprintf(stderr, "model not ready\n");
        return 1;
    }
    FILE* in = std::fopen(argv[2], "rb");
    FILE* out = std::fopen(argv[3], "wb");
    if (in == nullptr || out == nullptr) {
        std::fprintf(stderr, "cannot open files\n");
        return 1;
    }
    MlpWorkState* st = net.pState;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            if (std::fread(st->pInput, sizeof(float), st->nInLen, in) != static_cast<size_t>(st->nInLen)) {
                std::fprintf(stderr, "short feature file\n");
                return 1;
            }
            const int pos = st->pFrameCount[c] % net.nMemLen;
            if (net.Forward(c) != 0) {
                return 1;
            }
            std::fwrite(st->pOutput, sizeof(float), st->nOutLen, out);
            for (int b = 0; b < net.nBlocksPerCh; ++b) {
                const FSMN_MemBlock<signed char>* m = st->memBlocks[c * net.nBlocksPerCh + b];
                std::fwrite(m->data + pos * m->width, 1, m->width, out);
            }
        }
    }
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 1;
}
