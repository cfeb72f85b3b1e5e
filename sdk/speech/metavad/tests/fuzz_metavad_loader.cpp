// libFuzzer target over the model loader: any input must be refused or loaded so that an engine over
// it classifies audio without reading outside the model's buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "meta_vad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> audio = [] {
        std::vector<uint8_t> a(2 * 160 * 12);
        uint32_t seed = 3;
        for (uint8_t& b : a) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(seed >> 24);
        }
        return a;
    }();
    if (size > (1u << 22)) return 0;
    if (MetaVadLoadModel(META_VAD_RATE_16K, data, static_cast<uint32_t>(size)) != 0) return 0;
    MetaVadEngine* engine = nullptr;
    if (MetaVadCreate(&engine, META_VAD_RATE_16K) != 0) __builtin_trap();
    int32_t level = 0;
    MetaVadWrite(engine, audio.data(), static_cast<uint32_t>(audio.size()), 0, &level);
    float confidence = 1.0f;
    MetaVadConfidence(engine, &confidence);
    MetaVadDestroy(engine);
    MetaVadUnloadModel(META_VAD_RATE_16K);
    return 0;
}
