// Direction estimates of an engine run on the host over the board's raw stream.
#include "demo_direction.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "ivCAE.h"

namespace corvane::demo {
namespace {

constexpr int kChannels = 8;
constexpr float kSampleScale = 0.00390625f;  // 2^-8: 24 significant bits to the 16-bit scale

// Lets a unique_ptr release the engine on every return path once the handle exists.
struct EngineDeleter {
    void operator()(void* h) const { CAEDel(h); }
};

}  // namespace

bool TrackDirections(const std::string& raw_path, const std::string& cae_ini, int chief_beam, DirectionTrack* track,
                     std::string* error) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(raw_path.c_str(), "rb"), std::fclose);
    if (!in) {
        *error = "cannot open " + raw_path;
        return false;
    }
    ivHandle h = nullptr;
    if (CAECreate(&h, cae_ini.c_str()) != CAE_SUCCESS) {
        *error = "the engine refuses " + cae_ini;
        return false;
    }
    std::unique_ptr<void, EngineDeleter> engine(h);
    std::vector<int32_t> words(size_t(CAE_FRAME_SAMPLES) * kChannels);
    std::vector<float> block(words.size());
    long samples = 0;
    // A partial last block ends the loop without an error, so a file shorter than one block
    // returns true with the track unchanged.
    while (std::fread(words.data(), sizeof(int32_t), words.size(), in.get()) == words.size()) {
        // The shift drops the low 8 bits and keeps the sign; the scale then divides by 256, so
        // 16777216 becomes 65536, then 256.0.
        for (size_t i = 0; i < words.size(); ++i) block[i] = float(words[i] >> 8) * kSampleScale;
        for (int f = 0; f < CAE_FRAME_SAMPLES; ++f) track->mic0.push_back(block[size_t(f) * kChannels]);
        ivPInt16 out = nullptr;
        ivInt16 n = 0, channels = 0;
        ivInt32 angle = 0, region = 0;
        // The order matters: the block is queued, the step consumes it, and only then is the angle
        // read. The step's audio output is ignored. On failure the track keeps the entries of
        // earlier blocks.
        if (CAEAppendAudioData(h, block.data(), CAE_FRAME_SAMPLES) != CAE_SUCCESS ||
            CAERunStep(h, &out, &n, &channels) != CAE_SUCCESS || CAEGetAngle_Beam(h, &angle, &region) != CAE_SUCCESS) {
            *error = "the engine failed on the raw stream";
            return false;
        }
        // Advanced before it is stored, so each entry marks its block's end: 512, 1024 and so on
        // with 512-sample blocks.
        samples += CAE_FRAME_SAMPLES;
        track->end_sample.push_back(samples);
        track->degrees.push_back(int(angle));
        // The size already counts this block, so the first query follows block 16, at sample 8192
        // with 512-sample blocks.
        if (track->end_sample.size() % kWakeQueryBlocks == 0) {
            // The window the board asks for on a wake-up: its defaults (0 and 0 are out of range).
            TCAEInforDOA request = {0, 0, chief_beam};
            ivInt16 wake = 0;
            if (CAEGetAngleByWakeUP(h, &request, &wake) != CAE_SUCCESS) {
                *error = "the engine refused the wake-up direction query";
                return false;
            }
            track->wake_end_sample.push_back(samples);
            track->wake_degrees.push_back(wake);
        }
    }
    return true;
}

}  // namespace corvane::demo
