// nn_model_writer: writes the synthetic suppression network as a model file.
// usage: nn_model_writer <output path> [seed]
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "nn_model_writer.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <output path> [seed]\n", argv[0]);
        return 2;
    }
    const uint32_t seed = argc == 3 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)) : 1u;
    try {
        if (!nnw::WriteFile(argv[1], nnw::WriteModel(nnw::SyntheticNetwork(seed)))) {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
