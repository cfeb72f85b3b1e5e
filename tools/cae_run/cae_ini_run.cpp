// cae_ini_run: the array engine as the daemon runs it (two handles made from one cae.ini, which names
// the neural model; step 1 on the first, step 2 on the second) over a capture file of tools/scene
// (interleaved 8-channel 32-bit frames, turned to floats as the daemon turns them). Writes every
// output channel of every block (16-bit, channel after channel per block), so that two builds of the
// engine can be compared byte for byte (scripts/compare_outputs.sh). Uses the flat interface only.
// usage: cae_ini_run <cae.ini> <capture.raw> <out.s16>
#include <cstdint>
#include <cstdio>
#include <vector>
#include "ivCAE.h"

namespace {

constexpr int kChannels = 8;
// The daemon's conversion: the 24 significant bits of each sample, on the 16-bit scale.
constexpr float kSampleScale = 0.00390625f;

int Run(ivHandle first, ivHandle second, FILE* in, FILE* out) {
    std::vector<int32_t> raw(static_cast<size_t>(CAE_FRAME_SAMPLES) * kChannels);
    std::vector<float> frames(raw.size());
    std::vector<unsigned char> param(CAE_STEP1_BLOCK_BYTES + 16);
    long blocks = 0;
    while (std::fread(raw.data(), sizeof(int32_t), raw.size(), in) == raw.size()) {
        for (size_t i = 0; i < raw.size(); ++i) frames[i] = static_cast<float>(raw[i] >> 8) * kSampleScale;
        CAEAppendAudioData(first, frames.data(), CAE_FRAME_SAMPLES);
        ivPointer p = nullptr;
        ivInt16 n = 0, ch = 0;
        if (CAERunStep_Thread1(first, param.data()) != 0 ||
            CAERunStep_Thread2(second, param.data(), &p, &n, &ch) != 0) {
            std::fprintf(stderr, "cae_ini_run: the engine failed at block %ld\n", blocks);
            return 1;
        }
        const size_t values = static_cast<size_t>(n) * ch;
        if (p != nullptr && std::fwrite(p, sizeof(int16_t), values, out) != values) return 1;
        ++blocks;
    }
    std::printf("cae_ini_run: %ld blocks\n", blocks);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: cae_ini_run <cae.ini> <capture.raw> <out.s16>\n");
        return 2;
    }
    ivHandle first = nullptr;
    ivHandle second = nullptr;
    if (CAECreate(&first, argv[1]) != 0 || CAECreate(&second, argv[1]) != 0) {
        std::fprintf(stderr, "cae_ini_run: cannot create the engine from %s\n", argv[1]);
        return 1;
    }
    FILE* in = std::fopen(argv[2], "rb");
    FILE* out = std::fopen(argv[3], "wb");
    int status = in != nullptr && out != nullptr ? Run(first, second, in, out) : 1;
    if (in != nullptr) std::fclose(in);
    if (out != nullptr && std::fclose(out) != 0) status = 1;
    CAEDel(first);
    CAEDel(second);
    return status;
}
