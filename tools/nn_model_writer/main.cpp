// nn_model_writer: writes the synthetic suppression network, or a trained one quantised from the
// trainer's float weights, as a model file.
// usage: nn_model_writer [--odd-offsets] <output path> [seed]
//        nn_model_writer [--odd-offsets] --trained <weights text> <output path>
// --odd-offsets pads the records so that their parameters lie off every 4-byte boundary.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "nn_model_writer.h"

namespace {

bool gOddOffsets = false;

std::vector<nnw::Layer> Placed(std::vector<nnw::Layer> net) {
    return gOddOffsets ? nnw::AtOddOffsets(std::move(net)) : net;
}

int WriteTrained(const char* weights, const char* out) {
    std::ifstream in(weights);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", weights);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::vector<nnw::Layer> net;
    std::string error;
    if (!nnw::TrainedNetwork(text.str(), &net, &error)) {
        std::fprintf(stderr, "%s: %s\n", weights, error.c_str());
        return 1;
    }
    try {
        if (!nnw::WriteFile(out, nnw::WriteModel(Placed(std::move(net))))) {
            std::fprintf(stderr, "cannot write %s\n", out);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--odd-offsets") == 0) {
        gOddOffsets = true;
        --argc;
        ++argv;
    }
    if (argc == 4 && std::strcmp(argv[1], "--trained") == 0) {
        return WriteTrained(argv[2], argv[3]);
    }
    if (argc < 2 || argc > 3 || argv[1][0] == '-') {
        std::fprintf(stderr,
                     "usage: %s [--odd-offsets] <output path> [seed]\n       %s [--odd-offsets] --trained <weights "
                     "text> <output path>\n",
                     argv[0], argv[0]);
        return 2;
    }
    const uint32_t seed = argc == 3 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)) : 1u;
    try {
        if (!nnw::WriteFile(argv[1], nnw::WriteModel(Placed(nnw::SyntheticNetwork(seed))))) {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
