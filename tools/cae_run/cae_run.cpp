// cae_run: runs the array engine over a scene file and writes its 16-bit output, so that the
// engine's builds for different processors can be compared on the same input.
// usage: cae_run scene <scene.f32> <seconds>        writes a synthesised room (talker, echo, noise)
//        cae_run run <scene.f32> <out.s16> [frames] runs step 1 and step 2 on two engines, as the
//                                                    daemon does, with the synthetic network loaded
//        cae_run step1|step2 <scene.f32> <frames>    step 1 alone, or both steps, on that many
//                                                    frames and no output (instruction counts
//                                                    under an emulator: step 2's is the difference)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "engine_scene.h"
#include "ivCAE.h"
#include "scene.h"

namespace {

namespace sc = corvane::scene;

constexpr int kChannels = 8;
constexpr size_t kBlockFloats = static_cast<size_t>(CAE_FRAME_SAMPLES) * kChannels;

int WriteScene(const char* path, double seconds) {
    const size_t n = static_cast<size_t>(seconds * sc::kSampleRate);
    const sc::Signal talker = sc::SpeechLike(n, 3);
    const sc::Signal speaker = sc::SpeechLike(n, 4);
    sc::Channels mics = sc::PlaneWave(talker, 60.0);
    sc::AddScaled(mics, sc::Reverberant(speaker, 0.0, 0.25, 2048, 5), 1.0);
    sc::AddScaled(mics, sc::DiffuseNoise(n, 6, 300.0, true), 1.0);
    std::vector<float> frames(n * kChannels);
    for (size_t t = 0; t < n; ++t) {
        for (int m = 0; m < 6; ++m) frames[t * kChannels + m] = static_cast<float>(mics[m][t]);
        frames[t * kChannels + 6] = frames[t * kChannels + 7] = static_cast<float>(speaker[t]);
    }
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return 1;
    const bool ok = std::fwrite(frames.data(), sizeof(float), frames.size(), f) == frames.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "scene" && argc == 4) return WriteScene(argv[2], std::atof(argv[3]));
    const bool run = mode == "run" && (argc == 4 || argc == 5);
    if (!run && !((mode == "step1" || mode == "step2") && argc == 4)) {
        std::fprintf(stderr,
                     "usage: %s scene <scene.f32> <seconds> | run <scene.f32> <out.s16> [frames] | "
                     "step1|step2 <scene.f32> <frames>\n",
                     argv[0]);
        return 2;
    }
    std::vector<float> frames;
    if (!corvane::tools::ReadSceneBlocks(argv[2], kBlockFloats, &frames)) {
        std::fprintf(stderr, "cannot read a scene from %s\n", argv[2]);
        return 1;
    }
    size_t blocks = frames.size() / kBlockFloats;
    const char* count = run ? (argc == 5 ? argv[4] : nullptr) : argv[3];
    if (count != nullptr) blocks = std::min(blocks, static_cast<size_t>(std::strtoul(count, nullptr, 10)));
    ivHandle first = corvane::tools::NewToolEngine(false);
    ivHandle second = corvane::tools::NewToolEngine(true);
    if (first == nullptr || second == nullptr) {
        std::fprintf(stderr, "cannot create the engine\n");
        return 1;
    }
    std::vector<unsigned char> param(CAE_STEP1_BLOCK_BYTES + 16);
    std::vector<int16_t> out;
    for (size_t b = 0; b < blocks; ++b) {
        CAEAppendAudioData(first, frames.data() + b * kBlockFloats, CAE_FRAME_SAMPLES);
        CAERunStep_Thread1(first, param.data());
        if (mode == "step1") continue;
        ivPointer p = nullptr;
        ivInt16 n = 0, ch = 0;
        CAERunStep_Thread2(second, param.data(), &p, &n, &ch);
        if (run && p != nullptr) {
            const int16_t* s = static_cast<const int16_t*>(p);
            out.insert(out.end(), s, s + static_cast<size_t>(n) * ch);
        }
    }
    CAEDel(first);
    CAEDel(second);
    if (!run) return 0;
    FILE* f = std::fopen(argv[3], "wb");
    if (f == nullptr) return 1;
    const bool ok = out.empty() || std::fwrite(out.data(), sizeof(int16_t), out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
