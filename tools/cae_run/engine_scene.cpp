/*
 * Loads a scene file as whole blocks of floats and builds engine handles from generated
 * configuration text, optionally adding a synthetic network as an in-memory resource. The caller
 * owns a returned handle and releases it with CAEDel.
 */
#include "engine_scene.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "gen_cae_ini.h"
#include "nn_model_writer.h"

namespace corvane::tools {

bool ReadSceneBlocks(const char* path, size_t blockFloats, std::vector<float>* frames) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::vector<float> block(blockFloats);
    // A short read ends the loop, so a trailing partial block is dropped: with 4096-float blocks,
    // 10000 floats yield 8192.
    while (std::fread(block.data(), sizeof(float), blockFloats, f) == blockFloats) {
        frames->insert(frames->end(), block.begin(), block.end());
    }
    std::fclose(f);
    return !frames->empty();
}

ivHandle NewToolEngine(bool model) {
    std::string ini;
    corvane::caeini::CaeIniText({}, &ini);
    ivHandle h = nullptr;
    if (CAECreate(&h, ini.c_str()) != 0 || h == nullptr) return nullptr;
    if (model) {
        const std::vector<uint8_t> blob = nnw::WriteModel(nnw::SyntheticNetwork(1));
        if (CAEAddResource(h, 0, reinterpret_cast<const char*>(blob.data()), static_cast<ivUInt32>(blob.size())) != 0) {
            CAEDel(h);
            return nullptr;
        }
    }
    return h;
}

}  // namespace corvane::tools
