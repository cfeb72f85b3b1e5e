// Writes the energy network as a model VAD resource file.
// usage: metavad_model_writer <file> [log-energy threshold [gain]]
#include <cstdio>
#include <cstdlib>

#include "metavad_model_writer.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s <file> [log-energy threshold [gain]]\n", argv[0]);
        return 2;
    }
    const float threshold = argc > 2 ? std::strtof(argv[2], nullptr) : 2.2f;
    const float gain = argc > 3 ? std::strtof(argv[3], nullptr) : 6.0f;
    if (!mvw::WriteFile(argv[1], mvw::WriteModel(mvw::EnergyModel(threshold, gain)))) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
